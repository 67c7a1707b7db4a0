"""A scriptable WebSocket relay for end-to-end tests (Python standard library only).

Each accepted connection runs the relay's `script(conn)` on its own thread; the script sends
frames, pings, close frames or drops the connection, and can read what the client sends back.
Every request target the relay saw is kept in `paths`, so a test can check the cursor the
service resumed from.
"""

import base64
import hashlib
import os
import socket
import ssl
import struct
import threading
import time

import frames as framing

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA


def frame_header(opcode, length, fin=True):
    """The header of an unmasked (server) frame carrying `length` payload bytes."""
    header = bytes([(0x80 if fin else 0) | opcode])
    if length < 126:
        return header + bytes([length])
    if length < 65536:
        return header + bytes([126]) + struct.pack(">H", length)
    return header + bytes([127]) + struct.pack(">Q", length)


def ws_frame(opcode, payload=b"", fin=True):
    return frame_header(opcode, len(payload), fin) + payload


class Conn:
    """One upgraded WebSocket connection, server side."""

    def __init__(self, sock, path):
        self.sock = sock
        self.path = path
        self._buf = b""
        # A script may answer pings on one thread while another sends events.
        self._send_lock = threading.Lock()

    @property
    def cursor(self):
        """The cursor the client asked for in its request target, or None."""
        return cursor_of(self.path)

    # Sending (server frames are never masked).
    def send_raw(self, data):
        with self._send_lock:
            self.sock.sendall(data)

    def send_frame(self, opcode, payload=b"", fin=True):
        self.send_raw(ws_frame(opcode, payload, fin))

    def send_binary(self, payload):
        self.send_frame(OP_BINARY, payload)

    def send_text(self, text):
        self.send_frame(OP_TEXT, text.encode())

    def send_ping(self, payload=b""):
        self.send_frame(OP_PING, payload)

    def send_close(self, code=1000, reason=""):
        payload = b"" if code is None else struct.pack(">H", code) + reason.encode()
        self.send_frame(OP_CLOSE, payload)

    def close_handshake(self, code=1000, reason="", timeout=10.0):
        """Sends a close frame and reads until the client's answering close frame or EOF."""
        self.send_close(code, reason)
        try:
            while True:
                op, _ = self.recv_frame(timeout)
                if op == OP_CLOSE:
                    return
        except (EOFError, OSError):
            return

    def abort(self):
        """Drops the TCP connection without a close frame."""
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    # Receiving (client frames are masked).
    def _read_exact(self, n):
        while len(self._buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("client closed the connection")
            self._buf += chunk
        out, self._buf = self._buf[:n], self._buf[n:]
        return out

    def recv_frame(self, timeout=10.0):
        """Returns (opcode, payload) of the next frame the client sent."""
        self.sock.settimeout(timeout)
        b0, b1 = self._read_exact(2)
        n = b1 & 0x7F
        if n == 126:
            (n,) = struct.unpack(">H", self._read_exact(2))
        elif n == 127:
            (n,) = struct.unpack(">Q", self._read_exact(8))
        mask = self._read_exact(4) if b1 & 0x80 else b"\0\0\0\0"
        data = self._read_exact(n)
        payload = bytes(c ^ mask[i % 4] for i, c in enumerate(data))
        return b0 & 0x0F, payload

    def wait_closed(self, timeout=10.0):
        """Reads until the client closes; answers a close frame with a close frame."""
        try:
            while True:
                op, payload = self.recv_frame(timeout)
                if op == OP_CLOSE:
                    self.send_frame(OP_CLOSE, payload[:2])
                    return
        except (EOFError, OSError):
            return

    def answer_pings(self, pings=None, timeout=600.0):
        """Reads until the client closes, answering each ping with a pong of the same payload;
        (time.monotonic(), payload) of each ping is appended to `pings` (a list) when given."""
        try:
            while True:
                op, payload = self.recv_frame(timeout)
                if op == OP_PING:
                    if pings is not None:
                        pings.append((time.monotonic(), payload))
                    self.send_frame(OP_PONG, payload)
                elif op == OP_CLOSE:
                    self.send_frame(OP_CLOSE, payload[:2])
                    return
        except (EOFError, OSError):
            return

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def cursor_of(path):
    """The `cursor` query parameter of a request target as an int, or None."""
    from urllib.parse import parse_qs, urlsplit

    values = parse_qs(urlsplit(path).query).get("cursor")
    return int(values[-1]) if values else None


class Relay:
    """Listens on 127.0.0.1 (TLS when given a context) and runs `script` per connection."""

    def __init__(self, script, tls_context=None, host="127.0.0.1"):
        self.script = script
        self.tls_context = tls_context
        self.paths = []
        self.connections = 0
        self.upgraded_at = []  # time.monotonic() of each upgrade, in order
        self.accepted = 0  # TCP connections, upgraded or not
        self.errors = []
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((host, 0))
        self._listener.listen(16)
        self.port = self._listener.getsockname()[1]
        self._stopped = False
        self._threads = []
        self._open = set()
        self._accept_thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._accept_thread.start()

    def url(self, path="/xrpc/com.atproto.sync.subscribeRepos", scheme=None, host="127.0.0.1"):
        scheme = scheme or ("wss" if self.tls_context else "ws")
        return f"{scheme}://{host}:{self.port}{path}"

    def _accept_loop(self):
        while not self._stopped:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            with self._cond:
                self.accepted += 1
                self._cond.notify_all()
            t = threading.Thread(target=self._serve, args=(sock,), daemon=True)
            t.start()  # before it is listed: stop() joins what is listed
            self._threads.append(t)

    def _serve(self, sock):
        with self._lock:
            self._open.add(sock)
        tracked = sock
        try:
            if self.tls_context is not None:
                sock = self.tls_context.wrap_socket(sock, server_side=True)
                with self._lock:  # the wrapped socket owns the descriptor now
                    self._open.discard(tracked)
                    self._open.add(sock)
                    tracked = sock
            request = b""
            sock.settimeout(10)
            while b"\r\n\r\n" not in request:
                chunk = sock.recv(4096)
                if not chunk:
                    return
                request += chunk
            head, _, rest = request.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            path = lines[0].split(" ")[1]
            headers = {}
            for line in lines[1:]:
                k, _, v = line.partition(":")
                headers[k.strip().lower()] = v.strip()
            key = headers.get("sec-websocket-key", "")
            accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
            sock.sendall(
                (
                    "HTTP/1.1 101 Switching Protocols\r\n"
                    "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                    f"Sec-WebSocket-Accept: {accept}\r\n\r\n"
                ).encode()
            )
            conn = Conn(sock, path)
            conn._buf = rest
            with self._cond:
                self.paths.append(path)
                self.upgraded_at.append(time.monotonic())
                self.connections += 1
                self._cond.notify_all()
            self.script(conn)
        except Exception as e:  # a failing script must show up in the test, not vanish
            with self._cond:
                self.errors.append(repr(e))
                self._cond.notify_all()
        finally:
            try:
                sock.close()
            except OSError:
                pass
            with self._lock:
                self._open.discard(tracked)

    def wait_connections(self, n, timeout=20.0):
        """Waits until at least n connections were upgraded; returns the paths seen."""
        with self._cond:
            ok = self._cond.wait_for(lambda: self.connections >= n, timeout)
            if not ok:
                raise TimeoutError(f"expected {n} connections, saw {self.connections}")
            return list(self.paths)

    def wait_accepted(self, n, timeout=20.0):
        """Waits until at least n TCP connections were accepted, upgraded or not."""
        with self._cond:
            if not self._cond.wait_for(lambda: self.accepted >= n, timeout):
                raise TimeoutError(f"expected {n} TCP connections, saw {self.accepted}")

    def stop(self, join_timeout=10.0):
        """Stops accepting, drops every open connection and waits for the scripts to end."""
        self._stopped = True
        try:
            self._listener.shutdown(socket.SHUT_RDWR)  # wakes the accept loop
        except OSError:
            pass
        try:
            self._listener.close()
        except OSError:
            pass
        with self._lock:
            open_socks = list(self._open)
        for sock in open_socks:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in list(self._threads):
            t.join(join_timeout)


class TcpListener:
    """A bare TCP listener on 127.0.0.1 that speaks no WebSocket: each accepted socket goes to
    `behaviour(sock)` on its own thread (by default nothing is sent or read), and stays open
    until the behaviour returns or the listener stops. `accepted_at` holds the time.monotonic()
    of each accept."""

    def __init__(self, behaviour=None):
        self.behaviour = behaviour
        self.accepted_at = []
        self._cond = threading.Condition()
        self._socks = []
        self._stop = threading.Event()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self.port = self._listener.getsockname()[1]
        self._threads = [threading.Thread(target=self._accept_loop, daemon=True)]
        self._threads[0].start()

    def url(self, scheme="ws", host="127.0.0.1", path="/xrpc/com.atproto.sync.subscribeRepos"):
        return f"{scheme}://{host}:{self.port}{path}"

    @property
    def stopping(self):
        """Set when the listener stops; a behaviour that waits should wait on it."""
        return self._stop

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            with self._cond:
                self._socks.append(sock)
                self.accepted_at.append(time.monotonic())
                self._cond.notify_all()
            if self.behaviour is not None:
                t = threading.Thread(target=self._run, args=(sock,), daemon=True)
                t.start()  # before it is listed: stop() joins what is listed
                self._threads.append(t)

    def _run(self, sock):
        try:
            self.behaviour(sock)
        except OSError:
            pass  # the service hung up, which is what these tests provoke

    def wait_accepted(self, n, timeout=20.0):
        with self._cond:
            if not self._cond.wait_for(lambda: len(self.accepted_at) >= n, timeout):
                raise TimeoutError(f"expected {n} TCP connections, saw {len(self.accepted_at)}")
            return list(self.accepted_at)

    def stop(self):
        self._stop.set()
        for s in [self._listener] + self._socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        for t in self._threads:
            t.join(10)


def read_frames_file(path):
    """The frames of a recorded file: records of a 4-byte little-endian length and the bytes."""
    return framing.read_file(path)


def make_certificates(directory, server_name="localhost"):
    """A throwaway CA and a server certificate for `server_name`; returns (ca, cert, key)."""
    import subprocess

    ca_key = os.path.join(directory, "ca.key")
    ca = os.path.join(directory, "ca.pem")
    key = os.path.join(directory, "server.key")
    csr = os.path.join(directory, "server.csr")
    cert = os.path.join(directory, "server.pem")
    ext = os.path.join(directory, "ext.cnf")
    run = lambda *args: subprocess.run(args, check=True, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key,
        "-out", ca, "-days", "2", "-subj", "/CN=quillmere test CA")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
        "-subj", f"/CN={server_name}")
    with open(ext, "w") as f:
        f.write(f"subjectAltName=DNS:{server_name}\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "2", "-extfile", ext)
    return ca, cert, key


def make_self_signed(directory, server_name="localhost"):
    """A self-signed certificate for `server_name` that no CA vouches for; returns (cert, key)."""
    import subprocess

    cert = os.path.join(directory, "self-signed.pem")
    key = os.path.join(directory, "self-signed.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "2", "-subj", f"/CN={server_name}",
                    "-addext", f"subjectAltName=DNS:{server_name}"],
                   check=True, capture_output=True)
    return cert, key


def tls_server_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


# --- a small CBOR writer and reader, enough for frame headers and bodies ------------------------


def _cbor_head(major, n):
    if n < 24:
        return bytes([major << 5 | n])
    for info, fmt in ((24, ">B"), (25, ">H"), (26, ">I"), (27, ">Q")):
        if n < 1 << (8 * struct.calcsize(fmt)):
            return bytes([major << 5 | info]) + struct.pack(fmt, n)
    raise ValueError(n)


class Link:
    """A DAG-CBOR link (tag 42) to the block whose binary CID is `cid`."""

    def __init__(self, cid):
        self.cid = cid


def cbor(value):
    """CBOR bytes of a Python value (bool, int, str, bytes, list, dict, Link)."""
    if isinstance(value, Link):
        return _cbor_head(6, 42) + cbor(b"\0" + value.cid)
    if isinstance(value, bool):
        return b"\xf5" if value else b"\xf4"
    if isinstance(value, int):
        return _cbor_head(0, value) if value >= 0 else _cbor_head(1, -1 - value)
    if isinstance(value, str):
        data = value.encode()
        return _cbor_head(3, len(data)) + data
    if isinstance(value, bytes):
        return _cbor_head(2, len(value)) + value
    if isinstance(value, list):
        return _cbor_head(4, len(value)) + b"".join(cbor(v) for v in value)
    if isinstance(value, dict):
        return _cbor_head(5, len(value)) + b"".join(cbor(k) + cbor(v) for k, v in value.items())
    raise TypeError(value)


def decode_cbor(data, pos=0):
    """(value, end) of the definite-length CBOR item at `pos`; tags are dropped, simple values
    become True/False/None."""
    b = data[pos]
    major, info = b >> 5, b & 0x1F
    pos += 1
    if info < 24:
        n = info
    else:
        size = {24: 1, 25: 2, 26: 4, 27: 8}[info]
        n = int.from_bytes(data[pos : pos + size], "big")
        pos += size
    if major == 0:
        return n, pos
    if major == 1:
        return -1 - n, pos
    if major in (2, 3):
        raw = data[pos : pos + n]
        return (bytes(raw) if major == 2 else raw.decode()), pos + n
    if major == 4:
        items = []
        for _ in range(n):
            item, pos = decode_cbor(data, pos)
            items.append(item)
        return items, pos
    if major == 5:
        out = {}
        for _ in range(n):
            k, pos = decode_cbor(data, pos)
            v, pos = decode_cbor(data, pos)
            out[k] = v
        return out, pos
    if major == 6:
        return decode_cbor(data, pos)
    return {20: False, 21: True, 22: None}.get(info), pos


def split_frame(frame):
    """(header, body) of an upstream frame."""
    header, end = decode_cbor(frame)
    body, _ = decode_cbor(frame, end)
    return header, body


def identity_frame(seq, did="did:plc:quillmeretest", handle="alice.test"):
    """A #identity message frame with sequence number `seq`."""
    body = {"seq": seq, "did": did, "time": "2026-12-15T02:36:01.660Z", "handle": handle}
    return cbor({"op": 1, "t": "#identity"}) + cbor(body)


def identity_frame_of_size(seq, size):
    """An #identity frame of exactly `size` bytes, its handle padded to fit."""
    pad = max(0, size - len(identity_frame(seq, handle="")))
    for k in range(pad, max(-1, pad - 10), -1):  # the string's length prefix grows with it
        frame = identity_frame(seq, handle="h" * k)
        if len(frame) == size:
            return frame
    raise ValueError(f"no identity frame of {size} bytes")


def account_frame(seq, did="did:plc:quillmeretest", active=True, status=None):
    """An #account message frame; `status` is left out when None."""
    body = {"seq": seq, "did": did, "time": "2026-12-15T02:36:01.660Z", "active": active}
    if status is not None:
        body["status"] = status
    return cbor({"op": 1, "t": "#account"}) + cbor(body)


def sync_frame(seq, did="did:plc:quillmeretest", rev="3kquillmererev"):
    """A #sync message frame, its commit block a few bytes that are never read."""
    body = {"seq": seq, "did": did, "blocks": b"\x0a\x01\x02", "rev": rev,
            "time": "2026-12-15T02:36:01.662Z"}
    return cbor({"op": 1, "t": "#sync"}) + cbor(body)


def error_frame(error="FutureCursor", message="cursor in the future"):
    return cbor({"op": -1}) + cbor({"error": error, "message": message})


# --- commit frames: records as DAG-CBOR blocks in a CAR, ops naming them by CID -----------------


def varint(n):
    """Unsigned LEB128, as CAR lengths are written."""
    out = bytearray()
    while True:
        byte, n = n & 0x7F, n >> 7
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def block_cid(data):
    """The binary CID of a DAG-CBOR block: version 1, codec dag-cbor, sha2-256 of the data."""
    return bytes([0x01, 0x71, 0x12, 0x20]) + hashlib.sha256(data).digest()


def cid_text(cid):
    """A binary CID as text: "b" and its lowercase base32 without padding."""
    return "b" + base64.b32encode(cid).decode().lower().rstrip("=")


def car(blocks):
    """A CAR byte string with a header naming no roots, then each block under its CID."""
    header = cbor({"version": 1, "roots": []})
    parts = [varint(len(header)), header]
    for data in blocks:
        cid = block_cid(data)
        parts += [varint(len(cid) + len(data)), cid, data]
    return b"".join(parts)


def commit_frame(seq, ops, blocks, repo="did:plc:quillmeretest", rev="3kquillmererev"):
    """A #commit message frame: `ops` are (action, path, binary CID or None), `blocks` the
    DAG-CBOR blocks its CAR holds."""
    body = {
        "seq": seq,
        "repo": repo,
        "rev": rev,
        "time": "2026-12-15T02:36:01.660Z",
        "blocks": car(blocks),
        "ops": [{"action": action, "path": path, **({"cid": Link(cid)} if cid else {})}
                for action, path, cid in ops],
    }
    return cbor({"op": 1, "t": "#commit"}) + cbor(body)
