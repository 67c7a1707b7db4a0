#!/usr/bin/env python3
"""A minimal quillmere-translator consumer, Python standard library only.

Connects to the service's Unix socket, sends the filter given by --kind, --collection and --did
(when any is given), reads the length-prefixed frames (a 4-byte little-endian payload length,
then that many bytes of UTF-8 JSON) and prints each event, one JSON line each, exactly as the
service sent it.

The filter is one frame the other way, framed the same: {"collections": [...], "dids": [...],
"kinds": [...]}, each field present only when its option is. The service filters the events for
this consumer, so the others never cross the socket, and answers with one frame that marks the
switch: {"kind":"filter",...} once the filter is in force, {"kind":"error","error":"..."} when it
refuses it (this consumer then exits with status 1). Events that arrive before the answer were
sent before the filter took effect; this consumer filters those itself.

When the service goes away (it closes the socket on shutdown, or drops a subscriber that stalls),
this consumer exits with status 0; run it under a supervisor, or in a loop, to reconnect. Events
sent while it is away are not replayed to it: the socket carries live events only. When the
reader of its output goes away (piped into `head`, say), it exits quietly with status 0.

    python3 quillmere_consumer.py --socket var/quillmere.sock --kind commit \
        --collection 'app.bsky.feed.*'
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


def frame(payload):
    """`payload` as one frame: its length, 4 bytes little-endian, then the bytes."""
    return struct.pack("<I", len(payload)) + payload


def filter_of(args):
    """The filter frame's object: only the fields whose options were given."""
    out = {}
    if args.collection:
        out["collections"] = args.collection
    if args.did:
        out["dids"] = args.did
    if args.kind:
        out["kinds"] = args.kind
    return out


def wanted(event, flt):
    """Whether `event` passes `flt` as the service decides it: collections restrict commits only
    ("x.*" takes every collection under x), DIDs and kinds every event."""
    if "kinds" in flt and event["kind"] not in flt["kinds"]:
        return False
    if "dids" in flt and event["did"] not in flt["dids"]:
        return False
    if "collections" in flt and event["kind"] == "commit":
        collection = event["commit"]["collection"]
        return any(collection == c or (c.endswith(".*") and collection.startswith(c[:-1]))
                   for c in flt["collections"])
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
                        help="only this kind of event (repeatable)")
    parser.add_argument("--collection", action="append", default=[], metavar="NSID",
                        help="only commits to this collection, or to any under PREFIX.* "
                             "(repeatable; identity and account events are not restricted)")
    parser.add_argument("--did", action="append", default=[],
                        help="only events of this repository (repeatable)")
    args = parser.parse_args()

    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.connect(args.socket)
    except OSError as e:
        sys.exit(f"quillmere_consumer: cannot connect to {args.socket}: {e.strerror}")
    flt = filter_of(args)
    answered = not flt  # without a filter there is no answer to wait for
    if flt:
        sock.sendall(frame(json.dumps(flt).encode()))
    out = sys.stdout
    try:
        for payload in frames(sock):
            event = json.loads(payload)
            if not answered:
                if event["kind"] == "error":
                    sys.exit(f"quillmere_consumer: the service refused the filter: "
                             f"{event['error']}")
                if event["kind"] == "filter":
                    answered = True
                    print(f"quillmere_consumer: filter in force: {payload.decode()}",
                          file=sys.stderr)
                    continue
                if not wanted(event, flt):
                    continue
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
