"""quillmere-tail --nats: the NATS stream the service publishes to, read back through the
tool against a real nats-server, with the stream written by the tests' own client."""

import json
import os
import queue
import signal
import subprocess
import threading
import time
import unittest

from harness import free_port
from nats import NatsServer, NatsTestCase

BIN_DIR = os.environ.get("QUILLMERE_BIN_DIR", "build")
TAIL = os.path.join(BIN_DIR, "tools", "quillmere-tail", "quillmere-tail")
TIMEOUT = 30
POST = "app.bsky.feed.post"
LIKE = "app.bsky.feed.like"


def event(seq, kind, collection=None):
    body = {"did": f"did:plc:user{seq}", "time_us": 1700000000000000 + seq, "kind": kind}
    if collection:
        body["commit"] = {"rev": f"3k{seq}", "operation": "create", "collection": collection,
                          "rkey": f"r{seq}", "record": {"text": f"héllo {seq} \u2028"}}
    return json.dumps(body, ensure_ascii=False, separators=(",", ":")).encode()


class NatsTail(NatsTestCase, unittest.TestCase):
    def setUp(self):
        self.server = self.start_nats()
        self.client = self.nats_connect(self.server)
        self.client.add_stream({"name": "QUILLMERE", "subjects": ["quillmere.>"],
                                "storage": "file", "duplicate_window": 120_000_000_000})
        self.client.add_stream({"name": "OTHER", "subjects": ["other.>"], "storage": "memory"})
        # (stream sequence, subject, payload) of everything published, in stream order.
        self.published = []
        self.next_seq = 100

    def publish(self, kind, collection=None, index=0):
        seq = self.next_seq
        self.next_seq += 1
        subject = f"quillmere.commit.{collection}" if kind == "commit" else f"quillmere.{kind}"
        payload = event(seq, kind, collection)
        ack = self.client.js_publish(subject, payload, headers=[
            ("Nats-Msg-Id", f"{seq}:{index}"), ("Quillmere-Seq", str(seq))])
        self.assertEqual(ack["stream"], "QUILLMERE")
        self.published.append((ack["seq"], subject, payload))

    def publish_mix(self):
        for kind, collection in [("commit", POST), ("commit", LIKE), ("identity", None),
                                 ("commit", POST), ("account", None), ("commit", POST),
                                 ("commit", LIKE), ("commit", POST)]:
            self.publish(kind, collection)

    def lines(self, subject_prefix=None, from_seq=1):
        return [p + b"\n" for seq, subject, p in self.published
                if seq >= from_seq and (subject_prefix is None or subject == subject_prefix)]

    def tail(self, *args, timeout=TIMEOUT):
        return subprocess.run([TAIL, *args], capture_output=True, timeout=timeout)

    def test_prints_the_payloads_of_the_chosen_subjects_byte_exact(self):
        self.publish_mix()
        post = f"quillmere.commit.{POST}"
        third_post = [seq for seq, subject, _ in self.published if subject == post][2]
        cases = [
            ("every subject", [], self.lines()),
            ("one collection", ["--subject", post], self.lines(post)),
            ("one collection from a sequence", ["--subject", post, "--from-seq", str(third_post)],
             self.lines(post, third_post)),
            ("named stream, from a sequence", ["--stream", "QUILLMERE", "--from-seq", "3"],
             self.lines(from_seq=3)),
            ("identity only", ["--subject", "quillmere.identity"],
             self.lines("quillmere.identity")),
            ("since an hour ago", ["--since", "1h"], self.lines()),
            ("since days ago", ["--since", "400d", "--subject", post], self.lines(post)),
        ]
        for name, args, expected in cases:
            with self.subTest(name):
                self.assertTrue(expected)
                proc = self.tail("--nats", self.server.url, "--count", str(len(expected)), *args)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(proc.stdout, b"".join(expected))

    def test_filters_apply_to_the_stream_too(self):
        self.publish_mix()

        def select(wanted):
            return [p + b"\n" for _, _, p in self.published if wanted(json.loads(p))]

        cases = [
            (["--kind", "identity,account"], select(lambda e: e["kind"] != "commit")),
            (["--collection", "app.bsky.feed.l"],
             select(lambda e: e.get("commit", {}).get("collection") == LIKE)),
            (["--did", "did:plc:user103", "--kind", "commit"],
             select(lambda e: e["did"] == "did:plc:user103")),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertTrue(expected)
                # --count counts what passes, so the tail stops after the last match.
                proc = self.tail("--nats", self.server.url, "--count", str(len(expected)), *args)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(proc.stdout, b"".join(expected))

    def test_count_stops_early_and_waits_for_what_is_missing(self):
        self.publish_mix()
        proc = self.tail("--nats", self.server.url, "--count", "2", "--subject",
                         f"quillmere.commit.{LIKE}")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout, b"".join(self.lines(f"quillmere.commit.{LIKE}")))
        # One more than the stream holds: the tail waits for the next one published.
        wanted = len(self.lines()) + 1
        tail = subprocess.Popen([TAIL, "--nats", self.server.url, "--count", str(wanted)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(self.stop, tail)
        time.sleep(0.5)
        self.assertIsNone(tail.poll())
        self.publish("identity")
        out, err = tail.communicate(timeout=TIMEOUT)
        self.assertEqual(tail.returncode, 0, err)
        self.assertEqual(out, b"".join(self.lines()))

    def test_since_skips_what_was_stored_before(self):
        self.publish_mix()
        # Everything so far is more than a second older than the tail's start.
        time.sleep(2)
        tail = subprocess.Popen([TAIL, "--nats", self.server.url, "--since", "1s", "--count", "1"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(self.stop, tail)
        time.sleep(0.5)
        self.publish("account")
        out, err = tail.communicate(timeout=TIMEOUT)
        self.assertEqual(tail.returncode, 0, err)
        self.assertEqual(out, self.published[-1][2] + b"\n")

    def test_count_zero_follows_the_stream_live_until_interrupted(self):
        self.publish_mix()
        tail = subprocess.Popen([TAIL, "--nats", self.server.url, "--subject",
                                 f"quillmere.commit.{POST}"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(self.stop, tail)
        lines = queue.Queue()

        def read():
            for line in tail.stdout:
                lines.put(line)

        reader = threading.Thread(target=read, daemon=True)
        reader.start()

        def take(n):
            return [lines.get(timeout=TIMEOUT) for _ in range(n)]

        # Each line arrives while the tail is still running: nothing waits in its buffer.
        expected = self.lines(f"quillmere.commit.{POST}")
        self.assertEqual(take(len(expected)), expected)
        self.publish("commit", LIKE)
        self.publish("commit", POST)
        self.assertEqual(take(1), [self.published[-1][2] + b"\n"])
        self.assertIsNone(tail.poll())
        os.kill(tail.pid, signal.SIGINT)
        tail.wait(TIMEOUT)
        reader.join(TIMEOUT)
        self.assertTrue(lines.empty())

    def follow(self, *args):
        """The tail following the stream, and a function taking its next n lines as they come."""
        tail = subprocess.Popen([TAIL, "--nats", self.server.url, *args],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(self.stop, tail)
        lines = queue.Queue()

        def read():
            for line in tail.stdout:
                lines.put(line)

        threading.Thread(target=read, daemon=True).start()
        return tail, lines, lambda n: [lines.get(timeout=TIMEOUT) for _ in range(n)]

    def test_follows_the_stream_across_a_restart_of_the_server(self):
        self.publish_mix()
        tail, lines, take = self.follow()
        self.assertEqual(take(len(self.published)), self.lines())
        # The server loses the tail's consumer with it; the stream itself is on disk.
        self.server.kill()
        self.server.start()
        self.client = self.nats_connect(self.server)
        before = len(self.published)
        self.publish_mix()
        self.assertEqual(take(len(self.published) - before), self.lines(from_seq=before + 1))
        self.assertIsNone(tail.poll())
        os.kill(tail.pid, signal.SIGINT)
        tail.wait(TIMEOUT)
        self.assertTrue(lines.empty())

    def test_a_consumer_removed_under_a_following_tail_is_replaced(self):
        self.publish_mix()
        tail, lines, take = self.follow()
        self.assertEqual(take(len(self.published)), self.lines())
        names = self.client.js_request("$JS.API.CONSUMER.NAMES.QUILLMERE")["consumers"]
        self.assertEqual(len(names), 1)
        self.client.js_request(f"$JS.API.CONSUMER.DELETE.QUILLMERE.{names[0]}")
        before = len(self.published)
        self.publish_mix()
        # Its heartbeats stop with it; the tail goes on after the last line it printed.
        self.assertEqual(take(len(self.published) - before), self.lines(from_seq=before + 1))
        self.assertIsNone(tail.poll())
        os.kill(tail.pid, signal.SIGINT)
        tail.wait(TIMEOUT)
        self.assertTrue(lines.empty())

    def test_a_backlog_beyond_flow_control_arrives_whole_while_the_reader_lags(self):
        # The server holds back a push consumer's deliveries until the reader answers its flow
        # control requests; a reader that does not answer stalls on a large backlog.
        answers = self.nats_connect(self.server).subscribe("$JS.FC.>")
        for seq in range(200):
            payload = json.dumps({"did": f"did:plc:user{seq}", "kind": "identity",
                                  "pad": "x" * 50_000}).encode()
            ack = self.client.js_publish("quillmere.identity", payload)
            self.published.append((ack["seq"], "quillmere.identity", payload))
        tail = subprocess.Popen([TAIL, "--nats", self.server.url, "--count",
                                 str(len(self.published))],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(self.stop, tail)
        # Nobody reads the tail's output for now, so its pipe fills and its reading lags.
        time.sleep(1)
        out, err = tail.communicate(timeout=TIMEOUT)
        self.assertEqual(tail.returncode, 0, err)
        self.assertEqual(out, b"".join(self.lines()))
        self.assertTrue(answers.messages, "the tail answered no flow control request")

    def test_user_and_password_in_the_url(self):
        server = self.start_nats(name="locked", user="tail", password="s3cret")
        client = self.nats_connect(server)
        client.add_stream({"name": "QUILLMERE", "subjects": ["quillmere.>"]})
        payload = event(1, "identity")
        client.js_publish("quillmere.identity", payload, headers=[
            ("Nats-Msg-Id", "1:0"), ("Quillmere-Seq", "1")])
        host = server.url.removeprefix("nats://")
        proc = self.tail("--nats", f"nats://tail:s3cret@{host}", "--count", "1")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout, payload + b"\n")
        proc = self.tail("--nats", f"nats://tail:wrong@{host}", "--count", "1", "--wait-secs", "0")
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertIn(f"cannot connect to nats://tail:***@{host}".encode(), proc.stderr)
        self.assertNotIn(b"wrong", proc.stderr)
        proc = self.tail("--nats", server.url, "--count", "1", "--wait-secs", "0")
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertIn(b"cannot connect to " + server.url.encode(), proc.stderr)
        self.assertEqual(proc.stdout, b"")

    def test_waits_for_a_server_and_a_stream_that_come_up_after_it(self):
        # As right after the service starts: the server, then the stream the service creates,
        # appear while the tail already runs.
        late = NatsServer(self.nats_directory(), name="late")
        self.addCleanup(late.stop)
        cases = [
            ("stream found by the subject", []),
            ("named stream", ["--stream", "LATE"]),
        ]
        for name, args in cases:
            with self.subTest(name):
                tail = subprocess.Popen([TAIL, "--nats", late.url, "--count", "1", "--wait-secs",
                                         "60", *args],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.addCleanup(self.stop, tail)
                if not late.running():
                    time.sleep(1)
                    late.start()
                client = self.nats_connect(late)
                # The tail is connected and looking for the stream by now.
                time.sleep(1)
                self.assertIsNone(tail.poll())
                client.add_stream({"name": "LATE", "subjects": ["quillmere.>"]})
                payload = event(1, "identity")
                client.js_publish("quillmere.identity", payload)
                out, err = tail.communicate(timeout=TIMEOUT)
                self.assertEqual(tail.returncode, 0, err)
                self.assertEqual(out, payload + b"\n")
                client.delete_stream("LATE")

    def test_gives_up_on_a_missing_stream_after_wait_secs_saying_what_to_check(self):
        cases = [
            ("by subject", ["--subject", "nowhere.>"],
             b"cannot read nowhere.>: no stream matches subject (waited "),
            ("by name", ["--stream", "MISSING"],
             b"cannot read quillmere.> in stream MISSING: stream not found (waited "),
        ]
        for name, args, text in cases:
            with self.subTest(name):
                proc = self.tail("--nats", self.server.url, "--count", "1", "--wait-secs", "2",
                                 *args)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertIn(text, proc.stderr)
                for advice in (b"NATS output", b"--wait-secs"):
                    self.assertIn(advice, proc.stderr)
                waited = float(proc.stderr.split(b"(waited ")[1].split(b"s")[0])
                self.assertGreaterEqual(waited, 2.0)
                self.assertEqual(proc.stdout, b"")

    def test_lookup_during_a_lost_quorum_is_retried_then_explained(self):
        cluster = self.start_nats_cluster()
        client = self.nats_connect(cluster.nodes[0])
        client.add_stream({"name": "QUILLMERE", "subjects": ["quillmere.>"], "replicas": 3})
        payload = event(1, "identity")
        client.js_publish("quillmere.identity", payload)
        client.close()
        # Two of three nodes gone: no leader can be elected, so stream requests time out or are
        # refused as the cluster being unavailable.
        cluster.kill(1)
        cluster.kill(2)
        proc = self.tail("--nats", cluster.nodes[0].url, "--count", "1", "--wait-secs", "0",
                         timeout=120)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertIn(b"cannot read quillmere.>: ", proc.stderr)
        self.assertIn(b"(tried for ", proc.stderr)
        self.assertIn(b"electing a stream leader", proc.stderr)
        self.assertEqual(proc.stdout, b"")
        # The same read started during the outage succeeds once the nodes are back.
        tail = subprocess.Popen([TAIL, "--nats", cluster.nodes[0].url, "--count", "1",
                                 "--wait-secs", "120"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(self.stop, tail)
        time.sleep(2)
        self.assertIsNone(tail.poll())
        cluster.restart(1)
        cluster.restart(2)
        out, err = tail.communicate(timeout=120)
        self.assertEqual(tail.returncode, 0, err)
        self.assertEqual(out, payload + b"\n")

    def stop(self, proc):
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGKILL)
        proc.communicate()

    def test_failures(self):
        url = self.server.url
        nobody = f"nats://127.0.0.1:{free_port()}"
        cases = [
            ("malformed URL", ["--nats", "http://127.0.0.1:4222"], 1, b"bad NATS URL"),
            ("several servers", ["--nats", f"{url},{url}"], 1, b"bad NATS URL"),
            ("URL without host", ["--nats", "nats://:4222"], 1, b"bad NATS URL"),
            ("port out of range", ["--nats", "nats://127.0.0.1:70000"], 1, b"bad NATS URL"),
            ("unreachable server", ["--nats", nobody, "--wait-secs", "1"], 1,
             b"cannot connect to " + nobody.encode()),
            ("subject no stream holds", ["--nats", url, "--subject", "nowhere.>"], 1,
             b"cannot read nowhere.>: no stream matches subject"),
            ("subject outside the named stream",
             ["--nats", url, "--stream", "OTHER", "--subject", "quillmere.identity"], 1,
             b"cannot read quillmere.identity in stream OTHER"),
            ("no such stream", ["--nats", url, "--stream", "MISSING"], 1,
             b"cannot read quillmere.> in stream MISSING: stream not found"),
            ("bad --since unit", ["--nats", url, "--since", "5y"], 1, b"bad --since 5y"),
            ("bad --since number", ["--nats", url, "--since", "-1h"], 1, b"bad --since -1h"),
            ("bare --since unit", ["--nats", url, "--since", "h"], 1, b"bad --since h"),
            ("--from-seq and --since", ["--nats", url, "--from-seq", "2", "--since", "1h"], 1,
             b"--from-seq and --since cannot be used together"),
            ("--nats and --socket", ["--nats", url, "--socket", "q.sock"], 2,
             b"--socket excludes --nats"),
            ("--subject without --nats", ["--subject", "quillmere.>"], 2,
             b"--subject requires --nats"),
            ("--from-seq zero", ["--nats", url, "--from-seq", "0"], 2, b"--from-seq"),
        ]
        for name, args, status, text in cases:
            with self.subTest(name):
                proc = self.tail(*args, "--count", "1")
                self.assertEqual(proc.returncode, status, proc.stderr)
                self.assertIn(text, proc.stderr)
                self.assertEqual(proc.stdout, b"")


if __name__ == "__main__":
    unittest.main()
