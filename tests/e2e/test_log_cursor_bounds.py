"""Resources that the world around the service can exhaust or subvert: a log output nobody reads,
links planted beside the cursor file, a cursor directory that stops taking writes, a flood of idle
metrics connections, and the descriptor limit the service starts with.

Each test checks what a consumer relies on: events keep reaching subscribers, /health answers in
time and tells the truth, and nothing outside the service's own files is ever written."""

import json
import os
import resource
import signal
import socket
import subprocess
import threading
import time
import unittest

from harness import BINARY, base_env, free_port, http_get, run, wait_until
from relay import OP_BINARY, identity_frame, ws_frame
from subscriber import Subscriber
from test_faults import FaultCase, seqs, stay
from test_ingest import FAST_RECONNECT, TIMEOUT
from test_logging import wait_port

# The metrics endpoint's limits (see http.cpp): connections served at once, and the time a new
# connection has for the headers of its first request.
MAX_CONNECTIONS = 64
HEADER_TIMEOUT = 5
# Descriptors the service may open beyond its baseline besides the metrics connections: one being
# accepted and closed, a relay reconnect, a cursor write.
DESCRIPTOR_SLACK = 8


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def temporaries(directory):
    """The names in `directory` that look like the cursor's temporary files."""
    return sorted(n for n in os.listdir(directory) if n.startswith("cursor.tmp"))


class StuckLogOutput(FaultCase, unittest.TestCase):
    def start_flooded(self):
        """A relay that floods the log (every frame that does not decode is logged: DEBUG
        "parse error", thousands of lines a second) between events, and a service at debug level
        whose standard output is a pipe that nobody reads; returns (process, subscriber)."""
        stop = threading.Event()
        self.addCleanup(stop.set)
        go = self.gate()
        noise = ws_frame(OP_BINARY, b"x") * 50

        def script(conn):
            go.wait(TIMEOUT)
            seq = 0
            try:
                while not stop.is_set():
                    seq += 1
                    conn.send_raw(ws_frame(OP_BINARY, identity_frame(seq)) + noise)
                    time.sleep(0.005)
            except OSError:
                pass  # the service went away

        relay = self.start_relay(script)
        self.ws.upstream_url = relay.url()
        self.port = free_port()
        config = self.ws.config(bind=f"127.0.0.1:{self.port}", logging={"format": "json"},
                                extra=FAST_RECONNECT + "cursor_flush_secs = 0\n")
        proc = subprocess.Popen([BINARY, "--config", config], env=base_env(QUILLMERE_LOG="debug"),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        wait_port(f"127.0.0.1:{self.port}")
        sub = Subscriber(self.ws.socket_path)
        self.addCleanup(sub.close)
        relay.wait_connections(1, timeout=TIMEOUT)
        go.set()
        return proc, sub

    def test_a_log_output_nobody_reads_stops_neither_delivery_nor_health(self):
        stuck_for = 10.0
        proc, sub = self.start_flooded()
        # The pipe fills within a fraction of a second. Halfway, a second subscriber comes, whose
        # arrival is logged on the metrics endpoint's thread.
        counts, answers = [], []
        late = None
        started = time.monotonic()
        while time.monotonic() - started < stuck_for:
            time.sleep(1.0)
            answers.append(http_get(self.port, "/health", timeout=5))  # raises when not in time
            counts.append(len(sub.payloads))
            if late is None and time.monotonic() - started >= stuck_for / 2:
                late = Subscriber(self.ws.socket_path)
                self.addCleanup(late.close)
        self.assertIsNone(proc.poll())
        self.assertEqual(set(answers), {(200, b"ok")})
        half = len(counts) // 2
        self.assertGreater(counts[half], 0, counts)
        self.assertGreater(counts[-1], counts[half], f"delivery stopped: {counts}")
        late.wait_count(1, timeout=TIMEOUT)

        lines = []

        def read_log():
            for raw in proc.stdout:
                lines.append(raw)

        reader = threading.Thread(target=read_log, daemon=True)
        reader.start()
        wait_until(lambda: self.family("quillmere_log_lines_dropped_total").get(None, 0) > 0,
                   TIMEOUT, "counted drops")

        def reports():
            out = []
            for raw in list(lines):
                event = json.loads(raw)
                if event["fields"]["message"] == "log lines dropped":
                    out.append(event)
            return out

        wait_until(reports, TIMEOUT, 'the "log lines dropped" line')
        for report in reports():
            self.assertEqual(report["level"], "WARN")
            self.assertGreater(report["fields"]["dropped"], 0)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=TIMEOUT), 0)
        reader.join(TIMEOUT)
        self.assertIn("SIGTERM received, shutting down",
                      [json.loads(raw)["fields"]["message"] for raw in lines])
        received = seqs(sub)
        self.assertEqual(received, sorted(received))

    def test_a_stop_with_a_log_output_nobody_reads_still_exits(self):
        proc, sub = self.start_flooded()
        sub.wait_count(10, timeout=TIMEOUT)
        time.sleep(1.0)  # the queue is full by now
        proc.send_signal(signal.SIGTERM)
        # The drain, then at most the log's own time to flush (5 s), then the exit.
        self.assertEqual(proc.wait(timeout=TIMEOUT), 0)
        wait_until(lambda: sub.closed, TIMEOUT, "the end of the subscriber's stream")


class CursorFileSafety(FaultCase, unittest.TestCase):
    def test_links_planted_in_the_cursor_directory_are_never_written_through(self):
        table = [
            # (name, how an entry is planted under a temporary file's name)
            ("symbolic link to a file", lambda victim, at: os.symlink(victim, at)),
            ("symbolic link to nothing yet", lambda victim, at: os.symlink(victim + ".new", at)),
            ("hard link", lambda victim, at: os.link(victim, at)),
        ]
        for name, plant in self.cases(table):
            with self.subTest(name):
                go = self.gate()

                def script(conn, go=go):
                    go.wait(TIMEOUT)
                    for seq in range(1, 6):
                        conn.send_binary(identity_frame(seq))
                        time.sleep(0.3)  # several periodic flushes
                    stay(conn)

                relay = self.start_relay(script)
                victim = self.ws.file("victim", "precious\n")
                service = self.start_faulty(relay, extra="cursor_flush_secs = 1\n")
                # The fixed name of old, and this process's own first choice.
                planted = ["cursor.tmp", f"cursor.tmp.{service.proc.pid}"]
                for entry in planted:
                    plant(victim, os.path.join(self.ws.path, entry))
                sub = self.subscribe(service)
                go.set()
                sub.wait_count(5, timeout=TIMEOUT)
                wait_until(lambda: self.cursor_file() == b"5\n", TIMEOUT, "the cursor written")
                self.assertEqual(self.family("quillmere_translator_cursor_write_errors_total"),
                                 {None: 0})
                service.signal(signal.SIGTERM)
                self.assertEqual(service.wait(timeout=TIMEOUT), 0)

                self.assertEqual(self.cursor_file(), b"5\n")
                with open(victim, "rb") as f:
                    self.assertEqual(f.read(), b"precious\n")
                self.assertFalse(os.path.lexists(victim + ".new"))
                self.assertEqual(temporaries(self.ws.path), sorted(planted))

    def test_a_cursor_path_that_is_a_symbolic_link_is_refused_at_start(self):
        table = [
            ("link to a cursor file", "real-cursor", b"7\n"),
            ("link to nothing", "missing", None),
        ]
        for name, target, content in self.cases(table):
            with self.subTest(name):
                target_path = os.path.join(self.ws.path, target)
                if content is not None:
                    self.ws.file(target, content)
                os.symlink(target_path, self.ws.cursor_path)
                config = self.ws.config(bind=f"127.0.0.1:{free_port()}")
                status, out, err = run(["--config", config])
                self.assertEqual(status, 1)
                self.assertIn(f"cursor path {self.ws.cursor_path} is a symbolic link", err)
                self.assertEqual(os.readlink(self.ws.cursor_path), target_path)
                if content is None:
                    self.assertFalse(os.path.lexists(target_path))
                else:
                    with open(target_path, "rb") as f:
                        self.assertEqual(f.read(), content)
                self.assertFalse(os.path.lexists(self.ws.socket_path))


class SteadyRelayCase(FaultCase):
    def steady_relay(self, interval=0.1):
        """A relay that sends one event every `interval` seconds until the test ends."""
        stop = threading.Event()
        self.addCleanup(stop.set)

        def script(conn):
            seq = conn.cursor or 0
            try:
                while not stop.is_set():
                    seq += 1
                    conn.send_binary(identity_frame(seq))
                    time.sleep(interval)
            except OSError:
                pass

        return self.start_relay(script)


class CursorHealth(SteadyRelayCase, unittest.TestCase):
    INTERVAL = 1  # cursor_flush_secs

    def write_errors(self):
        return self.family("quillmere_translator_cursor_write_errors_total").get(None, 0)

    def test_writes_failing_for_three_flush_intervals_answer_503_cursor_not_persisted(self):
        # Replacing the cursor's directory by a file fails every write, for root as well (a
        # directory without write permission would not stop root).
        state = os.path.join(self.ws.path, "state")
        self.ws.cursor_path = os.path.join(state, "cursor")

        def break_directory():
            os.rename(state, state + ".away")
            with open(state, "w"):
                pass
            return time.monotonic()

        def mend_directory():
            os.remove(state)
            os.rename(state + ".away", state)

        relay = self.steady_relay()
        service = self.start_faulty(relay, extra=f"cursor_flush_secs = {self.INTERVAL}\n")
        sub = self.subscribe(service)
        sub.wait_count(1, timeout=TIMEOUT)
        wait_until(lambda: self.cursor_file(), TIMEOUT, "a first cursor write")
        self.assertEqual(self.health(), (200, b"ok"))

        broken_at = break_directory()
        wait_until(lambda: self.write_errors() >= 1, TIMEOUT, "a counted write error")
        wait_until(lambda: self.health() == (503, b"cursor not persisted"), TIMEOUT,
                   "503 cursor not persisted")
        # The answer cannot come before three intervals of failures.
        self.assertGreaterEqual(time.monotonic() - broken_at, 3 * self.INTERVAL - 0.1)
        errors = self.write_errors()
        wait_until(lambda: self.write_errors() > errors, TIMEOUT, "failures still counted")
        failed = service.log_events("cursor flush failed")[0]
        self.assertEqual(failed["fields"]["path"], self.ws.cursor_path)

        mend_directory()
        wait_until(lambda: self.health() == (200, b"ok"), TIMEOUT, "200 once written again")
        count = len(sub.payloads)
        sub.wait_count(count + 5, timeout=TIMEOUT)

        # A relay that is gone says more than a stale cursor.
        break_directory()
        wait_until(lambda: self.health() == (503, b"cursor not persisted"), TIMEOUT,
                   "503 cursor not persisted again")
        relay.stop()
        wait_until(lambda: self.health() == (503, b"upstream disconnected"), TIMEOUT,
                   "503 upstream disconnected")
        self.assert_running(service)

    def test_an_idle_service_whose_cursor_has_not_changed_stays_healthy(self):
        go = self.gate()

        def script(conn):
            go.wait(TIMEOUT)
            for seq in (1, 2, 3):
                conn.send_binary(identity_frame(seq))
            stay(conn)  # then silence, but for pongs

        relay = self.start_relay(script)
        service = self.start_faulty(relay, idle=30,
                                    extra=f"cursor_flush_secs = {self.INTERVAL}\n")
        sub = self.subscribe(service)
        go.set()
        sub.wait_count(3, timeout=TIMEOUT)
        wait_until(lambda: self.cursor_file() == b"3\n", TIMEOUT, "the cursor written")
        time.sleep(4 * self.INTERVAL)  # well past three intervals without a write
        self.assertEqual(self.health(), (200, b"ok"))
        self.assertEqual(self.write_errors(), 0)


class DescriptorBounds(SteadyRelayCase, unittest.TestCase):
    def test_a_thousand_idle_metrics_connections_cost_no_more_than_the_connection_limit(self):
        flood = 1100
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = flood + 256
        if hard != resource.RLIM_INFINITY and hard < wanted:
            self.skipTest(f"this process may open only {hard} descriptors")
        if soft != resource.RLIM_INFINITY and soft < wanted:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

        relay = self.steady_relay(interval=0.05)
        service = self.start_faulty(relay, idle=30)
        pid = service.proc.pid
        sub = self.subscribe(service)
        sub.wait_count(1, timeout=TIMEOUT)
        baseline = descriptors(pid)

        peak = [baseline]
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                try:
                    peak[0] = max(peak[0], descriptors(pid))
                except OSError:
                    return
                sampling.wait(0.01)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        held = []

        def close_held():
            for s in held:
                s.close()

        self.addCleanup(close_held)
        for _ in range(flood):
            held.append(socket.create_connection(("127.0.0.1", self.port), timeout=10))
        count = len(sub.payloads)
        sub.wait_count(count + 20, timeout=TIMEOUT)  # delivery goes on meanwhile
        self.assert_running(service)
        sampling.set()
        sampler.join(5)
        self.assertLessEqual(peak[0], baseline + MAX_CONNECTIONS + DESCRIPTOR_SLACK,
                             f"baseline {baseline}")

        # The connections served sent no request, so a new one takes the place of the one that
        # has waited longest: the endpoint answers at once, while the idle clients still hold
        # their connections.
        self.assertEqual(http_get(self.port, "/health", timeout=5), (200, b"ok"))
        # The rest are closed at the header timeout.
        wait_until(lambda: descriptors(pid) <= baseline + 2, HEADER_TIMEOUT + TIMEOUT,
                   "descriptors given back")
        count = len(sub.payloads)
        sub.wait_count(count + 20, timeout=TIMEOUT)
        received = seqs(sub)
        self.assertEqual(received, list(range(received[0], received[0] + len(received))))

    def test_the_soft_descriptor_limit_is_raised_to_the_hard_limit_at_start(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        lowered = 256
        if hard != resource.RLIM_INFINITY and hard <= lowered:
            self.skipTest(f"the hard limit is only {hard}")
        # The service inherits the lowered limit.
        resource.setrlimit(resource.RLIMIT_NOFILE, (lowered, hard))
        try:
            service = self.start_faulty()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        [line] = service.log_events("file descriptor limit")
        self.assertEqual(line["level"], "INFO")
        self.assertEqual((line["fields"]["soft"], line["fields"]["hard"]), (hard, hard))
        with open(f"/proc/{service.proc.pid}/limits") as f:
            [limits] = [row.split() for row in f if row.startswith("Max open files")]
        self.assertEqual(limits[3:5], [str(hard), str(hard)])
        self.assertEqual(service.log_events("file descriptor limit not raised"), [])


if __name__ == "__main__":
    unittest.main()
