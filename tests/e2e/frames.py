"""The framing of the service's socket and of recorded frame files: each frame is a 4-byte
little-endian length, then that many bytes."""

import struct

_HEADER = struct.Struct("<I")
HEADER_BYTES = _HEADER.size


def header(length):
    """The length prefix alone, for tests that send a cut or oversized frame on purpose."""
    return _HEADER.pack(length)


def frame(payload):
    return header(len(payload)) + payload


def join(payloads):
    """Every payload framed, one after the other: a recording, or what the service writes."""
    return b"".join(frame(p) for p in payloads)


def frame_end(buffer, offset, filled):
    """Where the frame at `offset` ends in buffer[:filled], or None while it is incomplete; its
    payload is buffer[offset + HEADER_BYTES : end]."""
    if filled - offset < HEADER_BYTES:
        return None
    (length,) = _HEADER.unpack_from(buffer, offset)
    end = offset + HEADER_BYTES + length
    return end if end <= filled else None


def split(data):
    """The payloads of `data`, which must hold whole frames only."""
    payloads, offset = [], 0
    while offset < len(data):
        end = frame_end(data, offset, len(data))
        if end is None:
            raise ValueError(f"a cut frame at byte {offset}")
        payloads.append(data[offset + HEADER_BYTES : end])
        offset = end
    return payloads


def read_file(path):
    """The payloads of a recorded frame file."""
    with open(path, "rb") as f:
        return split(f.read())


def read_frame(read_exact):
    """The next payload from a stream, given a function that returns exactly n bytes."""
    (length,) = _HEADER.unpack(read_exact(HEADER_BYTES))
    return read_exact(length)
