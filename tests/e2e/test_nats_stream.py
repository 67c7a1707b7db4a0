"""The NATS output end to end: the local relay, the service, a real nats-server, and the
stream read back with the tests' own NATS client."""

import json
import os
import signal
import subprocess
import time
import unittest

from harness import free_port, http_get, wait_until
from nats import NatsError, NatsServer, NatsTestCase, count_by_header
from relay import OP_BINARY, commit_frame, identity_frame, ws_frame
from subscriber import strip_time_us
from test_ingest import TIMEOUT, IngestCase, hold_open, mixed_events, mixed_frames

NATS_METRICS = {"quillmere_nats_published_total", "quillmere_nats_publish_errors_total",
                "quillmere_nats_pending_acks", "quillmere_nats_connected",
                "quillmere_nats_invalid_subjects_total", "quillmere_nats_republished_total",
                "quillmere_nats_ack_stalled"}

TAIL = os.path.join(os.environ.get("QUILLMERE_BIN_DIR", "build"), "tools", "quillmere-tail",
                    "quillmere-tail")


def expected_subject(line, prefix="quillmere"):
    event = json.loads(line)
    if event["kind"] == "commit":
        return f"{prefix}.commit.{event['commit']['collection']}"
    return f"{prefix}.{event['kind']}"


class NatsStreamOutput(IngestCase, NatsTestCase, unittest.TestCase):
    def nats_table(self, server, extra=""):
        return (f"[translator.nats]\nservers = [\"{server.url}\"]\n"
                "duplicate_window = \"2m\"\n" + extra)

    def stored(self, nats, count, stream="QUILLMERE"):
        """The stream's messages once it holds `count` of them."""
        wait_until(lambda: nats.stream_info(stream)["state"]["messages"] >= count, TIMEOUT,
                   f"{count} messages in the stream")
        return nats.read_stream(stream)

    def publish_recorded(self, server):
        """Runs the service over the recorded frames with the NATS output on `server`;
        returns what a socket subscriber got and what the stream then holds."""
        frames = mixed_frames()
        relay, go = self.gated_relay(frames)
        service = self.start_service(relay, extra="cursor_flush_secs = 0\n" +
                                     self.nats_table(server))
        sub = self.subscribe(service)
        go.set()

        payloads = sub.wait_count(len(mixed_events()), timeout=TIMEOUT)
        nats = self.nats_connect(server)
        return payloads, self.stored(nats, len(payloads))

    def test_the_recorded_stream_arrives_byte_exact_under_its_subjects(self):
        server = self.start_nats()
        payloads, messages = self.publish_recorded(server)
        expected = mixed_events()
        self.assertEqual(len(messages), len(expected))
        # The stream holds exactly what a socket subscriber gets, time stamp included.
        self.assertEqual([m.payload for m in messages], [p.encode() if isinstance(p, str) else p
                                                         for p in payloads])
        self.assertEqual([strip_time_us(m.payload).encode() for m in messages], expected)
        self.assertEqual([m.subject for m in messages], [expected_subject(e) for e in expected])
        ids = count_by_header(messages, "Nats-Msg-Id")
        self.assertEqual(set(ids.values()), {1})
        seqs = [int(m.headers["Quillmere-Seq"]) for m in messages]
        self.assertEqual(seqs, sorted(seqs))
        for m in messages:
            self.assertEqual(m.headers["Quillmere-Seq"], m.headers["Nats-Msg-Id"].split(":")[0])
        last_seq = seqs[-1]
        wait_until(lambda: self.cursor_file() == f"{last_seq}\n".encode(), TIMEOUT,
                   "the cursor of the last stored frame")

    def nats_series(self):
        """{name: value} of the quillmere_nats_ series."""
        return {name: value for (name, _), value in self.metrics().items()
                if name.startswith("quillmere_nats_")}

    def test_metrics_and_ready_follow_the_stored_stream_and_the_nats_connection(self):
        server = self.start_nats()
        frames = mixed_frames()
        relay, go = self.gated_relay(frames)
        self.start_service(relay, extra=self.nats_table(server))
        go.set()

        expected = mixed_events()
        wait_until(lambda: self.nats_series()["quillmere_nats_published_total"] == len(expected),
                   TIMEOUT, f"{len(expected)} acknowledged publishes")
        self.assertEqual(len(self.stored(self.nats_connect(server), len(expected))),
                         len(expected))
        self.assertEqual(self.nats_series(), {
            "quillmere_nats_published_total": len(expected),
            "quillmere_nats_publish_errors_total": 0,
            "quillmere_nats_pending_acks": 0,
            "quillmere_nats_connected": 1,
            "quillmere_nats_invalid_subjects_total": 0,
            "quillmere_nats_republished_total": 0,
            "quillmere_nats_ack_stalled": 0,
        })
        self.assertEqual(http_get(self.port, "/ready"), (200, b"ok"))
        self.assertEqual(http_get(self.port, "/health"), (200, b"ok"))

        server.stop()
        wait_until(lambda: http_get(self.port, "/ready") == (503, b"nats disconnected"), TIMEOUT,
                   "503 nats disconnected")
        self.assertEqual(self.nats_series()["quillmere_nats_connected"], 0)
        # /health names the NATS cause too; the relay connection stays up all along.
        self.assertEqual(http_get(self.port, "/health"), (503, b"nats disconnected"))
        self.assertEqual(self.metrics()[("quillmere_translator_upstream_connected", None)], 1)
        self.assertEqual(relay.connections, 1)

    def test_a_tls_server_named_by_its_ca_file_takes_the_stream_over_tls(self):
        # A certificate authority and a certificate for 127.0.0.1 that it signed, for this test.
        d = self.nats_directory()
        path = {n: os.path.join(d, n) for n in ("ca.key", "ca.crt", "server.key", "server.csr",
                                                  "server.crt", "san.ext")}

        def openssl(*args):
            subprocess.run(["openssl", *args], check=True, capture_output=True)

        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path["ca.key"],
                "-out", path["ca.crt"], "-days", "1", "-subj", "/CN=quillmere test CA")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", path["server.key"],
                "-out", path["server.csr"], "-subj", "/CN=127.0.0.1")
        with open(path["san.ext"], "w") as f:
            f.write("subjectAltName = IP:127.0.0.1\n")
        openssl("x509", "-req", "-in", path["server.csr"], "-CA", path["ca.crt"], "-CAkey",
                path["ca.key"], "-CAcreateserial", "-out", path["server.crt"], "-days", "1",
                "-extfile", path["san.ext"])
        server = NatsServer(d, config=f'tls {{\n  cert_file: "{path["server.crt"]}"\n'
                                      f'  key_file: "{path["server.key"]}"\n}}\n')
        self.addCleanup(server.stop)
        server.start(wait=False)
        wait_until(lambda: "Server is ready" in server.log_text(), TIMEOUT, "the TLS server")

        frames = mixed_frames()
        relay, go = self.gated_relay(frames)
        self.start_service(relay, extra=(
            f"[translator.nats]\nservers = [\"tls://127.0.0.1:{server.port}\"]\n"
            f"tls_ca_file = \"{path['ca.crt']}\"\n"))
        go.set()
        expected = mixed_events()
        wait_until(lambda: self.nats_series()["quillmere_nats_published_total"] == len(expected),
                   TIMEOUT, f"{len(expected)} acknowledged publishes over TLS")
        series = self.nats_series()
        self.assertEqual((series["quillmere_nats_publish_errors_total"],
                          series["quillmere_nats_republished_total"]), (0, 0))

    def test_commits_whose_collection_cannot_be_a_subject_go_under_invalid_and_are_counted(self):
        server = self.start_nats()
        long_collection = ".".join(["a" * 63] * 6) + "." + "b" * 16
        self.assertEqual(len(long_collection), 400)
        collections = [
            # (collection, subject token)
            ("app.bsky.feed.like", "app.bsky.feed.like"),
            ("app.bsky.*", "_invalid"),
            ("a..b", "_invalid"),
            ("x y", "_invalid"),
            (long_collection, "_invalid"),
        ]
        frames = [commit_frame(100 + i, [("delete", f"{collection}/3kquillmererkey", None)], [])
                  for i, (collection, _) in enumerate(collections)]
        relay, go = self.gated_relay(frames)
        self.start_service(relay, extra=self.nats_table(server))
        go.set()

        wait_until(lambda: self.nats_series()["quillmere_nats_published_total"] == len(frames),
                   TIMEOUT, "every publish acknowledged")
        messages = self.stored(self.nats_connect(server), len(collections))
        self.assertEqual([m.subject for m in messages],
                         [f"quillmere.commit.{token}" for _, token in collections])
        # The event itself keeps the collection the relay sent.
        self.assertEqual([json.loads(m.payload)["commit"]["collection"] for m in messages],
                         [collection for collection, _ in collections])
        self.assertEqual(self.nats_series()["quillmere_nats_invalid_subjects_total"], 4)

    def test_ready_health_and_the_nats_series_with_and_without_a_nats_table(self):
        table = [
            # (name, nats: None, "running" or "unreachable", /ready and /health once the relay is
            #  connected, quillmere_nats_ series)
            ("without a nats table", None, (200, b"ok"), {}),
            ("nats connected", "running", (200, b"ok"),
             {name: 1 if name == "quillmere_nats_connected" else 0 for name in NATS_METRICS}),
            ("nats unreachable", "unreachable", (503, b"nats disconnected"),
             {name: 0 for name in NATS_METRICS}),
        ]
        for name, nats, ready, series in self.cases(table):
            with self.subTest(name):
                extra = ""
                if nats == "running":
                    extra = self.nats_table(self.start_nats())
                elif nats == "unreachable":
                    extra = (f"[translator.nats]\nservers = [\"nats://127.0.0.1:{free_port()}\"]"
                             "\n")
                relay = self.start_relay(hold_open)
                self.start_service(relay, extra=extra)
                relay.wait_connections(1, timeout=TIMEOUT)
                wait_until(lambda: http_get(self.port, "/ready") == ready, TIMEOUT, str(ready))
                self.assertEqual(http_get(self.port, "/health"), ready)
                wait_until(lambda: self.nats_series() == series, TIMEOUT, f"series {series}")
                self.assertEqual(relay.connections, 1)

    def test_quillmere_tail_reads_back_what_the_service_published(self):
        server = self.start_nats()
        payloads, messages = self.publish_recorded(server)
        payloads = [p.encode() if isinstance(p, str) else p for p in payloads]
        for subject in ["quillmere.>", "quillmere.commit.app.bsky.feed.post", "quillmere.identity"]:
            with self.subTest(subject):
                chosen = [m for m in messages
                          if subject == "quillmere.>" or m.subject == subject]
                # From the second of them on, as a reader resuming after the first would.
                wanted = chosen[1:]
                self.assertTrue(wanted)
                proc = subprocess.run(
                    [TAIL, "--nats", server.url, "--subject", subject,
                     "--from-seq", str(wanted[0].seq), "--count", str(len(wanted))],
                    capture_output=True, timeout=TIMEOUT)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(proc.stdout, b"".join(m.payload + b"\n" for m in wanted))
                # Line for line what the socket subscriber got for the same events.
                by_seq = {m.seq: p for m, p in zip(messages, payloads)}
                self.assertEqual(proc.stdout, b"".join(by_seq[m.seq] + b"\n" for m in wanted))



FRAMES = 3000


def paced_identities(conn, last=FRAMES):
    """Identity frames after the connection's cursor up to `last`, twenty at a time with a pause,
    then the connection is held: a relay that resumes from the cursor it is given."""
    seq = conn.cursor or 0
    conn.sock.settimeout(None)  # a write waits as long as the service does not read
    try:
        while seq < last:
            upto = min(seq + 20, last)
            conn.send_raw(b"".join(ws_frame(OP_BINARY, identity_frame(s))
                                   for s in range(seq + 1, upto + 1)))
            seq = upto
            time.sleep(0.005)
        conn.wait_closed(timeout=600)
    except OSError:
        pass  # the service has gone


def stored_count(nats):
    """Messages in the stream; -1 while the stream cannot answer (a cluster electing a leader)."""
    try:
        return nats.stream_info("QUILLMERE")["state"]["messages"]
    except NatsError:
        return -1


def read_all(nats):
    """Every stored message, asking again while the stream cannot answer."""
    deadline = time.monotonic() + TIMEOUT
    while True:
        try:
            return nats.read_stream("QUILLMERE")
        except NatsError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


class Faults(IngestCase, NatsTestCase, unittest.TestCase):
    """Each fault ends with every event in the stream exactly once and the cursor never ahead of
    what the stream holds."""

    def start_faulty(self, relay, urls, extra=""):
        servers = ", ".join(f"\"{u}\"" for u in urls)
        return self.start_service(relay, extra="cursor_flush_secs = 0\n"
                                  f"[translator.nats]\nservers = [{servers}]\n" + extra)

    def assert_every_frame_once(self, nats):
        wait_until(lambda: stored_count(nats) >= FRAMES, TIMEOUT, f"{FRAMES} messages in the stream")
        messages = read_all(nats)
        ids = count_by_header(messages, "Nats-Msg-Id")
        self.assertEqual(ids, {f"{s}:0": 1 for s in range(1, FRAMES + 1)})
        wait_until(lambda: self.cursor_file() == f"{FRAMES}\n".encode(), TIMEOUT,
                   "the cursor of the last frame")

    def assert_cursor_not_ahead(self, nats):
        """Every frame up to the cursor file's number is in the stream."""
        written = self.cursor_file()
        if not written:
            return
        cursor = int(written)
        stored = {int(m.headers["Quillmere-Seq"]) for m in read_all(nats)}
        self.assertEqual(set(range(1, cursor + 1)) - stored, set())

    def wait_stored(self, nats, count):
        wait_until(lambda: stored_count(nats) >= count, TIMEOUT, f"{count} messages in the stream")

    def publishing(self, stored=500, extra=""):
        """A server, a paced relay and the service publishing to the server, once `stored`
        messages are in the stream: (server, relay, service, a client of the server)."""
        server = self.start_nats()
        relay = self.start_relay(paced_identities)
        service = self.start_faulty(relay, [server.url], extra)
        nats = self.nats_connect(server)
        self.wait_stored(nats, stored)
        return server, relay, service, nats

    def test_a_stop_waits_for_the_stream_and_writes_the_cursor_of_the_last_frame(self):
        server, relay, service, nats = self.publishing()
        # The server is frozen while frames go on being read and published, so there are
        # messages in flight when the stop comes; it thaws during the stop's wait.
        os.kill(server.pid, signal.SIGSTOP)
        self.addCleanup(os.kill, server.pid, signal.SIGCONT)
        time.sleep(0.3)
        service.signal(signal.SIGTERM)
        time.sleep(0.5)
        os.kill(server.pid, signal.SIGCONT)
        self.assertEqual(service.wait(timeout=TIMEOUT), 0)
        cursor = int(self.cursor_file())
        stored = {int(m.headers["Quillmere-Seq"]) for m in read_all(nats)}
        self.assertEqual(max(stored), cursor)
        self.assertEqual(set(range(1, cursor + 1)) - stored, set())

    def test_max_pending_bounds_what_is_in_flight_and_pauses_the_relay(self):
        server, relay, _, nats = self.publishing(stored=200, extra="max_pending = 5\n")
        # A frozen server answers nothing: at most five messages (one per identity frame) wait,
        # and the service reads no further frame from the relay until acknowledgements come.
        os.kill(server.pid, signal.SIGSTOP)
        self.addCleanup(os.kill, server.pid, signal.SIGCONT)

        def pending_and_read():
            series = self.metrics()
            return (series[("quillmere_nats_pending_acks", None)],
                    sum(self.family("quillmere_upstream_events_total", series).values()))

        # Sampled for 3 s, within the 5 s after which unacknowledged messages go out again.
        samples = [pending_and_read()]
        while len(samples) < 30:
            time.sleep(0.1)
            samples.append(pending_and_read())
        self.assertLessEqual(max(pending for pending, _ in samples), 5, samples)
        self.assertGreater(samples[-1][0], 0, samples)
        self.assertEqual(len(set(samples[-10:])), 1, f"the relay was read: {samples}")
        self.assertLess(samples[-1][1], FRAMES)
        os.kill(server.pid, signal.SIGCONT)
        self.assert_every_frame_once(nats)
        self.assert_cursor_not_ahead(nats)
        self.assertEqual(relay.connections, 1)

    def test_nats_down_at_start_pauses_the_relay_until_it_is_up(self):
        server = NatsServer(self.nats_directory())  # its port is free: nobody answers yet
        self.addCleanup(server.stop)
        relay = self.start_relay(paced_identities)
        service = self.start_faulty(relay, [server.url])
        # Not a start-up error: the service runs, says every 10 s why it waits, reads nothing.
        warning = service.wait_for_lines('"NATS not connected, relay paused"', 1, timeout=TIMEOUT)
        self.assertIn(server.url, warning[0])
        self.assertIsNone(service.proc.poll())
        self.assertEqual(sum(self.family("quillmere_upstream_events_total").values()), 0)
        self.assertEqual(http_get(self.port, "/ready")[0], 503)
        server.start()
        self.assert_every_frame_once(self.nats_connect(server))
        self.assertEqual(relay.connections, 1)

    def test_a_killed_service_restarts_without_loss_or_repeats(self):
        server, relay, service, nats = self.publishing()
        service.signal(signal.SIGKILL)
        service.wait(timeout=TIMEOUT)
        self.assert_cursor_not_ahead(nats)
        self.start_faulty(relay, [server.url])
        self.assert_every_frame_once(nats)

    def test_nats_killed_and_back_two_seconds_later(self):
        server, relay, service, nats = self.publishing()
        nats.close()
        server.kill()
        time.sleep(2)
        server.start()
        nats = self.nats_connect(server)
        self.assert_every_frame_once(nats)
        self.assert_cursor_not_ahead(nats)
        self.assertIsNone(service.proc.poll())
        # What was in flight is published again; the relay connection is never ended for it.
        self.assertEqual(relay.connections, 1)

    def test_a_cluster_node_killed_mid_stream(self):
        cluster = self.start_nats_cluster()
        relay = self.start_relay(paced_identities)
        service = self.start_faulty(relay, cluster.urls, extra="replicas = 3\n")
        nats = self.nats_connect(cluster.urls[1])
        self.wait_stored(nats, 500)
        cluster.kill(0)
        self.assert_every_frame_once(nats)
        self.assert_cursor_not_ahead(nats)
        self.assertIsNone(service.proc.poll())
        self.assertEqual(relay.connections, 1)


if __name__ == "__main__":
    unittest.main()
