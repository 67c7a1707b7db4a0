"""Subscribers' own filters, sent over the socket, against the real service fed the recorded
stream: what each subscriber receives, the answers, the switch from one filter to the next, the
refusals and the bounds."""

import functools
import json
import os
import socket
import subprocess
import time
import unittest

import frames as framing
from harness import BIN_DIR, SANITIZED, base_env, proc_memory_kib, wait_until
from relay import identity_frame
from subscriber import Subscriber, strip_time_us
from test_ingest import TIMEOUT, IngestCase, mixed_events, mixed_frames

TAIL = os.path.join(BIN_DIR, "tools", "quillmere-tail", "quillmere-tail")
KINDS = ("commit", "identity", "account", "sync")
D1 = "did:plc:4hsgvyomolaafiwiicwls4ly"  # 337 events of the recording, identity ones among them
D2 = "did:plc:h6qjlwuzijz7hu7ynpjrgezf"  # 40


def matches(flt, event):
    """Whether `event` passes `flt`: the oracle the service's matching is held to."""
    if "kinds" in flt and event["kind"] not in flt["kinds"]:
        return False
    if "dids" in flt and event["did"] not in flt["dids"]:
        return False
    if "collections" in flt and event["kind"] == "commit":
        collection = event["commit"]["collection"]
        return any(collection == entry or (entry.endswith(".*") and
                                           collection.startswith(entry[:-1]))
                   for entry in flt["collections"])
    return True


def answer_for(flt, sync=False):
    """The answer that puts `flt` in force."""
    known = KINDS if sync else KINDS[:3]
    return {
        "kind": "filter",
        "collections": len(set(flt["collections"])) if "collections" in flt else None,
        "dids": len(set(flt["dids"])) if "dids" in flt else None,
        "kinds": [k for k in known if k in flt.get("kinds", known)],
    }


def is_answer(payload):
    return json.loads(payload)["kind"] in ("filter", "error")


def process_cpu_seconds(pid):
    """User and system CPU time a process has used, from /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def plc(n):
    """A distinct, valid did:plc DID for each n."""
    alphabet = "abcdefghijklmnopqrstuvwxyz234567"
    digits = []
    for _ in range(24):
        digits.append(alphabet[n % 32])
        n //= 32
    return "did:plc:" + "".join(digits)


class FilterCase(IngestCase):
    def recording(self):
        """The recorded events as the service writes them without time_us, and parsed."""
        lines = mixed_events()
        return lines, [json.loads(line) for line in lines]

    def filtered(self, service, flt, sync=False):
        """A subscriber whose filter `flt` (an object, or the frame's bytes) is in force."""
        sub = self.subscribe(service)
        sub.send(flt)
        [answer] = sub.wait_count(1, timeout=TIMEOUT)
        self.assertEqual(json.loads(answer)["kind"], "filter", answer)
        return sub

    def ask(self, sub, payload):
        """Sends one frame and returns the answer it gets (the subscriber receives no event)."""
        before = len(sub.payloads)
        sub.send(payload)
        return json.loads(sub.wait_count(before + 1, timeout=TIMEOUT)[before])

    def counter(self, name):
        return self.family(name).get(None, 0)


class Selection(FilterCase, unittest.TestCase):
    # (the frame sent, the filter it means for the oracle)
    TABLE = [
        ({"collections": ["app.bsky.feed.post"]}, None),
        ({"collections": ["app.bsky.graph.*"]}, None),
        ({"collections": ["app.bsky.feed.post", "app.bsky.graph.*", "app.bsky.graph.follow",
                          "app.bsky.feed.post"]}, None),
        ({"kinds": ["identity", "account"]}, None),
        ({"dids": [D1, D2, D1]}, None),
        ({"dids": []}, None),
        ({"collections": ["app.bsky.feed.*", "chat.*"], "dids": [D1, "did:web:example.com"],
          "kinds": ["commit"]}, None),
        ({}, None),
        ({"collections": []}, None),
        ({"kinds": ["commit"], "collections": ["com.example.*",
                                               "org.example-lab.harness.camelCaseRecord"]}, None),
        # Escapes are JSON's business: they are resolved before an entry is looked at.
        (b' {"collections" : ["\\u0061pp.bsky.feed.like"], "kinds": ["comm\\u0069t"]} ',
         {"collections": ["app.bsky.feed.like"], "kinds": ["commit"]}),
    ]

    def test_each_subscriber_receives_exactly_what_its_filter_selects(self):
        relay, go = self.gated_relay(mixed_frames())
        service = self.start_service(relay)
        plain = self.subscribe(service)
        subs = []
        for frame, meaning in self.TABLE:
            flt = meaning if meaning is not None else frame
            sub = self.subscribe(service)
            sub.send(frame)
            subs.append((flt, sub))
        for _, sub in subs:
            sub.wait_count(1, timeout=TIMEOUT)
        go.set()

        lines, events = self.recording()
        payloads = plain.wait_count(len(lines), timeout=TIMEOUT)
        # A subscriber that never writes gets the stream as it always did: events only.
        self.assertEqual([strip_time_us(p).encode() for p in payloads], lines)
        expected = {id(sub): [l for l, e in zip(lines, events) if matches(flt, e)]
                    for flt, sub in subs}
        for flt, sub in subs:
            sub.wait_count(1 + len(expected[id(sub)]), timeout=TIMEOUT)
        # Nothing more comes: every event each filter dropped is counted.
        dropped = sum(len(lines) - len(e) for e in expected.values())
        wait_until(lambda: self.counter("quillmere_translator_ipc_events_filtered_total") == dropped,
                   TIMEOUT, f"{dropped} events filtered")
        for flt, sub in subs:
            with self.subTest(flt):
                answer, *rest = sub.payloads
                self.assertEqual(json.loads(answer), answer_for(flt))
                self.assertEqual([strip_time_us(p).encode() for p in rest], expected[id(sub)])
        self.assertEqual(self.counter("quillmere_translator_ipc_filters_active"), len(subs))
        self.assertEqual(self.counter("quillmere_translator_ipc_filter_errors_total"), 0)
        self.assertEqual(self.family("quillmere_translator_events_dropped_total"), {})

    def test_the_service_wide_collections_apply_first(self):
        relay, go = self.gated_relay(mixed_frames())
        service = self.start_service(relay, extra="wanted_collections = ['app.bsky.feed.post', "
                                                  "'app.bsky.graph.follow']\n")
        wanted = {"app.bsky.feed.post", "app.bsky.graph.follow"}
        table = [{"collections": ["app.bsky.graph.*"]}, {"kinds": ["commit"]},
                 {"collections": ["app.bsky.feed.like"]}]
        subs = [(flt, self.filtered(service, flt)) for flt in table]
        go.set()
        lines, events = self.recording()
        for flt, sub in subs:
            with self.subTest(flt):
                want = [l for l, e in zip(lines, events) if matches(flt, e) and
                        (e["kind"] != "commit" or e["commit"]["collection"] in wanted)]
                payloads = sub.wait_count(1 + len(want), timeout=TIMEOUT)
                self.assertEqual([strip_time_us(p).encode() for p in payloads[1:]], want)

    def test_an_emptied_list_lets_nothing_through_and_sync_is_a_kind_where_turned_on(self):
        service = self.start_service(extra="emit_sync_events = true\n")
        sub = self.subscribe(service)
        self.assertEqual(self.ask(sub, {"kinds": ["sync", "commit"]}),
                         answer_for({"kinds": ["sync", "commit"]}, sync=True))
        self.assertEqual(self.ask(sub, {}), answer_for({}, sync=True))
        self.assertEqual(self.ask(sub, {"kinds": []}), answer_for({"kinds": []}, sync=True))


class Switch(FilterCase, unittest.TestCase):
    def assert_switches(self, lines, events, segments):
        """`segments`: (filter, received event lines) in the order received. There must be cut
        points 0 = k0 <= k1 <= ... <= kn = len(lines) where segment i holds exactly the events of
        lines[k(i):k(i+1)] its filter selects: nothing lost, nothing twice, no event under the
        wrong filter."""

        @functools.lru_cache(maxsize=None)
        def fits(i, k):
            if i == len(segments):
                return k == len(lines)
            flt, got = segments[i]
            j = k
            for line in got:
                while j < len(lines) and not matches(flt, events[j]):
                    j += 1
                if j == len(lines) or lines[j] != line:
                    return False
                j += 1
            end = j
            while end < len(lines) and not matches(flt, events[end]):
                end += 1
            return any(fits(i + 1, cut) for cut in range(j, end + 1))

        self.assertTrue(fits(0, 0), [(flt, len(got)) for flt, got in segments])

    def test_a_change_takes_effect_exactly_at_its_answer(self):
        frames = mixed_frames()
        go = self.gate()

        def script(conn):
            go.wait(TIMEOUT)
            # Paced, so that the changes land while events flow.
            for i, frame in enumerate(frames):
                conn.send_binary(frame)
                if i % 5 == 0:
                    time.sleep(0.01)
            conn.wait_closed(timeout=600)

        relay = self.start_relay(script)
        service = self.start_service(relay)
        changes = [{"collections": ["app.bsky.feed.*"]},
                   {"kinds": ["identity", "account", "commit"], "dids": [D1, D2]},
                   {"collections": ["app.bsky.graph.*"], "kinds": ["commit"]},
                   {}]
        first = {"kinds": ["commit"], "collections": ["app.bsky.feed.like"]}
        sub = self.filtered(service, first)
        go.set()
        for n, flt in enumerate(changes, start=1):
            # Each change once some events under the one before have come.
            sub.wait_for(lambda p, n=n: len(p) > 40 * n, timeout=TIMEOUT)
            sub.send(flt)
        lines, events = self.recording()

        def complete(payloads):
            answers = [i for i, p in enumerate(payloads) if is_answer(p)]
            if len(answers) < 1 + len(changes):
                return False
            last = answers[-1]
            # After the last change ({}), every event: the recording's final one ends it.
            return len(payloads) > last + 1 and strip_time_us(payloads[-1]).encode() == lines[-1]

        payloads = sub.wait_for(complete, timeout=TIMEOUT)
        segments = []
        for payload in payloads:
            if is_answer(payload):
                flt = ([first] + changes)[len(segments)]
                self.assertEqual(json.loads(payload), answer_for(flt))
                segments.append((flt, []))
            else:
                segments[-1][1].append(strip_time_us(payload).encode())
        self.assertEqual(len(segments), 1 + len(changes))
        self.assert_switches(lines, events, segments)
        # Every change came while events flowed: each segment but the first holds some.
        self.assertTrue(all(got for _, got in segments[1:]), [len(g) for _, g in segments])


class Refusals(FilterCase, unittest.TestCase):
    LONG = "x" * 70
    TABLE = [
        # (the frame's payload, the error)
        (b'{"kinds": [', "filter is not a well-formed JSON object"),
        (b'["commit"]', "filter is not a well-formed JSON object"),
        (b"", "filter is not a well-formed JSON object"),
        (b'{"kinds": ["commit"]} {}', "filter is not a well-formed JSON object"),
        (b'{"kinds": ["\xff"]}', "filter is not valid UTF-8"),
        (b'{"kinds": ["\xed\xa0\x80"]}', "filter is not valid UTF-8"),  # a surrogate
        (b'{"kinds": ["\\ud800"]}', "kinds[0]: a string whose escapes make no UTF-8 text"),
        (b'{"collection": ["app.bsky.feed.post"]}',
         'unknown field "collection"; expected collections, dids or kinds'),
        (b'{"kinds": ["commit"], "kinds": ["account"]}', 'field "kinds" given twice'),
        (b'{"dids": "did:plc:4hsgvyomolaafiwiicwls4ly"}', "dids: expected a list of strings"),
        (b'{"collections": null}', "collections: expected a list of strings"),
        (b'{"kinds": ["commit", 1]}', "kinds[1]: expected a string"),
        (b'{"collections": ["app.bsky.feed.post", "app.bsky.*.post"]}',
         'collections[1]: "app.bsky.*.post" is not an NSID or an NSID prefix ending in ".*"'),
        (b'{"collections": ["*"]}',
         'collections[0]: "*" is not an NSID or an NSID prefix ending in ".*"'),
        (b'{"collections": ["app.bsky.feed."]}',
         'collections[0]: "app.bsky.feed." is not an NSID or an NSID prefix ending in ".*"'),
        (b'{"dids": ["did:plc:4hsgvyomolaafiwiicwls4ly", "did:PLC:x"]}',
         'dids[1]: "did:PLC:x" is not a valid DID'),
        (b'{"dids": ["did:web:example.com:"]}', 'dids[0]: "did:web:example.com:" is not a valid DID'),
        (('{"dids": ["' + LONG + '"]}').encode(),
         'dids[0]: "' + "x" * 64 + '"... is not a valid DID'),
        (b'{"kinds": ["commit", "follow"]}',
         'kinds[1]: unknown kind "follow"; expected commit, identity, account'),
        (b'{"kinds": ["sync"]}',
         'kinds[0]: "sync" events are not turned on in this service (emit_sync_events)'),
        (json.dumps({"collections": [f"com.example.c{i}" for i in range(1001)]}).encode(),
         "collections: more than 1000 entries (filter_max_collections)"),
    ]

    def test_each_refusal_names_the_fault_and_the_filter_in_force_stays(self):
        relay, go = self.gated_relay(mixed_frames())
        service = self.start_service(relay)
        in_force = {"kinds": ["identity"]}
        sub = self.filtered(service, in_force)
        for payload, error in self.TABLE:
            with self.subTest(payload=payload[:60]):
                self.assertEqual(self.ask(sub, payload), {"kind": "error", "error": error})
        # A connection that asked wrongly goes on, and so does the filter it had.
        self.assertFalse(sub.closed)
        go.set()
        lines, events = self.recording()
        want = [l for l, e in zip(lines, events) if matches(in_force, e)]
        payloads = sub.wait_count(1 + len(self.TABLE) + len(want), timeout=TIMEOUT)
        self.assertEqual([strip_time_us(p).encode() for p in payloads[1 + len(self.TABLE):]], want)
        self.assertEqual(self.counter("quillmere_translator_ipc_filter_errors_total"),
                         len(self.TABLE))
        self.assertEqual(self.counter("quillmere_translator_ipc_filters_active"), 1)

    def test_a_refused_first_filter_leaves_the_whole_stream(self):
        relay, go = self.gated_relay(mixed_frames())
        service = self.start_service(relay)
        sub = self.subscribe(service)
        self.assertEqual(self.ask(sub, {"dids": ["not a did"]})["kind"], "error")
        go.set()
        lines, _ = self.recording()
        payloads = sub.wait_count(1 + len(lines), timeout=TIMEOUT)
        self.assertEqual([strip_time_us(p).encode() for p in payloads[1:]], lines)
        self.assertEqual(self.counter("quillmere_translator_ipc_filters_active"), 0)


class Bounds(FilterCase, unittest.TestCase):
    MAX_FRAME = 8 * 1024 * 1024

    def test_a_frame_over_the_size_bound_closes_only_its_connection(self):
        relay, go = self.gated_relay(mixed_frames())
        service = self.start_service(relay, env=base_env(QUILLMERE_LOG="debug"))
        other = self.filtered(service, {"kinds": ["identity"]})
        # Exactly the bound is read: a filter padded with white space to 8 MiB.
        exact = self.subscribe(service)
        body = b'{"kinds": ["account"]}'
        self.assertEqual(self.ask(exact, body + b" " * (self.MAX_FRAME - len(body))),
                         answer_for({"kinds": ["account"]}))
        over = self.subscribe(service)
        # The length alone is enough: nothing after it is waited for.
        over.sock.sendall(framing.header(self.MAX_FRAME + 1))
        wait_until(lambda: over.closed, TIMEOUT, "the connection to close")
        self.assertEqual([json.loads(p) for p in over.payloads], [{
            "kind": "error",
            "error": "filter frame of 8388609 bytes exceeds filter_max_frame_bytes=8388608; "
                     "closing the connection"}])
        # The log line goes out on a thread of its own: it may follow the close.
        service.wait_for_line("filter frame of 8388609 bytes exceeds", timeout=TIMEOUT)
        gone = [e["fields"]["err"] for e in service.log_events("IPC subscriber gone")]
        self.assertIn("filter frame of 8388609 bytes exceeds filter_max_frame_bytes=8388608; "
                      "closing the connection", gone)
        go.set()
        lines, events = self.recording()
        for sub, flt in ((other, {"kinds": ["identity"]}), (exact, {"kinds": ["account"]})):
            want = [l for l, e in zip(lines, events) if matches(flt, e)]
            payloads = sub.wait_count(1 + len(want), timeout=TIMEOUT)
            self.assertEqual([strip_time_us(p).encode() for p in payloads[1:]], want)
        self.assertEqual(self.counter("quillmere_translator_ipc_filter_errors_total"), 1)

    def test_a_million_dids_are_taken_and_one_more_is_refused(self):
        # 1,000,000 did:plc DIDs make 35 MB of JSON: the frame bound is raised to let them in.
        service = self.start_service(extra=f"filter_max_frame_bytes = {64 << 20}\n")
        sub = self.subscribe(service)
        dids = [plc(n) for n in range(1_000_001)]
        self.assertEqual(self.ask(sub, {"dids": dids}), {
            "kind": "error", "error": "dids: more than 1000000 entries (filter_max_dids)"})
        before = proc_memory_kib(service.proc.pid)["VmRSS"]
        self.assertEqual(self.ask(sub, {"dids": dids[:-1]}), answer_for({"dids": dids[:-1]}))
        # What a million DIDs cost the service, once the frame is gone: 17 bytes each, a little
        # more with the allocator's pages.
        grown_kib = proc_memory_kib(service.proc.pid)["VmRSS"] - before
        print(f"\n1000000 DIDs: resident memory grew by {grown_kib} KiB")
        if not SANITIZED:
            self.assertLess(grown_kib, 64 * 1024)
        # The service answers on.
        self.assertEqual(self.ask(sub, {"dids": [D1]}), answer_for({"dids": [D1]}))

    def test_a_flood_of_filter_frames_is_read_at_the_configured_rate(self):
        relay, go = self.gated_relay(mixed_frames())
        service = self.start_service(relay, extra="filter_frames_per_sec = 20\n")
        other = self.subscribe(service)
        flood = self.subscribe(service)
        count = 60
        table = [{"kinds": ["identity"]}, {"kinds": ["account"]}, {"dids": [D2]}]
        frames = b"".join(framing.frame(json.dumps(table[i % 3]).encode()) for i in range(count))
        sent = time.monotonic()
        flood.sock.sendall(frames)
        payloads = flood.wait_count(count, timeout=TIMEOUT)
        # Each answered, in order, one per 1/20 s at most after the first.
        self.assertEqual([json.loads(p) for p in payloads],
                         [answer_for(table[i % 3]) for i in range(count)])
        arrivals = flood.arrivals()
        self.assertGreaterEqual(arrivals[-1] - arrivals[0], (count - 1) / 20 * 0.9)
        print(f"\n{count} filter frames answered in {arrivals[-1] - sent:.2f} s")
        # The others never noticed.
        go.set()
        lines, _ = self.recording()
        payloads = other.wait_count(len(lines), timeout=TIMEOUT)
        self.assertEqual([strip_time_us(p).encode() for p in payloads], lines)

    def test_a_flood_of_large_filters_takes_a_small_share_of_a_thread(self):
        # Each frame of 150,000 DIDs takes the service a while to compile; at a rate of 1,000 a
        # second, only the pause after each compile keeps a flood of them from holding the thread
        # that the other subscribers share.
        relay, go = self.gated_relay(mixed_frames())
        service = self.start_service(relay, extra="filter_frames_per_sec = 1000\n")
        other = self.subscribe(service)
        flood = self.subscribe(service)
        count = 6
        frame = framing.frame(json.dumps({"dids": [plc(n) for n in range(150_000)]}).encode())
        flood.send({"kinds": ["identity"]})
        flood.wait_count(1, timeout=TIMEOUT)
        cpu_before, wall_before = process_cpu_seconds(service.proc.pid), time.monotonic()
        flood.sock.sendall(frame * count)
        payloads = flood.wait_count(1 + count, timeout=TIMEOUT)
        cpu = process_cpu_seconds(service.proc.pid) - cpu_before
        wall = time.monotonic() - wall_before
        self.assertEqual([json.loads(p)["kind"] for p in payloads[1:]], ["filter"] * count)
        print(f"\n{count} frames of 150,000 DIDs: {cpu:.2f} s of CPU in {wall:.2f} s")
        # Unpaced, compiling back to back keeps a core busy; paced, about a tenth of one.
        self.assertLess(cpu, 0.5 * wall)
        go.set()
        lines, _ = self.recording()
        payloads = other.wait_count(len(lines), timeout=TIMEOUT)
        self.assertEqual([strip_time_us(p).encode() for p in payloads], lines)

    def test_the_budget_of_all_filters_refuses_what_would_pass_it(self):
        # A did:plc DID takes 36 bytes of the frame (as json.dumps writes it) and 17 of the
        # filter; a frame is held until its filter is compiled.
        service = self.start_service(extra=f"filter_max_total_bytes = {4 << 20}\n")
        dids = [plc(n) for n in range(120_000)]
        first = self.subscribe(service)
        self.assertEqual(self.ask(first, {"dids": dids[:50_000]}),
                         answer_for({"dids": dids[:50_000]}))
        second = self.subscribe(service)
        refused = {"kind": "error",
                   "error": "the filters of all subscribers would hold more than "
                            "filter_max_total_bytes=4194304; the filter in force stays"}
        for n in (120_000, 75_000):  # refused while its frame is read; once it is compiled
            with self.subTest(dids=n):
                self.assertEqual(self.ask(second, {"dids": dids[:n]}), refused)
        # Each frame was read to its end: the next one is understood.
        self.assertEqual(self.ask(second, {"dids": dids[:10]}), answer_for({"dids": dids[:10]}))
        first.close()
        wait_until(lambda: self.counter("quillmere_translator_ipc_filters_active") == 1, TIMEOUT,
                   "the first subscriber gone")
        self.assertEqual(self.ask(second, {"dids": dids[:75_000]}),
                         answer_for({"dids": dids[:75_000]}))

    def test_half_a_frame_stalls_and_is_dropped_while_the_others_go_on(self):
        relay, go = self.gated_relay(mixed_frames())
        service = self.start_service(relay, extra="subscriber_stall_secs = 2\n")
        other = self.filtered(service, {"kinds": ["identity", "account"]})
        table = [
            ("half a length", framing.header(100)[:2]),
            ("half a payload", framing.header(100) + b'{"kinds": ['),
        ]
        stalled = []
        for _, partial in table:
            sub = self.subscribe(service)
            sub.sock.sendall(partial)
            stalled.append(sub)
        go.set()
        for (name, _), sub in zip(table, stalled):
            with self.subTest(name):
                wait_until(lambda sub=sub: sub.closed, TIMEOUT, "the stalled subscriber dropped")
                self.assertEqual(json.loads(sub.payloads[-1]), {
                    "kind": "error",
                    "error": "filter frame incomplete: no byte for 2 s (subscriber_stall_secs); "
                             "closing the connection"})
        service.wait_for_lines('"IPC subscriber stalled"', len(table), timeout=TIMEOUT)
        lines, events = self.recording()
        want = [l for l, e in zip(lines, events) if e["kind"] != "commit"]
        payloads = other.wait_count(1 + len(want), timeout=TIMEOUT)
        self.assertEqual([strip_time_us(p).encode() for p in payloads[1:]], want)

    def test_input_that_ends_in_a_frame_is_refused_and_delivery_goes_on(self):
        relay, go = self.gated_relay(mixed_frames())
        service = self.start_service(relay)
        sub = self.filtered(service, {"kinds": ["account"]})
        sub.sock.sendall(framing.header(100) + b'{"kinds": [')
        sub.sock.shutdown(socket.SHUT_WR)
        [_, refusal] = sub.wait_count(2, timeout=TIMEOUT)
        self.assertEqual(json.loads(refusal), {
            "kind": "error", "error": "filter frame cut short by the end of the subscriber's input"})
        go.set()
        lines, events = self.recording()
        want = [l for l, e in zip(lines, events) if e["kind"] == "account"]
        payloads = sub.wait_count(2 + len(want), timeout=TIMEOUT)
        self.assertEqual([strip_time_us(p).encode() for p in payloads[2:]], want)


class Lag(FilterCase, unittest.TestCase):
    def idle(self, service, flt):
        """A subscriber whose filter is in force and that reads nothing until it is told to."""
        sub = Subscriber(self.ws.socket_path, read=False)
        self.addCleanup(sub.close)
        sub.send(flt)
        return sub

    def test_only_events_the_filter_wants_count_as_lost(self):
        relay, go = self.gated_relay(mixed_frames())
        # A ring of 8 events: a subscriber that does not read loses most of what it wants.
        service = self.start_service(relay, extra="broadcast_buffer = 8\n")
        table = [{"kinds": ["commit"], "collections": ["app.bsky.feed.*"]},
                 {"kinds": ["identity"]},
                 {"dids": [D2]}]
        subs = [self.idle(service, flt) for flt in table]
        wait_until(lambda: self.counter("quillmere_translator_ipc_filters_active") == len(table),
                   TIMEOUT, "the filters in force")
        go.set()
        lines, events = self.recording()
        wait_until(lambda: sum(self.family("quillmere_translator_events_emitted_total").values())
                   == len(lines), TIMEOUT, "every event published")
        lost = self.family("quillmere_translator_events_dropped_total").get("ipc_lag", 0)
        wants = [[l for l, e in zip(lines, events) if matches(flt, e)] for flt in table]
        # Reading now: every subscriber gets what it wants in order, but for what was counted
        # lost; events a filter drops are not among them.
        for sub in subs:
            sub.start_reading()
        expected_total = sum(len(w) for w in wants) - lost
        wait_until(lambda: sum(len(sub.payloads) - 1 for sub in subs) >= expected_total, TIMEOUT,
                   f"{expected_total} events")
        time.sleep(0.5)  # anything beyond would come now
        gots = [[strip_time_us(p).encode() for p in sub.payloads[1:]] for sub in subs]
        self.assertEqual(sum(len(w) - len(g) for w, g in zip(wants, gots)), lost)
        for flt, want, got in zip(table, wants, gots):
            position = iter(want)
            self.assertTrue(all(line in position for line in got), f"{flt}: not a subsequence")
        # The one that does not read its wanted events surely lost some.
        self.assertLess(len(gots[0]), len(wants[0]))
        wait_until(lambda: sum(e["fields"]["lag"] for e in service.log_events(
            "IPC subscriber lagged")) == lost, TIMEOUT, "the loss logged")


class Tail(FilterCase, unittest.TestCase):
    # (the tail's options, the filter they ask the service for)
    TABLE = [
        (["--kind", "identity"], {"kinds": ["identity"]}),
        # A final dot stands for ".*"; collections mean commits only, as the tail always had it.
        (["--collection", "app.bsky.feed."],
         {"collections": ["app.bsky.feed.*"], "kinds": ["commit"]}),
        (["--collection", "app.bsky.feed.post"],
         {"collections": ["app.bsky.feed.post"], "kinds": ["commit"]}),
        (["--collection", "app.bsky.graph.*", "--kind", "commit,identity"],
         {"collections": ["app.bsky.graph.*"], "kinds": ["commit"]}),
        (["--did", D1, "--kind", "account,identity"],
         {"dids": [D1], "kinds": ["account", "identity"]}),
    ]

    def test_the_tail_has_the_service_filter_for_it(self):
        relay, go = self.gated_relay(mixed_frames())
        service = self.start_service(relay)
        lines, events = self.recording()
        runs = []
        for args, flt in self.TABLE:
            want = [l for l, e in zip(lines, events) if matches(flt, e)]
            proc = subprocess.Popen([TAIL, "--socket", self.ws.socket_path, "--count",
                                     str(len(want)), *args],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.addCleanup(self.reap, proc)
            runs.append((args, want, proc))
        wait_until(lambda: self.counter("quillmere_translator_ipc_filters_active") ==
                   len(self.TABLE), TIMEOUT, "every tail's filter in force")
        go.set()
        for args, want, proc in runs:
            with self.subTest(args=args):
                out, err = proc.communicate(timeout=TIMEOUT)
                self.assertEqual(proc.returncode, 0, err)
                # Bytes split at newlines only: records hold other line separators.
                printed = out.split(b"\n")[:-1] if out else []
                self.assertEqual([strip_time_us(l).encode() for l in printed], want)
        # The service dropped what each tail did not ask for.
        wait_until(lambda: self.counter("quillmere_translator_ipc_events_filtered_total") ==
                   sum(len(lines) - len(want) for _, want, _ in runs), TIMEOUT,
                   "the events filtered in the service")

    def test_a_filter_the_service_refuses_ends_the_tail(self):
        service = self.start_service()
        proc = subprocess.run([TAIL, "--socket", self.ws.socket_path, "--collection",
                               "app.bsky.fe*"], capture_output=True, timeout=TIMEOUT)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertEqual(proc.stderr.decode(),
                         'quillmere-tail: the service refused the filter: collections[0]: '
                         '"app.bsky.fe*" is not an NSID or an NSID prefix ending in ".*"\n')
        self.assertEqual(proc.stdout, b"")
        self.assertIsNone(service.proc.poll())

    @staticmethod
    def reap(proc):
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


if __name__ == "__main__":
    unittest.main()
