#!/usr/bin/env python3
"""Splits the recorded fixture frames into seed corpora for the fuzz targets.

decode_frame gets every frame; decode_record gets every CAR block of every commit (records,
commit and tree nodes alike: all are DAG-CBOR).
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from relay import read_frames_file, split_frame  # noqa: E402  (the e2e tests' CBOR reader)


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
        for k, frame in enumerate(read_frames_file(os.path.join(data_dir, name))):
            open(os.path.join(frames_dir, f"{name}-{k}"), "wb").write(frame)
            try:
                _, body = split_frame(frame)
                blocks = body.get("blocks") if isinstance(body, dict) else None
                if not blocks:
                    continue
                for block in car_blocks(blocks):
                    if block not in seen and len(seen) < 4000:
                        seen.add(block)
                        open(os.path.join(records_dir, f"{name}-{k}-{len(seen)}"), "wb").write(block)
            except (ValueError, IndexError, KeyError):
                continue


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
