"""Real NATS servers and a small NATS client for end-to-end tests (Python standard library only).

`NatsServer` runs one `nats-server -js` on a loopback port with its store in the test's
directory, and can be killed and started again on the same port and store; `NatsCluster` runs
three such nodes joined by routes. `NatsClient` speaks the NATS text protocol itself, so what a
test reads back from a NATS stream does not depend on the service's own client library.
Every process is stopped by its PID.
"""

import base64
import collections
import itertools
import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import time

from harness import free_port

NATS_SERVER = os.environ.get("QUILLMERE_NATS_SERVER") or shutil.which("nats-server") or \
    "/usr/sbin/nats-server"
START_TIMEOUT = 15.0
STOP_TIMEOUT = 10.0
REQUEST_TIMEOUT = 5.0
# A clustered stream API answers with these while the meta group or the stream has no leader,
# or (no suitable peers) before every node has joined; the request is worth repeating.
JS_UNAVAILABLE_CODES = {10005, 10008, 10009}
NO_MESSAGE_FOUND = 10037


class NatsError(Exception):
    """A -ERR from the server, a closed connection or an error of the server's stream API."""

    def __init__(self, text, code=None, err_code=None):
        super().__init__(text)
        self.text = text
        self.code = code
        self.err_code = err_code


class NoResponders(NatsError):
    pass


# Messages.

Msg = collections.namedtuple("Msg", "subject reply headers header_pairs status payload")
Msg.__doc__ = """A delivered message: `headers` maps each name to its first value, `header_pairs`
keeps every (name, value) in order, `status` is the code of a status line ("503") or None."""

StoredMsg = collections.namedtuple("StoredMsg", "seq subject headers header_pairs payload")


def encode_headers(headers):
    """The NATS/1.0 header block of a dict or a list of (name, value) pairs."""
    pairs = headers.items() if isinstance(headers, dict) else headers
    block = "NATS/1.0\r\n" + "".join(f"{k}: {v}\r\n" for k, v in pairs) + "\r\n"
    return block.encode()


def parse_headers(block):
    """(status or None, {name: first value}, [(name, value)...]) of a NATS/1.0 header block."""
    lines = block.decode().split("\r\n")
    version, _, rest = lines[0].partition(" ")
    if version != "NATS/1.0":
        raise NatsError(f"bad header block: {lines[0]!r}")
    status = rest.split(" ", 1)[0] if rest.strip() else None
    pairs = []
    for line in lines[1:]:
        if not line:
            continue
        name, sep, value = line.partition(":")
        if not sep:
            raise NatsError(f"bad header line: {line!r}")
        pairs.append((name.strip(), value.strip()))
    headers = {}
    for name, value in pairs:
        headers.setdefault(name, value)
    return status, headers, pairs


def count_by_header(messages, name):
    """A Counter of the values of header `name` over `messages`; a message without the header
    counts under None, so that none goes unnoticed."""
    return collections.Counter(m.headers.get(name) for m in messages)


# The client.

class Subscription:
    def __init__(self, client, sid, subject):
        self.client = client
        self.sid = sid
        self.subject = subject
        self.messages = collections.deque()

    def next_msg(self, timeout=REQUEST_TIMEOUT):
        """The next message delivered to this subscription; NatsError after `timeout` seconds or
        when the connection is closed."""
        with self.client._cond:
            ok = self.client._cond.wait_for(lambda: self.messages or self.client.closed, timeout)
            if self.messages:
                return self.messages.popleft()
            if not ok:
                raise NatsError(f"no message on {self.subject!r} within {timeout} s")
            raise NatsError(f"connection closed: {self.client.error}")

    def unsubscribe(self):
        self.client.unsubscribe(self)


class NatsClient:
    """One connection to a NATS server. A background thread reads what the server sends, answers
    its PINGs and files messages under their subscriptions."""

    _inbox_ids = itertools.count(1)

    def __init__(self, url, user=None, password=None, token=None, name="quillmere-e2e",
                 timeout=REQUEST_TIMEOUT):
        host, port = url.removeprefix("nats://").rsplit(":", 1)
        self.url = url
        self.sock = socket.create_connection((host, int(port)), timeout=timeout)
        # A request is SUB then PUB: without this Nagle holds the PUB for the delayed ACK.
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._buf = b""
        self._send_lock = threading.Lock()
        self._cond = threading.Condition()
        self._subs = {}
        self._sids = itertools.count(1)
        self._pings_sent = 0
        self._pongs = 0
        self.closed = False
        self.error = None
        self.errors = []
        self.inbox_prefix = f"_INBOX.e2e{os.getpid()}x{next(self._inbox_ids)}"
        self._requests = itertools.count(1)

        self.sock.settimeout(timeout)
        try:
            line = self._read_line()
        except (OSError, EOFError):  # a server that accepts and says nothing (frozen, say)
            self.sock.close()
            raise
        if not line.startswith(b"INFO "):
            self.sock.close()
            raise NatsError(f"expected INFO, got {line!r}")
        self.server_info = json.loads(line[5:])
        connect = {"verbose": False, "pedantic": False, "tls_required": False, "name": name,
                   "lang": "python", "version": "0", "protocol": 1, "headers": True,
                   "no_responders": True}
        if user is not None:
            connect.update(user=user, **{"pass": password})
        if token is not None:
            connect["auth_token"] = token
        self.sock.settimeout(None)
        self._reader = threading.Thread(target=self._read_loop, daemon=True)
        self._reader.start()
        try:
            self._send(b"CONNECT " + json.dumps(connect).encode() + b"\r\n")
            self.flush(timeout)
        except Exception:
            self.close()
            raise

    # Sending.

    def _send(self, data):
        with self._send_lock:
            self.sock.sendall(data)

    def publish(self, subject, payload=b"", headers=None, reply=None):
        """PUB, or HPUB when `headers` (a dict or (name, value) pairs) is given."""
        reply_part = f" {reply}" if reply else ""
        if headers is None:
            head = f"PUB {subject}{reply_part} {len(payload)}\r\n"
            self._send(head.encode() + payload + b"\r\n")
            return
        block = encode_headers(headers)
        head = f"HPUB {subject}{reply_part} {len(block)} {len(block) + len(payload)}\r\n"
        self._send(head.encode() + block + payload + b"\r\n")

    def flush(self, timeout=REQUEST_TIMEOUT):
        """Sends PING and waits for its PONG: everything sent before has been processed."""
        # PINGs go out in the order of their numbers; the send happens outside _cond so the
        # reader can go on filing messages while the socket is full.
        with self._send_lock:
            with self._cond:
                self._pings_sent += 1
                wanted = self._pings_sent
            self.sock.sendall(b"PING\r\n")
        with self._cond:
            ok = self._cond.wait_for(lambda: self._pongs >= wanted or self.closed, timeout)
            if self._pongs >= wanted:
                return
            if not ok:
                raise NatsError(f"no PONG within {timeout} s")
            raise NatsError(f"connection closed: {self.error}")

    def subscribe(self, subject, queue=None):
        with self._cond:
            sid = next(self._sids)
            sub = Subscription(self, sid, subject)
            self._subs[sid] = sub
        queue_part = f" {queue}" if queue else ""
        self._send(f"SUB {subject}{queue_part} {sid}\r\n".encode())
        return sub

    def unsubscribe(self, sub):
        with self._cond:
            self._subs.pop(sub.sid, None)
        if not self.closed:
            self._send(f"UNSUB {sub.sid}\r\n".encode())

    def request(self, subject, payload=b"", headers=None, timeout=REQUEST_TIMEOUT):
        """The first reply to a message published with a fresh inbox as its reply subject;
        NoResponders when nothing listens on `subject`."""
        inbox = f"{self.inbox_prefix}.{next(self._requests)}"
        sub = self.subscribe(inbox)
        try:
            self.publish(subject, payload, headers=headers, reply=inbox)
            msg = sub.next_msg(timeout)
        finally:
            sub.unsubscribe()
        if msg.status == "503":
            raise NoResponders(f"no responders on {subject!r}", code=503)
        return msg

    # Receiving.

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("the server closed the connection")
        self._buf += chunk

    def _read_line(self):
        while True:
            end = self._buf.find(b"\r\n")
            if end >= 0:
                line, self._buf = self._buf[:end], self._buf[end + 2:]
                return line
            self._fill()

    def _read_exact(self, n):
        while len(self._buf) < n:
            self._fill()
        out, self._buf = self._buf[:n], self._buf[n:]
        return out

    def _read_loop(self):
        try:
            while True:
                line = self._read_line()
                op = line.split(b" ", 1)[0].upper()
                if op == b"MSG":
                    self._on_msg(line.decode().split(" ")[1:], with_headers=False)
                elif op == b"HMSG":
                    self._on_msg(line.decode().split(" ")[1:], with_headers=True)
                elif op == b"PING":
                    self._send(b"PONG\r\n")
                elif op == b"PONG":
                    with self._cond:
                        self._pongs += 1
                        self._cond.notify_all()
                elif op == b"-ERR":
                    text = line[5:].decode().strip().strip("'")
                    with self._cond:
                        self.errors.append(text)
                        self.error = text
                        self._cond.notify_all()
                elif op in (b"INFO", b"+OK"):
                    pass
                else:
                    raise NatsError(f"unexpected line from the server: {line!r}")
        except (EOFError, OSError, NatsError, ValueError) as e:
            with self._cond:
                self.closed = True
                self.error = self.error or str(e)
                self._cond.notify_all()

    def _on_msg(self, fields, with_headers):
        # MSG <subject> <sid> [reply] <size>; HMSG <subject> <sid> [reply] <hdr size> <size>
        counts = 2 if with_headers else 1
        subject, sid = fields[0], int(fields[1])
        reply = fields[2] if len(fields) == 2 + counts + 1 else None
        sizes = [int(f) for f in fields[-counts:]]
        body = self._read_exact(sizes[-1] + 2)[:-2]
        status, headers, pairs = None, {}, []
        payload = body
        if with_headers:
            status, headers, pairs = parse_headers(body[:sizes[0]])
            payload = body[sizes[0]:]
        with self._cond:
            sub = self._subs.get(sid)
            if sub is not None:
                sub.messages.append(Msg(subject, reply, headers, pairs, status, payload))
                self._cond.notify_all()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self._reader.join(5)

    # Streams.

    def js_request(self, subject, body=None, timeout=REQUEST_TIMEOUT, attempt_timeout=2.0):
        """The decoded JSON answer of a stream API request. While the cluster elects a leader
        (no responders, no answer within `attempt_timeout` or "temporarily unavailable") the
        request is repeated until `timeout` seconds have passed; any other API error raises
        NatsError."""
        payload = b"" if body is None else json.dumps(body).encode()
        deadline = time.monotonic() + timeout
        while True:
            remaining = max(deadline - time.monotonic(), 0.1)
            try:
                answer = json.loads(self.request(subject, payload,
                                                 timeout=min(remaining, attempt_timeout)).payload)
            except NatsError:
                if self.closed or time.monotonic() >= deadline:
                    raise
                time.sleep(0.1)
                continue
            error = answer.get("error")
            if error is None:
                return answer
            if error.get("err_code") in JS_UNAVAILABLE_CODES and time.monotonic() < deadline:
                time.sleep(0.1)
                continue
            raise NatsError(f"{subject}: {error.get('description')}", code=error.get("code"),
                            err_code=error.get("err_code"))

    def js_publish(self, subject, payload, headers=None, timeout=REQUEST_TIMEOUT,
                   attempt_timeout=2.0):
        """Publishes into a stream and returns the PubAck ({"stream", "seq", "duplicate"?}).
        While the stream has no leader the publish is repeated until `timeout` seconds have
        passed: after "no responders" always, as nothing was stored, and after an unanswered
        attempt only with a Nats-Msg-Id header, which lets the stream drop a second copy."""
        deduplicated = headers is not None and "Nats-Msg-Id" in dict(headers)
        deadline = time.monotonic() + timeout
        while True:
            remaining = max(deadline - time.monotonic(), 0.1)
            try:
                reply = self.request(subject, payload, headers=headers,
                                     timeout=min(remaining, attempt_timeout))
                break
            except NoResponders:
                if time.monotonic() >= deadline:
                    raise
                time.sleep(0.1)
            except NatsError:
                if self.closed or not deduplicated or time.monotonic() >= deadline:
                    raise
        answer = json.loads(reply.payload)
        error = answer.get("error")
        if error is not None:
            raise NatsError(f"publish to {subject}: {error.get('description')}",
                            code=error.get("code"), err_code=error.get("err_code"))
        return answer

    def account_info(self, timeout=REQUEST_TIMEOUT):
        return self.js_request("$JS.API.INFO", timeout=timeout)

    def stream_info(self, name, timeout=REQUEST_TIMEOUT):
        return self.js_request(f"$JS.API.STREAM.INFO.{name}", timeout=timeout)

    def add_stream(self, config, timeout=REQUEST_TIMEOUT):
        """Creates a stream from a StreamConfig dict (name, subjects, duplicate_window in
        nanoseconds, num_replicas, storage...) and returns its info."""
        return self.js_request(f"$JS.API.STREAM.CREATE.{config['name']}", config,
                               timeout=timeout)

    def update_stream(self, config, timeout=REQUEST_TIMEOUT):
        """Replaces a stream's configuration with `config` (a whole StreamConfig dict)."""
        return self.js_request(f"$JS.API.STREAM.UPDATE.{config['name']}", config,
                               timeout=timeout)

    def delete_stream(self, name, timeout=REQUEST_TIMEOUT):
        return self.js_request(f"$JS.API.STREAM.DELETE.{name}", timeout=timeout)

    def read_stream(self, name, subject_filter=">", timeout=REQUEST_TIMEOUT):
        """Every message stored in stream `name` whose subject matches `subject_filter`, in stream
        order, as StoredMsg. Each is fetched by the "next message at or after this sequence on
        this subject" get, so deleted sequences and other subjects are skipped by the server."""
        seq = self.stream_info(name, timeout)["state"]["first_seq"]
        out = []
        while True:
            try:
                answer = self.js_request(f"$JS.API.STREAM.MSG.GET.{name}",
                                         {"seq": seq, "next_by_subj": subject_filter},
                                         timeout=timeout)
            except NatsError as e:
                if e.err_code == NO_MESSAGE_FOUND:  # nothing at or after `seq`
                    return out
                raise
            m = answer["message"]
            status, headers, pairs = (None, {}, [])
            if m.get("hdrs"):
                status, headers, pairs = parse_headers(base64.b64decode(m["hdrs"]))
            out.append(StoredMsg(m["seq"], m["subject"], headers, pairs,
                                 base64.b64decode(m.get("data", ""))))
            seq = m["seq"] + 1

    def consume_stream(self, name, timeout=REQUEST_TIMEOUT):
        """What read_stream returns (every message, in stream order, as StoredMsg) up to the
        stream's last sequence when called, but pushed by an ephemeral consumer without
        acknowledgements instead of fetched one by one: for streams of many thousand messages.
        Fails when no message arrives for `timeout` seconds."""
        last = self.stream_info(name, timeout)["state"]["last_seq"]
        inbox = f"{self.inbox_prefix}.consume{next(self._requests)}"
        sub = self.subscribe(inbox)
        out = []
        try:
            if last == 0:
                return out
            self.js_request(f"$JS.API.CONSUMER.CREATE.{name}", {
                "stream_name": name,
                "config": {"deliver_subject": inbox, "deliver_policy": "all",
                           "ack_policy": "none", "replay_policy": "instant",
                           "inactive_threshold": 30 * 1_000_000_000, "mem_storage": True}},
                timeout=timeout)
            while not out or out[-1].seq < last:
                m = sub.next_msg(timeout)
                if m.status is not None or not m.reply:
                    continue  # a status message, not a stored one
                # $JS.ACK.<stream>.<consumer>.<delivered>.<stream seq>.<consumer seq>.<ts>.<left>
                seq = int(m.reply.split(".")[-4])
                out.append(StoredMsg(seq, m.subject, m.headers, m.header_pairs, m.payload))
            return out
        finally:
            sub.unsubscribe()


# Servers.

def _die_with_parent():
    # A test run killed by its timeout must not leave servers holding ports and store files.
    import ctypes

    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class NatsServer:
    """One `nats-server -js` on 127.0.0.1. `port` and the store directory stay the same across
    kill and start, so a restarted server finds its streams again. `cluster_port` and `routes`
    make it a node of a cluster named `cluster_name`."""

    def __init__(self, directory, name="nats", port=None, user=None, password=None, token=None,
                 cluster_port=None, routes=(), cluster_name=None, config=None, trace=False):
        """`config`: text of a server configuration file (e.g. "max_payload: 4096") given with
        -c; `trace`: log every protocol line the server reads and writes (-DV)."""
        self.name = name
        self.port = port or free_port()
        self.url = f"nats://127.0.0.1:{self.port}"
        self.store_dir = os.path.join(directory, f"{name}-store")
        self.log_path = os.path.join(directory, f"{name}.log")
        self.user, self.password, self.token = user, password, token
        self.cluster_port = cluster_port
        self.routes = list(routes)
        self.cluster_name = cluster_name
        self.config_path = None
        if config is not None:
            self.config_path = os.path.join(directory, f"{name}.conf")
            with open(self.config_path, "w") as f:
                f.write(config)
        self.trace = trace
        self.proc = None
        self._log = None

    def args(self):
        args = [NATS_SERVER, "-js", "-a", "127.0.0.1", "-p", str(self.port),
                "-sd", self.store_dir, "-n", self.name]
        if self.config_path is not None:
            args += ["-c", self.config_path]
        if self.trace:
            args += ["-DV"]
        if self.user is not None:
            args += ["--user", self.user, "--pass", self.password]
        if self.token is not None:
            args += ["--auth", self.token]
        if self.cluster_port is not None:
            args += ["--cluster", f"nats://127.0.0.1:{self.cluster_port}",
                     "--cluster_name", self.cluster_name]
            if self.routes:
                args += ["--routes", ",".join(self.routes)]
        return args

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def start(self, wait=True):
        """Starts the process (again), logging to `log_path`; with `wait`, returns once a client
        gets a PONG from it."""
        if self.running():
            raise AssertionError(f"{self.name} runs already (PID {self.proc.pid})")
        os.makedirs(self.store_dir, exist_ok=True)
        if self._log is None:
            self._log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(self.args(), stdin=subprocess.DEVNULL, stdout=self._log,
                                     stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        if wait:
            self.wait_ready()
        return self

    def connect(self, **kwargs):
        """A client with the server's own credentials unless others are given."""
        credentials = {"user": self.user, "password": self.password, "token": self.token}
        credentials.update(kwargs)
        return NatsClient(self.url, **credentials)

    def wait_ready(self, timeout=START_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            if not self.running():
                raise AssertionError(f"{self.name} exited with {self.proc.returncode}: "
                                     f"{self.log_tail()}")
            try:
                self.connect(timeout=1.0).close()
                return
            except (OSError, NatsError) as e:
                if time.monotonic() > deadline:
                    raise AssertionError(f"{self.name} on port {self.port} not ready: {e}; "
                                         f"{self.log_tail()}")
                time.sleep(0.05)

    def log_text(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def log_tail(self, lines=20):
        try:
            with open(self.log_path, "rb") as f:
                return "\n".join(f.read().decode(errors="replace").splitlines()[-lines:])
        except OSError:
            return "(no log)"

    def kill(self):
        """SIGKILL by PID: no goodbye to clients or peers, nothing flushed on the way out."""
        if self.running():
            os.kill(self.proc.pid, signal.SIGKILL)
        if self.proc is not None:
            self.proc.wait()

    def stop(self):
        """SIGTERM by PID, SIGKILL if it has not ended after STOP_TIMEOUT seconds."""
        if self.running():
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        if self._log is not None:
            self._log.close()
            self._log = None


class NatsCluster:
    """Three stream-enabled nodes on 127.0.0.1, each routed to the other two."""

    def __init__(self, directory, size=3, cluster_name="quillmere-e2e"):
        ports = set()
        while len(ports) < 2 * size:
            ports.add(free_port())
        ports = sorted(ports)
        client_ports, cluster_ports = ports[:size], ports[size:]
        self.nodes = []
        for i in range(size):
            routes = [f"nats://127.0.0.1:{p}" for j, p in enumerate(cluster_ports) if j != i]
            self.nodes.append(NatsServer(directory, name=f"node{i}", port=client_ports[i],
                                         cluster_port=cluster_ports[i], routes=routes,
                                         cluster_name=cluster_name))

    @property
    def urls(self):
        return [node.url for node in self.nodes]

    def start(self, timeout=START_TIMEOUT):
        for node in self.nodes:
            node.start(wait=False)
        for node in self.nodes:
            node.wait_ready(timeout)
        self.wait_streams_ready(timeout)
        return self

    def wait_streams_ready(self, timeout=START_TIMEOUT, nodes=None):
        """Returns once every running node (or those given) answers $JS.API.INFO, which it does
        only while the meta group has a leader and the node knows it."""
        for node in nodes or [n for n in self.nodes if n.running()]:
            client = node.connect()
            try:
                client.account_info(timeout=timeout)
            finally:
                client.close()

    def kill(self, i):
        self.nodes[i].kill()

    def restart(self, i, timeout=START_TIMEOUT):
        self.nodes[i].start()
        self.wait_streams_ready(timeout, nodes=[self.nodes[i]])

    def stop(self):
        for node in self.nodes:
            node.stop()


class NatsTestCase:
    """Mixin for unittest.TestCase: servers and clients that are stopped and closed when the test
    ends, with their stores in the test's workspace (or a directory of their own)."""

    def nats_directory(self):
        ws = getattr(self, "ws", None)
        if ws is not None:
            return ws.path
        if getattr(self, "_nats_dir", None) is None:
            import tempfile

            self._nats_dir = tempfile.TemporaryDirectory(prefix="quillmere-nats-")
            self.addCleanup(self._forget_nats_dir)
        return self._nats_dir.name

    def _forget_nats_dir(self):
        self._nats_dir.cleanup()
        self._nats_dir = None

    def start_nats(self, **kwargs):
        server = NatsServer(self.nats_directory(), **kwargs)
        self.addCleanup(server.stop)
        return server.start()

    def start_nats_cluster(self, **kwargs):
        cluster = NatsCluster(self.nats_directory(), **kwargs)
        self.addCleanup(cluster.stop)
        return cluster.start()

    def nats_connect(self, server_or_url, **kwargs):
        if isinstance(server_or_url, NatsServer):
            client = server_or_url.connect(**kwargs)
        else:
            client = NatsClient(server_or_url, **kwargs)
        self.addCleanup(client.close)
        return client
