#!/usr/bin/env python3
"""Splits the recorded fixture frames into seed corpora for the fuzz targets.

decode_frame gets every frame; decode_record gets every CAR block of every commit (records,
commit and tree nodes alike: all are DAG-CBOR).
"""

import os
import struct
import sys


def read_frames(path):
    data = open(path, "rb").read()
    i = 0
    while i < len(data):
        (n,) = struct.unpack_from("<I", data, i)
        yield data[i + 4 : i + 4 + n]
        i += 4 + n


def read_item(b, i):
    """Returns (value, next offset) of the CBOR item at i; enough for frame bodies."""
    ib = b[i]
    major, ai = ib >> 5, ib & 31
    i += 1
    if ai < 24:
        arg = ai
    elif ai in (24, 25, 26, 27):
        width = 1 << (ai - 24)
        arg = int.from_bytes(b[i : i + width], "big")
        i += width
    else:
        raise ValueError("unsupported")
    if major in (0, 1, 7):
        return arg, i
    if major in (2, 3):
        return b[i : i + arg], i + arg
    if major == 4:
        out = []
        for _ in range(arg):
            v, i = read_item(b, i)
            out.append(v)
        return out, i
    if major == 5:
        out = {}
        for _ in range(arg):
            k, i = read_item(b, i)
            v, i = read_item(b, i)
            out[bytes(k)] = v
        return out, i
    return read_item(b, i)  # tag: its content


def varint(b, i):
    v = shift = 0
    while True:
        c = b[i]
        i += 1
        v |= (c & 0x7F) << shift
        shift += 7
        if not c & 0x80:
            return v, i


def car_blocks(car):
    h, i = varint(car, 0)
    i += h
    while i < len(car):
        n, i = varint(car, i)
        block = car[i : i + n]
        i += n
        # CIDv1: version, codec, hash code, digest length, digest.
        j = 0
        for _ in range(3):
            _, j = varint(block, j)
        length, j = varint(block, j)
        yield block[j + length :]


def main(data_dir, out_dir):
    frames_dir = os.path.join(out_dir, "decode_frame")
    records_dir = os.path.join(out_dir, "decode_record")
    os.makedirs(frames_dir, exist_ok=True)
    os.makedirs(records_dir, exist_ok=True)
    seen = set()
    for name in sorted(os.listdir(data_dir)):
        if not name.endswith(".frames"):
            continue
        for k, frame in enumerate(read_frames(os.path.join(data_dir, name))):
            open(os.path.join(frames_dir, f"{name}-{k}"), "wb").write(frame)
            try:
                _, i = read_item(frame, 0)
                body, _ = read_item(frame, i)
                blocks = body.get(b"blocks") if isinstance(body, dict) else None
                if not blocks:
                    continue
                for block in car_blocks(blocks):
                    if block not in seen and len(seen) < 4000:
                        seen.add(block)
                        open(os.path.join(records_dir, f"{name}-{k}-{len(seen)}"), "wb").write(block)
            except (ValueError, IndexError):
                continue


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
