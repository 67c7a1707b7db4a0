"""The metrics and health endpoint of a freshly started service."""

import http.client
import socket
import threading
import time
import unittest

from harness import ServiceTestCase, free_port, http_get, wait_until

# The server's time for a client to send a request (from the accept for the first one, from its
# first byte for the next ones), how long a kept-alive connection may wait between requests, and
# how many connections it serves at once.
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
        service = self.start(self.ws.config(
            bind=f"127.0.0.1:{self.port}",
            extra="wanted_collections = ['com.example.thing']\nreconnect_min_delay_ms = 3600000"))
        service.wait_for_line("reconnecting after backoff")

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

        def late_but_in_time(s):
            time.sleep(REQUEST_TIMEOUT / 2)
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            return self.seconds_until_closed(s, time.monotonic())

        def second_request_after_a_long_pause(s):
            if not answered(s):
                return 0.0, b"no answer"
            time.sleep(REQUEST_TIMEOUT + 5)
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            return self.seconds_until_closed(s, time.monotonic())

        # (behaviour, seconds after which the server closes without a word, or None when it
        # answers)
        table = [
            (idle, REQUEST_TIMEOUT),
            (partial, REQUEST_TIMEOUT),
            (idle_after_an_answer, KEEP_ALIVE_IDLE),
            (partial_after_a_long_pause, REQUEST_TIMEOUT),
            (late_but_in_time, None),
            (second_request_after_a_long_pause, None),
        ]
        # All at once, so the test waits for the timeouts only once.
        threads = []
        for behaviour, _ in table:
            s = self.connect()
            t = threading.Thread(target=lambda b=behaviour, s=s: results.update({b: b(s)}))
            t.start()
            threads.append(t)
        for t in threads:
            t.join(KEEP_ALIVE_IDLE + 30)

        for behaviour, closed_after in table:
            with self.subTest(behaviour.__name__):
                elapsed, data = results[behaviour]
                if closed_after is None:
                    self.assertTrue(data.startswith(b"HTTP/1.1 503 "), data)
                    continue
                self.assertEqual(data, b"")
                self.assertGreaterEqual(elapsed, closed_after - 2)
                self.assertLessEqual(elapsed, closed_after + 10)

    def test_connections_beyond_the_limit_are_closed_at_accept_until_some_close(self):
        held = []
        for _ in range(MAX_CONNECTIONS):
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
            self.addCleanup(conn.close)
            # An answered request proves the server took the connection and serves it.
            response, _ = self.request("GET", "/health", conn)
            self.assertEqual(response.status, 503)
            held.append(conn)

        extra = self.connect()
        elapsed, data = self.seconds_until_closed(extra, time.monotonic())
        self.assertEqual(data, b"")
        self.assertLess(elapsed, 3)  # closed at accept, not by the request timeout
        # The connections already served are not affected.
        response, _ = self.request("GET", "/metrics", held[0])
        self.assertEqual(response.status, 200)

        held.pop().close()

        def served():
            try:
                return http_get(self.port, "/health", timeout=5)[0] == 503
            except (OSError, http.client.HTTPException):
                return False

        wait_until(served, 10, "a new client to be served after one left")
        for conn in held:
            conn.close()
        self.assertEqual(http_get(self.port, "/health")[0], 503)

    def test_http2_preface_is_closed_without_an_answer(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
            self.assertEqual(s.recv(1024), b"")


if __name__ == "__main__":
    unittest.main()
