#!/usr/bin/env python3
"""Scrapes of the metrics endpoint while many slow clients hold on to it.

Starts the service (no relay: /health and /ready answer 503, which is an answer all the same) and
a second process of --clients slow clients: each connects, sends a request line and then one byte
of a header that never ends every second, and connects again as soon as the service closes it.
Once every client has connected, this process scrapes /metrics, /health and /ready in turn, each
on a new connection, every --interval seconds for --seconds, and prints how many scrapes were
answered within 1 s, the median and slowest answer, how often the slow clients were closed and
came back, and the service's CPU time over the run.

Both this process and the clients raise their descriptor limit to what --clients needs.

Usage: bench/slow_clients.py [--build-dir build-release | --service PATH] [--clients 2000]
                             [--seconds 30] [--interval 0.25]
"""

import argparse
import errno
import http.client
import multiprocessing
import os
import resource
import selectors
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import free_port, wait_until  # noqa: E402  (shared with the e2e tests)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_throughput import cpu_seconds, stop, write_config  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REQUEST_LINE = b"GET /metrics HTTP/1.1\r\nX-Slow: "


def raise_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < wanted:
        sys.exit(f"need {wanted} descriptors, the hard limit is {hard}")
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


def slow_clients(port, count, connected, reconnects, stop_event):
    """Runs `count` slow clients until `stop_event` is set; sets `connected` once each has
    connected, and counts in `reconnects` every connection made again after the service closed
    one."""
    raise_descriptor_limit(count + 64)
    selector = selectors.DefaultSelector()
    state = {}  # socket -> "connecting" or "open"

    def open_one():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        code = s.connect_ex(("127.0.0.1", port))
        if code not in (0, errno.EINPROGRESS):
            s.close()
            return False
        state[s] = "connecting"
        selector.register(s, selectors.EVENT_WRITE)
        return True

    def drop(s):
        selector.unregister(s)
        del state[s]
        s.close()

    for _ in range(count):
        open_one()
    ever_open = 0
    next_byte = time.monotonic()
    while not stop_event.is_set():
        for key, _ in selector.select(timeout=0.05):
            s = key.fileobj
            if state[s] == "connecting":
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    drop(s)
                    open_one()
                    continue
                try:
                    s.send(REQUEST_LINE)
                except OSError:
                    drop(s)
                    open_one()
                    continue
                state[s] = "open"
                selector.modify(s, selectors.EVENT_READ)
                ever_open += 1
                if ever_open == count:
                    connected.set()
                continue
            try:
                gone = not s.recv(4096)
            except OSError:
                gone = True
            if gone:  # closed by the service: come back at once
                drop(s)
                open_one()
                with reconnects.get_lock():
                    reconnects.value += 1
        while len(state) < count and open_one():
            pass
        if time.monotonic() >= next_byte:
            next_byte += 1.0
            for s, what in list(state.items()):
                if what != "open":
                    continue
                try:
                    s.send(b"a")
                except OSError:
                    drop(s)
                    open_one()
    for s in list(state):
        s.close()


def scrape_once(port, path):
    """(seconds until the whole answer was read, status or the error's name)."""
    started = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        response.read()
        outcome = response.status
    except (OSError, http.client.HTTPException) as e:
        outcome = type(e).__name__
    finally:
        conn.close()
    return time.monotonic() - started, outcome


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build-release"))
    parser.add_argument("--service", help="the service binary (default: in --build-dir)")
    parser.add_argument("--clients", type=int, default=2000)
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--interval", type=float, default=0.25)
    args = parser.parse_args()
    service_bin = args.service or os.path.join(args.build_dir, "quillmere-translator",
                                               "quillmere-translator")
    raise_descriptor_limit(args.clients + 256)

    with tempfile.TemporaryDirectory(prefix="quillmere-slow-") as work:
        port = free_port()
        # Nothing listens at the relay's address, and the next attempt is an hour away.
        config = write_config(work, f"127.0.0.1:{free_port()}", os.path.join(work, "ipc.sock"),
                              port, keys="reconnect_min_delay_ms = 3600000\n")
        service = subprocess.Popen([service_bin, "--config", config], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes = [service]
        try:
            wait_until(lambda: scrape_once(port, "/health")[1] == 503, 20, "the endpoint")
            connected = multiprocessing.Event()
            stop_event = multiprocessing.Event()
            reconnects = multiprocessing.Value("q", 0)
            clients = multiprocessing.Process(
                target=slow_clients, args=(port, args.clients, connected, reconnects, stop_event))
            clients.start()
            if not connected.wait(120):
                sys.exit("the slow clients did not all connect within 120 s")
            cpu_before = cpu_seconds(service.pid)
            reconnects_before = reconnects.value
            started = time.monotonic()
            results = []
            paths = ["/metrics", "/health", "/ready"]
            while time.monotonic() - started < args.seconds:
                results.append(scrape_once(port, paths[len(results) % len(paths)]))
                time.sleep(args.interval)
            elapsed = time.monotonic() - started
            cpu = cpu_seconds(service.pid) - cpu_before
            came_back = reconnects.value - reconnects_before
            stop_event.set()
            clients.join(30)
        finally:
            stop(processes)

    times = sorted(t for t, outcome in results if isinstance(outcome, int))
    in_time = sum(1 for t, outcome in results if isinstance(outcome, int) and t <= 1.0)
    failures = [outcome for _, outcome in results if not isinstance(outcome, int)]
    print(f"{args.clients} slow clients, {len(results)} scrapes over {elapsed:.1f} s")
    print(f"answered within 1 s: {in_time} of {len(results)}")
    if times:
        print(f"answer time: median {times[len(times) // 2] * 1000:.1f} ms, "
              f"slowest {times[-1] * 1000:.1f} ms")
    if failures:
        print(f"failed: {len(failures)} ({', '.join(sorted(set(failures)))})")
    print(f"slow clients closed and back: {came_back / elapsed:.0f}/s")
    print(f"service CPU: {cpu / elapsed * 100:.0f}% of one core")


if __name__ == "__main__":
    main()
