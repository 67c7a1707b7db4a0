"""The JetStream output end to end: the local relay, the service, a real nats-server, and the
stream read back with the tests' own NATS client."""

import json
import os
import subprocess
import unittest

from harness import wait_until
from nats import NatsTestCase, count_by_header
from subscriber import strip_time_us
from test_ingest import TIMEOUT, IngestCase, mixed_events, mixed_frames

TAIL = os.path.join(os.environ.get("QUILLMERE_BIN_DIR", "build"), "tools", "quillmere-tail",
                    "quillmere-tail")


def expected_subject(line, prefix="quillmere"):
    event = json.loads(line)
    if event["kind"] == "commit":
        return f"{prefix}.commit.{event['commit']['collection']}"
    return f"{prefix}.{event['kind']}"


class JetStreamOutput(IngestCase, NatsTestCase, unittest.TestCase):
    def nats_table(self, server, extra=""):
        return (f"[translator.nats]\nservers = [\"{server.url}\"]\n"
                "duplicate_window = \"2m\"\n" + extra)

    def stored(self, nats, count, stream="QUILLMERE"):
        """The stream's messages once it holds `count` of them."""
        wait_until(lambda: nats.stream_info(stream)["state"]["messages"] >= count, TIMEOUT,
                   f"{count} messages in the stream")
        return nats.read_stream(stream)

    def publish_recorded(self, server):
        """Runs the service over the recorded frames with the JetStream output on `server`;
        returns what a socket subscriber got and what the stream then holds."""
        frames = mixed_frames()
        go = self.gate()

        def script(conn):
            go.wait(TIMEOUT)
            for frame in frames:
                conn.send_binary(frame)
            conn.wait_closed(timeout=600)

        relay = self.start_relay(script)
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


if __name__ == "__main__":
    unittest.main()
