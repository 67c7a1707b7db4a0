#!/usr/bin/env python3
"""Eight subscribers with filters of their own against eight without, at full speed.

quillmere-replay serves tests/data/pds-mixed.frames in a loop at full speed, with new seqs on
every pass. Two runs, each with a fresh service:

- plain: eight quillmere-tail subscribers with --local-filter and no filter, so the service sends
  each of them every event;
- filtered: eight subscribers, each with a filter of its own that the service applies: one with
  100,000 DIDs (two of the recording's seven DIDs among 99,998 made up), six quillmere-tail with
  --kind, --collection (names and prefixes) or --did, and one with a collection prefix and a kind.

For each run it prints the intake (events the service published per second over --secs, with all
eight connected), the lag (quillmere_translator_events_dropped_total{reason="ipc_lag"}) and the
service's CPU. For each filtered subscriber it prints the share of events its filter matches in
the recording, what it received against what that share of the published events makes (within one
pass of the recording either way, the subscriber's first and last moments), and, for the
subscribers that count their frames themselves (those under 10 %), the loss. It also prints what
the 100,000-DID filter added to the service's resident memory, and how long its frame took from
being sent to its answer.

Usage: bench/filtered_subscribers.py [--build-dir build-release | --service PATH] [--secs 15]
"""

import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from e2e_throughput import (cpu_seconds, emitted, start_replay, status_kib, stop,  # noqa: E402
                            write_config)
import frames  # noqa: E402
from harness import free_port, scrape, wait_until  # noqa: E402
from test_filters import matches, plc  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EVENTS = os.path.join(ROOT, "tests/data/pds-mixed.events.jsonl")
DIDS_IN_STREAM = ["did:plc:h6qjlwuzijz7hu7ynpjrgezf", "did:plc:kee3c4lm52l2ijmymjadl72w"]


class CountingSubscriber:
    """A subscriber that sends a filter and counts the events it receives, on a thread."""

    def __init__(self, path, flt):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        payload = json.dumps(flt).encode()
        self.sent_at = time.monotonic()
        self.sock.sendall(frames.frame(payload))
        self.answered_at = None
        self.answer = None
        self.events = 0
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buf = b""
        try:
            while True:
                chunk = self.sock.recv(1 << 20)
                if not chunk:
                    return
                buf += chunk
                pos = 0
                while (end := frames.frame_end(buf, pos, len(buf))) is not None:
                    if self.answer is None:
                        # Events published before the filter took effect come first.
                        payload = buf[pos + frames.HEADER_BYTES : end]
                        if payload.startswith((b'{"kind":"filter"', b'{"kind":"error"')):
                            self.answer = json.loads(payload)
                            self.answered_at = time.monotonic()
                    else:
                        with self.lock:
                            self.events += 1
                    pos = end
                buf = buf[pos:]
        except OSError:
            return

    def count(self):
        with self.lock:
            return self.events

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


# (name, the tail's options or None for a counting subscriber, the filter they mean)
FILTERED = [
    ("100000 DIDs", None, {"dids": DIDS_IN_STREAM[:1] + [plc(n) for n in range(99_999)]}),
    ("identity and account", ["--kind", "identity,account"], {"kinds": ["identity", "account"]}),
    ("app.bsky.graph.*", ["--collection", "app.bsky.graph.*"],
     {"collections": ["app.bsky.graph.*"], "kinds": ["commit"]}),
    ("app.bsky.feed.post", ["--collection", "app.bsky.feed.post"],
     {"collections": ["app.bsky.feed.post"], "kinds": ["commit"]}),
    ("app.bsky.feed.*", ["--collection", "app.bsky.feed.*"],
     {"collections": ["app.bsky.feed.*"], "kinds": ["commit"]}),
    ("one DID", ["--did", "did:plc:4hsgvyomolaafiwiicwls4ly"],
     {"dids": ["did:plc:4hsgvyomolaafiwiicwls4ly"]}),
    ("com.example.* commits", None, {"collections": ["com.example.*"], "kinds": ["commit"]}),
    ("chat.* and accounts", None, {"collections": ["chat.*"], "kinds": ["commit", "account"]}),
]


def run(args, filtered):
    work = tempfile.TemporaryDirectory(prefix="quillmere-bench-")
    sock_path = os.path.join(work.name, "quillmere.sock")
    port = free_port()
    replay, upstream = start_replay(args.replay, args.frames, 0)
    config = write_config(work.name, upstream, sock_path, port)
    log = open(os.path.join(work.name, "service.log"), "w")
    service = subprocess.Popen([args.service, "--config", config], stdin=subprocess.DEVNULL,
                               stdout=log, stderr=subprocess.STDOUT)
    tails, counters = [], []
    with open(EVENTS, "rb") as f:
        recording = [json.loads(line) for line in f]
    try:
        wait_until(lambda: os.path.exists(sock_path), 30, "the IPC socket")
        wait_until(lambda: emitted(scrape(port)) > args.warmup, 120, "the service to take in events")
        rows = []
        if filtered:
            for name, options, flt in FILTERED:
                share = sum(matches(flt, e) for e in recording) / len(recording)
                if options is None:
                    rss0 = status_kib(service.pid, "VmRSS")
                    sub = CountingSubscriber(sock_path, flt)
                    wait_until(lambda: sub.answer is not None, 60, f"the answer to {name}")
                    if "dids" in flt and len(flt["dids"]) > 1000:
                        time.sleep(1)
                        print(f"  {name}: answer {json.dumps(sub.answer)} after "
                              f"{sub.answered_at - sub.sent_at:.2f}s; resident memory "
                              f"+{(status_kib(service.pid, 'VmRSS') - rss0) / 1024:.1f} MiB "
                              f"(the frame's buffer included, where the allocator keeps it)")
                    rows.append((name, share, sub, emitted(scrape(port))))
                    counters.append(sub)
                else:
                    tails.append(subprocess.Popen(
                        [args.tail, "--socket", sock_path, *options],
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL))
                    rows.append((name, share, None, None))
        else:
            for _ in range(8):
                tails.append(subprocess.Popen(
                    [args.tail, "--socket", sock_path, "--local-filter"],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL))
        wait_until(lambda: scrape(port).get(("quillmere_translator_ipc_subscribers", None), 0)
                   == 8, 30, "eight subscribers")
        time.sleep(1)  # the tails' filters answered and the stream at full speed again
        before, cpu0, t0 = scrape(port), cpu_seconds(service.pid), time.monotonic()
        counts0 = [sub.count() for _, _, sub, _ in rows if sub]
        time.sleep(args.secs)
        after, cpu, span = scrape(port), cpu_seconds(service.pid) - cpu0, time.monotonic() - t0
        counts1 = [sub.count() for _, _, sub, _ in rows if sub]
        published = emitted(after) - emitted(before)
        lag = (after.get(("quillmere_translator_events_dropped_total", "ipc_lag"), 0) -
               before.get(("quillmere_translator_events_dropped_total", "ipc_lag"), 0))
        filtered_out = (after.get(("quillmere_translator_ipc_events_filtered_total", None), 0) -
                        before.get(("quillmere_translator_ipc_events_filtered_total", None), 0))
        print(f"{'filtered' if filtered else 'plain'}: intake {published / span:,.0f} events/s "
              f"over {span:.1f}s; ipc_lag {lag:,}; filtered out {filtered_out:,}; "
              f"service CPU {cpu / span * 100:.0f}% of a core; peak RSS "
              f"{status_kib(service.pid, 'VmHWM') / 1024:.1f} MiB")
        k = 0
        for name, share, sub, _ in rows:
            if sub is None:
                print(f"  {name:24} matches {share * 100:5.1f}% (quillmere-tail)")
                continue
            got = counts1[k] - counts0[k]
            k += 1
            expected = published * share
            print(f"  {name:24} matches {share * 100:5.1f}%: received {got:,} of {expected:,.0f} "
                  f"expected ({got - expected:+,.0f}; one pass holds "
                  f"{share * len(recording):.0f})")
        sys.stdout.flush()
        return published / span
    finally:
        for sub in counters:
            sub.close()
        stop((*tails, service, replay))
        log.close()
        work.cleanup()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build-release"))
    parser.add_argument("--service", help="service binary (default: from --build-dir)")
    parser.add_argument("--secs", type=float, default=15.0, help="measured span of each run")
    parser.add_argument("--warmup", type=int, default=200_000)
    parser.add_argument("--frames", default=os.path.join(ROOT, "tests/data/pds-mixed.frames"))
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    args.service = args.service or os.path.join(build, "quillmere-translator",
                                                "quillmere-translator")
    args.replay = os.path.join(build, "tools", "quillmere-replay", "quillmere-replay")
    args.tail = os.path.join(build, "tools", "quillmere-tail", "quillmere-tail")
    plain = run(args, filtered=False)
    filtered = run(args, filtered=True)
    print(f"intake filtered / plain: {filtered / plain * 100:.0f}% (target: at least 90%) "
          f"on {os.cpu_count()} cores")


if __name__ == "__main__":
    main()
