"""The two tools next to the service: quillmere-tail (subscriber) and quillmere-replay (relay)."""

import base64
import json
import os
import pty
import re
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import frames as framing
from relay import cbor

BIN_DIR = os.environ.get("QUILLMERE_BIN_DIR", "build")
DATA = os.environ.get("QUILLMERE_TEST_DATA", "../data")
TAIL = os.path.join(BIN_DIR, "tools", "quillmere-tail", "quillmere-tail")
MIXED_EVENTS = os.path.join(DATA, "pds-mixed.events.jsonl")
REPLAY = os.path.join(BIN_DIR, "tools", "quillmere-replay", "quillmere-replay")
SERVICE = os.path.join(BIN_DIR, "quillmere-translator", "quillmere-translator")
SYSTEM_SOCKET = "/run/quillmere/quillmere.sock"


def frame(body, t="#identity"):
    return cbor({"op": 1, "t": t}) + cbor(body)


def recording(frames):
    return framing.join(frames)


def read_recording(path):
    return framing.read_file(path)


# --- a minimal WebSocket client (server frames are unmasked) --------------------------------


class WsClient:
    def __init__(self, port, target="/xrpc/com.atproto.sync.subscribeRepos"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(
            (
                f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                "Sec-WebSocket-Version: 13\r\n\r\n"
            ).encode()
        )
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 101"), head

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError
        self.buf += chunk

    def _take(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv(self):
        """(opcode, payload) of the next message."""
        b0, b1 = self._take(2)
        n = b1 & 0x7F
        if n == 126:
            (n,) = struct.unpack(">H", self._take(2))
        elif n == 127:
            (n,) = struct.unpack(">Q", self._take(8))
        return b0 & 0x0F, self._take(n)

    def send_close(self):
        mask = os.urandom(4)
        payload = struct.pack(">H", 1000)
        self.sock.sendall(
            bytes([0x88, 0x80 | len(payload)]) + mask
            + bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
        )

    def close(self):
        self.sock.close()


class Replay:
    """quillmere-replay on a free loopback port."""

    def __init__(self, *args):
        self.proc = subprocess.Popen(
            [REPLAY, "--listen", "127.0.0.1:0", *args],
            stderr=subprocess.PIPE,
            text=True,
        )
        line = self.proc.stderr.readline()
        match = re.search(r"listening on 127\.0\.0\.1:(\d+) with (\d+) frames", line)
        if not match:
            self.proc.kill()
            self.proc.wait()
            self.proc.stderr.close()
            raise AssertionError(f"unexpected first line: {line!r}")
        self.port, self.frames = int(match[1]), int(match[2])
        self.lines = []
        self._reader = threading.Thread(target=self._read_log, daemon=True)
        self._reader.start()

    def _read_log(self):
        for line in self.proc.stderr:
            self.lines.append(line.rstrip("\n"))

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self._reader.join(timeout=10)
        self.proc.stderr.close()


class ReplayTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def write_recording(self, frames, name="sample.frames"):
        path = os.path.join(self.tmp.name, name)
        with open(path, "wb") as f:
            f.write(recording(frames))
        return path

    def start(self, *args):
        replay = Replay(*args)
        self.addCleanup(replay.stop)
        return replay

    def receive(self, replay, count, target="/xrpc/com.atproto.sync.subscribeRepos"):
        client = WsClient(replay.port, target)
        self.addCleanup(client.close)
        return [client.recv() for _ in range(count)], client

    def test_serves_every_recorded_frame_as_a_binary_message_then_closes(self):
        path = os.path.join(DATA, "pds-edge.frames")
        expected = read_recording(path)
        replay = self.start("--file", path, "--close-when-done")
        self.assertEqual(replay.frames, len(expected))
        messages, client = self.receive(replay, len(expected) + 1)
        self.assertEqual(messages[:-1], [(0x2, f) for f in expected])
        self.assertEqual(messages[-1], (0x8, struct.pack(">H", 1000)))

    def test_cursor_skips_frames_up_to_and_including_it(self):
        seqs = [1, 2, 5, 9]
        frames = [frame({"seq": s, "did": "did:plc:x"}) for s in seqs]
        # A frame without seq, and one whose first "seq" key is not an integer, are always sent.
        frames.insert(2, frame({"did": "did:plc:x"}, t="#info"))
        frames.append(frame({"did": "did:plc:x", "seq": "7"}))
        path = self.write_recording(frames)
        replay = self.start("--file", path, "--close-when-done")
        cases = [
            ("/?cursor=2", [frames[2], frames[3], frames[4], frames[5]]),
            ("/any/path?x=1&cursor=-3", frames),
            ("/?cursor=9", [frames[2], frames[5]]),
            ("/?cursor=abc", frames),
        ]
        for target, expected in cases:
            with self.subTest(target=target):
                messages, _ = self.receive(replay, len(expected) + 1, target)
                self.assertEqual([m for _, m in messages[:-1]], expected)
                self.assertEqual(messages[-1][0], 0x8)

    def test_several_files_are_served_in_order(self):
        a = self.write_recording([frame({"seq": 1})], "a.frames")
        b = self.write_recording([frame({"seq": 2}), frame({"seq": 3})], "b.frames")
        replay = self.start("--file", b, "--file", a, "--close-when-done")
        messages, _ = self.receive(replay, 4)
        self.assertEqual(
            [m for _, m in messages[:3]],
            [frame({"seq": 2}), frame({"seq": 3}), frame({"seq": 1})],
        )

    def test_loop_applies_the_cursor_to_the_first_pass_only(self):
        frames = [frame({"seq": s}) for s in (1, 2, 3)]
        replay = self.start("--file", self.write_recording(frames), "--loop")
        messages, _ = self.receive(replay, 7, "/?cursor=2")
        self.assertEqual(
            [m for _, m in messages],
            [frames[2], frames[0], frames[1], frames[2], frames[0], frames[1], frames[2]],
        )

    def test_advance_seq_makes_every_pass_new_frames(self):
        # seqs 200 and 300 span 101: pass p serves 200 + 101p and 300 + 101p, re-encoded in the
        # shortest form (200 takes one byte, 301 two); a frame without seq is served as it is.
        info = frame({"did": "did:plc:x"}, t="#info")
        frames = [frame({"seq": 200, "did": "did:plc:x"}), info,
                  frame({"seq": 300, "did": "did:plc:x"})]
        replay = self.start("--file", self.write_recording(frames), "--loop", "--advance-seq")
        cases = [
            ("/", [frames[0], info, frames[2], frame({"seq": 301, "did": "did:plc:x"}), info]),
            # The cursor applies to every pass: resuming after 301 starts inside pass 1.
            ("/?cursor=301", [info, frame({"seq": 401, "did": "did:plc:x"}),
                              frame({"seq": 402, "did": "did:plc:x"}), info,
                              frame({"seq": 502, "did": "did:plc:x"})]),
        ]
        for target, expected in cases:
            with self.subTest(target=target):
                messages, client = self.receive(replay, len(expected), target)
                client.close()
                self.assertEqual([m for _, m in messages], expected)

    def test_without_close_when_done_the_connection_stays_open_until_the_client_closes(self):
        replay = self.start("--file", self.write_recording([frame({"seq": 1})]))
        messages, client = self.receive(replay, 1)
        client.sock.settimeout(0.3)
        with self.assertRaises(socket.timeout):
            client.recv()
        client.sock.settimeout(10)
        client.send_close()
        self.assertEqual(client.recv()[0], 0x8)
        client.close()
        deadline = time.monotonic() + 10
        while not any("left after 1 frames" in l for l in replay.lines):
            self.assertLess(time.monotonic(), deadline, replay.lines)
            time.sleep(0.05)
        self.assertTrue(any(re.search(r"client 127\.0\.0\.1:\d+ connected: /", l) for l in replay.lines))

    def test_hold_sends_nothing_until_sigusr1(self):
        frames = [frame({"seq": s}) for s in (1, 2)]
        replay = self.start("--file", self.write_recording(frames), "--hold", "--close-when-done")
        # Two clients held at once: the signal releases both, each from the first frame.
        clients = [WsClient(replay.port), WsClient(replay.port)]
        for client in clients:
            self.addCleanup(client.close)
            client.sock.settimeout(0.3)
            with self.assertRaises(socket.timeout):
                client.recv()
            client.sock.settimeout(10)
        replay.proc.send_signal(signal.SIGUSR1)
        for client in clients:
            messages = [client.recv() for _ in range(3)]
            self.assertEqual([m for _, m in messages[:2]], frames)
            self.assertEqual(messages[2][0], 0x8)
        deadline = time.monotonic() + 10
        while not any("SIGUSR1: sending frames" in l for l in replay.lines):
            self.assertLess(time.monotonic(), deadline, replay.lines)
            time.sleep(0.05)

    def test_rate_paces_the_frames(self):
        frames = [frame({"seq": s}) for s in range(1, 6)]
        replay = self.start("--file", self.write_recording(frames), "--rate", "20")
        start = time.monotonic()
        self.receive(replay, 5)
        # Five frames at 20 per second: the fifth leaves 200 ms after the first.
        self.assertGreaterEqual(time.monotonic() - start, 0.19)

    def test_frames_due_together_arrive_whole_and_in_order(self):
        # At a rate no timer keeps, frames go out several to a write.
        frames = [frame({"seq": s, "pad": "x" * (s % 300)}) for s in range(1, 2001)]
        replay = self.start("--file", self.write_recording(frames), "--rate", "1000000",
                            "--close-when-done")
        messages, _ = self.receive(replay, len(frames) + 1)
        self.assertEqual(messages[:-1], [(0x2, f) for f in frames])
        self.assertEqual(messages[-1][0], 0x8)

    def test_refuses_bad_input(self):
        truncated = os.path.join(self.tmp.name, "truncated.frames")
        with open(truncated, "wb") as f:
            f.write(recording([frame({"seq": 1})])[:-1])
        cases = [
            (["--file", truncated], 1, "truncated frame at byte 0"),
            (["--file", os.path.join(self.tmp.name, "missing")], 1, "cannot open"),
            (["--file", truncated, "--listen", "nonsense"], 1, None),
            ([], 2, "--file is required"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                proc = subprocess.run([REPLAY, *args], capture_output=True, text=True, timeout=30)
                self.assertEqual(proc.returncode, status, proc.stderr)
                if text:
                    self.assertIn(text, proc.stderr)


class ToolsCommandLineTest(unittest.TestCase):
    """What both tools share of the command line: --version, --help and usage errors."""

    TOOLS = [("quillmere-tail", TAIL), ("quillmere-replay", REPLAY)]

    def test_version_is_the_service_version(self):
        service = subprocess.run([SERVICE, "--version"], capture_output=True, text=True,
                                 timeout=30)
        self.assertEqual(service.returncode, 0, service.stderr)
        version = service.stdout.removeprefix("quillmere-translator ")
        for name, binary in self.TOOLS:
            for flag in ("-V", "--version"):
                with self.subTest(tool=name, flag=flag):
                    proc = subprocess.run([binary, flag], capture_output=True, text=True,
                                          timeout=30)
                    self.assertEqual((proc.returncode, proc.stdout, proc.stderr),
                                     (0, f"{name} {version}", ""))

    def test_usage_errors_are_named_and_exit_with_status_2(self):
        cases = [
            (["--bogus"], "unknown option --bogus"),
            (["--bogus=1"], "unknown option --bogus=1"),
            (["-x"], "unknown option -x"),
            (["extra"], "unexpected argument extra"),
        ]
        for name, binary in self.TOOLS:
            for args, text in cases:
                with self.subTest(tool=name, args=args):
                    proc = subprocess.run([binary, *args], capture_output=True, text=True,
                                          timeout=30)
                    self.assertEqual(proc.returncode, 2, proc.stderr)
                    self.assertIn(f"{name}: {text}\n", proc.stderr)
                    self.assertIn("--help", proc.stderr)
                    self.assertEqual(proc.stdout, "")

    def test_tail_help_shows_the_effective_socket_and_the_wait(self):
        proc = subprocess.run([TAIL, "--help"], capture_output=True, text=True, timeout=30)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        effective = SYSTEM_SOCKET if os.path.exists(SYSTEM_SOCKET) else "var/quillmere.sock"
        text = " ".join(proc.stdout.split())
        self.assertIn(f"--socket TEXT={effective}", text)
        self.assertIn(f"default: {SYSTEM_SOCKET} when it exists, else var/quillmere.sock", text)
        self.assertIn("lookup of a stream that does not exist yet", text)

    @unittest.skipIf(os.path.exists(SYSTEM_SOCKET),
                     "an installed service's socket exists, so it is the default here")
    def test_tail_without_socket_reads_var_quillmere_sock(self):
        with tempfile.TemporaryDirectory() as work:
            os.mkdir(os.path.join(work, "var"))
            server = FrameServer(os.path.join(work, "var", "quillmere.sock"),
                                 [b'{"did":"a"}', b'{"did":"b"}'])
            server.start()
            self.addCleanup(server.stop)
            proc = subprocess.run([os.path.abspath(TAIL), "--count", "2"], cwd=work,
                                  capture_output=True, timeout=30)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout, b'{"did":"a"}\n{"did":"b"}\n')


class FrameServer:
    """A Unix socket that sends each accepted client the given length-prefixed payloads."""

    def __init__(self, path, payloads, trailer=b"", piece=7):
        self.path = path
        self.piece = piece
        self.data = framing.join(payloads) + trailer
        self.listener = None

    def start(self):
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(4)
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        with conn:
            # Small pieces, so the tail sees frames split across reads.
            for i in range(0, len(self.data), self.piece):
                try:
                    conn.sendall(self.data[i : i + self.piece])
                except OSError:
                    return  # the tail had printed all it wanted

    def stop(self):
        if self.listener:
            self.listener.close()


class TailCase(unittest.TestCase):
    """A frame server at a fresh socket path, and the tail run against it."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.path = os.path.join(self.tmp.name, "q.sock")
        self.payloads = [b'{"did":"a","n":1}', b'{"did":"b","n":2}', b"{}"]

    def serve(self, trailer=b"", start=True, piece=7):
        server = FrameServer(self.path, self.payloads, trailer, piece)
        self.addCleanup(server.stop)
        if start:
            server.start()
        return server

    def tail(self, *args):
        return subprocess.run(
            [TAIL, "--socket", self.path, *args], capture_output=True, timeout=30
        )


class TailTest(TailCase):
    def test_prints_one_line_per_event_until_the_socket_closes(self):
        self.serve()
        proc = self.tail()
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout, b'{"did":"a","n":1}\n{"did":"b","n":2}\n{}\n')

    def test_count_stops_after_that_many_events(self):
        self.serve()
        proc = self.tail("--count", "2")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout, b'{"did":"a","n":1}\n{"did":"b","n":2}\n')

    def test_waits_for_the_socket_to_appear(self):
        server = self.serve(start=False)
        timer = threading.Timer(0.5, server.start)
        timer.start()
        self.addCleanup(timer.cancel)
        proc = self.tail("--wait-secs", "10", "--count", "3")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout.count(b"\n"), 3)

    def test_failures(self):
        cases = [
            ("no socket", [], None, ["--wait-secs", "0"], 1, b"cannot connect to"),
            ("cut frame", [], framing.header(10) + b"{}", [], 1, b"in the middle of a frame"),
            ("huge frame", [], framing.header(4194305), [], 1, b"exceeds the limit"),
            ("bad option", [], None, ["--count", "x"], 2, b"--count"),
            ("bad kind", [], None, ["--kind", "commits"], 2, b"--kind"),
        ]
        for name, payloads, trailer, args, status, text in cases:
            with self.subTest(name):
                self.payloads = payloads
                if os.path.exists(self.path):
                    os.unlink(self.path)
                if trailer is not None:
                    self.serve(trailer)
                proc = self.tail(*args)
                self.assertEqual(proc.returncode, status, proc.stderr)
                self.assertIn(text, proc.stderr)


def recorded_events():
    """The recorded events as the service sends them: with the "time_us" it stamps after "did"."""
    with open(MIXED_EVENTS, "rb") as f:
        return [line.replace(b',"kind":', b',"time_us":1765766161660000,"kind":', 1)
                for line in f.read().splitlines()]


def parse_all(text):
    """Every JSON document in `text`, which holds them one after another."""
    decoder, out, pos = json.JSONDecoder(), [], 0
    text = text.strip()
    while pos < len(text):
        value, pos = decoder.raw_decode(text, pos)
        out.append(value)
        while pos < len(text) and text[pos].isspace():
            pos += 1
    return out


ALICE = "did:plc:4hsgvyomolaafiwiicwls4ly"
BOB = "did:plc:apkbgj62omnx7lasvpbohlpo"


def collection(event):
    return event.get("commit", {}).get("collection")


class TailFilterTest(TailCase):
    """The tail's own filters (--local-filter) and --pretty over the recorded events, served as
    the service frames them. The filters the service applies are tested with the service, in
    test_filters."""

    def setUp(self):
        super().setUp()
        self.payloads = recorded_events()
        self.events = [json.loads(p) for p in self.payloads]

    def test_filters_print_the_matching_events_unchanged(self):
        feed = lambda e: (collection(e) or "").startswith("app.bsky.feed.")
        cases = [
            ([], lambda e: True),
            (["--kind", "identity"], lambda e: e["kind"] == "identity"),
            (["--kind", "identity", "--kind", "account"], lambda e: e["kind"] != "commit"),
            (["--kind", "commit,account"], lambda e: e["kind"] != "identity"),
            (["--collection", "app.bsky.feed."], feed),
            # A prefix, not a name: the post gate is a feed.post... collection too.
            (["--collection", "app.bsky.feed.post"],
             lambda e: collection(e) in ("app.bsky.feed.post", "app.bsky.feed.postgate")),
            (["--collection", "app.bsky.graph.", "--collection", "chat."],
             lambda e: (collection(e) or "").startswith(("app.bsky.graph.", "chat."))),
            (["--collection", "org.example-lab.harness.camelCaseRecord"],
             lambda e: collection(e) == "org.example-lab.harness.camelCaseRecord"),
            # Identity and account events have no collection, so they never pass one.
            (["--collection", "app.bsky.feed.", "--kind", "identity"], lambda e: False),
            (["--collection", "", "--kind", "commit,account"], lambda e: e["kind"] == "commit"),
            (["--did", ALICE], lambda e: e["did"] == ALICE),
            (["--did", ALICE[:-1]], lambda e: False),
            (["--did", ALICE, "--did", BOB, "--collection", "app.bsky.feed.like"],
             lambda e: e["did"] in (ALICE, BOB) and collection(e) == "app.bsky.feed.like"),
            (["--did", BOB, "--kind", "account"],
             lambda e: e["did"] == BOB and e["kind"] == "account"),
        ]
        for args, wanted in cases:
            with self.subTest(args=args):
                self.assert_prints(["--local-filter", *args],
                                   [p for p, e in zip(self.payloads, self.events) if wanted(e)])

    def test_count_counts_the_printed_events(self):
        feed = [p for p, e in zip(self.payloads, self.events)
                if (collection(e) or "").startswith("app.bsky.feed.")]
        for args, expected in [
            (["--local-filter", "--collection", "app.bsky.feed.", "--count", "5"], feed[:5]),
            (["--local-filter", "--kind", "identity", "--count", "3"],
             [p for p, e in zip(self.payloads, self.events) if e["kind"] == "identity"][:3]),
        ]:
            with self.subTest(args=args):
                self.assert_prints(args, expected)

    def assert_prints(self, args, expected):
        """Serves the whole recording once and checks the tail prints exactly `expected`."""
        self.serve(piece=65536)
        proc = self.tail(*args)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout, b"".join(p + b"\n" for p in expected))
        os.unlink(self.path)

    def test_pretty_indents_the_same_events(self):
        self.serve(piece=65536)
        proc = self.tail("--pretty", "--local-filter", "--did", ALICE)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        text = proc.stdout.decode()
        self.assertNotIn("\x1b", text)  # not a terminal: no colour
        self.assertIn('\n  "kind": "identity",\n  "identity": {\n    "seq": 1,', text)
        self.assertEqual(parse_all(text), [e for e in self.events if e["did"] == ALICE])

    def test_pretty_colours_a_terminal_unless_no_color_is_set(self):
        identities = [e for e in self.events if e["kind"] == "identity"][:3]
        for no_color, coloured in [(None, True), ("", True), ("1", False)]:
            with self.subTest(no_color=no_color):
                self.serve(piece=65536)
                env = {k: v for k, v in os.environ.items() if k != "NO_COLOR"}
                if no_color is not None:
                    env["NO_COLOR"] = no_color
                text = self.tail_on_terminal(env, "--pretty", "--local-filter", "--kind",
                                             "identity", "--count", "3")
                self.assertEqual("\x1b[" in text, coloured, text)
                plain = re.sub(r"\x1b\[[0-9;]*m", "", text).replace("\r\n", "\n")
                self.assertEqual(parse_all(plain), identities)
                os.unlink(self.path)

    def tail_on_terminal(self, env, *args):
        """The tail's output with its standard output on a pseudo-terminal."""
        master, slave = pty.openpty()
        proc = subprocess.Popen([TAIL, "--socket", self.path, *args], stdout=slave,
                                stderr=subprocess.PIPE, env=env)
        os.close(slave)
        out = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: the tail has exited and closed the terminal
                break
            if not chunk:
                break
            out += chunk
        os.close(master)
        self.assertEqual(proc.wait(timeout=30), 0, proc.stderr.read())
        proc.stderr.close()
        return out.decode()


if __name__ == "__main__":
    unittest.main()
