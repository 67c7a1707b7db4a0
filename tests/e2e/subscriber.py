"""A Unix-socket subscriber for end-to-end tests: reads length-prefixed JSON frames."""

import json
import socket
import threading
import time

import frames as framing


class Subscriber:
    """Connects to the service's IPC socket and collects every frame on a background thread."""

    def __init__(self, path, timeout=10.0, read=True):
        deadline = time.monotonic() + timeout
        while True:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.payloads = []
        self.arrived_at = []  # time.monotonic() of each payload's arrival
        self.closed = False
        self._buf = b""
        self._cond = threading.Condition()
        self._thread = None
        if read:
            self.start_reading()

    def start_reading(self):
        self._thread = threading.Thread(target=self._read_loop, daemon=True)
        self._thread.start()

    def _read_exact(self, n):
        # Reads in large chunks and keeps what goes beyond `n` for the next call.
        while len(self._buf) < n:
            chunk = self.sock.recv(max(65536, n - len(self._buf)))
            if not chunk:
                raise EOFError
            self._buf += chunk
        out, self._buf = self._buf[:n], self._buf[n:]
        return out

    def _read_loop(self):
        try:
            while True:
                payload = framing.read_frame(self._read_exact)
                with self._cond:
                    self.payloads.append(payload)
                    self.arrived_at.append(time.monotonic())
                    self._cond.notify_all()
        except (EOFError, OSError):
            with self._cond:
                self.closed = True
                self._cond.notify_all()

    def send(self, payload):
        """Sends `payload` (bytes, or an object written as JSON) to the service as one frame."""
        if not isinstance(payload, bytes):
            payload = json.dumps(payload).encode()
        self.sock.sendall(framing.frame(payload))

    def wait_for(self, predicate, timeout=20.0):
        """Waits until `predicate(payloads so far)` is true or the connection closed; returns the
        payloads, or raises TimeoutError."""
        with self._cond:
            if not self._cond.wait_for(lambda: predicate(self.payloads) or self.closed, timeout):
                raise TimeoutError(f"condition not met with {len(self.payloads)} frames")
            return list(self.payloads)

    def wait_count(self, n, timeout=20.0):
        with self._cond:
            ok = self._cond.wait_for(lambda: len(self.payloads) >= n or self.closed, timeout)
            if not ok or len(self.payloads) < n:
                raise TimeoutError(f"expected {n} events, got {len(self.payloads)}")
            return list(self.payloads)

    def arrivals(self):
        """time.monotonic() of each payload's arrival so far."""
        with self._cond:
            return list(self.arrived_at)

    def events(self):
        with self._cond:
            return [json.loads(p) for p in self.payloads]

    def close(self):
        # shutdown first: a plain close is deferred while the reader thread sits in recv, and the
        # service would go on writing into a socket it believes is open.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass


def strip_time_us(payload):
    """The event bytes without the `"time_us":N,` member the service stamps."""
    text = payload.decode() if isinstance(payload, bytes) else payload
    start = text.index('"time_us":')
    end = text.index(",", start)
    return text[:start] + text[end + 1 :]
