"""The consumer examples in examples/ against the real service, fed the recorded frames by the
test relay: each prints exactly the events its filters select, and exits cleanly when the
service stops."""

import json
import os
import shutil
import subprocess
import sys
import threading
import unittest

from harness import ServiceTestCase, free_port, wait_until
from relay import Relay, read_frames_file
from subscriber import strip_time_us

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "..", "..", "examples")
DATA = os.environ.get("QUILLMERE_TEST_DATA", os.path.join(HERE, "../data"))
MIXED_FRAMES = os.path.join(DATA, "pds-mixed.frames")
MIXED_EVENTS = os.path.join(DATA, "pds-mixed.events.jsonl")
TIMEOUT = 60.0

PYTHON = [sys.executable, os.path.join(EXAMPLES, "python", "quillmere_consumer.py")]
NODE = shutil.which("node")

# (arguments, which recorded events they select); the service does the filtering
FILTERS = [
    ([], lambda e: True),
    (["--kind", "identity", "--kind", "account"], lambda e: e["kind"] != "commit"),
    (["--kind", "commit", "--collection", "app.bsky.feed.*", "--collection", "chat.*"],
     lambda e: e.get("commit", {}).get("collection", "").startswith(("app.bsky.feed.", "chat."))),
    # Collections restrict commits only: identity and account events pass them.
    (["--collection", "app.bsky.graph.follow"],
     lambda e: e["kind"] != "commit" or e["commit"]["collection"] == "app.bsky.graph.follow"),
    (["--kind", "account", "--collection", "app.*"], lambda e: e["kind"] == "account"),
    (["--did", "did:plc:4hsgvyomolaafiwiicwls4ly", "--kind", "identity", "--kind", "commit"],
     lambda e: e["did"] == "did:plc:4hsgvyomolaafiwiicwls4ly" and e["kind"] != "account"),
]


class Examples(ServiceTestCase, unittest.TestCase):
    def run_examples(self, commands):
        """Runs each command of `commands` as a subscriber of one service fed the recording,
        and returns (exit status, stdout lines, stderr) of each once the service has stopped."""
        frames = read_frames_file(MIXED_FRAMES)
        with open(MIXED_EVENTS, "rb") as f:
            self.recorded = f.read().splitlines()
        go = self.gate()

        def script(conn):
            go.wait(TIMEOUT)
            for frame in frames:
                conn.send_binary(frame)
            conn.wait_closed(timeout=600)

        service = self.start_relayed(script)

        procs = []
        for i, (command, _) in enumerate(commands):
            # Read back through a path of its own: a shared descriptor would share the offset.
            out = os.path.join(self.ws.path, f"out-{i}")
            with open(out, "wb") as f:
                proc = subprocess.Popen([*command, "--socket", self.ws.socket_path], stdout=f,
                                        stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
            self.addCleanup(self.reap, proc)
            procs.append((proc, out))
        # Every consumer is connected before the first frame, so each sees the whole recording.
        service.wait_for_lines('"IPC subscriber connected"', len(commands), timeout=TIMEOUT)
        go.set()

        def done(out, count):
            with open(out, "rb") as f:
                return f.read().count(b"\n") >= count

        for (proc, out), (_, wanted) in zip(procs, commands):
            count = len(self.expected(wanted))
            wait_until(lambda: done(out, count) or proc.poll() is not None, TIMEOUT,
                       f"{count} lines from {proc.args}")
        service.stop()
        results = []
        for proc, out in procs:
            status = proc.wait(timeout=TIMEOUT)
            with open(out, "rb") as f:
                lines = f.read().splitlines()
            results.append((status, lines, proc.stderr.read().decode()))
        return results

    def expected(self, wanted):
        return [line for line in self.recorded if wanted(json.loads(line))]

    def start_relayed(self, script):
        """A relay running `script` and the service reading it, with JSON logs."""
        relay = Relay(script)
        self.addCleanup(relay.stop)
        self.ws.upstream_url = relay.url()
        config = self.ws.config(bind=f"127.0.0.1:{free_port()}", logging={"format": "json"})
        return self.start(config)

    def gate(self):
        """An Event the relay script waits on; set at cleanup so the script never waits for ever."""
        event = threading.Event()
        self.addCleanup(event.set)
        return event

    @staticmethod
    def reap(proc):
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()

    def check(self, commands):
        results = self.run_examples(commands)
        for (command, wanted), (status, lines, stderr) in zip(commands, results):
            with self.subTest(command=command[1:]):
                self.assertEqual(status, 0, stderr)
                self.assertIn("the service closed the connection", stderr)
                # Each that sent a filter read the service's answer, and printed it as no event.
                sent = any(a in ("--kind", "--collection", "--did") for a in command)
                self.assertEqual('filter in force: {"kind":"filter"' in stderr, sent, stderr)
                self.assertEqual([strip_time_us(l).encode() for l in lines],
                                 self.expected(wanted))

    def test_python_consumer_prints_the_selected_events(self):
        self.check([(PYTHON + args, wanted) for args, wanted in FILTERS])

    def test_node_consumer_prints_the_selected_events(self):
        if NODE is None:
            self.skipTest("node is not installed (Debian package nodejs); the Node.js example "
                          "was not run")
        script = os.path.join(EXAMPLES, "node", "quillmere-consumer.js")
        self.check([([NODE, script, *args], wanted) for args, wanted in FILTERS])

    def commands(self):
        commands = [PYTHON]
        if NODE is not None:
            commands.append([NODE, os.path.join(EXAMPLES, "node", "quillmere-consumer.js")])
        return commands

    def test_a_reader_that_goes_away_ends_the_consumer_quietly(self):
        # Piped into `head -n 1`: head leaves after one line, and the consumer's next write finds
        # the pipe closed. The relay sends the recording again once head is gone, so that write
        # surely comes.
        frames = read_frames_file(MIXED_FRAMES)
        go = self.gate()
        head_gone = self.gate()

        def script(conn):
            go.wait(TIMEOUT)
            for frame in frames:
                conn.send_binary(frame)
            head_gone.wait(TIMEOUT)
            for frame in frames:
                conn.send_binary(frame)
            conn.wait_closed(timeout=600)

        service = self.start_relayed(script)
        pipelines = []
        for command in self.commands():
            consumer = subprocess.Popen([*command, "--socket", self.ws.socket_path],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL)
            self.addCleanup(self.reap, consumer)
            head = subprocess.Popen(["head", "-n", "1"], stdin=consumer.stdout,
                                    stdout=subprocess.PIPE)
            self.addCleanup(self.reap_head, head)
            # Only head holds the read end now, so the pipe closes when head exits.
            consumer.stdout.close()
            pipelines.append((command, consumer, head))
        service.wait_for_lines('"IPC subscriber connected"', len(pipelines), timeout=TIMEOUT)
        go.set()
        firsts = []
        for _, _, head in pipelines:
            firsts.append(head.stdout.read())
            self.assertEqual(head.wait(timeout=TIMEOUT), 0)
        head_gone.set()
        for (command, consumer, _), first in zip(pipelines, firsts):
            with self.subTest(command=command[1:]):
                self.assertEqual(strip_time_us(first.decode().rstrip("\n")).encode(),
                                 self.recorded_events()[0])
                # It ends by itself, while the service still runs, and says nothing.
                self.assertEqual(consumer.wait(timeout=TIMEOUT), 0)
                self.assertEqual(consumer.stderr.read(), b"")
        self.assertIsNone(service.proc.poll())

    def recorded_events(self):
        with open(MIXED_EVENTS, "rb") as f:
            return f.read().splitlines()

    @staticmethod
    def reap_head(proc):
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()

    def test_a_refused_filter_ends_the_consumer_with_the_services_error(self):
        self.start_relayed(lambda conn: conn.wait_closed(timeout=600))
        for command in self.commands():
            with self.subTest(command=command[1:]):
                proc = subprocess.run([*command, "--socket", self.ws.socket_path, "--collection",
                                       "app.bsky.feed."], capture_output=True, timeout=30)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertIn(b'the service refused the filter: collections[0]: "app.bsky.feed." '
                              b'is not an NSID or an NSID prefix ending in ".*"', proc.stderr)
                self.assertEqual(proc.stdout, b"")

    def test_refuse_a_socket_nobody_listens_on(self):
        for command in self.commands():
            with self.subTest(command=command[1:]):
                proc = subprocess.run([*command, "--socket", self.ws.socket_path],
                                      capture_output=True, timeout=30)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertIn(b"quillmere", proc.stderr)
                self.assertIn(self.ws.socket_path.encode(), proc.stderr)
                self.assertEqual(proc.stdout, b"")


if __name__ == "__main__":
    unittest.main()
