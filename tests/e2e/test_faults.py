"""Faults on the relay connection and around the process: relays that stall, trickle, flood or
send too much, TLS peers that must be refused, kills in the middle of cursor writes, a full disk,
a second instance on the same socket and the signals that must not stop the service.

Each test checks what a consumer relies on: the service stays up, reconnects with backoff from
the cursor, /health and upstream_connected tell the truth, and the events before and after the
fault reach a subscriber."""

import datetime
import itertools
import os
import random
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (
    SANITIZED,
    RssSampler,
    Service,
    base_env,
    free_port,
    http_get,
    wait_until,
)
from relay import (
    OP_BINARY,
    OP_CLOSE,
    OP_CONT,
    OP_PING,
    OP_PONG,
    OP_TEXT,
    TcpListener,
    cbor,
    cursor_of,
    frame_header,
    identity_frame,
    identity_frame_of_size,
    make_certificates,
    make_self_signed,
    tls_server_context,
    ws_frame,
)
from test_ingest import FAST_RECONNECT, TIMEOUT, IngestCase, hold_open

BASE_PATH = "/xrpc/com.atproto.sync.subscribeRepos"
ERROR = "upstream loop exited with error"
CONNECT_TIMEOUT = 1
# Well above the service's own footprint (about 10 MiB idle) and below any copy of a 100 MB message.
# How far a fault may grow the service's resident memory over what it held before. An oversized
# message is refused at its frame header, or at the 16 MiB limit when it comes in fragments; a
# service without the limit holds the whole 100 MB.
RSS_GROWTH_CEILING_KIB = 48 * 1024


def stay(conn):
    """A healthy relay with nothing to say: answers pings until the service leaves."""
    conn.answer_pings()


def wall_time(event):
    """The time of a JSON log line, in seconds since the epoch."""
    stamp = datetime.datetime.strptime(event["timestamp"], "%Y-%m-%dT%H:%M:%S.%fZ")
    return stamp.replace(tzinfo=datetime.timezone.utc).timestamp()


def seqs(sub):
    return [event["identity"]["seq"] for event in sub.events()]


class FaultCase(IngestCase):
    def start_faulty(self, relay=None, url=None, idle=3, extra="", env=None,
                     reconnect=FAST_RECONNECT):
        deadlines = f"connect_timeout_secs = {CONNECT_TIMEOUT}\nidle_timeout_secs = {idle}\n"
        return self.start_service(relay, url=url, extra=deadlines + extra, env=env,
                                  reconnect=reconnect)

    def errors(self, service):
        return [e["fields"]["err"] for e in service.log_events(ERROR)]

    def health(self):
        return http_get(self.port, "/health")

    def connected_gauge(self):
        return self.family("quillmere_translator_upstream_connected").get(None)

    def assert_memory_bounded(self, sampler):
        peak = sampler.stop()
        if SANITIZED:
            return
        growth = peak - sampler.baseline_kib
        self.assertLess(growth, RSS_GROWTH_CEILING_KIB,
                        f"resident memory grew by {growth} KiB (from {sampler.baseline_kib} KiB)")

    def assert_running(self, service):
        self.assertIsNone(service.proc.poll(), f"the service exited; stdout: "
                          f"{service.stdout_lines[-20:]!r}; stderr: {service.stderr_lines!r}")


class IdleAndConnectDeadlines(FaultCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._certs = tempfile.TemporaryDirectory(prefix="quillmere-certs-")
        cls.ca, cert, key = make_certificates(cls._certs.name, "localhost")
        cls.tls = tls_server_context(cert, key)

    @classmethod
    def tearDownClass(cls):
        cls._certs.cleanup()

    def test_a_stalled_relay_is_left_after_the_idle_timeout_and_the_next_connection_resumes(self):
        idle, backoff = 2, 1.5
        table = [
            ("silent from the upgrade on", [], [1, 2], None, False),
            ("silent after three events", [1, 2, 3], [4, 5], 3, False),
            ("silent after three events, over TLS", [1, 2, 3], [4, 5], 3, True),
        ]
        for name, before, after, resume, tls in self.cases(table):
            with self.subTest(name):
                go = threading.Event()
                stalled_at, cut_at = [], []
                counter = itertools.count(1)

                def script(conn, before=before, after=after, go=go, stalled_at=stalled_at,
                           cut_at=cut_at, counter=counter):
                    if next(counter) == 1:
                        go.wait(TIMEOUT)
                        for seq in before:
                            conn.send_binary(identity_frame(seq))
                        stalled_at.append(time.monotonic())
                        hold_open(conn)  # reads the service's pings and answers none
                        cut_at.append(time.monotonic())
                        return
                    for seq in after:
                        conn.send_binary(identity_frame(seq))
                    stay(conn)

                relay = self.start_relay(script, tls_context=self.tls if tls else None)
                self.addCleanup(go.set)
                # A long first delay leaves a window in which /health must say "disconnected".
                service = self.start_faulty(
                    url=relay.url(host="localhost") if tls else relay.url(),
                    env=base_env(SSL_CERT_FILE=self.ca), idle=idle,
                    extra="cursor_flush_secs = 0\n",
                    reconnect=f"reconnect_min_delay_ms = {int(backoff * 1000)}\n"
                              "reconnect_max_delay_ms = 3000\n")
                sub = self.subscribe(service)
                relay.wait_connections(1, timeout=TIMEOUT)
                go.set()
                wait_until(lambda: self.health() == (200, b"ok"), TIMEOUT, "200 while stalled")

                service.wait_for_lines(f'"{ERROR}"', 1, timeout=idle + 15)
                health_after_cut = self.health()
                connections_then = relay.connections
                gauge_after_cut = self.connected_gauge()
                self.assertEqual(connections_then, 1,
                                 "the reconnect came before /health could be asked")
                self.assertEqual(health_after_cut, (503, b"upstream disconnected"))
                self.assertEqual(gauge_after_cut, 0)

                relay.wait_connections(2, timeout=idle + backoff + 10)
                wait_until(lambda: cut_at, TIMEOUT, "the relay to see the first connection end")
                # Not cut at the first unanswered ping, and not left hanging either.
                self.assertGreaterEqual(cut_at[0] - stalled_at[0], idle - 0.25)
                self.assertLessEqual(relay.upgraded_at[1] - stalled_at[0], idle + backoff + 10)
                self.assertGreaterEqual(relay.upgraded_at[1] - cut_at[0], backoff - 0.25)

                self.assertEqual([cursor_of(p) for p in relay.paths], [None, resume])
                [err] = self.errors(service)
                self.assertIn(f"no message from upstream for {idle} s", err)
                self.assertEqual([e["fields"]["backoff_ms"] for e in
                                  service.log_events("reconnecting after backoff")], [1500])
                sub.wait_count(len(before + after), timeout=TIMEOUT)
                self.assertEqual(seqs(sub), before + after)
                wait_until(lambda: self.health() == (200, b"ok"), TIMEOUT, "200 once reconnected")
                self.assertEqual(self.family("quillmere_translator_upstream_reconnects_total"),
                                 {"error": 1})
                self.assertEqual(self.connected_gauge(), 1)
                self.assert_running(service)

    def test_a_relay_that_answers_pings_keeps_one_connection_across_idle_timeouts(self):
        idle, watched = 2, 7.0
        pings, holder = [], {}

        def script(conn):
            holder["conn"] = conn
            conn.answer_pings(pings)

        relay = self.start_relay(script)
        service = self.start_faulty(relay, idle=idle)
        sub = self.subscribe(service)
        relay.wait_connections(1, timeout=TIMEOUT)
        time.sleep(watched)  # three and a half idle timeouts without a single message

        self.assertEqual(relay.connections, 1)
        self.assertEqual(self.errors(service), [])
        self.assertEqual(self.health(), (200, b"ok"))
        # A ping after half the idle timeout of silence: some, but no busy loop either.
        self.assertGreaterEqual(len(pings), 3, pings)
        self.assertLessEqual(len(pings), 30, pings)
        first_ping = pings[0][0] - relay.upgraded_at[0]
        self.assertGreaterEqual(first_ping, idle / 2 - 0.25)
        self.assertLess(first_ping, idle)

        holder["conn"].send_binary(identity_frame(42))
        sub.wait_count(1, timeout=TIMEOUT)
        self.assertEqual(seqs(sub), [42])
        self.assertEqual(self.family("quillmere_translator_upstream_reconnects_total"), {})
        self.assert_running(service)

    def test_an_upgrade_that_does_not_finish_in_time_is_abandoned_and_retried(self):
        def trickle_upgrade_answer(sock):
            # Each byte is far inside the deadline; the whole answer is not.
            sock.recv(4096)
            for b in b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n":
                sock.sendall(bytes([b]))
                time.sleep(0.2)

        table = [
            ("TCP accepted, nothing answered", "ws", None),
            ("TLS client hello never answered", "wss", None),
            ("upgrade answer trickled a byte every 0.2 s", "ws", trickle_upgrade_answer),
        ]
        for name, scheme, behaviour in self.cases(table):
            with self.subTest(name):
                listener = TcpListener(behaviour)
                self.addCleanup(listener.stop)
                service = self.start_faulty(url=listener.url(scheme=scheme))
                service.wait_for_lines(f'"{ERROR}"', 2, timeout=2 * CONNECT_TIMEOUT + 20)
                accepted = listener.wait_accepted(2, timeout=TIMEOUT)

                for err in self.errors(service)[:2]:
                    self.assertIn("timed out", err)
                # Failures in a row double the delay.
                service.wait_for_lines('"reconnecting after backoff"', 2, timeout=TIMEOUT)
                self.assertEqual([e["fields"]["backoff_ms"] for e in
                                  service.log_events("reconnecting after backoff")][:2], [50, 100])
                # The attempt lasted the deadline, then a backoff of 50 ms, then a new attempt.
                self.assertGreaterEqual(accepted[1] - accepted[0], CONNECT_TIMEOUT - 0.1)
                self.assertLessEqual(accepted[1] - accepted[0], CONNECT_TIMEOUT + 10)
                self.assertEqual(service.log_events("upstream upgraded"), [])
                series = self.metrics()
                self.assertEqual(set(self.family("quillmere_translator_upstream_reconnects_total",
                                                 series)), {"error"})
                self.assertEqual(self.family("quillmere_translator_upstream_connected", series)
                                 .get(None), 0)
                self.assertEqual(self.health(), (503, b"upstream disconnected"))
                self.assert_running(service)

    def test_the_connect_timeout_is_10_s_by_default(self):
        listener = TcpListener()
        self.addCleanup(listener.stop)
        self.ws.upstream_url = listener.url()
        self.port = free_port()
        # Only the deadline keys are left out, so their defaults apply.
        service = self.start(self.ws.config(bind=f"127.0.0.1:{self.port}",
                                            logging={"format": "json"}, extra=FAST_RECONNECT))
        [accepted] = listener.wait_accepted(1, timeout=TIMEOUT)
        service.wait_for_lines(f'"{ERROR}"', 1, timeout=40)
        ended = time.monotonic()
        self.assertIn("timed out", self.errors(service)[0])
        self.assertGreaterEqual(ended - accepted, 10 - 0.5)
        self.assertLessEqual(ended - accepted, 10 + 10)

    def test_a_frame_trickled_a_byte_a_second_counts_as_silence(self):
        idle = 3
        big = identity_frame(2, handle="h" * 200)
        trickled, cut = [], threading.Event()
        counter = itertools.count(1)
        go = threading.Event()

        def script(conn):
            if next(counter) == 1:
                go.wait(TIMEOUT)
                conn.send_binary(identity_frame(1))
                data = ws_frame(OP_BINARY, big)
                try:
                    for b in data:
                        conn.send_raw(bytes([b]))
                        trickled.append(time.monotonic())
                        time.sleep(1.0)
                except OSError:
                    pass
                cut.set()
                return
            conn.send_binary(big)
            stay(conn)

        relay = self.start_relay(script)
        self.addCleanup(go.set)
        service = self.start_faulty(relay, idle=idle, extra="cursor_flush_secs = 0\n")
        sub = self.subscribe(service)
        go.set()
        service.wait_for_lines(f'"{ERROR}"', 1, timeout=idle + 15)
        cut_seen = time.monotonic()

        # The frame would have needed minutes; the cut came within the idle timeout and slack.
        self.assertLess(len(trickled), len(big))
        self.assertLessEqual(cut_seen - trickled[0], idle + 10)
        [err] = self.errors(service)
        self.assertIn(f"no message from upstream for {idle} s", err)
        relay.wait_connections(2, timeout=TIMEOUT)
        self.assertEqual([cursor_of(p) for p in relay.paths], [None, 1])
        sub.wait_count(2, timeout=TIMEOUT)
        self.assertEqual(seqs(sub), [1, 2])
        self.assertEqual(self.family("quillmere_translator_upstream_reconnects_total"),
                         {"error": 1})
        wait_until(lambda: self.health() == (200, b"ok"), TIMEOUT, "200 once reconnected")
        self.assert_running(service)


class HostileMessages(FaultCase, unittest.TestCase):
    def test_a_message_over_max_message_bytes_ends_the_connection_with_memory_bounded(self):
        def one_frame(conn, size):
            conn.send_raw(frame_header(OP_BINARY, size))
            return size

        def fragments(conn, size, piece):
            for start in range(0, size, piece):
                n = min(piece, size - start)
                conn.send_raw(ws_frame(OP_BINARY if start == 0 else OP_CONT, b"\0" * n,
                                       fin=start + n >= size))
            return 0  # every byte is already sent

        chunk = b"\0" * (1 << 20)

        def oversized(conn, sender, size):
            # Sends the whole message unless the service hangs up first.
            try:
                left = sender(conn, size)
                while left > 0:
                    n = min(left, len(chunk))
                    conn.send_raw(chunk[:n])
                    left -= n
            except OSError:
                pass

        table = [
            # (name, max_message_bytes or None for the default, limit, a frame of exactly the
            # limit goes first, how the oversized message is sent)
            ("one frame one byte over a 4096-byte limit", 4096, 4096, True,
             lambda c: c.send_binary(identity_frame_of_size(3, 4097))),
            ("three fragments of 2000 bytes over a 4096-byte limit", 4096, 4096, True,
             lambda c: oversized(c, lambda c, s: fragments(c, s, 2000), 6000)),
            ("a 100 MB frame under the default limit", None, 16777216, False,
             lambda c: oversized(c, one_frame, 100_000_000)),
            ("100 MB in 1 MB fragments under the default limit", None, 16777216, False,
             lambda c: oversized(c, lambda c, s: fragments(c, s, 1 << 20), 100_000_000)),
        ]
        for name, setting, limit, exact_first, send_oversized in self.cases(table):
            with self.subTest(name):
                go = threading.Event()
                counter = itertools.count(1)
                good = [1, 2] if exact_first else [1]

                def script(conn, go=go, counter=counter, exact_first=exact_first,
                           send_oversized=send_oversized, limit=limit):
                    if next(counter) == 1:
                        go.wait(TIMEOUT)
                        conn.send_binary(identity_frame(1))
                        if exact_first:
                            conn.send_binary(identity_frame_of_size(2, limit))
                        send_oversized(conn)
                        hold_open(conn)
                        return
                    conn.send_binary(identity_frame(10))
                    stay(conn)

                relay = self.start_relay(script)
                self.addCleanup(go.set)
                extra = "cursor_flush_secs = 0\n"
                if setting is not None:
                    extra += f"max_message_bytes = {setting}\n"
                # Silence is not what this is about: a sanitized build takes a while over 16 MiB.
                service = self.start_faulty(relay, idle=30, extra=extra)
                sampler = RssSampler(service.proc.pid)
                self.addCleanup(sampler.stop)
                sub = self.subscribe(service)
                go.set()

                service.wait_for_lines(f'"{ERROR}"', 1, timeout=TIMEOUT)
                [err] = self.errors(service)[:1]
                self.assertIn("max_message_bytes", err)
                self.assertIn(str(limit), err)
                relay.wait_connections(2, timeout=TIMEOUT)
                self.assertEqual(cursor_of(relay.paths[1]), good[-1])
                sub.wait_count(len(good) + 1, timeout=TIMEOUT)
                self.assertEqual(seqs(sub), good + [10])
                self.assert_memory_bounded(sampler)
                self.assertEqual(set(self.family("quillmere_translator_upstream_reconnects_total")),
                                 {"error"})
                wait_until(lambda: self.health() == (200, b"ok"), TIMEOUT, "200 once reconnected")
                self.assert_running(service)

    def test_a_relay_that_sends_close_and_keeps_the_socket_open_is_left(self):
        # After a close frame the client waits for the relay to drop TCP; one that never does
        # must not hold the connection (or a ping queued behind the close) for ever.
        counter = itertools.count(1)
        go = threading.Event()  # set once the subscriber's receiver exists
        self.addCleanup(go.set)

        def script(conn):
            if next(counter) == 1:
                go.wait(TIMEOUT)
                conn.send_binary(identity_frame(1))
                conn.send_close(1000, "bye")
                time.sleep(30)  # neither reads nor closes
                return
            conn.send_binary(identity_frame(2))
            stay(conn)

        relay = self.start_relay(script)
        service = self.start_faulty(relay, idle=2, extra="cursor_flush_secs = 0\n")
        sub = self.subscribe(service)
        go.set()
        relay.wait_connections(2, timeout=TIMEOUT)
        sub.wait_count(2, timeout=TIMEOUT)
        self.assertEqual(seqs(sub), [1, 2])
        self.assertEqual(cursor_of(relay.paths[1]), 1)
        self.assert_running(service)

    def test_a_connection_cut_inside_a_frame_loses_only_that_frame(self):
        third = ws_frame(OP_BINARY, identity_frame(3))
        table = [
            ("inside the frame header", third[:1]),
            ("inside the payload", third[: len(third) // 2]),
        ]
        for name, partial in self.cases(table):
            with self.subTest(name):
                go = threading.Event()
                counter = itertools.count(1)

                def script(conn, go=go, counter=counter, partial=partial):
                    if next(counter) == 1:
                        go.wait(TIMEOUT)
                        conn.send_binary(identity_frame(1))
                        conn.send_binary(identity_frame(2))
                        conn.send_raw(partial)
                        time.sleep(0.3)  # the partial bytes arrive on their own
                        conn.abort()
                        return
                    for seq in (3, 4):
                        conn.send_binary(identity_frame(seq))
                    stay(conn)

                relay = self.start_relay(script)
                self.addCleanup(go.set)
                service = self.start_faulty(relay, extra="cursor_flush_secs = 0\n")
                sub = self.subscribe(service)
                go.set()
                relay.wait_connections(2, timeout=TIMEOUT)
                self.assertEqual(cursor_of(relay.paths[1]), 2)
                sub.wait_count(4, timeout=TIMEOUT)
                self.assertEqual(seqs(sub), [1, 2, 3, 4])
                self.assertEqual(len(self.errors(service)), 1)
                self.assertEqual(self.family("quillmere_translator_upstream_reconnects_total"),
                                 {"error": 1})
                wait_until(lambda: self.health() == (200, b"ok"), TIMEOUT, "200 once reconnected")
                self.assert_running(service)

    def test_text_messages_of_every_shape_are_logged_and_skipped(self):
        texts = [
            ("short", [ws_frame(OP_TEXT, b"hello")], 5),
            ("empty", [ws_frame(OP_TEXT, b"")], 0),
            ("fragmented", [ws_frame(OP_TEXT, b"hel", fin=False), ws_frame(OP_CONT, b"lo")], 5),
            ("100 kB", [ws_frame(OP_TEXT, b"t" * 100_000)], 100_000),
        ]
        go = threading.Event()

        def script(conn):
            go.wait(TIMEOUT)
            for seq, (_, frames, _) in enumerate(texts, start=1):
                conn.send_binary(identity_frame(seq))
                for frame in frames:
                    conn.send_raw(frame)
            conn.send_binary(identity_frame(len(texts) + 1))
            stay(conn)

        relay = self.start_relay(script)
        self.addCleanup(go.set)
        service = self.start_faulty(relay)
        sub = self.subscribe(service)
        go.set()
        sub.wait_count(len(texts) + 1, timeout=TIMEOUT)
        self.assertEqual(seqs(sub), list(range(1, len(texts) + 2)))
        service.wait_for_lines('"unexpected text frame"', len(texts), timeout=TIMEOUT)
        logged = service.log_events("unexpected text frame")
        self.assertEqual([(e["level"], e["fields"]["len"]) for e in logged],
                         [("WARN", n) for _, _, n in texts])
        self.assertEqual(relay.connections, 1)
        self.assertEqual(self.errors(service), [])
        self.assert_running(service)

    def test_a_flood_of_frames_that_each_warn_is_logged_at_a_bounded_rate(self):
        flood = 5000
        # The logger's limit for such warnings: 10 lines at once, then one a second.
        burst, interval = 10, 1.0

        def too_big(seq):
            return ws_frame(OP_BINARY, cbor({"op": 1, "t": "#commit"}) +
                            cbor({"tooBig": True, "seq": seq}))

        table = [
            # (name, the warning, the frame that repeats it)
            ("text frames", "unexpected text frame", lambda seq: ws_frame(OP_TEXT, b"hello")),
            ("tooBig commits", "upstream sent tooBig commit; dropping", too_big),
        ]
        for name, message, noisy in self.cases(table):
            with self.subTest(name):
                go, again = self.gate(), self.gate()

                def script(conn, noisy=noisy, go=go, again=again):
                    go.wait(TIMEOUT)
                    conn.send_raw(b"".join(noisy(seq) for seq in range(1, flood + 1)))
                    conn.send_binary(identity_frame(flood + 1))
                    again.wait(TIMEOUT)
                    conn.send_raw(noisy(flood + 2))
                    conn.send_binary(identity_frame(flood + 3))
                    stay(conn)

                relay = self.start_relay(script)
                service = self.start_faulty(relay, idle=30)
                sub = self.subscribe(service)
                started = time.monotonic()
                go.set()
                sub.wait_count(1, timeout=TIMEOUT)
                elapsed = time.monotonic() - started
                service.wait_for_lines(f'"{message}"', burst, timeout=TIMEOUT)

                # Once the rate allows a line again, the next one reports what was held back.
                time.sleep(interval * 1.5)
                again_at = time.time()
                again.set()
                sub.wait_count(2, timeout=TIMEOUT)

                def logged_since(at):
                    return [e for e in service.log_events(message) if wall_time(e) >= at]

                wait_until(lambda: logged_since(again_at), TIMEOUT, "the line after the flood")
                logged = service.log_events(message)
                during = logged[:-1]
                self.assertGreaterEqual(len(during), burst)
                self.assertLessEqual(len(during), burst + int(elapsed / interval) + 1,
                                     f"{len(during)} lines in {elapsed:.1f} s")
                self.assertNotIn("suppressed", during[0]["fields"])
                self.assertGreater(logged[-1]["fields"]["suppressed"], 0)
                reported = sum(e["fields"].get("suppressed", 0) for e in logged)
                self.assertEqual(len(logged) + reported, flood + 1)
                for event in logged:
                    self.assertEqual(event["level"], "WARN")
                    if name == "text frames":
                        self.assertEqual(event["fields"]["len"], 5)
                self.assertEqual(relay.connections, 1)
                self.assert_running(service)

    def test_a_relay_that_breaks_the_protocol_is_told_why_and_left(self):
        masked = bytes([0x82, 0x81, 1, 2, 3, 4, ord("x") ^ 1])
        table = [
            # (name, what the relay sends, the close code it must get back, the error's text)
            ("a masked frame", masked, 1002, "masked frame from the server"),
            ("an extension bit", bytes([0xC2, 0x00]), 1002, "reserved bits set"),
            ("an unknown opcode", bytes([0x83, 0x00]), 1002, "unknown opcode"),
            ("a ping of 126 bytes", frame_header(OP_PING, 126) + b"p" * 126, 1002,
             "control frame longer than 125 bytes"),
            ("a fragmented ping", ws_frame(OP_PING, b"p", fin=False), 1002,
             "fragmented control frame"),
            ("a length in a longer form than needed", bytes([0x82, 126, 0, 5]) + b"x" * 5, 1002,
             "frame length not in its shortest form"),
            ("a continuation of no message", ws_frame(OP_CONT, b"x"), 1002,
             "continuation of no message"),
            ("a new message inside a fragmented one",
             ws_frame(OP_BINARY, b"x", fin=False) + ws_frame(OP_BINARY, b"y"), 1002,
             "a new message inside a fragmented one"),
            ("a close frame with half a code", ws_frame(OP_CLOSE, b"\x03"), 1002,
             "malformed close frame"),
            ("a text message that is not UTF-8", ws_frame(OP_TEXT, b"\xc0\xaf"), 1007,
             "text message not UTF-8"),
        ]
        for name, violation, code, text in self.cases(table):
            with self.subTest(name):
                go = threading.Event()
                counter = itertools.count(1)
                answers = []

                def script(conn, go=go, counter=counter, violation=violation, answers=answers):
                    if next(counter) == 1:
                        go.wait(TIMEOUT)
                        conn.send_binary(identity_frame(1))
                        conn.send_raw(violation)
                        try:
                            while not answers:
                                op, payload = conn.recv_frame(timeout=TIMEOUT)
                                if op == OP_CLOSE:
                                    answers.append(payload)
                        except (EOFError, OSError):
                            pass
                        return
                    conn.send_binary(identity_frame(2))
                    stay(conn)

                relay = self.start_relay(script)
                self.addCleanup(go.set)
                service = self.start_faulty(relay, extra="cursor_flush_secs = 0\n")
                sub = self.subscribe(service)
                go.set()
                relay.wait_connections(2, timeout=TIMEOUT)
                sub.wait_count(2, timeout=TIMEOUT)
                self.assertEqual(seqs(sub), [1, 2])
                self.assertEqual(answers, [code.to_bytes(2, "big")])
                [err] = self.errors(service)
                self.assertIn(f"read upstream: WebSocket protocol error: {text}", err)
                self.assertEqual(cursor_of(relay.paths[1]), 1)
                self.assertEqual(self.family("quillmere_translator_upstream_reconnects_total"),
                                 {"error": 1})
                self.assert_running(service)

    def test_a_flood_of_pings_is_survived_and_the_next_event_delivered(self):
        count = 20_000
        pongs = []
        go = threading.Event()

        def read_pongs(conn):
            try:
                while True:
                    op, payload = conn.recv_frame(timeout=600)
                    if op == OP_PONG:
                        pongs.append(payload)
            except (EOFError, OSError):
                pass

        def script(conn):
            reader = threading.Thread(target=read_pongs, args=(conn,), daemon=True)
            reader.start()
            go.wait(TIMEOUT)
            conn.send_raw(b"".join(ws_frame(OP_PING, b"%d" % i) for i in range(count)))
            conn.send_binary(identity_frame(1))
            reader.join()

        relay = self.start_relay(script)
        self.addCleanup(go.set)
        service = self.start_faulty(relay)
        sampler = RssSampler(service.proc.pid)
        self.addCleanup(sampler.stop)
        sub = self.subscribe(service)
        go.set()
        sub.wait_count(1, timeout=TIMEOUT)
        self.assertEqual(seqs(sub), [1])
        wait_until(lambda: pongs, TIMEOUT, "a pong")
        # Answered with the ping's own payload (answering only the latest pings is allowed).
        self.assertTrue(all(p.isdigit() and int(p) < count for p in pongs))
        self.assertEqual(relay.connections, 1)
        self.assertEqual(self.errors(service), [])
        self.assert_memory_bounded(sampler)
        self.assertEqual(self.health(), (200, b"ok"))
        self.assert_running(service)


class RefusedTls(FaultCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._certs = tempfile.TemporaryDirectory(prefix="quillmere-certs-")
        self_signed = os.path.join(cls._certs.name, "self-signed")
        other_name = os.path.join(cls._certs.name, "other-name")
        os.mkdir(self_signed)
        os.mkdir(other_name)
        cls.self_signed = make_self_signed(self_signed, "localhost")
        cls.other_name = make_certificates(other_name, "wrong.example")

    @classmethod
    def tearDownClass(cls):
        cls._certs.cleanup()

    def test_untrusted_certificates_are_refused_logged_and_retried(self):
        ca, other_cert, other_key = self.other_name
        table = [
            ("self-signed, system roots only", self.self_signed,
             base_env(SSL_CERT_FILE=None, SSL_CERT_DIR=None)),
            ("signed by a trusted CA for another name", (other_cert, other_key),
             base_env(SSL_CERT_FILE=ca, SSL_CERT_DIR=None)),
        ]
        for name, (cert, key), env in self.cases(table):
            with self.subTest(name):
                relay = self.start_relay(hold_open, tls_context=tls_server_context(cert, key))
                service = self.start_faulty(url=relay.url(scheme="wss", host="localhost"),
                                            env=env)
                service.wait_for_lines(f'"{ERROR}"', 2, timeout=TIMEOUT)
                relay.wait_accepted(2, timeout=TIMEOUT)
                for err in self.errors(service)[:2]:
                    self.assertIn("certificate verify failed", err)
                self.assertEqual(relay.connections, 0)
                self.assertEqual(service.log_events("upstream upgraded"), [])
                self.assertEqual(set(self.family("quillmere_translator_upstream_reconnects_total")),
                                 {"error"})
                self.assertEqual(self.health(), (503, b"upstream disconnected"))
                self.assert_running(service)


class ProcessFaults(FaultCase, unittest.TestCase):
    def test_sigkill_during_cursor_writes_never_leaves_a_torn_cursor_file(self):
        kills, start_seq = 20, 1000
        stop = threading.Event()

        def script(conn):
            seq = conn.cursor if conn.cursor is not None else start_seq
            try:
                while not stop.is_set():
                    conn.send_raw(b"".join(ws_frame(OP_BINARY, identity_frame(s))
                                           for s in range(seq + 1, seq + 11)))
                    seq += 10
                    time.sleep(0.01)
            except OSError:
                pass  # the service was killed

        relay = self.start_relay(script)
        self.addCleanup(stop.set)
        rng = random.Random(20261215)
        expected, written = None, []
        for i in range(kills):
            index = relay.connections
            service = self.start_faulty(relay, extra="cursor_flush_secs = 0\n")
            relay.wait_connections(index + 1, timeout=TIMEOUT)
            self.assertEqual(cursor_of(relay.paths[index]), expected, f"restart {i}")
            time.sleep(rng.uniform(0.05, 0.6))
            service.proc.kill()
            service.wait(timeout=TIMEOUT)

            content = self.cursor_file()
            if content is None:
                self.assertEqual(written, [], f"the cursor file vanished after kill {i}")
                continue
            self.assertRegex(content, rb"^[0-9]+\n$", f"after kill {i}")
            value = int(content)
            if expected is not None:
                self.assertGreaterEqual(value, expected, f"the cursor went back after kill {i}")
            written.append(value)
            expected = value
        # The stream moved on between kills, so the test did kill during writes.
        self.assertGreater(len(set(written)), kills // 2, written)
        # A start removes the temporary file a kill left behind: they never pile up.
        leftovers = [n for n in os.listdir(self.ws.path) if n.startswith("cursor.tmp")]
        self.assertLessEqual(len(leftovers), 1, leftovers)

    def test_sigterm_waits_for_a_subscriber_that_is_behind(self):
        total = 3000
        handle = "h" * 2000  # about 6 MB in all, far more than the socket buffers hold
        go = threading.Event()

        def script(conn):
            go.wait(TIMEOUT)
            conn.send_raw(b"".join(ws_frame(OP_BINARY, identity_frame(s, handle=handle))
                                   for s in range(1, total + 1)))
            stay(conn)

        relay = self.start_relay(script)
        self.addCleanup(go.set)
        service = self.start_faulty(relay, extra="cursor_flush_secs = 3600\n"
                                                 "drain_timeout_ms = 15000\n")
        sub = self.subscribe(service, read=False)
        go.set()
        wait_until(lambda: self.family("quillmere_translator_events_emitted_total")
                   .get("identity") == total, TIMEOUT, "every event published")

        service.signal(signal.SIGTERM)
        time.sleep(1.0)
        self.assert_running(service)  # still draining: the subscriber has not read yet
        sub.start_reading()
        wait_until(lambda: sub.closed, TIMEOUT, "the end of the subscriber's stream")
        self.assertEqual(seqs(sub), list(range(1, total + 1)))
        self.assertEqual(service.wait(timeout=TIMEOUT), 0)
        self.assertEqual(self.cursor_file(), f"{total}\n".encode())
        self.assertFalse(os.path.lexists(self.ws.socket_path))
        self.assertEqual(service.log_events("drain timed out"), [])

    def test_a_cursor_directory_on_a_full_filesystem(self):
        mount_point = os.path.join(self.ws.path, "full")
        os.mkdir(mount_point)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", mount_point],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.skipTest(f"cannot mount a small tmpfs: {mounted.stderr.decode().strip()}")
        self.addCleanup(subprocess.run, ["umount", "-l", mount_point], capture_output=True)
        filler = os.path.join(mount_point, "filler")
        with open(filler, "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 4096)
                    f.flush()
            except OSError:
                pass
        self.ws.cursor_path = os.path.join(mount_point, "cursor")

        batches = [threading.Event() for _ in range(3)]
        counter = itertools.count(1)

        def script(conn):
            # The first connection is dropped after two batches, while the disk is still full.
            first = next(counter) == 1
            for n, batch in enumerate(batches[:2] if first else batches[2:], 0 if first else 2):
                batch.wait(TIMEOUT)
                for seq in range(10 * n + 1, 10 * n + 6):
                    conn.send_binary(identity_frame(seq))
            if first:
                sub.wait_count(10, timeout=TIMEOUT)
                conn.abort()
                return
            stay(conn)

        relay = self.start_relay(script)
        for batch in batches:
            self.addCleanup(batch.set)
        service = self.start_faulty(relay, extra="cursor_flush_secs = 0\n")
        sub = self.subscribe(service)

        def write_errors():
            return self.family("quillmere_translator_cursor_write_errors_total").get(None, 0)

        batches[0].set()
        sub.wait_count(5, timeout=TIMEOUT)
        wait_until(lambda: write_errors() >= 1, TIMEOUT, "a counted write error")
        service.wait_for_lines('"cursor flush failed"', 1, timeout=TIMEOUT)
        failed = service.log_events("cursor flush failed")[0]
        self.assertEqual(failed["level"], "ERROR")
        self.assertEqual(failed["fields"]["path"], self.ws.cursor_path)
        self.assertIn("No space left on device", failed["fields"]["err"])
        first = write_errors()

        batches[1].set()  # still full: delivery goes on and the failures keep being counted
        sub.wait_count(10, timeout=TIMEOUT)
        wait_until(lambda: write_errors() > first, TIMEOUT, "more counted write errors")

        # The reconnect resumes from the newest cursor, which never reached the disk, not from
        # the live head.
        relay.wait_connections(2, timeout=TIMEOUT)
        self.assertEqual(cursor_of(relay.paths[1]), 15)
        self.assertIsNone(self.cursor_file())

        os.remove(filler)  # room again: a later write succeeds
        batches[2].set()
        sub.wait_count(15, timeout=TIMEOUT)
        self.assertEqual(seqs(sub), [1, 2, 3, 4, 5, 11, 12, 13, 14, 15, 21, 22, 23, 24, 25])
        wait_until(lambda: self.cursor_file() == b"25\n", TIMEOUT, "the cursor written again")
        self.assertEqual(relay.connections, 2)
        self.assert_running(service)

    def test_a_second_instance_on_a_live_socket_refuses_to_start(self):
        go = threading.Event()

        def script(conn):
            go.wait(TIMEOUT)
            conn.send_binary(identity_frame(5))
            stay(conn)

        relay = self.start_relay(script)
        self.addCleanup(go.set)
        first = self.start_faulty(relay)
        early = self.subscribe(first)
        relay.wait_connections(1, timeout=TIMEOUT)
        inode = os.lstat(self.ws.socket_path).st_ino

        # The same file but another metrics port, so only the socket stands in the way.
        config = self.ws.config(bind=f"127.0.0.1:{free_port()}", logging={"format": "json"},
                                extra=FAST_RECONNECT, name="second.toml")
        second = Service(["--config", config])
        self.addCleanup(second.stop)
        self.assertEqual(second.wait(timeout=20), 1)
        self.assertIn(f"another instance is listening on {self.ws.socket_path}",
                      "\n".join(second.stderr_lines))
        self.assertEqual(os.lstat(self.ws.socket_path).st_ino, inode)
        self.assertEqual(relay.accepted, 1)  # the second never went to the relay

        late = self.subscribe(first)
        go.set()
        for sub in (early, late):
            sub.wait_count(1, timeout=TIMEOUT)
            self.assertEqual(seqs(sub), [5])
        self.assert_running(first)

    def test_sighup_rereads_the_log_level_and_sigusr1_is_ignored(self):
        go = threading.Event()

        def script(conn):
            go.wait(TIMEOUT)
            conn.send_binary(identity_frame(8))
            stay(conn)

        relay = self.start_relay(script)
        self.addCleanup(go.set)
        service = self.start_faulty(relay)
        sub = self.subscribe(service)
        relay.wait_connections(1, timeout=TIMEOUT)
        table = [(signal.SIGHUP, "log level changed"),
                 (signal.SIGUSR1, "SIGUSR1 received, ignored")]
        # Twice each: the second must be caught as well as the first.
        for _ in range(2):
            for signum, message in table:
                service.signal(signum)
                time.sleep(0.2)
        for signum, message in table:
            with self.subTest(message):
                service.wait_for_lines(f'"{message}"', 2, timeout=TIMEOUT)
                self.assertEqual([e["level"] for e in service.log_events(message)],
                                 ["INFO", "INFO"])
        self.assert_running(service)
        go.set()
        sub.wait_count(1, timeout=TIMEOUT)
        self.assertEqual(seqs(sub), [8])
        self.assertEqual(relay.connections, 1)
        service.signal(signal.SIGTERM)
        self.assertEqual(service.wait(timeout=TIMEOUT), 0)


if __name__ == "__main__":
    unittest.main()
