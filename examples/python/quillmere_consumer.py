#!/usr/bin/env python3
"""A minimal quillmere-translator consumer, Python standard library only.

Connects to the service's Unix socket, reads the length-prefixed frames (a 4-byte little-endian
payload length, then that many bytes of UTF-8 JSON), parses each event and prints the ones that
pass --kind and --collection, one JSON line each, exactly as the service sent them.

When the service goes away (it closes the socket on shutdown, or drops a subscriber that stalls),
this consumer exits with status 0; run it under a supervisor, or in a loop, to reconnect. Events
sent while it is away are not replayed to it: the socket carries live events only. When the
reader of its output goes away (piped into `head`, say), it exits quietly with status 0.

    python3 quillmere_consumer.py --socket var/quillmere.sock --kind commit \
        --collection app.bsky.feed.
"""

import argparse
import json
import os
import socket
import struct
import sys

# The service never sends a larger payload; a larger length means the stream is not ours.
MAX_FRAME_BYTES = 4 * 1024 * 1024
KINDS = ("commit", "identity", "account", "sync")


def wanted(event, kinds, prefixes):
    """Whether `event` passes the filters; identity and account events have no collection, so
    they never pass a --collection filter."""
    if kinds and event["kind"] not in kinds:
        return False
    if prefixes:
        commit = event.get("commit")
        return commit is not None and commit["collection"].startswith(tuple(prefixes))
    return True


def frames(sock):
    """Yields the payload of each frame until the service closes the connection."""
    buf = bytearray()
    while True:
        chunk = sock.recv(1 << 16)
        if not chunk:
            if buf:
                raise EOFError("connection closed in the middle of a frame")
            return
        buf += chunk
        while len(buf) >= 4:
            (length,) = struct.unpack_from("<I", buf)
            if length > MAX_FRAME_BYTES:
                raise ValueError(f"frame of {length} bytes exceeds the limit")
            if len(buf) < 4 + length:
                break
            yield bytes(buf[4 : 4 + length])
            del buf[: 4 + length]


def main():
    parser = argparse.ArgumentParser(description="Print events of a running quillmere-translator.")
    parser.add_argument("--socket", default="var/quillmere.sock", help="the service's IPC socket")
    parser.add_argument("--kind", action="append", choices=KINDS, default=[],
                        help="print only this kind of event (repeatable)")
    parser.add_argument("--collection", action="append", default=[], metavar="PREFIX",
                        help="print only commits to a collection starting with PREFIX (repeatable)")
    args = parser.parse_args()

    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.connect(args.socket)
    except OSError as e:
        sys.exit(f"quillmere_consumer: cannot connect to {args.socket}: {e.strerror}")
    out = sys.stdout
    try:
        for payload in frames(sock):
            event = json.loads(payload)
            if wanted(event, args.kind, args.collection):
                out.write(payload.decode() + "\n")
                out.flush()
    except (EOFError, ValueError) as e:
        sys.exit(f"quillmere_consumer: {e}")
    except BrokenPipeError:
        # Whoever read the output (such as `head`) has all it wanted. Python flushes stdout again
        # at exit, which would fail once more: point it at /dev/null first.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        sys.exit(0)
    except KeyboardInterrupt:
        sys.exit(130)
    finally:
        sock.close()
    print("quillmere_consumer: the service closed the connection", file=sys.stderr)


if __name__ == "__main__":
    main()
