"""Supervision: a signal starts a drain and ends with status 0; a task that ends takes the service
down with status 1. The drain lets subscribers take what was published, for a bounded time, writes
the exact cursor and removes the socket file."""

import json
import os
import signal
import socket
import threading
import time
import unittest

from harness import ServiceTestCase, free_port, wait_until
from relay import OP_BINARY, TcpListener, identity_frame, ws_frame
from test_ingest import TIMEOUT, IngestCase, hold_open

DRAIN_TIMED_OUT = "drain timed out"
SECOND_SIGNAL = "second signal received, exiting at once"


class Shutdown(ServiceTestCase, unittest.TestCase):
    def test_signals_give_one_line_and_status_0(self):
        for signum, message in ((signal.SIGTERM, "SIGTERM received, shutting down"),
                                (signal.SIGINT, "SIGINT received, shutting down")):
            with self.subTest(message):
                service = self.start(self.ws.config(bind=f"127.0.0.1:{free_port()}"))
                service.signal(signum)
                self.assertEqual(service.wait(), 0)
                lines = [line for line in service.stdout_lines if "received, shutting down" in line]
                self.assertEqual(len(lines), 1, service.stdout_lines)
                self.assertRegex(lines[0], rf" INFO quillmere_translator: {message}$")
                self.assertEqual(service.stderr_lines, [])

    def test_metrics_address_in_use_ends_the_service(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            bind = "127.0.0.1:%d" % holder.getsockname()[1]
            service = self.start(self.ws.config(bind=bind), wait_listening=False)
            self.assertEqual(service.wait(), 1)
        ended = [line.split(" ", 1)[1] for line in service.stdout_lines if "task exited" in line]
        self.assertEqual(ended, ['ERROR quillmere_translator: task exited with error '
                                 'task="metrics" err=Address already in use'])
        self.assertFalse(any("metrics endpoint listening" in line for line in service.stdout_lines))

    def test_unusable_metrics_addresses_end_the_service(self):
        cases = [
            ("empty", "", "err=invalid socket address"),
            ("no port", "127.0.0.1", "err=invalid socket address"),
            ("port out of range", "127.0.0.1:70000", "err=invalid port value"),
            ("unknown host", "no-such-host.invalid:9001", "err="),
        ]
        for name, bind, err in cases:
            with self.subTest(name):
                service = self.start(self.ws.config(bind=bind), wait_listening=False)
                self.assertEqual(service.wait(timeout=60), 1)
                ended = [line for line in service.stdout_lines if "task exited" in line]
                self.assertEqual(len(ended), 1, service.stdout_lines)
                self.assertIn('ERROR quillmere_translator: task exited with error task="metrics" ',
                              ended[0])
                self.assertIn(err, ended[0])

    def test_a_missing_socket_directory_ends_the_service_with_status_1(self):
        self.ws.socket_path = os.path.join(self.ws.path, "no-such-directory", "quillmere.sock")
        service = self.start(self.ws.config(bind=f"127.0.0.1:{free_port()}"),
                             wait_listening=False)
        self.assertEqual(service.wait(timeout=TIMEOUT), 1)
        ended = [line for line in service.stdout_lines if "task exited" in line]
        self.assertEqual(len(ended), 1, service.stdout_lines)
        self.assertIn('ERROR quillmere_translator: task exited with error task="ipc_server" ',
                      ended[0])
        self.assertIn(self.ws.socket_path, ended[0])


class Drain(IngestCase, unittest.TestCase):
    """A relay that sends `total` identity events once released, and a service whose cursor
    interval is an hour, so that only the stop can write the cursor file."""

    def start_stream(self, total, drain_ms, handle="h"):
        go = threading.Event()

        def script(conn):
            go.wait(TIMEOUT)
            conn.send_raw(b"".join(ws_frame(OP_BINARY, identity_frame(s, handle=handle))
                                   for s in range(1, total + 1)))
            conn.answer_pings()

        relay = self.start_relay(script)
        self.addCleanup(go.set)
        drain = "" if drain_ms is None else f"drain_timeout_ms = {drain_ms}\n"
        service = self.start_service(relay, extra="cursor_flush_secs = 3600\n" + drain)
        return go, service

    def published(self, total):
        wait_until(lambda: self.family("quillmere_translator_events_emitted_total")
                   .get("identity") == total, TIMEOUT, f"{total} events published")

    def seqs(self, sub):
        return [json.loads(p)["identity"]["seq"] for p in sub.payloads]

    def test_a_clean_stop_delivers_everything_writes_the_exact_cursor_and_removes_the_socket(self):
        total = 500
        table = [(signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")]
        for signum, name in self.cases(table):
            with self.subTest(name):
                go, service = self.start_stream(total, drain_ms=30000)
                sub = self.subscribe(service)
                go.set()
                self.published(total)
                self.assertIsNone(self.cursor_file())  # nothing written yet: the hour is long
                signalled = time.monotonic()
                service.signal(signum)
                # Caught-up subscribers end the drain long before its 30 s.
                self.assertEqual(service.wait(timeout=15), 0)
                self.assertLess(time.monotonic() - signalled, 15)
                wait_until(lambda: sub.closed, TIMEOUT, "the subscriber's end of stream")
                self.assertEqual(self.seqs(sub), list(range(1, total + 1)))
                self.assertEqual(self.cursor_file(), f"{total}\n".encode())
                self.assertFalse(os.path.lexists(self.ws.socket_path))
                self.assertEqual(service.log_events(DRAIN_TIMED_OUT), [])
                self.assertEqual(len(service.log_events(f"{name} received, shutting down")), 1)

    def test_a_stop_in_mid_stream_saves_the_cursor_of_the_last_event_delivered(self):
        # The relay never stops sending, so the stop lands between frames, at a different place
        # on each row; the cursor must match what the subscriber got, not what was read after.
        for delay in self.cases([0.3, 0.8, 1.5]):
            with self.subTest(f"stop after {delay} s"):
                stop_sending = threading.Event()
                subscribed = threading.Event()

                def script(conn, stop_sending=stop_sending, subscribed=subscribed):
                    # The service may connect before the subscriber's receiver exists.
                    subscribed.wait(TIMEOUT)
                    seq = 0
                    try:
                        while not stop_sending.is_set():
                            conn.send_raw(b"".join(ws_frame(OP_BINARY, identity_frame(s))
                                                   for s in range(seq + 1, seq + 21)))
                            seq += 20
                            time.sleep(0.01)
                    except OSError:
                        pass  # the service has gone

                relay = self.start_relay(script)
                self.addCleanup(stop_sending.set)
                self.addCleanup(subscribed.set)
                service = self.start_service(relay, extra="cursor_flush_secs = 3600\n"
                                                          "drain_timeout_ms = 10000\n")
                sub = self.subscribe(service)
                subscribed.set()
                relay.wait_connections(1, timeout=TIMEOUT)
                sub.wait_count(1, timeout=TIMEOUT)
                time.sleep(delay)
                service.signal(signal.SIGTERM)
                self.assertEqual(service.wait(timeout=TIMEOUT), 0)
                wait_until(lambda: sub.closed, TIMEOUT, "the subscriber's end of stream")
                got = self.seqs(sub)
                self.assertEqual(got, list(range(1, len(got) + 1)))
                self.assertEqual(self.cursor_file(), f"{got[-1]}\n".encode())

    def test_a_stop_does_not_wait_for_a_hanging_connect_a_silent_relay_or_a_long_backoff(self):
        # Every wait here would last a minute or more on its own; the stop must cut it short.
        long_waits = ("connect_timeout_secs = 60\nidle_timeout_secs = 60\n"
                      "drain_timeout_ms = 1000\n")
        table = ["upgrade never answered", "open connection, relay silent",
                 "backoff of ten minutes"]
        for name in self.cases(table):
            with self.subTest(name):
                if name == "upgrade never answered":
                    listener = TcpListener()
                    self.addCleanup(listener.stop)
                    service = self.start_service(url=listener.url(), extra=long_waits)
                    listener.wait_accepted(1, timeout=TIMEOUT)
                elif name == "open connection, relay silent":
                    relay = self.start_relay(hold_open)
                    service = self.start_service(relay, extra=long_waits)
                    relay.wait_connections(1, timeout=TIMEOUT)
                else:
                    # Nothing listens at the workspace's URL: one refusal, then the long wait.
                    service = self.start_service(
                        extra=long_waits,
                        reconnect="reconnect_min_delay_ms = 600000\n"
                                  "reconnect_max_delay_ms = 600000\n")
                    service.wait_for_line('"reconnecting after backoff"', timeout=TIMEOUT)
                time.sleep(0.3)
                signalled = time.monotonic()
                service.signal(signal.SIGTERM)
                self.assertEqual(service.wait(timeout=TIMEOUT), 0)
                self.assertLess(time.monotonic() - signalled, 10)

    def test_a_stop_in_the_backoff_after_a_broken_connection_writes_its_last_cursor(self):
        # A broken connection writes no cursor of its own; a stop before the next one must.
        def script(conn):
            conn.send_raw(b"".join(ws_frame(OP_BINARY, identity_frame(s)) for s in range(1, 6)))
            time.sleep(0.3)
            conn.abort()

        relay = self.start_relay(script)
        service = self.start_service(
            relay, extra="cursor_flush_secs = 3600\n",
            reconnect="reconnect_min_delay_ms = 600000\nreconnect_max_delay_ms = 600000\n")
        service.wait_for_line('"reconnecting after backoff"', timeout=TIMEOUT)
        self.assertIsNone(self.cursor_file())
        service.signal(signal.SIGTERM)
        self.assertEqual(service.wait(timeout=TIMEOUT), 0)
        self.assertEqual(self.cursor_file(), b"5\n")

    def test_a_stuck_subscriber_holds_the_drain_up_to_its_timeout_and_no_longer(self):
        total = 2000
        # With a drain time of 0 a subscriber that has caught up may still count, so that row
        # has the stuck subscriber alone.
        table = [(1500, 1500, True), (0, 0, False), ("the default", None, False)]
        for name, setting, with_reader in self.cases(table):
            drain_ms = 2000 if setting is None else setting
            with self.subTest(f"drain_timeout_ms = {name}"):
                go, service = self.start_stream(total, setting, handle="h" * 2000)  # about 4 MB
                stuck = self.subscribe(service, read=False)
                reader = self.subscribe(service) if with_reader else None
                go.set()
                self.published(total)
                if reader:
                    reader.wait_count(total, timeout=TIMEOUT)

                signalled = time.monotonic()
                service.signal(signal.SIGTERM)
                self.assertEqual(service.wait(timeout=drain_ms / 1000 + 15), 0)
                elapsed = time.monotonic() - signalled
                self.assertGreaterEqual(elapsed, drain_ms / 1000 - 0.2)
                self.assertLessEqual(elapsed, drain_ms / 1000 + 8)

                [timed_out] = service.log_events(DRAIN_TIMED_OUT)
                self.assertEqual(timed_out["level"], "WARN")
                self.assertEqual(timed_out["fields"]["subscribers"], 1)  # the reader had finished
                if reader:
                    self.assertEqual(self.seqs(reader), list(range(1, total + 1)))
                    wait_until(lambda: reader.closed, TIMEOUT, "the reader's end of stream")
                # The stuck one got a prefix at most, and the stop still left its files in order.
                stuck.start_reading()
                wait_until(lambda: stuck.closed, TIMEOUT, "the stuck subscriber's end of stream")
                self.assertEqual(self.seqs(stuck), list(range(1, len(stuck.payloads) + 1)))
                self.assertLess(len(stuck.payloads), total)
                self.assertEqual(self.cursor_file(), f"{total}\n".encode())
                self.assertFalse(os.path.lexists(self.ws.socket_path))

    def test_a_second_signal_during_the_drain_exits_at_once(self):
        table = [
            ("SIGTERM twice", signal.SIGTERM, "SIGTERM", signal.SIGTERM),
            ("SIGINT then SIGTERM", signal.SIGINT, "SIGINT", signal.SIGTERM),
            ("SIGTERM then SIGINT", signal.SIGTERM, "SIGTERM", signal.SIGINT),
        ]
        for name, first, first_name, second in self.cases(table):
            with self.subTest(name):
                total = 2000
                go, service = self.start_stream(total, drain_ms=60000, handle="h" * 2000)
                self.subscribe(service, read=False)
                go.set()
                self.published(total)
                service.signal(first)
                service.wait_for_line(f'"{first_name} received, shutting down"', timeout=TIMEOUT)
                time.sleep(0.5)
                self.assertIsNone(service.proc.poll(), "the drain did not wait for the subscriber")
                signalled = time.monotonic()
                service.signal(second)
                self.assertEqual(service.wait(timeout=15), 0)
                self.assertLess(time.monotonic() - signalled, 5)
                [line] = service.log_events(SECOND_SIGNAL)
                self.assertEqual(line["level"], "WARN")
                self.assertEqual(service.log_events(DRAIN_TIMED_OUT), [])


if __name__ == "__main__":
    unittest.main()
