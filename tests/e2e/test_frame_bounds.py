"""What one frame, or a relay that invents names, may cost the service: a record block named by
thousands of ops is decoded once, the JSON one frame delivers is capped by max_frame_output_bytes
(a frame over it is refused whole and the stream goes on), and collection names from the relay
cannot grow the metrics without end."""

import base64
import json
import random
import sys
import unittest

from harness import SANITIZED, RssSampler, base_env, http_get, proc_memory_kib, wait_until
from relay import block_cid, cbor, cid_text, commit_frame, identity_frame
from subscriber import strip_time_us
from test_faults import FaultCase, seqs, stay
from test_ingest import TIMEOUT

REPO = "did:plc:quillmeretest"
REV = "3kquillmererev"
DEFAULT_MAX_FRAME_OUTPUT = 64 << 20
# The service idles at about 10 MiB. Decoding the block once per op, or holding every event of the
# 4,000-op frame below, takes gigabytes.
PEAK_RSS_CEILING_KIB = 200 * 1000
REFUSED = "frame_output_too_large"
# After a frame that needed gigantic decoding space, resident memory is back within this of where
# it was before the frame, within this many seconds (the frame takes over 100 MB).
HUGE_FRAME_RSS_MARGIN_KIB = 16 * 1024
HUGE_FRAME_SETTLE_SECS = 10


def record_json(value):
    """A record as the service writes it: compact, members in byte order of their keys, byte
    strings as {"$bytes": base64}."""
    if isinstance(value, bytes):
        return record_json({"$bytes": base64.b64encode(value).decode()})
    if isinstance(value, dict):
        keys = sorted(value, key=str.encode)
        return "{" + ",".join(f"{json.dumps(k)}:{record_json(value[k])}" for k in keys) + "}"
    if isinstance(value, list):
        return "[" + ",".join(record_json(v) for v in value) + "]"
    return json.dumps(value)


def create_event(path, record):
    """The event of a create op as a subscriber reads it, without its "time_us" member."""
    collection, _, rkey = path.partition("/")
    return ('{"did":%s,"kind":"commit","commit":{"rev":%s,"operation":"create","collection":%s,'
            '"rkey":%s,"cid":%s,"record":%s}}' % (
                json.dumps(REPO), json.dumps(REV), json.dumps(collection), json.dumps(rkey),
                json.dumps(cid_text(block_cid(cbor(record)))), record_json(record)))


def delivered_size(stripped):
    """Bytes of an event's JSON on the wire: `stripped` and a "time_us" of 16 digits, which
    receipt times keep until the year 2286."""
    return len(stripped) + len('"time_us":,') + 16


def blob_record(block_bytes, seed=1):
    """A record whose DAG-CBOR block is exactly `block_bytes` long, mostly random bytes (a third
    larger again in the JSON, as base64)."""
    data = random.Random(seed).randbytes(block_bytes)
    for n in range(block_bytes, 0, -1):
        record = {"$type": "app.test.blob", "data": data[:n]}
        if len(cbor(record)) == block_bytes:
            return record
    raise ValueError(block_bytes)


class FrameOutput(FaultCase, unittest.TestCase):
    def assert_peak_rss_bounded(self, sampler):
        peak = sampler.stop()
        if not SANITIZED:
            self.assertLess(peak, PEAK_RSS_CEILING_KIB, f"peak resident memory {peak} KiB")

    def test_one_256_kib_block_named_by_many_ops(self):
        record = blob_record(256 * 1024)
        block = cbor(record)
        cid = block_cid(block)
        table = [
            # (name, ops naming the block, delivered): about 350 kB of JSON per op
            ("4,000 ops, over the default limit", 4000, False),
            ("40 ops, within it", 40, True),
        ]
        for name, count, delivered in self.cases(table):
            with self.subTest(name):
                ops = [("create", f"app.test.blob/r{i:04d}", cid) for i in range(count)]
                frame = commit_frame(1, ops, [block], repo=REPO, rev=REV)
                go = self.gate()

                def script(conn, frame=frame, go=go):
                    go.wait(TIMEOUT)
                    conn.send_binary(frame)
                    conn.send_binary(identity_frame(2))
                    stay(conn)

                relay = self.start_relay(script)
                service = self.start_faulty(
                    relay, idle=30, extra="cursor_flush_secs = 0\n",
                    env=base_env(QUILLMERE_LOG="info,quillmere_translator::upstream=debug"))
                sampler = RssSampler(service.proc.pid)
                self.addCleanup(sampler.stop)
                sub = self.subscribe(service)
                go.set()

                payloads = sub.wait_count(count + 1 if delivered else 1, timeout=TIMEOUT)
                self.assertEqual(json.loads(payloads[-1])["identity"]["seq"], 2)
                wait_until(lambda: self.cursor_file() == b"2\n", TIMEOUT, "the cursor at 2")
                self.assert_peak_rss_bounded(sampler)
                errors = self.family("quillmere_translator_parse_errors_total")
                frames = self.family("quillmere_translator_events_received_total")
                self.assertEqual(len(sub.payloads), len(payloads))
                if delivered:
                    for i, payload in enumerate(payloads[:count]):
                        self.assertEqual(strip_time_us(payload),
                                         create_event(f"app.test.blob/r{i:04d}", record))
                    self.assertEqual(errors, {})
                    self.assertEqual(frames, {"commit": 1, "identity": 1})
                else:
                    self.assertEqual(errors, {REFUSED: 1})
                    self.assertEqual(frames, {"identity": 1})
                    [logged] = service.log_events("parse error")
                    self.assertEqual(logged["level"], "DEBUG")
                    self.assertEqual(logged["fields"]["err"],
                                     'FrameOutputTooLarge("frame output too large: more than '
                                     f'{DEFAULT_MAX_FRAME_OUTPUT} bytes of JSON")')
                self.assertEqual(relay.connections, 1)
                self.assert_running(service)

    def test_a_frame_just_over_a_configured_limit_is_refused_and_one_at_or_under_it_delivered(self):
        limit = 4096
        kept, other = "app.test.kept", "app.test.other"
        shared = {"$type": kept, "text": "shared by two ops"}
        # Filtered out, and alone far over the limit: it must not count.
        unwanted = {"$type": other, "text": "u" * (2 * limit)}

        def frame(seq, excess):
            """A commit whose delivered events make `limit + excess` bytes of JSON."""
            def events(pad):
                padded = {"$type": kept, "text": "p" * pad}
                return padded, [create_event(f"{kept}/a{seq}", shared),
                                create_event(f"{kept}/b{seq}", shared),
                                create_event(f"{kept}/c{seq}", padded)]

            base = sum(delivered_size(e) for e in events(0)[1])
            padded, expected = events(limit + excess - base)
            blocks = [cbor(shared), cbor(unwanted), cbor(padded)]
            ops = [("create", f"{kept}/a{seq}", block_cid(blocks[0])),
                   ("create", f"{other}/x{seq}", block_cid(blocks[1])),
                   ("delete", f"{other}/y{seq}", None),
                   ("create", f"{kept}/b{seq}", block_cid(blocks[0])),
                   ("create", f"{kept}/c{seq}", block_cid(blocks[2]))]
            self.assertEqual(sum(delivered_size(e) for e in expected), limit + excess)
            return commit_frame(seq, ops, blocks, repo=REPO, rev=REV), expected

        table = [
            # (name, delivered JSON minus the limit, delivered)
            ("one byte over", 1, False),
            ("exactly the limit", 0, True),
            ("one byte under", -1, True),
            ("far over", limit, False),
        ]
        frames = [frame(seq, excess) for seq, (_, excess, _) in enumerate(table, start=1)]
        last = len(table) + 1
        go = self.gate()

        def script(conn):
            go.wait(TIMEOUT)
            for data, _ in frames:
                conn.send_binary(data)
            conn.send_binary(identity_frame(last))
            stay(conn)

        relay = self.start_relay(script)
        service = self.start_faulty(relay, extra=f"cursor_flush_secs = 0\n"
                                                 f"max_frame_output_bytes = {limit}\n"
                                                 f"wanted_collections = [\"{kept}\"]\n")
        sub = self.subscribe(service)
        go.set()

        expected = []
        for (_, events), (_, _, delivered) in zip(frames, table):
            expected += events if delivered else []
        payloads = sub.wait_count(len(expected) + 1, timeout=TIMEOUT)
        self.assertEqual([strip_time_us(p) for p in payloads[:-1]], expected)
        self.assertEqual(json.loads(payloads[-1])["identity"]["seq"], last)
        refused = sum(1 for _, _, delivered in table if not delivered)
        self.assertEqual(self.family("quillmere_translator_parse_errors_total"),
                         {REFUSED: refused})
        self.assertEqual(self.family("quillmere_translator_events_received_total"),
                         {"commit": len(table) - refused, "identity": 1})
        # Only the delivered frames' filtered ops were counted.
        self.assertEqual(self.family("quillmere_translator_events_filtered_total"),
                         {other: 2 * (len(table) - refused)})
        self.assertEqual(len(sub.payloads), len(payloads))
        self.assert_running(service)


class HugeFrameMemory(FaultCase, unittest.TestCase):
    def test_what_a_frame_of_300000_ops_took_goes_back_to_the_system_within_seconds(self):
        if SANITIZED:
            self.skipTest("sanitizer runtimes keep freed memory resident")
        ops = 300_000
        frame = commit_frame(1, [("delete", f"app.test.gone/r{i:06d}", None) for i in range(ops)],
                             [], repo=REPO, rev=REV)
        go = self.gate()

        def script(conn):
            go.wait(TIMEOUT)
            conn.send_binary(frame)
            stay(conn)

        relay = self.start_relay(script)
        # No subscriber: what the frame takes is the relay reader's alone, and nothing holds its
        # events after it.
        service = self.start_faulty(relay, idle=30)
        wait_until(lambda: self.connected_gauge() == 1, TIMEOUT, "the relay connection")
        pid = service.proc.pid
        sampler = RssSampler(pid)
        self.addCleanup(sampler.stop)
        go.set()
        # Its events are counted last.
        wait_until(lambda: self.family("quillmere_translator_events_emitted_total") ==
                   {"commit": ops}, TIMEOUT, "the frame handled")
        self.assertEqual(self.family("quillmere_translator_events_received_total"), {"commit": 1})
        base = sampler.baseline_kib
        peak = sampler.stop()
        # The frame took far more than the margin below, or this test proves nothing.
        self.assertGreater(peak - base, 3 * HUGE_FRAME_RSS_MARGIN_KIB, f"base {base} KiB")

        def settled():
            rss = proc_memory_kib(pid)["VmRSS"]
            return rss if rss < base + HUGE_FRAME_RSS_MARGIN_KIB else None

        rss = wait_until(settled, HUGE_FRAME_SETTLE_SECS, "resident memory back near its base")
        print(f"\n{ops} ops: base {base} KiB, peak {peak} KiB, then {rss} KiB",
              file=sys.stderr)
        self.assert_running(service)


class CollectionLabels(FaultCase, unittest.TestCase):
    def test_a_relay_that_sends_50000_collections_leaves_1000_series_per_family(self):
        total, per_frame, cap = 50_000, 1000, 1000
        names = [f"com.example.c{i:05d}" for i in range(total)]
        # Deletes name a collection without a record block; all of them are filtered out, so
        # both families labelled by collection see every name.
        frames = [commit_frame(n + 1, [("delete", f"{c}/r", None)
                                       for c in names[n * per_frame:(n + 1) * per_frame]], [])
                  for n in range(total // per_frame)]
        # Once more, the first and the last name: one keeps its series, one counts as <other>.
        again = commit_frame(len(frames) + 1, [("delete", f"{names[0]}/s", None),
                                               ("delete", f"{names[-1]}/s", None)], [])
        go = self.gate()

        def script(conn):
            go.wait(TIMEOUT)
            for frame in frames + [again]:
                conn.send_binary(frame)
            stay(conn)

        relay = self.start_relay(script)
        service = self.start_faulty(relay, extra='wanted_collections = ["com.example.wanted"]\n')
        preseeded = set(self.family("quillmere_upstream_events_total"))
        go.set()
        upstream = "quillmere_upstream_events_total"
        filtered = "quillmere_translator_events_filtered_total"
        wait_until(lambda: sum(self.family(filtered).values()) == total + 2, TIMEOUT,
                   "every name counted")

        for name, held in ((upstream, preseeded), (filtered, set())):
            with self.subTest(name):
                series = self.family(name)
                places = cap - len(held)
                self.assertEqual(set(series), held | set(names[:places]) | {"<other>"})
                self.assertEqual(series["<other>"], total - places + 1)
                self.assertEqual(series[names[0]], 2)
                self.assertEqual(sum(series.values()), total + 2)
        status, body = http_get(self.port, "/metrics")
        self.assertEqual(status, 200)
        # Two families of a thousand short series each, and the fixed ones.
        self.assertLess(len(body), 200_000)
        self.assert_running(service)


if __name__ == "__main__":
    unittest.main()
