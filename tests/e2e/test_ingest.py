"""The running service end to end: a local WebSocket relay upstream, Unix-socket subscribers
downstream, the cursor file, reconnects, TLS, /health and the IPC socket file."""

import json
import os
import signal
import socket
import tempfile
import threading
import unittest

from harness import ServiceTestCase, base_env, free_port, http_get, scrape, wait_until
from relay import (
    OP_PONG,
    Relay,
    error_frame,
    identity_frame,
    make_certificates,
    read_frames_file,
    tls_server_context,
)
from subscriber import Subscriber, strip_time_us

DATA = os.environ.get("QUILLMERE_TEST_DATA", os.path.join(os.path.dirname(__file__), "../data"))
MIXED_FRAMES = os.path.join(DATA, "pds-mixed.frames")
MIXED_EVENTS = os.path.join(DATA, "pds-mixed.events.jsonl")
EDGE_FRAMES = os.path.join(DATA, "pds-edge.frames")
EDGE_EVENTS = os.path.join(DATA, "pds-edge.events.jsonl")

# Quick reconnects keep the tests short; nothing here depends on the exact delays but one test.
FAST_RECONNECT = "reconnect_min_delay_ms = 50\nreconnect_max_delay_ms = 400\n"
TIMEOUT = 60.0


def mixed_frames():
    return read_frames_file(MIXED_FRAMES)


def mixed_events():
    with open(MIXED_EVENTS, "rb") as f:
        return f.read().splitlines()


def edge_events():
    with open(EDGE_EVENTS, "rb") as f:
        return f.read().splitlines()


def hold_open(conn):
    """Keeps the connection until the service or the relay drops it."""
    conn.wait_closed(timeout=600)


class IngestCase(ServiceTestCase):
    """Starts a relay and a service pointed at it, with JSON logs and a known metrics port."""

    def gated_relay(self, frames):
        """A relay that sends `frames` (a list read when the gate opens) once the returned gate
        is set, then stays connected."""
        go = self.gate()

        def script(conn):
            go.wait(TIMEOUT)
            for frame in frames:
                conn.send_binary(frame)
            hold_open(conn)

        return self.start_relay(script), go

    def start_relay(self, script, tls_context=None):
        relay = Relay(script, tls_context=tls_context)
        self.addCleanup(relay.stop)
        return relay

    def start_service(self, relay=None, url=None, extra="", env=None, reconnect=FAST_RECONNECT):
        if url is not None:
            self.ws.upstream_url = url
        elif relay is not None:
            self.ws.upstream_url = relay.url()
        self.port = free_port()
        config = self.ws.config(bind=f"127.0.0.1:{self.port}",
                                logging={"format": "json"},
                                extra=reconnect + extra, name=f"config-{self.port}.toml")
        return self.start(config, env=env)

    def gate(self):
        """An Event the relay scripts wait on; set at cleanup so no script waits for ever."""
        event = threading.Event()
        self.addCleanup(event.set)
        return event

    def subscribe(self, service, read=True):
        """A subscriber whose receiver exists in the service when this returns."""
        before = len(service.log_events("IPC subscriber connected"))
        sub = Subscriber(self.ws.socket_path, read=read)
        self.addCleanup(sub.close)
        service.wait_for_lines('"IPC subscriber connected"', before + 1, timeout=TIMEOUT)
        return sub

    def metrics(self):
        return scrape(self.port)

    def family(self, name, series=None):
        """{label value: value} of one metric family."""
        series = series if series is not None else self.metrics()
        return {label: value for (n, label), value in series.items() if n == name}

    def messages(self, service, *wanted):
        """The messages among `wanted` that the service logged, in order."""
        out = []
        for line in service.stdout_lines:
            try:
                message = json.loads(line).get("fields", {}).get("message")
            except ValueError:
                continue
            if message in wanted:
                out.append(message)
        return out

    def cursor_file(self):
        try:
            with open(self.ws.cursor_path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None


class Delivery(IngestCase, unittest.TestCase):
    def test_fixture_stream_reaches_two_subscribers_complete_and_in_order(self):
        frames = mixed_frames()
        relay, go = self.gated_relay(frames)
        service = self.start_service(relay)
        subs = [self.subscribe(service), self.subscribe(service)]
        go.set()

        expected = mixed_events()
        self.assertEqual(len(expected), 1646)
        for sub in subs:
            payloads = sub.wait_count(len(expected), timeout=TIMEOUT)
            self.assertEqual([strip_time_us(p).encode() for p in payloads], expected)
            self.assertTrue(all(json.loads(p)["time_us"] > 1_700_000_000_000_000
                                for p in payloads))
        self.assertEqual(relay.paths, ["/xrpc/com.atproto.sync.subscribeRepos"])

    def test_wanted_collections_filter_commits_and_the_metrics_count_both_sides(self):
        frames = mixed_frames()
        relay, go = self.gated_relay(frames)
        # The duplicate collapses; identity and account events are never filtered.
        service = self.start_service(relay, extra="wanted_collections = ['app.bsky.feed.post', "
                                                  "'app.bsky.graph.follow', 'app.bsky.feed.post']")
        sub = self.subscribe(service)
        go.set()

        wanted = {"app.bsky.feed.post", "app.bsky.graph.follow"}
        expected = [line for line in mixed_events()
                    if json.loads(line).get("commit", {}).get("collection", "") in wanted
                    or json.loads(line)["kind"] != "commit"]
        self.assertEqual(len(expected), 611 + 126 + 19 + 22)
        payloads = sub.wait_count(len(expected), timeout=TIMEOUT)
        self.assertEqual([strip_time_us(p).encode() for p in payloads], expected)

        upstream = {
            "app.bsky.feed.post": 611, "app.bsky.feed.like": 465, "com.example.test.record": 155,
            "app.bsky.graph.follow": 126, "app.bsky.feed.repost": 111,
            "app.bsky.graph.listitem": 44, "app.bsky.actor.profile": 41,
            "app.bsky.graph.block": 36, "<kind:account>": 22, "<kind:identity>": 19,
            "app.bsky.graph.list": 6, "chat.bsky.actor.declaration": 1,
            "app.bsky.graph.listblock": 1, "app.bsky.graph.starterpack": 1,
            "app.bsky.feed.generator": 1, "app.bsky.feed.threadgate": 1,
            "app.bsky.feed.postgate": 1, "app.bsky.actor.status": 1, "com.example.test.deep": 1,
            "com.example.test.large": 1, "org.example-lab.harness.camelCaseRecord": 1,
            "app.bsky.labeler.service": 0,  # pre-seeded, never seen
        }
        filtered = {c: n for c, n in upstream.items()
                    if n and c not in wanted and not c.startswith("<")}
        expected_families = {
            "quillmere_upstream_events_total": upstream,
            "quillmere_translator_events_filtered_total": filtered,
            "quillmere_translator_events_emitted_total":
                {"commit": 611 + 126, "identity": 19, "account": 22},
            "quillmere_translator_events_received_total":
                {"commit": 1368, "account": 22, "identity": 19, "sync": 13},
            "quillmere_translator_upstream_bytes_received_total":
                {None: sum(len(f) for f in frames)},
            "quillmere_translator_cursor_seq": {None: 1422},
        }

        def current():
            series = self.metrics()
            return {name: self.family(name, series) for name in expected_families}

        # The last frames may publish nothing, so wait for the counters rather than the events.
        try:
            wait_until(lambda: current() == expected_families, TIMEOUT, "the final metric values")
        except AssertionError:
            self.assertEqual(current(), expected_families)
        self.assertNotIn("quillmere_translator_parse_errors_total",
                         {name for name, _ in self.metrics()})


class Reconnects(IngestCase, unittest.TestCase):
    def run_four_connections(self, flush_secs, settled):
        """Connection 1 ends with an error frame, 2 with a close frame, 3 by dropping TCP after
        `settled(last_seq)` holds; 4 stays open. Returns (relay, service)."""
        counter = iter(range(1, 100))
        dropped = self.gate()

        def script(conn):
            n = next(counter)
            if n == 1:
                for seq in (101, 102, 103):
                    conn.send_binary(identity_frame(seq))
                conn.send_binary(error_frame("FutureCursor", "cursor in the future"))
                conn.wait_closed()
            elif n == 2:
                for seq in (104, 105, 106):
                    conn.send_binary(identity_frame(seq))
                conn.close_handshake(1000, "bye")
            elif n == 3:
                for seq in (107, 108, 109):
                    conn.send_binary(identity_frame(seq))
                dropped.wait(TIMEOUT)
                conn.abort()
            else:
                hold_open(conn)

        relay = self.start_relay(script)
        service = self.start_service(relay, extra=f"cursor_flush_secs = {flush_secs}")
        relay.wait_connections(3, timeout=TIMEOUT)
        wait_until(lambda: settled(109), TIMEOUT, "frame 109 taken in")
        dropped.set()
        relay.wait_connections(4, timeout=TIMEOUT)
        service.wait_for_lines('"reconnecting after backoff"', 3, timeout=TIMEOUT)
        return relay, service

    def test_error_frame_close_frame_and_drop_each_reconnect_from_the_cursor_file(self):
        relay, service = self.run_four_connections(
            0, lambda seq: self.cursor_file() == f"{seq}\n".encode())
        base = "/xrpc/com.atproto.sync.subscribeRepos"
        self.assertEqual(relay.paths,
                         [base, base + "?cursor=103", base + "?cursor=106", base + "?cursor=109"])

        clean = "upstream loop ended cleanly (stream closed)"
        error = "upstream loop exited with error"
        self.assertEqual(self.messages(service, clean, error), [clean, clean, error])
        [error_frame_line] = service.log_events("upstream #error frame \u2014 aborting connection")
        self.assertEqual(error_frame_line["level"], "WARN")
        # The frame's message travels in a second field named "message".
        fields = json.loads(error_frame_line["line"], object_pairs_hook=list)[2][1]
        self.assertEqual(fields, [("message", "upstream #error frame \u2014 aborting connection"),
                                  ("error", "FutureCursor"), ("message", "cursor in the future")])
        [close_line] = service.log_events("upstream sent close frame")
        self.assertIn("1000", close_line["fields"]["cf"])
        self.assertIn("bye", close_line["fields"]["cf"])
        # An error frame grows the delay as an error end does; the clean end after it resets it.
        self.assertEqual([e["fields"]["backoff_ms"]
                          for e in service.log_events("reconnecting after backoff")], [50, 100, 50])

        series = self.metrics()
        self.assertEqual(self.family("quillmere_translator_upstream_reconnects_total", series),
                         {"clean_eof": 2, "error": 1})
        self.assertEqual(self.family("quillmere_translator_parse_errors_total", series),
                         {"upstream_error": 1})
        self.assertEqual(self.family("quillmere_translator_events_received_total", series),
                         {"identity": 9})

    def test_only_clean_ends_write_the_cursor_when_the_interval_has_not_passed(self):
        # With a long interval only the final flush of a clean end writes the file; the dropped
        # connection leaves it at 106, so frames 107 to 109 come again.
        relay, _ = self.run_four_connections(
            3600, lambda seq: self.family("quillmere_translator_cursor_seq").get(None) == seq)
        base = "/xrpc/com.atproto.sync.subscribeRepos"
        self.assertEqual(relay.paths,
                         [base, base + "?cursor=103", base + "?cursor=106", base + "?cursor=106"])
        self.assertEqual(self.cursor_file(), b"106\n")

    def test_edge_recording_error_frame_first_then_the_rest_on_the_next_connection(self):
        frames = read_frames_file(EDGE_FRAMES)
        go = self.gate()
        counter = iter(range(1, 100))

        def script(conn):
            if next(counter) == 1:
                conn.send_binary(frames[0])  # the error frame: nothing noted, nothing written
                conn.wait_closed()
                return
            go.wait(TIMEOUT)
            for frame in frames[1:]:
                conn.send_binary(frame)
            hold_open(conn)

        relay = self.start_relay(script)
        service = self.start_service(relay, extra="cursor_flush_secs = 0")
        relay.wait_connections(2, timeout=TIMEOUT)
        sub = self.subscribe(service)
        go.set()

        expected = edge_events()
        payloads = sub.wait_count(len(expected), timeout=TIMEOUT)
        self.assertEqual([strip_time_us(p).encode() for p in payloads], expected)
        base = "/xrpc/com.atproto.sync.subscribeRepos"
        self.assertEqual(relay.paths, [base, base])
        wait_until(lambda: self.cursor_file() == b"18\n", TIMEOUT, "the cursor file")
        series = self.metrics()
        self.assertEqual(self.family("quillmere_translator_events_received_total", series),
                         {"info": 1, "commit": 4, "identity": 1})
        self.assertEqual(self.family("quillmere_translator_parse_errors_total", series),
                         {"upstream_error": 1})
        self.assertEqual(self.family("quillmere_translator_upstream_reconnects_total", series),
                         {"clean_eof": 1})

    def test_restart_resumes_from_the_periodically_written_cursor(self):
        stop_sending = self.gate()

        def script(conn):
            seq = 500
            while not stop_sending.is_set():
                seq += 1
                conn.send_binary(identity_frame(seq))
                stop_sending.wait(0.05)
            hold_open(conn)

        relay = self.start_relay(script)
        service = self.start_service(relay, extra="cursor_flush_secs = 1")
        wait_until(self.cursor_file, TIMEOUT, "a cursor file")
        stop_sending.set()
        service.signal(signal.SIGTERM)
        self.assertEqual(service.wait(timeout=TIMEOUT), 0)
        written = self.cursor_file()
        self.assertRegex(written, rb"^5\d\d\n$")

        self.start_service(relay, extra="cursor_flush_secs = 1")
        paths = relay.wait_connections(2, timeout=TIMEOUT)
        self.assertEqual(paths[1], "/xrpc/com.atproto.sync.subscribeRepos?cursor="
                         + written.decode().strip())
        self.assertEqual(paths[0], "/xrpc/com.atproto.sync.subscribeRepos")

    def test_a_negative_cursor_is_never_sent_to_the_relay(self):
        # A file that holds no cursor the relay can take, then a relay whose seq goes below 0.
        with open(self.ws.cursor_path, "w") as f:
            f.write("-5\n")
        counter = iter(range(1, 100))

        def script(conn):
            if next(counter) == 1:
                for seq in (7, -3):
                    conn.send_binary(identity_frame(seq))
                conn.close_handshake(1000, "bye")
            else:
                hold_open(conn)

        relay = self.start_relay(script)
        service = self.start_service(relay, extra="cursor_flush_secs = 0")
        paths = relay.wait_connections(2, timeout=TIMEOUT)
        base = "/xrpc/com.atproto.sync.subscribeRepos"
        self.assertEqual(paths, [base, base + "?cursor=7"])
        self.assertEqual(self.cursor_file(), b"7\n")

        [unread] = service.log_events("cursor read failed, starting from head")
        self.assertEqual(unread["level"], "WARN")
        self.assertEqual(unread["fields"]["path"], self.ws.cursor_path)
        self.assertEqual(unread["fields"]["content"], "-5\n")
        self.assertIn("negative", unread["fields"]["err"])
        [refused] = service.log_events("negative seq not taken as the cursor")
        self.assertEqual((refused["level"], refused["fields"]["seq"]), ("WARN", -3))
        # Both frames' events are delivered all the same.
        received = self.family("quillmere_translator_events_received_total")
        self.assertEqual(received, {"identity": 2})


class Fanout(IngestCase, unittest.TestCase):
    def test_a_slow_subscriber_loses_exactly_what_is_counted_and_a_fast_one_nothing(self):
        total, batch = 480, 8
        big = "h" * 16000  # large events fill the slow subscriber's socket buffer quickly
        go = self.gate()
        fast_holder = {}

        def script(conn):
            go.wait(TIMEOUT)
            fast = fast_holder["sub"]
            for start in range(0, total, batch):
                for seq in range(start + 1, start + batch + 1):
                    conn.send_binary(identity_frame(seq, handle=big))
                # Pacing on the fast subscriber keeps it well inside the channel's capacity.
                fast.wait_count(start + batch, timeout=TIMEOUT)
            hold_open(conn)

        relay = self.start_relay(script)
        service = self.start_service(relay, extra="broadcast_buffer = 16")
        fast = self.subscribe(service)
        slow = self.subscribe(service, read=False)
        fast_holder["sub"] = fast
        go.set()

        fast_events = [e["identity"]["seq"] for e in
                       (json.loads(p) for p in fast.wait_count(total, timeout=TIMEOUT))]
        self.assertEqual(fast_events, list(range(1, total + 1)))

        slow.start_reading()

        def lag_sum():
            return sum(e["fields"]["lag"] for e in service.log_events("IPC subscriber lagged"))

        wait_until(lambda: len(slow.events()) + lag_sum() == total, TIMEOUT,
                   "the slow subscriber to catch up")
        lagged = service.log_events("IPC subscriber lagged")
        self.assertTrue(lagged)
        self.assertTrue(all(e["level"] == "WARN" for e in lagged))
        lost = lag_sum()
        self.assertGreater(lost, 0)
        slow_seqs = [e["identity"]["seq"] for e in slow.events()]
        self.assertEqual(slow_seqs, sorted(set(slow_seqs)))
        self.assertEqual(slow_seqs[0], 1)
        # After the last lag the subscriber resumes at the oldest event the channel still holds.
        self.assertEqual(slow_seqs[-16:], list(range(total - 15, total + 1)))
        self.assertEqual(len(slow_seqs) + lost, total)
        self.assertEqual(self.family("quillmere_translator_events_dropped_total"),
                         {"ipc_lag": lost})
        self.assertEqual(len(fast.events()), total)

    def test_a_subscriber_that_leaves_is_dropped_and_the_others_keep_receiving(self):
        go = self.gate()

        def script(conn):
            go.wait(TIMEOUT)
            for seq in range(1, 6):
                conn.send_binary(identity_frame(seq))
            hold_open(conn)

        relay = self.start_relay(script)
        service = self.start_service(relay, env=base_env(QUILLMERE_LOG="debug"))
        leaving = self.subscribe(service)
        staying = self.subscribe(service)
        leaving.close()
        go.set()

        payloads = staying.wait_count(5, timeout=TIMEOUT)
        self.assertEqual([json.loads(p)["identity"]["seq"] for p in payloads], [1, 2, 3, 4, 5])
        service.wait_for_lines('"IPC subscriber gone"', 1, timeout=TIMEOUT)
        [gone] = service.log_events("IPC subscriber gone")
        self.assertEqual((gone["level"], gone["target"]),
                         ("DEBUG", "quillmere_translator::ipc_server"))
        self.assertTrue(gone["fields"]["err"])


    def test_a_subscriber_that_only_stops_sending_keeps_receiving_and_one_that_hangs_up_goes(self):
        total = 3000

        def send_then_stop_sending(sub):
            sub.send({"kinds": ["identity"]})
            sub.sock.shutdown(socket.SHUT_WR)

        answer = {"kind": "filter", "collections": None, "dids": None, "kinds": ["identity"]}
        table = [
            # (name, what the subscriber does before any event flows, whether it stays, the
            # answers it reads before the events)
            ("shuts down its sending side", lambda sub: sub.sock.shutdown(socket.SHUT_WR), True,
             []),
            ("sends a filter, then shuts down its sending side", send_then_stop_sending, True,
             [answer]),
            ("closes its socket", Subscriber.close, False, []),
            ("shuts down both sides", lambda sub: sub.sock.shutdown(socket.SHUT_RDWR), False, []),
        ]
        relay, go = self.gated_relay([identity_frame(seq) for seq in range(1, total + 1)])
        service = self.start_service(relay, env=base_env(QUILLMERE_LOG="debug"))
        untouched = self.subscribe(service)
        subs = [self.subscribe(service) for _ in table]
        for (_, act, _, _), sub in zip(table, subs):
            act(sub)
        leaving = sum(1 for _, _, stays, _ in table if not stays)
        # Noticed while no event flows.
        service.wait_for_lines('"IPC subscriber gone"', leaving, timeout=TIMEOUT)
        for gone in service.log_events("IPC subscriber gone"):
            self.assertEqual(gone["fields"]["err"], "subscriber closed the connection")
        wait_until(lambda: self.family("quillmere_translator_ipc_subscribers") ==
                   {None: 1 + len(table) - leaving}, TIMEOUT, "the subscribers that left gone")
        go.set()

        expected = list(range(1, total + 1))
        payloads = untouched.wait_count(total, timeout=TIMEOUT)
        self.assertEqual([json.loads(p)["identity"]["seq"] for p in payloads], expected)
        for (name, _, stays, answers), sub in zip(table, subs):
            with self.subTest(name):
                if stays:
                    sub.wait_count(len(answers) + total, timeout=TIMEOUT)
                    self.assertEqual(sub.events()[:len(answers)], answers)
                    self.assertEqual([e["identity"]["seq"] for e in sub.events()[len(answers):]],
                                     expected)
                else:
                    wait_until(lambda sub=sub: sub.closed, TIMEOUT, "the end of its stream")
                    self.assertEqual(sub.payloads, [])
        self.assertEqual(len(service.log_events("IPC subscriber gone")), leaving)
        self.assertEqual(self.family("quillmere_translator_ipc_subscribers"),
                         {None: 1 + len(table) - leaving})

        # A subscriber that stopped sending long ago and then hangs up is noticed at once too,
        # with no event flowing.
        for (_, _, stays, _), sub in zip(table, subs):
            if stays:
                sub.close()
        service.wait_for_lines('"IPC subscriber gone"', len(table), timeout=TIMEOUT)
        wait_until(lambda: self.family("quillmere_translator_ipc_subscribers") == {None: 1},
                   TIMEOUT, "only the untouched subscriber left")

    def test_an_event_too_large_for_a_frame_disconnects_its_subscribers_only(self):
        go = self.gate()

        def script(conn):
            go.wait(TIMEOUT)
            conn.send_binary(identity_frame(1, handle="h" * (4 * 1024 * 1024)))
            hold_open(conn)

        relay = self.start_relay(script)
        service = self.start_service(relay, env=base_env(QUILLMERE_LOG="debug"))
        subs = [self.subscribe(service), self.subscribe(service)]
        go.set()
        service.wait_for_lines('"IPC subscriber gone"', 2, timeout=TIMEOUT)
        for gone in service.log_events("IPC subscriber gone"):
            self.assertIn("exceeds MAX_FRAME_BYTES=4194304", gone["fields"]["err"])
        for sub in subs:
            wait_until(lambda: sub.closed, TIMEOUT, "the subscriber's connection to close")
            self.assertEqual(sub.payloads, [])
        # The upstream connection and the server go on.
        self.subscribe(service)
        self.assertEqual(relay.connections, 1)
        self.assertEqual(self.family("quillmere_translator_events_emitted_total"),
                         {"identity": 1})


class ControlMessages(IngestCase, unittest.TestCase):
    def test_ping_is_answered_with_a_pong_carrying_the_same_payload(self):
        answers = []

        def script(conn):
            conn.send_ping(b"quillmere-ping-\x00\xff")
            answers.append(conn.recv_frame(timeout=TIMEOUT))
            hold_open(conn)

        relay = self.start_relay(script)
        self.start_service(relay)
        wait_until(lambda: answers or relay.errors, TIMEOUT, "the pong")
        self.assertEqual(relay.errors, [])
        self.assertEqual(answers, [(OP_PONG, b"quillmere-ping-\x00\xff")])

    def test_text_message_is_logged_and_the_connection_stays_open(self):
        go = self.gate()

        def script(conn):
            go.wait(TIMEOUT)
            conn.send_text("hello")
            conn.send_binary(identity_frame(7))
            hold_open(conn)

        relay = self.start_relay(script)
        service = self.start_service(relay)
        sub = self.subscribe(service)
        go.set()

        [payload] = sub.wait_count(1, timeout=TIMEOUT)
        self.assertEqual(json.loads(payload)["identity"]["seq"], 7)
        service.wait_for_lines('"unexpected text frame"', 1, timeout=TIMEOUT)
        [text] = service.log_events("unexpected text frame")
        self.assertEqual((text["level"], text["fields"]["len"]), ("WARN", 5))
        self.assertEqual(relay.connections, 1)
        self.assertEqual(service.log_events("upstream loop ended cleanly (stream closed)"), [])
        self.assertEqual(service.log_events("upstream loop exited with error"), [])


class Tls(IngestCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._certs = tempfile.TemporaryDirectory(prefix="quillmere-certs-")
        cls.certs = {}
        for name in ("localhost", "wrong.example"):
            directory = os.path.join(cls._certs.name, name)
            os.mkdir(directory)
            cls.certs[name] = make_certificates(directory, name)

    @classmethod
    def tearDownClass(cls):
        cls._certs.cleanup()

    def start_tls(self, name, script):
        ca, cert, key = self.certs[name]
        relay = self.start_relay(script, tls_context=tls_server_context(cert, key))
        service = self.start_service(
            url=relay.url(scheme="wss", host="localhost"), env=base_env(SSL_CERT_FILE=ca))
        return relay, service

    def test_wss_with_a_trusted_certificate_delivers_events(self):
        go = self.gate()

        def script(conn):
            go.wait(TIMEOUT)
            conn.send_binary(identity_frame(11))
            hold_open(conn)

        relay, service = self.start_tls("localhost", script)
        sub = self.subscribe(service)
        go.set()
        [payload] = sub.wait_count(1, timeout=TIMEOUT)
        self.assertEqual(json.loads(payload)["identity"]["seq"], 11)
        service.wait_for_lines('"upstream upgraded"', 1, timeout=TIMEOUT)
        [upgraded] = service.log_events("upstream upgraded")
        self.assertEqual(upgraded["fields"]["status"], "101 Switching Protocols")
        self.assertEqual(relay.paths, ["/xrpc/com.atproto.sync.subscribeRepos"])

    def test_wss_refuses_a_certificate_for_another_name(self):
        relay, service = self.start_tls("wrong.example", hold_open)
        service.wait_for_lines('"upstream loop exited with error"', 2, timeout=TIMEOUT)
        self.assertEqual(service.log_events("upstream upgraded"), [])
        self.assertEqual(relay.connections, 0)
        self.assertEqual(set(self.family("quillmere_translator_upstream_reconnects_total")),
                         {"error"})


class HealthAndSocketFile(IngestCase, unittest.TestCase):
    def test_health_follows_the_upstream_connection(self):
        relay = self.start_relay(hold_open)
        self.start_service(relay)
        relay.wait_connections(1, timeout=TIMEOUT)
        wait_until(lambda: http_get(self.port, "/health") == (200, b"ok"), TIMEOUT, "200 ok")
        relay.stop()  # drops the connection; nothing listens any more, so reconnects fail
        wait_until(lambda: http_get(self.port, "/health") == (503, b"upstream disconnected"),
                   TIMEOUT, "503 upstream disconnected")

    def test_stale_socket_file_is_replaced(self):
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(self.ws.socket_path)
        stale.close()  # the file stays behind, and nothing listens on it
        go = self.gate()

        def script(conn):
            go.wait(TIMEOUT)
            conn.send_binary(identity_frame(3))
            hold_open(conn)

        relay = self.start_relay(script)
        service = self.start_service(relay)
        sub = self.subscribe(service)
        go.set()
        [payload] = sub.wait_count(1, timeout=TIMEOUT)
        self.assertEqual(json.loads(payload)["identity"]["seq"], 3)
        [listening] = service.log_events("IPC socket listening")
        self.assertEqual(listening["fields"]["path"], self.ws.socket_path)

    def test_a_regular_file_at_the_socket_path_is_refused_and_left_alone(self):
        self.ws.file(os.path.basename(self.ws.socket_path), "precious\n")
        self.port = free_port()
        config = self.ws.config(bind=f"127.0.0.1:{self.port}", logging={"format": "json"},
                                extra=FAST_RECONNECT)
        service = self.start(config, wait_listening=False)
        self.assertEqual(service.wait(timeout=TIMEOUT), 1)
        [ended] = service.log_events("task exited with error")
        self.assertEqual((ended["level"], ended["fields"]["task"]), ("ERROR", "ipc_server"))
        self.assertIn(self.ws.socket_path, ended["fields"]["err"])
        self.assertEqual(service.log_events("IPC socket listening"), [])
        with open(self.ws.socket_path, "rb") as f:
            self.assertEqual(f.read(), b"precious\n")


if __name__ == "__main__":
    unittest.main()
