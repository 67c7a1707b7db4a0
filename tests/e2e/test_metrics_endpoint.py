"""The metrics and health endpoint of a freshly started service."""

import http.client
import itertools
import os
import select
import socket
import sys
import threading
import time
import unittest

from harness import ServiceTestCase, free_port, http_get, wait_until

# The server's time for a client to send the headers of a request and the whole request (from the
# accept for the first one, from its first byte for the next ones), how long a kept-alive
# connection may wait between requests, and how many connections it serves at once. A connection
# is accepted once its first bytes are there, or after DEFER_ACCEPT seconds without any.
DEFER_ACCEPT = 1
HEADER_TIMEOUT = 5
REQUEST_TIMEOUT = 10
KEEP_ALIVE_IDLE = 30
MAX_CONNECTIONS = 64

PRESEEDED = [
    "<kind:account>", "<kind:identity>", "app.bsky.actor.profile", "app.bsky.feed.generator",
    "app.bsky.feed.like", "app.bsky.feed.post", "app.bsky.feed.postgate", "app.bsky.feed.repost",
    "app.bsky.feed.threadgate", "app.bsky.graph.block", "app.bsky.graph.follow",
    "app.bsky.graph.list", "app.bsky.graph.listblock", "app.bsky.graph.listitem",
    "app.bsky.graph.starterpack", "app.bsky.labeler.service",
]


class MetricsEndpoint(ServiceTestCase, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.port = free_port()
        # Collections outside the pre-seeded list must not change what is pre-seeded. Nothing
        # listens upstream: after the first failed attempt the metrics stay put for an hour.
        self.service = self.start(self.ws.config(
            bind=f"127.0.0.1:{self.port}",
            extra="wanted_collections = ['com.example.thing']\nreconnect_min_delay_ms = 3600000"))
        self.service.wait_for_line("reconnecting after backoff")

    def request(self, method, path, conn=None):
        own = conn is None
        if own:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request(method, path)
            response = conn.getresponse()
            return response, response.read()
        finally:
            if own:
                conn.close()

    def test_fresh_metrics_show_the_preseeded_series_at_zero(self):
        response, body = self.request("GET", "/metrics")
        self.assertEqual(response.status, 200)
        self.assertEqual(response.getheader("Content-Type"), "text/plain; version=0.0.4")
        lines = body.decode().splitlines()
        series = [line for line in lines if line.startswith("quillmere_upstream_events_total{")]
        self.assertEqual(series, [f'quillmere_upstream_events_total{{collection="{c}"}} 0'
                                  for c in PRESEEDED])
        self.assertIn("# TYPE quillmere_upstream_events_total counter", lines)
        for absent in ("events_dropped", "events_filtered", "parse_errors", "events_emitted"):
            self.assertNotIn(absent, body.decode())

    def test_health_before_any_upstream_connection(self):
        response, body = self.request("GET", "/health")
        self.assertEqual((response.status, body), (503, b"upstream disconnected"))
        self.assertEqual(response.getheader("Content-Type"), "text/plain; charset=utf-8")

    def test_head_is_get_without_a_body(self):
        for path in ("/metrics", "/health"):
            with self.subTest(path):
                # The process series (CPU time, memory) can change length between two
                # requests; compare with a HEAD that sits between two GETs of equal length.
                for _ in range(20):
                    get, get_body = self.request("GET", path)
                    head, head_body = self.request("HEAD", path)
                    _, after_body = self.request("GET", path)
                    if len(after_body) == len(get_body):
                        break
                self.assertEqual(head.status, get.status)
                self.assertEqual(head_body, b"")
                self.assertEqual(head.getheader("Content-Length"), str(len(get_body)))

    def test_other_paths_and_methods(self):
        cases = [
            ("GET", "/metrics/", 404, None),
            ("GET", "/", 404, None),
            ("GET", "/healthz", 404, None),
            ("POST", "/metrics", 405, "GET, HEAD"),
            ("DELETE", "/health", 405, "GET, HEAD"),
        ]
        for method, path, status, allow in cases:
            with self.subTest(f"{method} {path}"):
                response, body = self.request(method, path)
                self.assertEqual((response.status, body), (status, b""))
                self.assertEqual(response.getheader("Allow"), allow)

    def test_connection_is_kept_alive(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        self.addCleanup(conn.close)
        first, _ = self.request("GET", "/health", conn)
        sock = conn.sock
        second, _ = self.request("GET", "/metrics", conn)
        self.assertEqual((first.status, second.status), (503, 200))
        self.assertIs(conn.sock, sock)

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        self.addCleanup(s.close)
        return s

    def seconds_until_closed(self, s, since):
        """Reads until the server closes `s`; seconds from `since`, and the bytes read."""
        data = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        except (ConnectionResetError, socket.timeout):
            pass  # a timeout shows as an elapsed time far beyond the bounds checked
        return time.monotonic() - since, data

    def test_a_client_that_sends_no_request_in_time_is_closed(self):
        get = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
        partial_request = b"GET /health HTTP/1.1\r\nHo"  # and never the rest
        results = {}

        def answered(s):
            s.sendall(get)
            answer = b""
            while not answer.endswith(b"upstream disconnected"):
                chunk = s.recv(4096)
                if not chunk:
                    return False  # closed before the answer was complete
                answer += chunk
            return True

        def idle(s):
            return self.seconds_until_closed(s, time.monotonic())

        def partial(s):
            s.sendall(partial_request)
            return self.seconds_until_closed(s, time.monotonic())

        def idle_after_an_answer(s):
            if not answered(s):
                return 0.0, b"no answer"
            return self.seconds_until_closed(s, time.monotonic())

        def partial_after_a_long_pause(s):
            # Kept alive past the request timeout; the next request's time starts with its first
            # byte.
            if not answered(s):
                return 0.0, b"no answer"
            time.sleep(REQUEST_TIMEOUT + 5)
            s.sendall(partial_request)
            return self.seconds_until_closed(s, time.monotonic())

        def trickled(s):
            # A request line, then headers one byte at a time that never end: bytes that keep
            # coming do not give the headers more time.
            since = time.monotonic()
            s.sendall(b"GET /health HTTP/1.1\r\n")
            s.settimeout(0.5)
            data = b""
            try:
                for byte in itertools.cycle(b"X-Slow: a\r\n"):
                    s.sendall(bytes([byte]))
                    try:
                        chunk = s.recv(4096)
                    except socket.timeout:
                        continue
                    if not chunk:
                        break
                    data += chunk
            except OSError:
                pass  # reset by the server
            return time.monotonic() - since, data

        def body_never_complete(s):
            s.sendall(b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc")
            return self.seconds_until_closed(s, time.monotonic())

        def late_but_in_time(s):
            time.sleep(HEADER_TIMEOUT / 2)
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            return self.seconds_until_closed(s, time.monotonic())

        def second_request_after_a_long_pause(s):
            if not answered(s):
                return 0.0, b"no answer"
            time.sleep(REQUEST_TIMEOUT + 5)
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            return self.seconds_until_closed(s, time.monotonic())

        # (behaviour, seconds after which the server closes without a word, or None when it
        # answers; and the most it may take, below the next longer timeout where there is one)
        table = [
            (idle, DEFER_ACCEPT + HEADER_TIMEOUT, REQUEST_TIMEOUT - 1),
            (partial, HEADER_TIMEOUT, REQUEST_TIMEOUT - 1),
            (trickled, HEADER_TIMEOUT, REQUEST_TIMEOUT - 1),
            (body_never_complete, REQUEST_TIMEOUT, REQUEST_TIMEOUT + 10),
            (idle_after_an_answer, KEEP_ALIVE_IDLE, KEEP_ALIVE_IDLE + 10),
            (partial_after_a_long_pause, HEADER_TIMEOUT, REQUEST_TIMEOUT - 1),
            (late_but_in_time, None, None),
            (second_request_after_a_long_pause, None, None),
        ]
        # All at once, so the test waits for the timeouts only once.
        threads = []
        for behaviour, _, _ in table:
            s = self.connect()
            t = threading.Thread(target=lambda b=behaviour, s=s: results.update({b: b(s)}))
            t.start()
            threads.append(t)
        for t in threads:
            t.join(KEEP_ALIVE_IDLE + 30)

        for behaviour, closed_after, at_most in table:
            with self.subTest(behaviour.__name__):
                elapsed, data = results[behaviour]
                if closed_after is None:
                    self.assertTrue(data.startswith(b"HTTP/1.1 503 "), data)
                    continue
                self.assertEqual(data, b"")
                self.assertGreaterEqual(elapsed, closed_after - 2)
                self.assertLessEqual(elapsed, at_most)

    def test_a_new_connection_beyond_the_limit_takes_the_place_of_the_one_idle_longest(self):
        held = []
        for _ in range(MAX_CONNECTIONS):
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
            self.addCleanup(conn.close)
            # An answered request proves the server took the connection and serves it.
            response, _ = self.request("GET", "/health", conn)
            self.assertEqual(response.status, 503)
            held.append(conn)
        # The first one asks again, so the second has now waited longest for a request.
        response, _ = self.request("GET", "/health", held[0])
        self.assertEqual(response.status, 503)

        # Every place is taken, yet a new client is answered at once.
        self.assertEqual(http_get(self.port, "/health", timeout=5)[0], 503)
        elapsed, data = self.seconds_until_closed(held[1].sock, time.monotonic())
        self.assertEqual(data, b"")
        self.assertLess(elapsed, 3)  # closed to make room, not by the keep-alive timeout
        # The others are served as before.
        for conn in (held[0], held[2], held[-1]):
            response, _ = self.request("GET", "/metrics", conn)
            self.assertEqual(response.status, 200)

    def test_scrapes_are_answered_while_slow_clients_take_every_place(self):
        slow = MAX_CONNECTIONS + 20
        pid = self.service.proc.pid
        baseline = len(os.listdir(f"/proc/{pid}/fd"))
        stop = threading.Event()
        reconnects = [0]

        def trickle():
            # Each client sends a request line and then one byte of a header a second, and
            # connects again as soon as it is closed.
            def fresh():
                s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                s.sendall(b"GET /metrics HTTP/1.1\r\nX-Slow: ")
                return s

            socks = [fresh() for _ in range(slow)]
            try:
                while not stop.is_set():
                    closed, _, _ = select.select(socks, [], [], 0)
                    for i, s in enumerate(socks):
                        try:
                            gone = s in closed and not s.recv(4096)
                            if not gone:
                                s.sendall(b"a")
                        except OSError:
                            gone = True
                        if gone:
                            s.close()
                            socks[i] = fresh()
                            reconnects[0] += 1
                    stop.wait(1.0)
            finally:
                for s in socks:
                    s.close()

        trickler = threading.Thread(target=trickle, daemon=True)
        trickler.start()
        self.addCleanup(trickler.join, 10)
        self.addCleanup(stop.set)
        wait_until(lambda: len(os.listdir(f"/proc/{pid}/fd")) >= baseline + MAX_CONNECTIONS,
                   30, "every place taken by a slow client")
        # The clients beyond the limit took the places of others, which came back.
        wait_until(lambda: reconnects[0] >= slow - MAX_CONNECTIONS, 30, "slow clients closed")

        answers, times = [], []
        for _ in range(3):
            for path, status in (("/metrics", 200), ("/health", 503), ("/ready", 503)):
                started = time.monotonic()
                answers.append((path, http_get(self.port, path, timeout=10)[0]))
                times.append(time.monotonic() - started)
                self.assertEqual(answers[-1], (path, status))
                self.assertLessEqual(len(os.listdir(f"/proc/{pid}/fd")),
                                     baseline + MAX_CONNECTIONS + 4)
        print(f"\n{len(times)} scrapes among {slow} slow clients: slowest {max(times):.3f} s",
              file=sys.stderr)

    def test_http2_preface_is_closed_without_an_answer(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
            self.assertEqual(s.recv(1024), b"")


if __name__ == "__main__":
    unittest.main()
