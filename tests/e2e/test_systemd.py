"""Under systemd: the notifications of a Type=notify service (READY=1 once the socket and the
metrics endpoint listen, WATCHDOG=1 while a watchdog is asked for, STOPPING=1 when the drain
begins), read from a notification socket of the test's own, and the unit file as systemd reads
it."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from harness import BINARY, Service, ServiceTestCase, base_env, free_port, http_get

SYSTEMD_DIR = os.path.join(os.path.dirname(__file__), "../../packaging/systemd")
UNIT = os.path.join(SYSTEMD_DIR, "quillmere-translator.service")
TEMPLATE = os.path.join(SYSTEMD_DIR, "quillmere-translator@.service")
# (file name the unit is verified under, source); an instance of the template, as systemd would
# load it.
UNITS = (("quillmere-translator.service", UNIT), ("quillmere-translator@relay-a.service", TEMPLATE))
# The most `systemd-analyze security` may rate either unit (0 is the best, 10 the worst).
MAX_EXPOSURE = 3.0
MAN_PAGE = os.path.join(os.path.dirname(__file__), "../../packaging/man/quillmere-translator.8")


class NotifySocket:
    """An AF_UNIX datagram socket in `directory`, as systemd's NOTIFY_SOCKET."""

    def __init__(self, directory, name="notify"):
        self.path = os.path.join(directory, name)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)

    def receive(self, timeout):
        """(arrival time, the states of one message), or None after `timeout` seconds."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(4096)
        except (socket.timeout, BlockingIOError):
            return None
        return time.monotonic(), data.decode().split("\n")

    def wait_for(self, state, timeout=20.0):
        """Every message up to and including the first that holds `state`, as (time, states)."""
        deadline = time.monotonic() + timeout
        seen = []
        while True:
            message = self.receive(max(deadline - time.monotonic(), 0.01))
            if message is None:
                raise AssertionError(f"no {state} within {timeout} s; received {seen!r}")
            seen.append(message)
            if state in message[1]:
                return seen

    def close(self):
        self.sock.close()


class Notifications(ServiceTestCase, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.notify = NotifySocket(self.ws.path)
        self.addCleanup(self.notify.close)
        self.port = free_port()
        self.config = self.ws.config(bind=f"127.0.0.1:{self.port}")

    def test_ready_once_listening_and_stopping_at_sigterm(self):
        service = self.start(self.config, env=base_env(NOTIFY_SOCKET=self.notify.path),
                             wait_listening=False)
        self.notify.wait_for("READY=1")
        # Both listeners answer the moment READY=1 arrives.
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as subscriber:
            subscriber.connect(self.ws.socket_path)
        self.assertIn(http_get(self.port, "/health")[0], (200, 503))
        # No watchdog asked for, none fed.
        self.assertIsNone(self.notify.receive(0.5))

        service.signal(signal.SIGTERM)
        states = [s for _, message in self.notify.wait_for("STOPPING=1") for s in message]
        self.assertNotIn("READY=1", states)
        self.assertEqual(service.wait(), 0)
        service.wait_for_line("SIGTERM received")

    def test_watchdog_fed_when_asked_for_this_process(self):
        interval = 2.0
        watchdog = {"WATCHDOG_USEC": str(int(interval * 1e6))}
        cases = [
            ("no WATCHDOG_PID", ()),
            # The shell's PID is the service's after exec.
            ("WATCHDOG_PID of the service", ("sh", "-c", 'WATCHDOG_PID=$$ exec "$0" "$@"')),
        ]
        for name, launcher in self.cases(cases):
            with self.subTest(name):
                notify = NotifySocket(self.ws.path, "notify-watchdog")
                self.addCleanup(notify.close)
                config = self.ws.config(bind=f"127.0.0.1:{free_port()}")
                env = base_env(NOTIFY_SOCKET=notify.path, WATCHDOG_USEC=str(int(interval * 1e6)))
                service = Service(["--config", config], env=env, launcher=launcher)
                self.addCleanup(service.stop)
                pings = []
                for arrival, message in notify.wait_for("READY=1"):
                    if "WATCHDOG=1" in message:
                        pings.append(arrival)
                while len(pings) < 5:
                    pings += [arrival for arrival, message in notify.wait_for("WATCHDOG=1")]
                service.wait_for_line("service manager watchdog enabled interval_ms=2000")
                gaps = [b - a for a, b in zip(pings, pings[1:])]
                # Each gap within the interval, or the manager would have killed the service.
                self.assertLess(max(gaps), interval, gaps)
                service.signal(signal.SIGTERM)
                notify.wait_for("STOPPING=1")
                self.assertEqual(service.wait(), 0)

    def test_watchdog_interval_below_1_s_is_taken_as_1_s(self):
        env = base_env(NOTIFY_SOCKET=self.notify.path, WATCHDOG_USEC="1")
        service = self.start(self.config, env=env, wait_listening=False)
        self.notify.wait_for("READY=1")
        service.wait_for_line(r"WARN quillmere_translator: service manager watchdog interval "
                              r"below 1 s, using 1 s requested_us=1$")
        service.wait_for_line("service manager watchdog enabled interval_ms=1000$")
        # Pings a quarter of a second apart, not a thousand a second: 2 s bring about 8. A loaded
        # machine can only make them fewer.
        start = time.monotonic()
        pings = 0
        while (left := start + 2.0 - time.monotonic()) > 0:
            message = self.notify.receive(left)
            if message is not None and "WATCHDOG=1" in message[1]:
                pings += 1
        self.assertLess(pings, 40)
        self.assertGreater(pings, 0)

    def test_no_watchdog_for_another_process(self):
        # WATCHDOG_PID names the test, not the service: the watchdog is someone else's.
        env = base_env(NOTIFY_SOCKET=self.notify.path, WATCHDOG_USEC="400000",
                       WATCHDOG_PID=str(os.getpid()))
        service = self.start(self.config, env=env, wait_listening=False)
        messages = self.notify.wait_for("READY=1")
        time.sleep(1.0)  # four pings would come in this time
        while (message := self.notify.receive(0)) is not None:
            messages.append(message)
        self.assertEqual([states for _, states in messages], [["READY=1"]])
        self.assertFalse([l for l in service.stdout_lines if "watchdog" in l])

    def test_unreachable_notify_socket_is_logged_and_the_service_runs(self):
        missing = os.path.join(self.ws.path, "gone")
        service = self.start(self.config, env=base_env(NOTIFY_SOCKET=missing))
        service.wait_for_line(r"WARN .*service manager notification failed state=READY=1 "
                              r"err=No such file or directory")
        self.assertEqual(http_get(self.port, "/health")[0], 503)  # serving; no relay here


class UnitFile(unittest.TestCase):
    def setUp(self):
        self.analyze = shutil.which("systemd-analyze")
        if self.analyze is None:
            self.skipTest("systemd-analyze is not installed")

    def write_units(self, d):
        """The units in `d` as systemd would load them, pointing at the built binary; verify
        wants ExecStart's binary to exist, and Documentation='s page to be found."""
        paths = []
        for name, source in UNITS:
            with open(source) as f:
                unit = f.read()
            self.assertIn("ExecStart=/usr/bin/quillmere-translator --config", unit)
            path = os.path.join(d, name)
            with open(path, "w") as f:
                f.write(unit.replace("/usr/bin/quillmere-translator", os.path.abspath(BINARY)))
            paths.append(path)
        os.makedirs(os.path.join(d, "man", "man8"))
        shutil.copy(MAN_PAGE, os.path.join(d, "man", "man8"))
        return paths

    def analyze_run(self, d, *args):
        env = dict(os.environ, SYSTEMD_LOG_LEVEL="notice", MANPATH=os.path.join(d, "man"))
        done = subprocess.run([self.analyze, *args], env=env, capture_output=True, text=True,
                              timeout=120)
        output = done.stdout + done.stderr
        if done.returncode != 0 and re.search(
                r"Failed to (initialize|setup|allocate) manager|Operation not permitted|"
                r"Read-only file system|Failed to create", output) and "quillmere" not in output:
            self.skipTest(f"systemd-analyze cannot run here: {output.strip()[:300]}")
        return done.returncode, output

    def test_systemd_analyze_verify_accepts_the_units(self):
        with tempfile.TemporaryDirectory(prefix="quillmere-unit-") as d:
            paths = self.write_units(d)
            # Without man(1) the Documentation= link cannot be followed; the rest still can.
            man = [] if shutil.which("man") else ["--man=no"]
            for path in paths:
                with self.subTest(os.path.basename(path)):
                    status, output = self.analyze_run(d, "verify", *man, path)
                    self.assertEqual(status, 0, output)
                    # Whatever it says about our unit is a finding.
                    self.assertNotIn(os.path.basename(path) + ":", output)

    def test_the_units_are_hardened(self):
        with tempfile.TemporaryDirectory(prefix="quillmere-unit-") as d:
            for path in self.write_units(d):
                with self.subTest(os.path.basename(path)):
                    status, output = self.analyze_run(d, "security", "--offline=true",
                                                      "--no-pager", path)
                    self.assertEqual(status, 0, output)
                    exposure = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", output)
                    self.assertIsNotNone(exposure, output)
                    self.assertLessEqual(float(exposure.group(1)), MAX_EXPOSURE, output)

    def test_the_template_is_the_unit_per_instance(self):
        """The template differs from the plain unit only where an instance needs its own: the
        configuration file, the directories, the description and the opening comment."""
        with open(UNIT) as f:
            unit = f.read()
        with open(TEMPLATE) as f:
            template = f.read()
        body = lambda text: text[text.index("[Unit]"):]
        per_instance = body(unit).replace("/etc/quillmere/quillmere.toml", "/etc/quillmere/%i.toml")
        for key in ("StateDirectory", "RuntimeDirectory"):
            per_instance = per_instance.replace(f"{key}=quillmere\n", f"{key}=quillmere/%i\n")
        per_instance = per_instance.replace("Description=quillmere translator:",
                                            "Description=quillmere translator %i:")
        self.assertEqual(body(template), per_instance)


if __name__ == "__main__":
    unittest.main()
