"""What an operator runs the service with: the process and build series next to the service's
own, checked by promtool; who may connect to the IPC socket; the log level changed by SIGHUP, and
the files SIGHUP refuses to read."""

import grp
import os
import re
import shutil
import signal
import stat
import subprocess
import time
import unittest

from harness import run, wait_until
from nats import NatsTestCase
from relay import identity_frame
from subscriber import Subscriber
from test_ingest import TIMEOUT, IngestCase

PROMTOOL = shutil.which("promtool") or "/usr/bin/promtool"


def promtool(*args, stdin=None):
    """(exit status, stdout and stderr together) of promtool."""
    done = subprocess.run([PROMTOOL, *args], input=stdin, capture_output=True, timeout=60)
    return done.returncode, (done.stdout + done.stderr).decode(errors="replace")


def raw_scrape(port):
    from harness import http_get

    status, body = http_get(port, "/metrics")
    if status != 200:
        raise AssertionError(f"/metrics answered {status}")
    return body


class ProcessAndServiceSeries(IngestCase, NatsTestCase, unittest.TestCase):
    def quiet_service(self, extra=""):
        """A service whose relay accepts and sends nothing until the test says so."""
        frames = []
        relay, go = self.gated_relay(frames)
        service = self.start_service(relay, extra=extra)
        relay.wait_connections(1, timeout=TIMEOUT)
        return service, go, frames

    def gauge(self, name):
        """The value of an unlabelled series; None before it exists."""
        return self.metrics().get((name, None))

    def test_subscribers_and_descriptors_follow_real_subscribers(self):
        service, _, _ = self.quiet_service()
        self.assertEqual(self.gauge("quillmere_translator_ipc_subscribers"), 0)
        fds_before = self.gauge("process_open_fds")
        first, second = self.subscribe(service), self.subscribe(service)
        self.assertEqual(self.gauge("quillmere_translator_ipc_subscribers"), 2)
        self.assertGreaterEqual(self.gauge("process_open_fds"), fds_before + 2)
        first.close()
        wait_until(lambda: self.gauge("quillmere_translator_ipc_subscribers") == 1, TIMEOUT,
                   "one subscriber left")
        second.close()
        wait_until(lambda: self.gauge("quillmere_translator_ipc_subscribers") == 0, TIMEOUT,
                   "no subscriber left")
        wait_until(lambda: self.gauge("process_open_fds") == fds_before, TIMEOUT,
                   "descriptors given back")

    def test_cursor_seq_is_what_the_cursor_file_holds_after_a_flush(self):
        service, go, frames = self.quiet_service(extra="cursor_flush_secs = 1\n")
        frames += [identity_frame(seq) for seq in (11, 12, 40)]
        sub = self.subscribe(service)
        go.set()
        sub.wait_count(3, timeout=TIMEOUT)
        wait_until(lambda: self.cursor_file() == b"40\n", TIMEOUT, "the cursor file at 40")
        self.assertEqual(self.gauge("quillmere_translator_cursor_seq"),
                         int(self.cursor_file()))

    def test_process_and_build_series_describe_this_process(self):
        service, _, _ = self.quiet_service()
        pid = service.proc.pid

        def cpu_ticks():
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rpartition(")")[2].split()
            return int(fields[11]) + int(fields[12])  # utime and stime

        text = raw_scrape(self.port).decode()
        ticks_before = cpu_ticks()
        series = self.metrics()
        ticks_after = cpu_ticks()
        with open(f"/proc/{pid}/limits") as f:
            soft = next(line.split()[3] for line in f if line.startswith("Max open files"))
        self.assertEqual(series[("process_max_fds", None)], int(soft))
        # The scrape's own connection may or may not be counted.
        self.assertAlmostEqual(series[("process_open_fds", None)],
                               len(os.listdir(f"/proc/{pid}/fd")), delta=2)
        with open("/proc/stat") as f:
            boot = next(int(line.split()[1]) for line in f if line.startswith("btime "))
        with open(f"/proc/{pid}/stat") as f:
            ticks = int(f.read().rpartition(")")[2].split()[19])
        self.assertAlmostEqual(series[("process_start_time_seconds", None)],
                               boot + ticks / os.sysconf("SC_CLK_TCK"), delta=0.01)
        self.assertLessEqual(abs(series[("process_start_time_seconds", None)] - time.time()), 600)
        with open(f"/proc/{pid}/status") as f:
            status = dict(line.split(":", 1) for line in f)
        rss = int(status["VmRSS"].split()[0]) * 1024
        vsz = int(status["VmSize"].split()[0]) * 1024
        self.assertLess(abs(series[("process_resident_memory_bytes", None)] - rss), rss / 2)
        self.assertLess(abs(series[("process_virtual_memory_bytes", None)] - vsz), vsz / 2)
        # A service that has taken no frame may not have used a whole clock tick yet, so the
        # value is checked against the kernel's count around the scrape rather than against 0.
        tck = os.sysconf("SC_CLK_TCK")
        self.assertGreaterEqual(series[("process_cpu_seconds_total", None)],
                                ticks_before / tck - 1e-9)
        self.assertLessEqual(series[("process_cpu_seconds_total", None)], ticks_after / tck + 1e-9)
        for name, kind in [("process_cpu_seconds_total", "counter"),
                           ("process_resident_memory_bytes", "gauge"),
                           ("process_virtual_memory_bytes", "gauge"),
                           ("process_open_fds", "gauge"), ("process_max_fds", "gauge"),
                           ("process_start_time_seconds", "gauge"),
                           ("quillmere_build_info", "gauge"),
                           ("quillmere_translator_ipc_subscribers", "gauge")]:
            with self.subTest(name):
                self.assertIn(f"# TYPE {name} {kind}\n", text)
        version = run(["--version"])[1].split()[-1]
        build = re.findall(r'^quillmere_build_info\{version="([^"]*)",commit="([^"]*)"\} 1$',
                           text, re.M)
        self.assertEqual(len(build), 1, text)
        self.assertEqual(build[0][0], version)
        self.assertRegex(build[0][1], r"^([0-9a-f]{4,40}|unknown)$")

    def test_promtool_finds_nothing_to_fault_in_a_scrape(self):
        cases = [("without NATS", lambda: "")]
        if os.path.exists("/usr/bin/nats-server") or shutil.which("nats-server"):
            cases.append(("with NATS", lambda: (
                f"[translator.nats]\nservers = [\"{self.start_nats().url}\"]\n")))
        for name, table in self.cases(cases):
            with self.subTest(name):
                service, go, frames = self.quiet_service(extra=table())
                frames += [identity_frame(seq) for seq in (1, 2)]
                go.set()
                wait_until(lambda: self.gauge("quillmere_translator_cursor_seq") == 2, TIMEOUT,
                           "frames seen")
                body = raw_scrape(self.port)
                if name == "with NATS":
                    self.assertIn(b"quillmere_nats_connected 1\n", body)
                status, out = promtool("check", "metrics", stdin=body)
                self.assertEqual((status, out), (0, ""))


class SocketAccess(IngestCase, unittest.TestCase):
    def test_the_socket_has_its_mode_and_group_before_anyone_connects(self):
        nogroup = grp.getgrnam("nogroup").gr_gid
        daemon = grp.getgrnam("daemon").gr_gid
        cases = [
            ("defaults", "", 0o660, os.getegid()),
            ("owner only", 'ipc_socket_mode = "0600"\n', 0o600, os.getegid()),
            ("group nogroup", 'ipc_socket_group = "nogroup"\n', 0o660, nogroup),
            ("both", 'ipc_socket_mode = "666"\nipc_socket_group = "daemon"\n', 0o666, daemon),
        ]
        for name, extra, mode, gid in self.cases(cases):
            with self.subTest(name):
                service = self.start_service(extra=extra)
                service.wait_for_line("IPC socket listening")
                st = os.stat(self.ws.socket_path)
                self.assertTrue(stat.S_ISSOCK(st.st_mode))
                self.assertEqual((oct(stat.S_IMODE(st.st_mode)), st.st_gid), (oct(mode), gid))
                self.subscribe(service)  # and the socket serves

    def test_values_that_cannot_work_stop_the_start_naming_the_key(self):
        cases = [
            ('ipc_socket_mode = "0999"', 'translator.ipc_socket_mode: string "0999" is not'),
            ('ipc_socket_mode = "1000"', 'translator.ipc_socket_mode: string "1000" is not'),
            ('ipc_socket_mode = "rw-rw----"', "translator.ipc_socket_mode"),
            ('ipc_socket_mode = ""', "translator.ipc_socket_mode"),
            ('ipc_socket_mode = "-1"', "translator.ipc_socket_mode"),
            ("ipc_socket_mode = 432",
             'translator.ipc_socket_mode: 432 is not an octal mode as a string, as in "0660"'),
            ('ipc_socket_group = "no-such-group-here"',
             'translator.ipc_socket_group: string "no-such-group-here" is not a known group'),
            ('ipc_socket_group = ""', "translator.ipc_socket_group"),
        ]
        for line, message in cases:
            with self.subTest(line):
                config = self.ws.config(extra=line + "\n")
                status, out, err = run(["--config", config])
                self.assertEqual(status, 1)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(self.ws.socket_path))


class LogLevelReload(IngestCase, unittest.TestCase):
    def write_config(self, level):
        return self.ws.config(bind=f"127.0.0.1:{self.port}",
                              logging={"format": "json", "level": level},
                              name="reload.toml")

    def subscriber_comes_and_goes(self, service):
        before = len(service.log_events("IPC subscriber connected"))
        sub = Subscriber(self.ws.socket_path)
        service.wait_for_lines('"IPC subscriber connected"', before + 1, timeout=TIMEOUT)
        sub.close()
        wait_until(lambda: self.metrics()[("quillmere_translator_ipc_subscribers", None)] == 0,
                   TIMEOUT, "the subscriber gone")

    def test_sighup_applies_the_level_of_the_file_and_nothing_else(self):
        from harness import free_port

        self.port = free_port()
        service = self.start(self.write_config("info"))
        self.subscriber_comes_and_goes(service)
        self.assertEqual(service.log_events("IPC subscriber gone"), [])  # DEBUG

        self.write_config("debug")
        service.signal(signal.SIGHUP)
        service.wait_for_line('"log level changed"', timeout=TIMEOUT)
        changed = service.log_events("log level changed")
        self.assertEqual([(e["level"], e["fields"]["level"]) for e in changed],
                         [("INFO", "debug")])
        self.subscriber_comes_and_goes(service)
        wait_until(lambda: service.log_events("IPC subscriber gone"), TIMEOUT, "a DEBUG line")

        # Neither a file that does not load nor a level that does not parse changes anything.
        broken = [("not TOML", lambda: self.ws.file("reload.toml", "[logging\nlevel = 'error'\n"),
                   "TOML parse error"),
                  ("bad level", lambda: self.write_config("quillmere_translator=loud"), "loud")]
        for i, (name, write, err) in enumerate(broken):
            with self.subTest(name):
                write()
                service.signal(signal.SIGHUP)
                service.wait_for_lines('"log level not changed"', i + 1, timeout=TIMEOUT)
                warning = service.log_events("log level not changed")[i]
                self.assertEqual(warning["level"], "WARN")
                self.assertIn(err, warning["fields"]["err"] + warning["fields"].get("level", ""))
                gone = len(service.log_events("IPC subscriber gone"))
                self.subscriber_comes_and_goes(service)
                wait_until(lambda: len(service.log_events("IPC subscriber gone")) > gone, TIMEOUT,
                           "DEBUG lines still written")
        self.assertEqual(len(service.log_events("log level changed")), 1)
        self.assertIsNone(service.proc.poll())
        service.signal(signal.SIGTERM)
        self.assertEqual(service.wait(timeout=TIMEOUT), 0)

    def replace_config(self, content=None):
        """Puts `content` at the config's path in place of the file, or a FIFO when None."""
        path = os.path.join(self.ws.path, "reload.toml")
        os.remove(path)
        if content is None:
            os.mkfifo(path)
        else:
            self.ws.file("reload.toml", content)

    def test_sighup_refuses_what_cannot_be_read_or_parsed_and_keeps_the_level(self):
        from harness import free_port

        self.port = free_port()
        path = self.write_config("info")
        with open(path) as f:
            valid = f.read()
        service = self.start(path)
        cases = [
            # (name, content or None for a FIFO, what the warning's err must hold)
            ("FIFO", None, "load config from " + path + ": not a regular file"),
            ("larger than 1 MiB", valid + "#" * (1024 * 1024),
             "larger than 1048576 bytes, the most a configuration file may hold"),
            # Deep enough to exhaust the TOML reader's stack, which never sees it.
            ("nested 50,000 levels deep", valid + "[" + ".".join(["k"] * 50000) + "]\n",
             "nested deeper than 64 levels"),
            ("NUL byte in a path", valid.replace('cursor"', 'cursor\\u0000"'),
             "the path holds a NUL byte"),
        ]
        for i, (name, content, err) in enumerate(cases):
            with self.subTest(name):
                self.replace_config(content)
                service.signal(signal.SIGHUP)
                service.wait_for_lines('"log level not changed"', i + 1, timeout=TIMEOUT)
                warning = service.log_events("log level not changed")[i]
                self.assertEqual(warning["level"], "WARN")
                self.assertIn(err, warning["fields"]["err"])
        # Still serving, and a file that loads is taken as before.
        self.replace_config(valid.replace('level = "info"', 'level = "debug"'))
        service.signal(signal.SIGHUP)
        service.wait_for_line('"log level changed"', timeout=TIMEOUT)
        self.assertEqual(service.log_events("log level changed")[0]["fields"]["level"], "debug")
        service.signal(signal.SIGTERM)
        self.assertEqual(service.wait(timeout=TIMEOUT), 0)

    def test_sigterm_after_a_sighup_on_a_fifo_stops_within_the_drain_time(self):
        from harness import free_port

        self.port = free_port()
        service = self.start(self.write_config("info"))
        self.replace_config(None)
        service.signal(signal.SIGHUP)
        time.sleep(0.5)  # the reload has begun
        service.signal(signal.SIGTERM)
        # The drain (2 s by default) and the 5 s the cursor write may take, with room to spare
        # on a loaded machine; a reload that held the signal thread would wait for a writer.
        self.assertEqual(service.wait(timeout=20), 0)
        service.wait_for_line('"SIGTERM received, shutting down"')
        [warning] = service.log_events("log level not changed")
        self.assertIn("not a regular file", warning["fields"]["err"])


if __name__ == "__main__":
    unittest.main()
