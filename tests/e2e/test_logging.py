"""Log lines on standard output: the filter and where it comes from, text and JSON shapes."""

import json
import os
import re
import signal
import socket
import subprocess
import time
import unittest

from harness import BINARY, ServiceTestCase, base_env, free_port

START = "quillmere-translator starting"
TIMESTAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z"


def wait_port(bind, timeout=20.0):
    host, port = bind.rsplit(":", 1)
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection((host, int(port)), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


class LogFilter(ServiceTestCase, unittest.TestCase):
    def run_until_sigterm(self, level, env):
        """Starts the service with `level`, stops it with SIGTERM and returns (stdout, stderr)."""
        bind = f"127.0.0.1:{free_port()}"
        service = self.start(self.ws.config(bind=bind, logging={"level": level}), env=env,
                             wait_listening=False)
        # The listening line may be filtered out: wait for the port instead of the line.
        self.wait_port(bind)
        service.signal(signal.SIGTERM)
        self.assertEqual(service.wait(), 0)
        return service.stdout_lines, service.stderr_lines

    def wait_port(self, bind):
        wait_port(bind)

    def test_where_the_filter_comes_from(self):
        cases = [
            # (name, level, QUILLMERE_LOG, start line logged, shutdown line logged)
            ("level alone", "info", None, True, True),
            ("warn hides the start and the shutdown", "warn", None, False, False),
            ("variable wins over level", "warn", "debug", True, True),
            ("invalid variable falls back to level", "warn", "info,quillmere=loud", False, False),
            ("empty variable logs nothing", "info", "", False, False),
            ("longest target decides", "info",
             "warn,quillmere_translator=info,quillmere_translator::upstream=error", True, True),
            ("off", "off", None, False, False),
            ("valid multi-byte target", "warn", "info,\u00fc\u20ac\U0001f600=debug", True, True),
            # Bytes that are not strict UTF-8 make the variable invalid as a whole.
            ("overlong form falls back to level", "warn", os.fsdecode(b"info,x\xc0\xaf=debug"),
             False, False),
            ("surrogate falls back to level", "warn", os.fsdecode(b"info,x\xed\xa0\x80=debug"),
             False, False),
            ("above U+10FFFF falls back to level", "warn",
             os.fsdecode(b"info,x\xf4\x90\x80\x80=debug"), False, False),
        ]
        for name, level, variable, start, shutdown in cases:
            with self.subTest(name):
                out, err = self.run_until_sigterm(level, base_env(QUILLMERE_LOG=variable))
                self.assertEqual(any(START in line for line in out), start, out)
                self.assertEqual(any("SIGTERM received" in line for line in out), shutdown, out)
                self.assertEqual(err, [])

    def test_bad_level_items_are_skipped_with_a_message(self):
        out, err = self.run_until_sigterm("info,quillmere_translator=loud,,[x]", base_env())
        self.assertTrue(any(START in line for line in out))
        self.assertEqual(len(err), 2, err)
        self.assertTrue(err[0].startswith("ignoring `quillmere_translator=loud`: "), err)
        self.assertTrue(err[1].startswith("ignoring `[x]`: "), err)


class LogFormat(ServiceTestCase, unittest.TestCase):
    def start_line(self, logging, env):
        service = self.start(self.ws.config(bind=f"127.0.0.1:{free_port()}", logging=logging),
                             env=env)
        line = service.wait_for_line(START)
        service.stop()  # the next one in a loop takes the same socket path
        return line

    def test_text_line(self):
        line = self.start_line({"format": "JSON"}, base_env())
        self.assertRegex(line, rf"^{TIMESTAMP}  INFO quillmere_translator: {START} "
                               rf"upstream={re.escape(self.ws.upstream_url)} "
                               rf"ipc={re.escape(self.ws.socket_path)}$")

    def test_json_line(self):
        line = self.start_line({"format": "json"}, base_env(NO_COLOR=None))
        self.assertNotIn("\x1b", line)
        event = json.loads(line)
        self.assertEqual(list(event), ["timestamp", "level", "fields", "target"])
        self.assertRegex(event["timestamp"], rf"^{TIMESTAMP}$")
        self.assertEqual(event["level"], "INFO")
        self.assertEqual(event["target"], "quillmere_translator")
        self.assertEqual(list(event["fields"].items()), [
            ("message", START), ("upstream", self.ws.upstream_url), ("ipc", self.ws.socket_path)])

    def test_colour_unless_no_color_is_set_and_non_empty(self):
        for no_color, coloured in ((None, True), ("", True), ("1", False)):
            with self.subTest(NO_COLOR=no_color):
                line = self.start_line(None, base_env(NO_COLOR=no_color))
                self.assertEqual("\x1b[" in line, coloured, repr(line))
                plain = re.sub(r"\x1b\[[0-9;]*m", "", line)
                self.assertRegex(plain, rf"^{TIMESTAMP}  INFO quillmere_translator: {START} ")


class LogOutput(ServiceTestCase, unittest.TestCase):
    def test_closed_standard_output_is_reported_and_the_service_goes_on(self):
        bind = f"127.0.0.1:{free_port()}"
        proc = subprocess.Popen([BINARY, "--config", self.ws.config(bind=bind)], env=base_env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        proc.stdout.close()  # every log line now fails with EPIPE
        wait_port(bind)
        with socket.create_connection(("127.0.0.1", int(bind.rsplit(":", 1)[1])), timeout=10) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertTrue(s.makefile("rb").readline().startswith(b"HTTP/1.1 503"))
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, 0)
        self.assertIn(b"failed to write log line to standard output: Broken pipe\n", err)

    def test_lines_carry_their_syslog_priority_when_standard_output_is_the_journal(self):
        """A stream socket the test owns stands in for the journal's: JOURNAL_STREAM names it,
        as the service manager does, or names something else."""
        for name, fmt, names_it, pattern in (
                ("text, to the journal", "pretty", True, rf"^<6>{TIMESTAMP}  INFO "),
                ("json, to the journal", "json", True, r'^<6>\{"timestamp"'),
                ("JOURNAL_STREAM naming another file", "pretty", False, rf"^{TIMESTAMP}  INFO "),
        ):
            with self.subTest(name):
                ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
                self.addCleanup(ours.close)
                st = os.fstat(theirs.fileno())
                stream = f"{st.st_dev}:{st.st_ino}" if names_it else f"{st.st_dev}:{st.st_ino + 1}"
                bind = f"127.0.0.1:{free_port()}"
                config = self.ws.config(bind=bind, logging={"format": fmt},
                                        name=f"journal-{free_port()}.toml")
                proc = subprocess.Popen([BINARY, "--config", config],
                                        env=base_env(JOURNAL_STREAM=stream),
                                        stdin=subprocess.DEVNULL, stdout=theirs,
                                        stderr=subprocess.DEVNULL)
                theirs.close()
                self.addCleanup(lambda p=proc: p.poll() is None and p.kill())
                wait_port(bind)
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(timeout=20), 0)
                lines = ours.makefile("rb").read().decode().splitlines()
                self.assertTrue(lines)
                start = [line for line in lines if START in line]
                self.assertEqual(len(start), 1, lines)
                self.assertRegex(start[0], pattern)
                for line in lines:
                    self.assertEqual(re.match(r"<[3467]>", line) is not None, names_it, line)


if __name__ == "__main__":
    unittest.main()
