"""Resources that neighbours on the same host can grow: descriptors (subscribers that come and go,
more subscribers than the process may open), the channel's memory (large events held for a
subscriber that does not read, a channel far larger than what it holds) and subscribers that stop
reading altogether.

Each case checks that the service stays up, goes on delivering to a well-behaved subscriber, and
stays within a bound read from /proc."""

import json
import os
import resource
import socket
import threading
import time
import unittest

from harness import SANITIZED, RssSampler, base_env, proc_memory_kib, wait_until
from relay import identity_frame
from subscriber import Subscriber
from test_ingest import TIMEOUT, IngestCase, hold_open

MIB = 1024 * 1024


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def send_paced(send, frames, sub, already=0, batch=8):
    """Sends `frames` a batch at a time, each once `sub` has the one before: the channel's bound,
    not the test subscriber's speed, decides what a slow subscriber loses."""
    for start in range(0, len(frames), batch):
        send(frames[start:start + batch])
        sub.wait_count(already + min(start + batch, len(frames)), timeout=TIMEOUT)


class Bounds(IngestCase, unittest.TestCase):
    def relay_on_demand(self):
        """A relay that sends the frames put in `batches` one batch at a time, when asked, on its
        newest connection."""
        batches = []
        ready = threading.Condition()
        newest = [None]

        def script(conn):
            with ready:
                newest[0] = conn
                ready.notify_all()
            while True:
                with ready:
                    if not ready.wait_for(lambda: batches or newest[0] is not conn, TIMEOUT * 5):
                        return
                    if newest[0] is not conn:
                        return
                    batch = batches.pop(0)
                for frame in batch:
                    conn.send_binary(frame)

        def send(frames):
            with ready:
                batches.append(list(frames))
                ready.notify_all()

        return self.start_relay(script), send

    def start_service(self, relay, extra="", env=None):
        # The relay above never answers pings; these tests are not about the relay going quiet.
        return super().start_service(relay, extra="idle_timeout_secs = 3600\n" + extra, env=env)

    def check_delivers(self, service, send, first_seq):
        """A new subscriber gets the next event the relay sends."""
        sub = self.subscribe(service)
        send([identity_frame(first_seq)])
        [payload] = sub.wait_count(1, timeout=TIMEOUT)
        self.assertEqual(json.loads(payload)["identity"]["seq"], first_seq)
        sub.close()

    def test_subscribers_that_come_and_go_give_their_descriptors_back_at_once(self):
        relay, send = self.relay_on_demand()
        service = self.start_service(relay)
        pid = service.proc.pid
        self.check_delivers(service, send, 1)
        wait_until(lambda: open_descriptors(pid) <= 40, TIMEOUT, "the first subscriber to go")
        baseline = open_descriptors(pid)
        # The relay is quiet: nothing is written to these subscribers that could reveal they left.
        for _ in range(2000):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(self.ws.socket_path)
            s.close()
        service.wait_for_lines('"IPC subscriber connected"', 2001, timeout=TIMEOUT)
        accepted = time.monotonic()
        wait_until(lambda: open_descriptors(pid) <= baseline, 10, "descriptors back at baseline")
        self.assertLess(time.monotonic() - accepted, 1.0)
        self.check_delivers(service, send, 2)
        self.assertIsNone(service.proc.poll())

    def tolerating_dynamic_type_reports(self):
        """The environment of a sanitized service that is to run out of descriptors.

        UBSan checks an object's dynamic type by writing its vtable into a pipe to see that it is
        readable; with no descriptor left the pipe cannot be made, and the check reports a bad
        type where there is none. A suppression cannot help: UBSan reads its suppressions file at
        its first report, when no file can be opened. So this service's UBSan reports do not
        halt it, and `assert_only_dynamic_type_reports` fails the test on any other kind."""
        if not SANITIZED:
            return None
        options = os.environ.get("UBSAN_OPTIONS", "")
        return base_env(UBSAN_OPTIONS=f"{options}:halt_on_error=0".lstrip(":"))

    def assert_only_dynamic_type_reports(self, service):
        reports = [line for line in service.stderr_lines if "runtime error:" in line]
        self.assertEqual([line for line in reports
                          if "which does not point to an object of type" not in line], [])

    def test_out_of_descriptors_accepting_pauses_and_the_service_goes_on(self):
        relay, send = self.relay_on_demand()
        service = self.start_service(relay, env=self.tolerating_dynamic_type_reports())
        pid = service.proc.pid
        # What `ulimit -n 64` gives a service started from a shell.
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (64, 64))
        crowd = []
        for _ in range(100):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(self.ws.socket_path)  # queued in the backlog once the service is full
            crowd.append(s)
        service.wait_for_line('"IPC accept failed, pausing"', timeout=TIMEOUT)
        self.assertLessEqual(open_descriptors(pid), 64)
        time.sleep(2.5)  # warnings come at most once a second, however often accept fails
        warnings = service.log_events("IPC accept failed, pausing")
        self.assertLessEqual(len(warnings), 4)
        self.assertEqual(warnings[0]["level"], "WARN")
        self.assertIn("Too many open files", warnings[0]["fields"]["err"])
        # Descriptors come back as the crowd leaves, and a well-behaved subscriber is served.
        for s in crowd:
            s.close()
        # Every one of them is accepted in the end, and given up as soon as it is seen to be gone.
        service.wait_for_lines('"IPC subscriber connected"', len(crowd), timeout=TIMEOUT)
        self.check_delivers(service, send, 1)
        self.assertIsNone(service.proc.poll())
        self.assert_only_dynamic_type_reports(service)

    def test_large_events_for_a_subscriber_that_does_not_read_stay_within_the_byte_bound(self):
        max_bytes = 96 * MIB
        relay, send = self.relay_on_demand()
        # The slow subscriber must stay connected, losing events, for the whole test: a sanitized
        # build takes longer than the default stall time to send them all.
        service = self.start_service(relay, extra=f"broadcast_max_bytes = {max_bytes}\n"
                                                  "subscriber_stall_secs = 3600\n")
        pid = service.proc.pid
        sampler = RssSampler(pid)
        slow = self.subscribe(service, read=False)
        fast = self.subscribe(service)
        # The memory bound is checked in the plain build only; sanitized builds check the same
        # losses with fewer events, in a fourth of the time: enough that the loss stays over half
        # whatever the slow subscriber took before it stopped (up to 64 at a time) and the 96 the
        # bound keeps in the channel.
        total = 400 if SANITIZED else 1500
        big = "h" * MIB
        send_paced(send, [identity_frame(seq, handle=big) for seq in range(1, total + 1)], fast)
        peak = sampler.stop()
        fast_seqs = [e["identity"]["seq"] for e in fast.events()]
        self.assertEqual(fast_seqs, list(range(1, total + 1)))
        if not SANITIZED:
            self.assertLess(peak, (max_bytes + 64 * MIB) // 1024,
                            f"peak {peak} KiB over {sampler.baseline_kib} KiB at the start")
        # The slow subscriber lost what the bound released, counted when it was released.
        dropped = self.family("quillmere_translator_events_dropped_total")
        self.assertGreater(dropped.get("ipc_lag", 0), total // 2)
        # Once it leaves, nobody can read what is held, and the memory goes back.
        slow.close()
        if not SANITIZED:
            wait_until(lambda: proc_memory_kib(pid)["VmRSS"] < sampler.baseline_kib + 32 * 1024,
                       TIMEOUT, "memory released after the last reader left")
        fast.close()
        self.check_delivers(service, send, total + 1)

    def test_a_huge_broadcast_buffer_takes_memory_only_for_the_events_held(self):
        # 2^27 slots: 2 GiB if they were all allocated at the start.
        relay, send = self.relay_on_demand()
        service = self.start_service(relay, extra="broadcast_buffer = 134217728\n"
                                                  "subscriber_stall_secs = 3600\n")
        pid = service.proc.pid
        sampler = RssSampler(pid)
        slow = self.subscribe(service, read=False)
        fast = self.subscribe(service)
        # Held for the subscriber that does not read, so the ring grows to hold them all.
        total = 20000
        send_paced(send, [identity_frame(seq) for seq in range(1, total + 1)], fast, batch=500)
        peak = sampler.stop()
        self.assertEqual([e["identity"]["seq"] for e in fast.events()], list(range(1, total + 1)))
        if not SANITIZED:
            self.assertLess(peak, 128 * 1024, f"peak {peak} KiB")
        slow.close()
        fast.close()
        self.check_delivers(service, send, total + 1)

    def test_a_subscriber_that_never_reads_is_dropped_after_the_stall_time(self):
        relay, send = self.relay_on_demand()
        service = self.start_service(relay, extra="subscriber_stall_secs = 3\nbroadcast_buffer = 64\n")
        stalled = self.subscribe(service, read=False)
        healthy = self.subscribe(service)
        total = 400
        handle = "h" * 16000  # fills the stalled subscriber's socket buffer quickly
        sent_at = time.monotonic()
        send_paced(send, [identity_frame(seq, handle=handle) for seq in range(1, total + 1)],
                   healthy)
        # Its loss shows while it is still connected, not only when it would read again.
        dropped = self.family("quillmere_translator_events_dropped_total")
        self.assertGreater(dropped.get("ipc_lag", 0), 0)
        line = service.wait_for_line('"IPC subscriber stalled"', timeout=TIMEOUT)
        self.assertGreaterEqual(time.monotonic() - sent_at, 3.0)
        [event] = service.log_events("IPC subscriber stalled")
        self.assertEqual(event["level"], "WARN")
        self.assertEqual(event["fields"]["pid"], os.getpid())
        # Its connection is closed: after what the kernel buffered, it reads the end.
        stalled.start_reading()
        wait_until(lambda: stalled.closed, TIMEOUT, "the stalled subscriber's connection to close")
        received = len(stalled.payloads)
        dropped = self.family("quillmere_translator_events_dropped_total")
        # Every event is delivered, lost to the channel, or counted at the drop: nothing twice.
        self.assertEqual(received + dropped["ipc_lag"] + dropped["ipc_stalled"], total, line)
        self.assertGreater(dropped["ipc_stalled"], 0)
        self.assertEqual(len(healthy.payloads), total)
        self.check_delivers(service, send, total + 1)


if __name__ == "__main__":
    unittest.main()
