"""The NATS stream output through failures of its servers: a relay that streams steadily, the
service, socket subscribers, and real nats-server nodes killed, frozen and started again. Each run
ends with the stream read back and checked: every event the relay sent is stored exactly once
(by Nats-Msg-Id), the cursor file never named a frame the stream did not hold together with every
frame before it, and the relay connection was never ended because of NATS.

The figures each test measures (how long subscribers waited, how often the stream's order
differs from the relay's) are printed with the test's output."""

import json
import math
import os
import signal
import sys
import threading
import time
import unittest

from harness import http_get, wait_until
from nats import NatsClient, NatsError, NatsTestCase, count_by_header
from relay import OP_BINARY, commit_frame, identity_frame, ws_frame
from test_ingest import TIMEOUT, IngestCase

STREAM = "QUILLMERE"
COLLECTIONS = ["app.bsky.feed.like", "app.bsky.feed.post", "app.bsky.graph.follow"]
LEADER_ELECTED = f"$JS.EVENT.ADVISORY.STREAM.LEADER_ELECTED.{STREAM}"
NATS_CAUSES = {b"nats disconnected", b"nats stream not ready", b"nats not acknowledging"}
# How soon after the stream has a leader again (or after its server is back) socket subscribers
# must be receiving again.
RESUME_BOUND = 2.0


def report(text):
    print(f"\n    [figure] {text}", file=sys.stderr, flush=True)


# The relay's frames: a fixed function of the sequence number, so a test knows what was sent.

def frame_events(seq):
    """[(index, subject)] of the events of frame `seq`: every fourth frame an identity event,
    the others a commit of one to three deletes, each in a collection of its own."""
    if seq % 4 == 0:
        return [(0, "quillmere.identity")]
    return [(i, f"quillmere.commit.{COLLECTIONS[i]}") for i in range(seq % 4)]


def frame_bytes(seq):
    if seq % 4 == 0:
        return identity_frame(seq)
    ops = [("delete", f"{COLLECTIONS[i]}/3kq{seq}", None) for i in range(seq % 4)]
    return commit_frame(seq, ops, [])


def expected_messages(last):
    """{Nats-Msg-Id: subject} of every event of frames 1..last."""
    return {f"{seq}:{index}": subject
            for seq in range(1, last + 1) for index, subject in frame_events(seq)}



def thaw(pid):
    """Lets a frozen server go on, unless it has been stopped already."""
    try:
        os.kill(pid, signal.SIGCONT)
    except ProcessLookupError:
        pass

class Feed:
    """A relay script that streams frames from the one after the cursor the service asks for,
    `chunk` frames per write with `pause` seconds between writes (0: as fast as the service
    reads). `finish` ends the stream at the last frame written so far: a connection made after
    that replays up to that frame from its cursor, as a relay does, and then holds the
    connection. `conn` is the latest connection."""

    def __init__(self, chunk, pause):
        self.chunk, self.pause = chunk, pause
        self.last_sent = 0
        self.conn = None
        self._end = None  # the last frame there is, once finished
        self._lock = threading.Condition()
        self._writing = 0  # connections writing now

    def script(self, conn):
        with self._lock:
            self.conn = conn
            self._writing += 1
        seq = conn.cursor or 0
        conn.sock.settimeout(None)  # a write waits as long as the service does not read
        try:
            while True:
                with self._lock:
                    end = seq + self.chunk if self._end is None else min(seq + self.chunk,
                                                                         self._end)
                if end <= seq:
                    break
                conn.send_raw(b"".join(ws_frame(OP_BINARY, frame_bytes(s))
                                       for s in range(seq + 1, end + 1)))
                seq = end
                with self._lock:
                    self.last_sent = max(self.last_sent, seq)
                if self.pause:
                    time.sleep(self.pause)
        except OSError:
            return  # the service or the relay has gone
        finally:
            with self._lock:
                self._writing -= 1
                self._lock.notify_all()
        conn.wait_closed(timeout=600)

    def finish(self):
        """Ends the stream at the last frame written so far, waits for the writes in progress
        and returns that frame's number."""
        with self._lock:
            self._end = self.last_sent
            if not self._lock.wait_for(lambda: self._writing == 0, TIMEOUT):
                raise AssertionError(f"the relay could not write its last frames "
                                     f"(last written {self.last_sent})")
            return self.last_sent


class StreamWatch:
    """A client that goes on answering while nodes die: it connects to the first of `urls` that
    answers and moves on to the next one when a request fails."""

    def __init__(self, urls):
        self.urls = list(urls)
        self.client = None
        self._next = 0

    def _connect(self):
        for _ in range(len(self.urls)):
            url = self.urls[self._next % len(self.urls)]
            self._next += 1
            try:
                return NatsClient(url, timeout=1.0)
            except (OSError, NatsError):
                continue
        return None

    def call(self, f):
        """f(client), or None when no server answered."""
        for _ in range(2):
            if self.client is None or self.client.closed:
                self.close()
                self.client = self._connect()
                if self.client is None:
                    return None
            try:
                return f(self.client)
            except (OSError, NatsError):
                self.close()
        return None

    def last_seq(self):
        info = self.call(lambda c: c.stream_info(STREAM, timeout=1.0))
        return None if info is None else info["state"]["last_seq"]

    def close(self):
        if self.client is not None:
            self.client.close()
            self.client = None


class CursorSampler:
    """Reads the cursor file, then the stream's last sequence, every `interval` seconds on a
    thread of its own: a cursor C read before last sequence L means that when C was written,
    every event of frames up to C was in the stream at a sequence at most L."""

    def __init__(self, cursor_path, urls, interval=0.1):
        self.cursor_path = cursor_path
        self.watch = StreamWatch(urls)
        self.samples = []  # (cursor or None, last stream sequence or None)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(interval,), daemon=True)
        self._thread.start()

    def _run(self, interval):
        while not self._stop.is_set():
            try:
                with open(self.cursor_path, "rb") as f:
                    cursor = int(f.read())
            except (OSError, ValueError):
                cursor = None
            self.samples.append((cursor, self.watch.last_seq() if cursor is not None else None))
            self._stop.wait(interval)

    def stop(self):
        self._stop.set()
        self._thread.join(10)
        self.watch.close()
        return self.samples


def stored_through(messages, last):
    """[k] = the highest stream sequence at which an event of frames 1..k was first stored
    (math.inf when one of them is not stored), for k = 0..last."""
    first = {}
    for m in messages:
        first.setdefault(m.headers.get("Nats-Msg-Id"), m.seq)
    out = [0]
    for seq in range(1, last + 1):
        here = max((first.get(f"{seq}:{index}", math.inf) for index, _ in frame_events(seq)),
                   default=0)
        out.append(max(out[-1], here))
    return out


def order_figures(messages, wanted):
    """How the stream's order differs from the relay's: (events stored after one the relay sent
    later, the places where the order goes back as (stream sequence, id before, id there), the
    most events the relay sent between an event and a later one stored before it). `wanted`
    lists the ids in the relay's order."""
    place = {message_id: i for i, message_id in enumerate(wanted)}
    highest, previous, late, breaks, reach = -1, None, 0, [], 0
    for m in messages:
        here = place[m.headers["Nats-Msg-Id"]]
        if here < highest:
            late += 1
            reach = max(reach, highest - here)
        if previous is not None and here < place[previous]:
            breaks.append((m.seq, previous, m.headers["Nats-Msg-Id"]))
        highest = max(highest, here)
        previous = m.headers["Nats-Msg-Id"]
    return late, breaks, reach


def arrival_silences(arrivals, start, end):
    """The longest wait for an event between `start` and `end` (from `start` to the first
    arrival after it, then between arrivals), and the time of the first arrival after `start`."""
    after = [t for t in arrivals if start < t <= end]
    points = [start] + after + ([end] if not after or after[-1] < end else [])
    longest = max(b - a for a, b in zip(points, points[1:]))
    return longest, (after[0] if after else None)


def nats_log(service):
    """The service's log lines from its NATS output and its warnings, as short text: the time
    of day, the level, the message and the other fields."""
    out = []
    for line in service.stdout_lines:
        try:
            event = json.loads(line)
        except ValueError:
            continue
        if "nats" in event.get("target", "") or event.get("level") in ("WARN", "ERROR"):
            fields = dict(event.get("fields", {}))
            message = fields.pop("message", "")
            out.append(f"{event.get('timestamp', '')[11:23]} {event.get('level')} {message} "
                       + " ".join(f"{k}={v}" for k, v in fields.items()))
    return out


def upstream_read(case):
    return sum(case.family("quillmere_upstream_events_total").values())


class StreamFaultCase(IngestCase, NatsTestCase):
    """A steady relay, the service publishing to NATS with the cursor written at once, a socket
    subscriber and a cursor sampler, and the checks every fault ends with."""

    def start_streaming(self, urls, feed, nats_extra=""):
        relay = self.start_relay(feed.script)
        servers = ", ".join(f'"{u}"' for u in urls)
        service = self.start_service(relay, extra="cursor_flush_secs = 0\n[translator.nats]\n"
                                     f"servers = [{servers}]\n" + nats_extra)
        sub = self.subscribe(service)
        self.sampler = CursorSampler(self.ws.cursor_path, urls)
        self.addCleanup(self.sampler.stop)
        return relay, service, sub

    def wait_stored(self, watch, count, timeout=TIMEOUT):
        wait_until(lambda: (watch.last_seq() or 0) >= count, timeout,
                   f"{count} messages in the stream")

    def assert_after_faults(self, name, relay, service, feed, watch, connections=1):
        """The checks every run ends with, once the relay has stopped writing: each event sent
        stored exactly once under its subject, the cursor file at the last frame and never ahead
        of the stream, no relay connection but the `connections` expected, the service still
        running."""
        last = feed.finish()
        wanted = expected_messages(last)
        # The cursor reaches the last frame once the stream holds every event; when it does not,
        # what the stream holds says why.
        try:
            wait_until(lambda: self.cursor_file() == f"{last}\n".encode(), TIMEOUT,
                       f"the cursor of the last frame, {last}")
            cursor_error = None
        except AssertionError as e:
            nats_series = {k[0]: v for k, v in self.metrics().items()
                           if k[0].startswith("quillmere_nats_")}
            cursor_error = (f"{e}; the cursor file holds {self.cursor_file()!r}; /health "
                            f"{http_get(self.port, '/health')}; {nats_series}; NATS log: "
                            f"{nats_log(service)[-12:]}")
        messages = watch.call(lambda c: c.consume_stream(STREAM, timeout=10.0))
        self.assertIsNotNone(messages, "no server answered to read the stream back")
        samples = self.sampler.stop()

        ids = count_by_header(messages, "Nats-Msg-Id")
        missing = sorted(set(wanted) - set(ids), key=lambda i: tuple(map(int, i.split(":"))))
        repeated = {i: n for i, n in ids.items() if n > 1}
        strays = sorted(set(ids) - set(wanted), key=str)
        self.assertEqual((missing[:20], len(missing), repeated, strays), ([], 0, {}, []),
                         "(missing ids, how many, ids stored more than once, ids never sent)")
        wrong = [(m.headers["Nats-Msg-Id"], m.subject) for m in messages
                 if m.subject != wanted[m.headers["Nats-Msg-Id"]]
                 or m.headers.get("Quillmere-Seq") != m.headers["Nats-Msg-Id"].split(":")[0]]
        self.assertEqual(wrong[:10], [], "messages under the wrong subject or Quillmere-Seq")

        through = stored_through(messages, last)
        # The stream's last sequence never goes back: a lower one came from a node that has just
        # restarted and answers from its old state until it has caught up.
        highest, current = 0, []
        for c, l in samples:
            current.append((c, l if l is None or l >= highest else None))
            highest = max(highest, l or 0)
        samples = current
        ahead = [(c, l, through[c]) for c, l in samples
                 if c is not None and (c > last or (l is not None and through[c] > l))]
        self.assertEqual(ahead[:10], [], "(cursor, stream's last sequence when read, sequence "
                         "by which the frames up to the cursor were stored)")
        checked = sum(1 for c, l in samples if c is not None and l is not None)

        late, breaks, reach = order_figures(messages, wanted)
        count = len(messages)
        report(f"{name}: {count} events in {last} frames; out of the relay's order: {late} "
               f"events ({100.0 * late / count:.3f} %) stored after a later one, in "
               f"{len(breaks)} places where the order goes back {breaks[:5]}, at most {reach} "
               f"events from their place; cursor samples checked: {checked}")
        self.assertIsNone(cursor_error)
        self.assertGreater(checked, 10)
        self.assertEqual((relay.connections, relay.accepted), (connections, connections),
                         "relay connections")
        self.assertIsNone(service.proc.poll())


class ClusterFaults(StreamFaultCase, unittest.TestCase):
    def leader(self, cluster, watch):
        """The index of the node that leads the stream, once one does."""
        names = [node.name for node in cluster.nodes]

        def current():
            info = watch.call(lambda c: c.stream_info(STREAM, timeout=1.0))
            leader = (info or {}).get("cluster", {}).get("leader")
            return names.index(leader) + 1 if leader in names else None

        return wait_until(current, TIMEOUT, "a stream leader") - 1

    def service_node(self, cluster, service):
        """The index of the node the service is connected to, from its TCP connections."""
        inodes = set()
        for fd in os.listdir(f"/proc/{service.proc.pid}/fd"):
            try:
                target = os.readlink(f"/proc/{service.proc.pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        ports = {node.port: i for i, node in enumerate(cluster.nodes)}
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                port = int(fields[2].split(":")[1], 16)
                if fields[3] == "01" and fields[9] in inodes and port in ports:
                    return ports[port]
        return None

    def wait_replicas_current(self, watch, count):
        def current():
            info = watch.call(lambda c: c.stream_info(STREAM, timeout=1.0)) or {}
            replicas = info.get("cluster", {}).get("replicas", [])
            return len(replicas) == count and all(r.get("current") for r in replicas)

        wait_until(current, TIMEOUT, f"{count} current replicas")

    def test_the_stream_leader_then_a_follower_killed_while_the_relay_streams(self):
        cluster = self.start_nats_cluster()
        # About 400 frames (700 events) a second; at most 300 unacknowledged events, so a stream
        # that stops acknowledging pauses the relay within a second.
        feed = Feed(chunk=4, pause=0.01)
        relay, service, sub = self.start_streaming(cluster.urls, feed,
                                                   "replicas = 3\nmax_pending = 300\n")
        watch = StreamWatch(cluster.urls)
        self.addCleanup(watch.close)
        self.wait_stored(watch, 1000)

        # The leader: the new leader's advisory, read on a node that stays, marks the moment
        # the stream can take messages again.
        leader = self.leader(cluster, watch)
        observer = self.nats_connect(cluster.nodes[(leader + 1) % 3])
        advisories = observer.subscribe(LEADER_ELECTED)
        observer.flush()
        connected_to = self.service_node(cluster, service)
        killed_at = time.monotonic()
        cluster.kill(leader)
        advisory = json.loads(advisories.next_msg(timeout=TIMEOUT).payload)
        elected_at = time.monotonic()
        self.assertNotEqual(advisory.get("leader"), cluster.nodes[leader].name)
        time.sleep(RESUME_BOUND + 3)
        longest, first = arrival_silences(sub.arrivals(), elected_at, time.monotonic())
        outage, _ = arrival_silences(sub.arrivals(), killed_at - 1, elected_at + RESUME_BOUND)
        report(f"stream leader node{leader} killed (the service was connected to "
               f"node{connected_to}): new leader {advisory.get('leader')} "
               f"{elected_at - killed_at:.2f} s later; subscribers' first event after it "
               f"{(first or math.inf) - elected_at:.3f} s later, longest wait after it "
               f"{longest:.3f} s, longest wait around the fault {outage:.3f} s")
        waits = [("after the new leader", longest)]
        self.assertTrue(service.log_events("NATS stream has a new leader"))

        # A follower, the one the service is connected to when it can be.
        cluster.restart(leader)
        self.wait_replicas_current(watch, 2)
        leader = self.leader(cluster, watch)
        connected_to = self.service_node(cluster, service)
        follower = connected_to if connected_to not in (None, leader) else (leader + 1) % 3
        killed_at = time.monotonic()
        cluster.kill(follower)
        time.sleep(RESUME_BOUND + 3)
        longest, first = arrival_silences(sub.arrivals(), killed_at, time.monotonic())
        report(f"follower node{follower} killed (the service was connected to "
               f"node{connected_to}, leader node{leader}): subscribers' first event after it "
               f"{(first or math.inf) - killed_at:.3f} s later, longest wait {longest:.3f} s")
        waits.append(("after a follower died", longest))

        series = self.metrics()
        report(f"cluster: republished {series[('quillmere_nats_republished_total', None)]}, "
               f"publish errors {series[('quillmere_nats_publish_errors_total', None)]}")
        self.assert_after_faults("cluster", relay, service, feed, watch)
        self.assertEqual([w for w in waits if w[1] > RESUME_BOUND], [],
                         f"socket subscribers waited longer than {RESUME_BOUND} s; NATS log: "
                         f"{nats_log(service)}")


class SingleNodeFaults(StreamFaultCase, unittest.TestCase):
    def test_a_server_frozen_for_twenty_seconds(self):
        server = self.start_nats()
        feed = Feed(chunk=8, pause=0.01)
        relay, service, sub = self.start_streaming([server.url], feed, "max_pending = 2000\n")
        watch = StreamWatch([server.url])
        self.addCleanup(watch.close)
        self.wait_stored(watch, 2000)
        watch.close()  # a frozen server answers no request; the sampler's client waits it out

        os.kill(server.pid, signal.SIGSTOP)
        self.addCleanup(thaw, server.pid)
        frozen_at = time.monotonic()
        # (seconds into the freeze, /health, quillmere_nats_ack_stalled, events read from the
        # relay, quillmere_nats_pending_acks)
        answers = []
        while time.monotonic() - frozen_at < 20:
            series = self.metrics()
            answers.append((time.monotonic() - frozen_at, http_get(self.port, "/health"),
                            series[("quillmere_nats_ack_stalled", None)],
                            sum(self.family("quillmere_upstream_events_total", series).values()),
                            series[("quillmere_nats_pending_acks", None)]))
            time.sleep(0.5)
        said_while_frozen = (len(service.log_events("NATS not acknowledging, relay paused")),
                             len(service.log_events("NATS acknowledging again")))
        os.kill(server.pid, signal.SIGCONT)
        thawed_at = time.monotonic()
        report("frozen: /health " + ", ".join(f"{a[0]:.1f}s {a[1][1].decode()}"
                                              for a in answers[::2]))
        report(f"frozen: quillmere_nats_pending_acks at most {max(a[4] for a in answers)} "
               "with max_pending = 2000")

        wait_until(lambda: http_get(self.port, "/health") == (200, b"ok"), TIMEOUT,
                   "/health ok after the thaw")
        healthy_at = time.monotonic()
        wait_until(lambda: [t for t in sub.arrivals() if t > thawed_at], TIMEOUT,
                   "events to subscribers after the thaw")
        _, first = arrival_silences(sub.arrivals(), thawed_at, time.monotonic() + 0.001)
        report(f"frozen 20 s: first event to subscribers {(first or math.inf) - thawed_at:.3f} s "
               f"after SIGCONT, /health ok {healthy_at - thawed_at:.3f} s after it")
        watch = StreamWatch([server.url])
        self.addCleanup(watch.close)
        self.assert_after_faults("frozen", relay, service, feed, watch)

        # Once the acknowledgements are 5 s late (with a margin), /health names the NATS cause
        # until the thaw, the relay is not read, and at most max_pending events wait.
        context = f"{answers}; NATS log: {nats_log(service)}"
        late = [a for a in answers if a[0] >= 7]
        self.assertEqual([(a[1][0], a[1][1] in NATS_CAUSES) for a in late],
                         [(503, True)] * len(late), context)
        stalled = [a for a in late if a[1] == (503, b"nats not acknowledging")]
        self.assertTrue(stalled, context)
        self.assertEqual({a[2] for a in stalled}, {1}, context)
        self.assertEqual(len({a[3] for a in late}), 1, "the relay was read while frozen")
        # The frame that reaches the bound is held whole: up to 2 events in this feed.
        self.assertLessEqual(max(a[4] for a in answers), 2000 + 1, f"max_pending exceeded: {context}")
        # Said once while frozen, and "again" only once it acknowledges.
        self.assertEqual(said_while_frozen, (1, 0), context)
        self.assertTrue(service.log_events("NATS acknowledging again"))

    def test_a_server_killed_at_full_speed_and_started_again_after_1_5_and_20_seconds(self):
        server = self.start_nats()
        feed = Feed(chunk=50, pause=0)
        relay, service, sub = self.start_streaming([server.url], feed)
        watch = StreamWatch([server.url])
        self.addCleanup(watch.close)
        base, waits = 0, []
        for downtime in (1, 5, 20):
            base += 3000
            self.wait_stored(watch, base)
            watch.close()
            server.kill()
            killed_at = time.monotonic()
            time.sleep(min(downtime, 1))
            read = upstream_read(self)
            time.sleep(downtime - min(downtime, 1))
            if downtime > 1:
                self.assertEqual(http_get(self.port, "/health"), (503, b"nats disconnected"))
                self.assertEqual(upstream_read(self), read, "the relay was read without NATS")
            server.start()
            started_at = time.monotonic()
            wait_until(lambda: [t for t in sub.arrivals() if t > started_at], TIMEOUT,
                       "events to subscribers after the restart")
            _, first = arrival_silences(sub.arrivals(), started_at, time.monotonic() + 0.001)
            report(f"killed for {downtime} s: first event to subscribers {first - started_at:.3f} s"
                   f" after the server answered again ({started_at - killed_at:.1f} s after the "
                   f"kill)")
            waits.append((downtime, first - started_at))
            base = watch.last_seq() or base
        series = self.metrics()
        report(f"killed: republished {series[('quillmere_nats_republished_total', None)]}, "
               f"publish errors {series[('quillmere_nats_publish_errors_total', None)]}")
        self.assert_after_faults("killed and restarted", relay, service, feed, watch)
        self.assertGreater(series[("quillmere_nats_republished_total", None)], 0)
        self.assertTrue(service.log_events("NATS events published again"))
        self.assertEqual([w for w in waits if w[1] > RESUME_BOUND], [],
                         f"(downtime, wait) over {RESUME_BOUND} s; NATS log: {nats_log(service)}")

    def test_a_relay_connection_lost_while_nats_is_down_is_made_again_at_the_usual_pace(self):
        server = self.start_nats()
        feed = Feed(chunk=10, pause=0.01)
        relay, service, sub = self.start_streaming([server.url], feed)
        watch = StreamWatch([server.url])
        self.addCleanup(watch.close)
        self.wait_stored(watch, 1000)
        watch.close()
        server.kill()
        time.sleep(1)
        # The relay ends the connection while the service waits for NATS.
        feed.conn.abort()
        dropped_at = time.monotonic()
        time.sleep(3)
        server.start()
        started_at = time.monotonic()
        relay.wait_connections(2, timeout=TIMEOUT)
        reconnected_at = relay.upgraded_at[1]
        report(f"relay connection dropped while NATS was down: made again "
               f"{reconnected_at - dropped_at:.2f} s after the drop, "
               f"{reconnected_at - started_at:.2f} s after NATS was back; resumed from "
               f"{relay.paths[1]}")
        # Made again within the relay's own reconnect delay (at most 0.4 s here), whether or not
        # NATS is back by then.
        self.assertLess(reconnected_at - dropped_at, 3.0 + 2.0)
        self.assertLess(reconnected_at - started_at, 2.0)
        watch = StreamWatch([server.url])
        self.addCleanup(watch.close)
        self.wait_stored(watch, (watch.last_seq() or 0) + 1000)
        self.assert_after_faults("relay connection lost while NATS was down", relay, service,
                                 feed, watch, connections=2)


if __name__ == "__main__":
    unittest.main()
