"""Starting the real service binary for end-to-end tests (Python standard library only).

`Service` runs quillmere-translator from $QUILLMERE_BIN_DIR with a config file in its own
temporary directory, collects standard output and standard error line by line on background
threads, and is stopped by PID (signal, then kill) when the test ends.
"""

import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time

BIN_DIR = os.environ.get("QUILLMERE_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
BINARY = os.path.join(BIN_DIR, "quillmere-translator", "quillmere-translator")

# Variables of the developer's shell that would change what the service does.
SERVICE_VARIABLES = ("QUILLMERE_CONFIG", "QUILLMERE_LOG", "NO_COLOR", "NOTIFY_SOCKET",
                     "WATCHDOG_USEC", "WATCHDOG_PID", "JOURNAL_STREAM", "RUNTIME_DIRECTORY",
                     "STATE_DIRECTORY")


def free_port():
    """A TCP port on loopback that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def base_env(**overrides):
    """The environment for the binary: ours without the service's variables, NO_COLOR=1, then
    `overrides` (a value of None removes the variable)."""
    env = {k: v for k, v in os.environ.items() if k not in SERVICE_VARIABLES}
    env["NO_COLOR"] = "1"
    for k, v in overrides.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def run(args, env=None, timeout=30):
    """Runs the binary to completion: (exit status, stdout text, stderr text)."""
    done = subprocess.run([BINARY, *args], env=env if env is not None else base_env(),
                          capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")


def toml_string(value):
    return '"' + str(value).replace("\\", "\\\\").replace('"', '\\"') + '"'


class Workspace:
    """A temporary directory holding a config file and everything the service writes."""

    def __init__(self):
        self._dir = tempfile.TemporaryDirectory(prefix="quillmere-e2e-")
        self.path = self._dir.name
        # Nothing listens on this port, so an upstream task has no relay to talk to.
        self.upstream_url = f"ws://127.0.0.1:{free_port()}/xrpc/com.atproto.sync.subscribeRepos"
        self.cursor_path = os.path.join(self.path, "cursor")
        self.socket_path = os.path.join(self.path, "quillmere.sock")

    def file(self, name, content):
        """Writes `content` (str or bytes) to `name` in the workspace and returns its path."""
        path = os.path.join(self.path, name)
        with open(path, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
        return path

    def config(self, bind=None, logging=None, extra="", name="config.toml"):
        """A config file with the three required keys, `bind` in [translator.metrics] (omitted
        when None), a [logging] table from the `logging` dict, and `extra` lines in
        [translator]."""
        lines = []
        if logging is not None:
            lines.append("[logging]")
            lines += [f"{k} = {toml_string(v)}" for k, v in logging.items()]
        lines += [
            "[translator]",
            f"upstream_url = {toml_string(self.upstream_url)}",
            f"cursor_path = {toml_string(self.cursor_path)}",
            f"ipc_socket_path = {toml_string(self.socket_path)}",
            extra,
        ]
        if bind is not None:
            lines += ["[translator.metrics]", f"bind = {toml_string(bind)}"]
        return self.file(name, "\n".join(lines) + "\n")

    def cleanup(self):
        self._dir.cleanup()


class Service:
    """One running service process."""

    def __init__(self, args, env=None, launcher=()):
        """`launcher`: a command the binary's path and `args` are handed to, e.g. a shell."""
        self.proc = subprocess.Popen([*launcher, BINARY, *args],
                                     env=env if env is not None else base_env(),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self._lock = threading.Condition()
        self._stdout = []
        self._stderr = []
        self._readers = [
            threading.Thread(target=self._read, args=(self.proc.stdout, self._stdout), daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stderr, self._stderr), daemon=True),
        ]
        for reader in self._readers:
            reader.start()

    def _read(self, stream, lines):
        for raw in stream:
            with self._lock:
                lines.append(raw.decode(errors="replace").rstrip("\n"))
                self._lock.notify_all()
        with self._lock:
            self._lock.notify_all()

    @property
    def stdout_lines(self):
        with self._lock:
            return list(self._stdout)

    @property
    def stderr_lines(self):
        with self._lock:
            return list(self._stderr)

    def wait_for_line(self, pattern, timeout=20.0):
        """The first stdout line matching the regular expression `pattern`; fails after
        `timeout` seconds or when the process ends without writing it."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                for line in self._stdout:
                    if regex.search(line):
                        return line
                remaining = deadline - time.monotonic()
                if remaining <= 0 or (self.proc.poll() is not None and not self._readers_alive()):
                    raise AssertionError(
                        f"no line matching {pattern!r}; stdout: {self._stdout!r}; "
                        f"stderr: {self._stderr!r}")
                self._lock.wait(min(remaining, 0.2))

    def wait_for_lines(self, pattern, count, timeout=20.0):
        """The first `count` stdout lines matching `pattern`, once that many have been written."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                found = [line for line in self._stdout if regex.search(line)]
                if len(found) >= count:
                    return found[:count]
                remaining = deadline - time.monotonic()
                if remaining <= 0 or (self.proc.poll() is not None and not self._readers_alive()):
                    raise AssertionError(
                        f"expected {count} lines matching {pattern!r}, saw {len(found)}; "
                        f"stdout: {self._stdout!r}; stderr: {self._stderr!r}")
                self._lock.wait(min(remaining, 0.2))

    def log_events(self, message):
        """The JSON log lines (format = "json") whose message is `message`, parsed; a field name
        that occurs twice keeps its first value, and "line" holds the raw text."""
        import json

        def first_wins(pairs):
            out = {}
            for k, v in pairs:
                out.setdefault(k, v)
            return out

        out = []
        for line in self.stdout_lines:
            try:
                event = json.loads(line, object_pairs_hook=first_wins)
            except ValueError:
                continue
            if isinstance(event, dict) and event.get("fields", {}).get("message") == message:
                event["line"] = line
                out.append(event)
        return out

    def _readers_alive(self):
        return any(r.is_alive() for r in self._readers)

    def signal(self, signum):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signum)

    def wait(self, timeout=20.0):
        """Waits for the exit and for both output streams to be read; returns the status."""
        status = self.proc.wait(timeout=timeout)
        for reader in self._readers:
            reader.join(timeout)
        return status

    def stop(self):
        """Ends the process by PID if it still runs (SIGTERM, then SIGKILL)."""
        if self.proc.poll() is None:
            self.signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for reader in self._readers:
            reader.join(5)
        self.proc.stdout.close()
        self.proc.stderr.close()


class ServiceTestCase:
    """Mixin for unittest.TestCase: a fresh workspace per test, and `start` for services that are
    stopped when the test ends."""

    def setUp(self):
        super().setUp()
        self.ws = Workspace()
        self.addCleanup(self.ws.cleanup)

    def cases(self, table):
        """Yields the rows of `table`; before each row after the first, everything the previous
        row started is stopped and the workspace is a new one, so that rows share no files."""
        for i, row in enumerate(table):
            if i:
                self.doCleanups()
                self.ws = Workspace()
                self.addCleanup(self.ws.cleanup)
            yield row

    def start(self, config_path, env=None, wait_listening=True):
        service = Service(["--config", config_path], env=env)
        self.addCleanup(service.stop)
        if wait_listening:
            service.wait_for_line("metrics endpoint listening")
        return service


def wait_until(predicate, timeout=30.0, what="condition"):
    """Polls `predicate` until it returns a true value, which is returned; fails after
    `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def proc_memory_kib(pid):
    """{"VmRSS": KiB, "VmHWM": KiB} of a live process, from /proc/PID/status; VmHWM is the
    peak resident size since the start, so a spike between two samples is not missed."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                out[name] = int(value.split()[0])
    return out


# Set by `make sanitize` and `make tsan`: sanitizer runtimes keep freed memory resident on purpose,
# so memory bounds are checked in the plain build only.
SANITIZED = bool(os.environ.get("QUILLMERE_SANITIZED"))


class RssSampler:
    """Samples a process's VmRSS on a background thread until stopped; `peak_kib` is the highest
    sample or the kernel's VmHWM, whichever is higher, and `baseline_kib` what it held at the
    start."""

    def __init__(self, pid, interval=0.02):
        self.pid = pid
        self.baseline_kib = proc_memory_kib(pid)["VmRSS"]
        self.samples = []
        self.hwm_kib = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(interval,), daemon=True)
        self._thread.start()

    def _run(self, interval):
        while not self._stop.is_set():
            try:
                memory = proc_memory_kib(self.pid)
            except OSError:
                return  # the process is gone
            self.samples.append(memory["VmRSS"])
            self.hwm_kib = max(self.hwm_kib, memory["VmHWM"])
            self._stop.wait(interval)

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        return self.peak_kib

    @property
    def peak_kib(self):
        return max([self.hwm_kib] + self.samples)


def http_get(port, path, timeout=10.0):
    """(status, body bytes) of GET `path` on 127.0.0.1:`port`."""
    import http.client

    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def scrape(port):
    """The /metrics exposition as {(name, label value or None): value}."""
    status, body = http_get(port, "/metrics")
    if status != 200:
        raise AssertionError(f"/metrics answered {status}")
    series = {}
    for line in body.decode().splitlines():
        if not line or line.startswith("#"):
            continue
        key, _, value = line.rpartition(" ")
        name, _, label = key.partition("{")
        label_value = label[label.index('"') + 1 : label.rindex('"')] if label else None
        try:
            series[(name, label_value)] = int(value)
        except ValueError:  # the process series in seconds
            series[(name, label_value)] = float(value)
    return series
