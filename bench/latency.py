#!/usr/bin/env python3
"""Delivery latency of the running service at a steady, paced load.

quillmere-replay serves tests/data/pds-mixed.frames in a loop at --rate frames per second, each
frame written on its own (only frames already overdue go out together), with new seqs on every
pass. One subscriber in this process reads the service's socket and, for every event, takes its
read time minus the event's `time_us` (the service's receipt stamp, wall clock on both sides).
The cursor is flushed every second, so the flush runs during the measurement. Prints p50, p99,
p99.9 and max over --events events, after --warmup events are skipped.

The read time is taken when recv() returns, before the events in that read are parsed, so the
figure includes the service's decode, publish and write, the kernel's socket hop and this
process's wake-up, and nothing of Python's parsing.

Usage: bench/latency.py [--build-dir build-release | --service PATH] [--rate 5000]
                        [--events 50000]
"""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import frames as framing  # noqa: E402  (shared with the e2e tests)
from harness import free_port, wait_until  # noqa: E402  (shared with the e2e tests)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_throughput import start_replay, status_kib, stop, write_config  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def percentile(sorted_values, fraction):
    index = min(len(sorted_values) - 1, int(fraction * len(sorted_values)))
    return sorted_values[index]


def measure(sock_path, warmup, events, timeout):
    """Latencies in microseconds of `events` events, after skipping `warmup`.

    The reader keeps its own cost per event small (one receive buffer, no copies of payloads),
    so that it is idle when the next event arrives and its read time is the arrival time."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(sock_path)
    sock.settimeout(timeout)
    buffer = bytearray(1 << 20)
    view = memoryview(buffer)
    filled = 0  # bytes in buffer, from its start
    seen = 0
    latencies = []
    while len(latencies) < events:
        if filled == len(buffer):
            sys.exit("an event larger than the read buffer")
        n = sock.recv_into(view[filled:])
        now_us = time.time_ns() // 1000
        if not n:
            sys.exit(f"the service closed the socket after {seen} events")
        filled += n
        offset = 0
        while (end := framing.frame_end(buffer, offset, filled)) is not None:
            seen += 1
            if seen > warmup:
                key = buffer.find(b'"time_us":', offset + framing.HEADER_BYTES, end)
                if key >= 0:
                    digits = key + len(b'"time_us":')
                    stop_at = digits
                    while stop_at < end and 0x30 <= buffer[stop_at] <= 0x39:
                        stop_at += 1
                    latencies.append(now_us - int(buffer[digits:stop_at]))
            offset = end
        if offset:
            buffer[:filled - offset] = buffer[offset:filled]
            filled -= offset
    sock.close()
    return latencies[:events]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build-release"),
                        help="build directory holding the service and the replay")
    parser.add_argument("--service", help="service binary (default: from --build-dir)")
    parser.add_argument("--rate", type=int, default=5000, help="frames per second")
    parser.add_argument("--events", type=int, default=50_000)
    parser.add_argument("--warmup", type=int, default=2_000)
    parser.add_argument("--frames", default=os.path.join(ROOT, "tests/data/pds-mixed.frames"))
    args = parser.parse_args()
    args.service = args.service or os.path.join(args.build_dir,
                                                "quillmere-translator/quillmere-translator")
    replay_path = os.path.join(args.build_dir, "tools/quillmere-replay/quillmere-replay")

    work = tempfile.TemporaryDirectory(prefix="quillmere-latency-")
    sock_path = os.path.join(work.name, "quillmere.sock")
    replay, upstream = start_replay(replay_path, args.frames, args.rate)
    config = write_config(work.name, upstream, sock_path, free_port(),
                          keys="cursor_flush_secs = 1\n")
    service = subprocess.Popen([args.service, "--config", config], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: os.path.exists(sock_path), 30, "the IPC socket")
        start = time.monotonic()
        latencies = measure(sock_path, args.warmup, args.events, timeout=30)
        span = time.monotonic() - start
        hwm_kib = status_kib(service.pid, "VmHWM")
    finally:
        stop((service, replay))
        work.cleanup()

    values = sorted(latencies)
    print(f"events={len(values)} rate={args.rate} frames/s span={span:.1f}s "
          f"cursor_flush_secs=1 on {os.cpu_count()} cores")
    print(f"  latency (read time - time_us), microseconds: "
          f"p50 {percentile(values, 0.50)}  p99 {percentile(values, 0.99)}  "
          f"p99.9 {percentile(values, 0.999)}  max {values[-1]}")
    print(f"  service peak RSS (VmHWM): {hwm_kib / 1024:.1f} MiB")
    print(f"  load average: {open('/proc/loadavg').read().split()[:3]}")


if __name__ == "__main__":
    main()
