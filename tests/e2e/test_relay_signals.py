"""What the relay says about the stream as a whole: a refused cursor, missed events, numbering that
jumps or goes back. Scripted relays, the real binary, a real subscriber."""

import itertools
import json
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))

from harness import http_get, wait_until
from relay import account_frame, cbor, error_frame, identity_frame, sync_frame
from subscriber import strip_time_us
from test_ingest import TIMEOUT, IngestCase, hold_open

PATH = "/xrpc/com.atproto.sync.subscribeRepos"


def info_frame(name, message=""):
    return cbor({"op": 1, "t": "#info"}) + cbor({"name": name, "message": message})


def seqs(sub):
    return [json.loads(p)["identity"]["seq"] for p in sub.payloads]


class RelaySignals(IngestCase, unittest.TestCase):
    def health(self):
        return http_get(self.port, "/health")

    def write_cursor(self, seq):
        os.makedirs(os.path.dirname(self.ws.cursor_path), exist_ok=True)
        with open(self.ws.cursor_path, "w") as f:
            f.write(f"{seq}\n")

    def gaps(self):
        return self.family("quillmere_translator_upstream_gaps_total")

    def test_a_refused_cursor_backs_off_says_what_to_do_and_clears_once_frames_come(self):
        self.write_cursor(5000)
        counter = itertools.count(1)
        go = self.gate()

        def script(conn):
            if next(counter) <= 3:
                conn.send_binary(error_frame("FutureCursor", "Cursor in the future."))
                conn.wait_closed()
                return
            go.wait(TIMEOUT)
            conn.send_binary(identity_frame(5001))
            conn.send_binary(identity_frame(5002))
            hold_open(conn)

        relay = self.start_relay(script)
        service = self.start_service(relay)
        sub = self.subscribe(service)
        relay.wait_connections(4, timeout=TIMEOUT)
        # Connected again, but nothing delivered yet: the refusal still stands.
        self.assertEqual(self.health(), (503, b"relay refuses the cursor"))
        self.assertEqual(http_get(self.port, "/ready"), (503, b"relay refuses the cursor"))
        self.assertEqual(self.cursor_file(), b"5000\n", "the cursor is never given up")

        go.set()
        sub.wait_count(2, timeout=TIMEOUT)
        wait_until(lambda: self.health() == (200, b"ok"), TIMEOUT, "200 once frames come")

        self.assertEqual(relay.paths[:4], [PATH + "?cursor=5000"] * 4)
        # Lines reach the log through the log's own thread, a little after what they report.
        wait_until(lambda: len(service.log_events("relay refuses the cursor")) >= 3, TIMEOUT,
                   "three refusals logged")
        refusals = service.log_events("relay refuses the cursor")
        self.assertEqual(len(refusals), 3)
        self.assertEqual(refusals[0]["level"], "ERROR")
        self.assertEqual(refusals[0]["fields"]["cursor"], 5000)
        self.assertEqual(refusals[0]["fields"]["path"], self.ws.cursor_path)
        self.assertEqual(
            refusals[0]["fields"]["hint"],
            "the relay does not know seq 5000; if this cursor file belongs to another relay, "
            "remove it to start from the live stream")
        # Each refusal doubles the wait, as a failed connection does.
        self.assertEqual([e["fields"]["backoff_ms"]
                          for e in service.log_events("reconnecting after backoff")],
                         [50, 100, 200])
        series = self.metrics()
        self.assertEqual(self.family("quillmere_translator_upstream_reconnects_total", series),
                         {"clean_eof": 3})
        self.assertEqual(self.family("quillmere_translator_parse_errors_total", series),
                         {"upstream_error": 3})
        self.assertEqual(seqs(sub), [5001, 5002])

    def test_other_error_frames_back_off_without_blaming_the_cursor(self):
        counter = itertools.count(1)

        def script(conn):
            if next(counter) <= 2:
                conn.send_binary(error_frame("ConsumerTooSlow", "Stream consumer too slow"))
                conn.wait_closed()
                return
            hold_open(conn)

        relay = self.start_relay(script)
        service = self.start_service(relay)
        relay.wait_connections(3, timeout=TIMEOUT)
        service.wait_for_lines('"reconnecting after backoff"', 2, timeout=TIMEOUT)
        self.assertEqual([e["fields"]["backoff_ms"]
                          for e in service.log_events("reconnecting after backoff")], [50, 100])
        self.assertEqual(service.log_events("relay refuses the cursor"), [])
        wait_until(lambda: self.health()[0] == 200, TIMEOUT, "200 once connected")

    def test_an_outdated_cursor_is_reported_with_the_first_seq_that_follows(self):
        self.write_cursor(100)
        go = self.gate()

        def script(conn):
            go.wait(TIMEOUT)  # until the subscriber is there
            conn.send_binary(info_frame("OutdatedCursor", "Requested cursor exceeded limit."))
            for seq in (900, 901):
                conn.send_binary(identity_frame(seq))
            hold_open(conn)

        relay = self.start_relay(script)
        # A low jump threshold: the jump that follows an outdated cursor is the same gap, and
        # is counted once.
        service = self.start_service(relay, extra="seq_jump_threshold = 10\n")
        sub = self.subscribe(service)
        go.set()
        sub.wait_count(2, timeout=TIMEOUT)
        wait_until(lambda: self.gaps(), TIMEOUT, "the gap counted")
        wait_until(lambda: service.log_events("first seq after an outdated cursor"), TIMEOUT,
                   "the gap logged")

        [outdated] = service.log_events("relay cursor outdated, events were missed")
        self.assertEqual(outdated["level"], "WARN")
        self.assertEqual(outdated["fields"]["cursor"], "100")
        [first] = service.log_events("first seq after an outdated cursor")
        self.assertEqual((first["fields"]["cursor"], first["fields"]["seq"]), ("100", 900))
        self.assertEqual(self.gaps(), {"outdated_cursor": 1})
        self.assertEqual(seqs(sub), [900, 901])

    def test_jumps_and_steps_back_are_reported_and_every_event_still_delivered(self):
        far = 10**9
        # (name, cursor file, extra config, seqs sent on each connection, the gaps counted, the
        # warning texts in order)
        jumped = "upstream seq jumped far past the cursor"
        back = "upstream seq went backwards"
        table = [
            ("first seq a billion past the cursor", 100, "", [[100 + far + 1, 100 + far + 2]],
             {"seq_jump": 1}, [jumped]),
            ("a first seq exactly the threshold past is no jump", 100, "", [[100 + far]], {}, []),
            ("the threshold is a setting", 100, "seq_jump_threshold = 5\n", [[106]],
             {"seq_jump": 1}, [jumped]),
            ("backwards mid-connection, and a repeat", None, "", [[10, 11, 9, 12, 12]],
             {"seq_backwards": 2}, [back, back]),
            ("below the cursor after a reconnect", None, "", [[200, 201], [150, 151]],
             {"seq_backwards": 1}, [back]),
            ("a resume that replays after the cursor is no step back", None, "",
             [[300, 301], [302]], {}, []),
        ]
        for name, cursor, extra, connections, gaps, warnings in self.cases(table):
            with self.subTest(name):
                if cursor is not None:
                    self.write_cursor(cursor)
                counter = itertools.count(0)
                sent = threading.Event()
                go = self.gate()

                def script(conn, connections=connections, counter=counter, sent=sent, go=go):
                    go.wait(TIMEOUT)  # until the subscriber is there
                    n = next(counter)
                    if n >= len(connections):
                        sent.set()
                        hold_open(conn)
                        return
                    for seq in connections[n]:
                        conn.send_binary(identity_frame(seq))
                    conn.close_handshake(1000, "next")

                relay = self.start_relay(script)
                service = self.start_service(relay, extra=extra)
                sub = self.subscribe(service)
                go.set()
                every = [seq for c in connections for seq in c]
                sub.wait_count(len(every), timeout=TIMEOUT)
                sent.wait(TIMEOUT)
                self.assertEqual(seqs(sub), every)
                self.assertEqual(self.gaps(), gaps)
                wait_until(lambda: len(self.messages(service, jumped, back)) >= len(warnings),
                           TIMEOUT, "the warnings logged")
                self.assertEqual(self.messages(service, jumped, back), warnings)
                if warnings == [back] and len(connections) == 2:
                    [line] = service.log_events(back)
                    self.assertEqual((line["fields"]["previous"], line["fields"]["seq"]),
                                     (201, 150))
                    self.assertEqual(relay.paths[1], PATH + "?cursor=201")

    def test_sync_frames_become_events_only_when_asked(self):
        frames = [identity_frame(1), sync_frame(2), identity_frame(3)]
        sync_event = ('{"did":"did:plc:quillmeretest","kind":"sync","sync":{"seq":2,'
                      '"did":"did:plc:quillmeretest","time":"2026-12-15T02:36:01.662Z",'
                      '"rev":"3kquillmererev"}}')
        table = [
            ("off, as before", "", 2, {"identity": 2}),
            ("on", "emit_sync_events = true\n", 3, {"identity": 2, "sync": 1}),
        ]
        for name, extra, count, emitted in self.cases(table):
            with self.subTest(name):
                relay, go = self.gated_relay(frames)
                service = self.start_service(relay, extra=extra + 'wanted_collections = ["x.y.z"]\n')
                sub = self.subscribe(service)
                go.set()
                payloads = sub.wait_count(count, timeout=TIMEOUT)
                wait_until(lambda: self.family("quillmere_translator_cursor_seq").get(None) == 3,
                           TIMEOUT, "the last frame taken in")
                kinds = [json.loads(p)["kind"] for p in payloads]
                series = self.metrics()
                self.assertEqual(self.family("quillmere_translator_events_received_total", series),
                                 {"identity": 2, "sync": 1})
                self.assertEqual(self.family("quillmere_translator_events_emitted_total", series),
                                 emitted)
                if count == 2:
                    self.assertEqual(kinds, ["identity", "identity"])
                    continue
                # The collection filter lets it through, as it does identity events.
                self.assertEqual(kinds, ["identity", "sync", "identity"])
                self.assertEqual(strip_time_us(payloads[1]), sync_event)

    def test_account_statuses_pass_through_verbatim(self):
        statuses = ["desynchronized", "throttled", "quillmere-invented-status"]
        frames = [account_frame(seq, active=False, status=status)
                  for seq, status in enumerate(statuses, start=1)]
        relay, go = self.gated_relay(frames)
        service = self.start_service(relay)
        sub = self.subscribe(service)
        go.set()
        sub.wait_count(len(statuses), timeout=TIMEOUT)
        self.assertEqual([json.loads(p)["account"]["status"] for p in sub.payloads], statuses)


if __name__ == "__main__":
    unittest.main()
