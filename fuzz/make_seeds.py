#!/usr/bin/env python3
"""Splits the recorded fixture frames into seed corpora for the fuzz targets, and gathers the
configuration texts.

decode_frame gets every frame; decode_record gets every CAR block of every commit (records,
commit and tree nodes alike: all are DAG-CBOR); load_config gets the example configurations
(config/ and any under examples/), the configuration texts of the unit tests' tables (each run
of adjacent C++ string literals that looks like TOML) and the texts of their nesting table, which
the tests build rather than spell out; filter_frame gets the filter frames of the unit tests.
"""

import codecs
import os
import re
import sys
import warnings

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


ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
CONFIG_TESTS = ("tests/unit/config_test.cpp", "tests/unit/config_check_test.cpp")
# A C++ string literal: raw (R"(...)") or plain, with its escapes.
LITERAL = re.compile(r'R"\((.*?)\)"|"((?:[^"\\\n]|\\.)*)"', re.S)


def literal_runs(source):
    """The byte strings of each run of adjacent string literals in C++ `source`."""
    runs, current, end = [], [], None
    for m in LITERAL.finditer(source):
        if current and source[end:m.start()].strip():
            runs.append(b"".join(current))
            current = []
        raw, plain = m.group(1), m.group(2)
        if raw is not None:
            current.append(raw.encode())
        else:
            with warnings.catch_warnings():  # "\u0000" stays as it is, which TOML reads
                warnings.simplefilter("ignore", DeprecationWarning)
                current.append(codecs.escape_decode(plain.encode())[0])
        end = m.end()
    if current:
        runs.append(b"".join(current))
    return runs


def nested_texts(depth):
    """The nesting table of config_test.cpp: texts whose deepest value lies at `depth`, by dotted
    keys, headers, arrays of tables, arrays and inline tables, alone and together."""
    schema = "[translator]\nupstream_url = 'u'\ncursor_path = 'c'\nipc_socket_path = 's'\n"
    dotted = lambda n: ".".join(["k"] * n)
    return [
        dotted(depth) + " = 1\n" + schema,
        schema + "[" + dotted(depth) + "]\n",
        schema + "[[" + dotted(depth - 1) + "]]\n",
        schema + "[x.y]\n" + dotted(depth - 2) + " = 1\n",
        "x = " + "[" * (depth - 1) + "1" + "]" * (depth - 1) + "\n" + schema,
        "x = " + "{ k = " * (depth - 1) + "1" + " }" * (depth - 1) + "\n" + schema,
        schema + "[" + dotted(20) + "]\n" + dotted(20) + " = " + "[" * (depth - 41) + "{ z = 1 }"
        + "]" * (depth - 41) + "\n",
    ]


def config_seeds(out_dir):
    seeds_dir = os.path.join(out_dir, "load_config")
    os.makedirs(seeds_dir, exist_ok=True)
    texts = []
    for folder in ("config", "examples"):
        for base, _, names in sorted(os.walk(os.path.join(ROOT, folder))):
            texts += [open(os.path.join(base, n), "rb").read() for n in sorted(names)
                      if n.endswith(".toml")]
    for test in CONFIG_TESTS:
        with open(os.path.join(ROOT, test), encoding="utf-8") as f:
            texts += [t for t in literal_runs(f.read()) if b"=" in t or b"[" in t]
    texts += [t.encode() for depth in (64, 65) for t in nested_texts(depth)]
    for k, text in enumerate(dict.fromkeys(texts)):
        open(os.path.join(seeds_dir, f"seed-{k}"), "wb").write(text)


FILTER_TESTS = ("tests/unit/filter_frame_test.cpp", "tests/unit/subscriber_filter_test.cpp")


def filter_seeds(out_dir):
    """The filter frames of the unit tests' tables: each run of literals that opens an object."""
    seeds_dir = os.path.join(out_dir, "filter_frame")
    os.makedirs(seeds_dir, exist_ok=True)
    texts = []
    for test in FILTER_TESTS:
        with open(os.path.join(ROOT, test), encoding="utf-8") as f:
            texts += [t for t in literal_runs(f.read()) if t.lstrip().startswith(b"{")]
    for k, text in enumerate(dict.fromkeys(texts)):
        open(os.path.join(seeds_dir, f"seed-{k}"), "wb").write(text)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
    config_seeds(sys.argv[2])
    filter_seeds(sys.argv[2])
