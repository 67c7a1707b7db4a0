"""The NATS stream output against events, streams and servers it cannot use, and a stop while
messages are in flight: each refusal comes with a clear log line, a metric, a health answer
naming the cause (or, for a stream that would refuse events, a failed start and a failed
--check), and the relay is never read again in a loop."""

import json
import math
import os
import signal
import threading
import time
import unittest

from harness import base_env, free_port, http_get, run, wait_until
from nats import NatsServer, count_by_header
from relay import TcpListener, block_cid, cbor, commit_frame, identity_frame
from test_ingest import TIMEOUT, hold_open
from test_nats_failures import (STREAM, Feed, StreamFaultCase, StreamWatch, nats_log, report,
                                stored_through, upstream_read)

REJECTED = "NATS stream cannot take an event, a stub stands in for it"
MIB = 1 << 20


def big_commit_frame(seq, text_bytes):
    """A commit of three ops whose second creates a post of `text_bytes` characters."""
    record = {"$type": "app.bsky.feed.post", "text": "x" * text_bytes,
              "createdAt": "2026-12-15T02:36:01.660Z"}
    block = cbor(record)
    ops = [("delete", "app.bsky.feed.like/3kqsmall1", None),
           ("create", "app.bsky.feed.post/3kqbig", block_cid(block)),
           ("delete", "app.bsky.graph.follow/3kqsmall2", None)]
    return commit_frame(seq, ops, [block])



def thaw(pid):
    """Lets a frozen server go on, unless it has been stopped already."""
    try:
        os.kill(pid, signal.SIGCONT)
    except ProcessLookupError:
        pass

class Refusals(StreamFaultCase, unittest.TestCase):
    def nats_config(self, servers, extra=""):
        listed = ", ".join(f'"{u}"' for u in servers)
        return f"[translator.nats]\nservers = [{listed}]\n{extra}"

    def test_an_event_the_stream_can_never_take_is_replaced_by_a_stub(self):
        table = [
            # (name, nats-server configuration, stream settings changed once the service runs,
            #  reason)
            ("larger than the server's max_payload", "max_payload: 4096\n", None, "max_payload"),
            ("larger than the stream's max_msg_size, set after the start", None,
             {"max_msg_size": 2048}, "max_msg_size"),
        ]
        for name, server_config, change, reason in self.cases(table):
            with self.subTest(name):
                server = self.start_nats(config=server_config)
                go = self.gate()

                def script(conn, go=go):
                    for seq in (1, 2, 3):
                        conn.send_binary(identity_frame(seq))
                    go.wait(TIMEOUT)
                    conn.send_binary(big_commit_frame(4, 6000))
                    for seq in (5, 6, 7):
                        conn.send_binary(identity_frame(seq))
                    hold_open(conn)

                relay = self.start_relay(script)
                service = self.start_service(relay, extra="cursor_flush_secs = 0\n" +
                                             self.nats_config([server.url]))
                sub = self.subscribe(service)
                nats = self.nats_connect(server)
                wait_until(lambda: self.cursor_file() == b"3\n", TIMEOUT, "frames 1 to 3 stored")
                if change:
                    config = nats.stream_info(STREAM)["config"]
                    nats.update_stream({**config, **change})
                go.set()
                wait_until(lambda: self.cursor_file() == b"7\n", TIMEOUT,
                           f"the cursor past the refused event; NATS log: {nats_log(service)}")

                # Socket subscribers get the event itself.
                payloads = sub.wait_count(9, timeout=TIMEOUT)
                [big] = [p for p in payloads if b'"rkey":"3kqbig"' in p]
                self.assertGreater(len(big), 6000)
                # The stream: every other event as published, the stub in the big one's place.
                messages = nats.read_stream(STREAM)
                ids = [m.headers["Nats-Msg-Id"] for m in messages]
                report(f"{name}: the stream's order {ids}")
                in_order = ["1:0", "2:0", "3:0", "4:0", "4:1", "4:2", "5:0", "6:0", "7:0"]
                if reason == "max_payload":
                    # Found before publishing: the stub goes out in the event's place.
                    self.assertEqual(ids, in_order)
                else:
                    # Refused by the stream: the stub goes out when the refusal comes back, after
                    # what was published meanwhile.
                    self.assertEqual(sorted(ids), in_order)
                    messages.sort(key=lambda m: in_order.index(m.headers["Nats-Msg-Id"]))
                stub = messages[4]
                self.assertEqual(stub.subject, "quillmere.rejected")
                self.assertEqual(stub.headers["Quillmere-Seq"], "4")
                self.assertEqual(stub.payload,
                                 f'{{"kind":"rejected","seq":4,"index":1,"bytes":{len(big)},'
                                 f'"reason":"{reason}"}}'.encode())
                self.assertEqual([m.payload for m in messages[:4] + messages[5:]],
                                 [p for p in payloads if p is not big])

                self.assertEqual(self.family("quillmere_nats_rejected_total"), {reason: 1})
                [logged] = service.log_events(REJECTED)
                self.assertEqual(logged["level"], "WARN")
                self.assertEqual({k: logged["fields"].get(k) for k in
                                  ("seq", "index", "bytes", "reason")},
                                 {"seq": 4, "index": 1, "bytes": len(big), "reason": reason})
                self.assertEqual(http_get(self.port, "/health"), (200, b"ok"))
                self.assertEqual(relay.connections, 1)

    def test_a_stream_that_would_refuse_events_stops_the_start_and_fails_the_check(self):
        table = [
            # (name, the existing stream's settings, settings changed after its creation, what
            #  the error says; None: the service runs with it)
            ("subjects that do not take the prefix", {"subjects": ["other.>"]}, None,
             "does not take quillmere.>"),
            ("discard new with max_msgs", {"discard": "new", "max_msgs": 1000}, None,
             "discard = new with max_msgs"),
            ("discard new with max_bytes", {"discard": "new", "max_bytes": MIB}, None,
             "discard = new with max_bytes"),
            ("discard new with max_msgs_per_subject",
             {"discard": "new", "max_msgs_per_subject": 10}, None,
             "discard = new with max_msgs_per_subject"),
            ("max_msg_size below the server's max_payload", {"max_msg_size": 1024}, None,
             "max_msg_size"),
            ("sealed", {}, {"sealed": True}, "sealed"),
            # Streams it can use, for contrast.
            ("wider subjects, discard new without limits",
             {"subjects": ["other.>", "quillmere.>"], "discard": "new"}, None, None),
            ("max_msg_size equal to max_payload", {"max_msg_size": MIB}, None, None),
        ]
        for name, settings, change, error in self.cases(table):
            with self.subTest(name):
                server = self.start_nats()
                nats = self.nats_connect(server)
                nats.add_stream({"name": STREAM, "subjects": ["quillmere.>"], "storage": "file",
                                 **settings})
                if change:
                    config = nats.stream_info(STREAM)["config"]
                    nats.update_stream({**config, **change})
                relay = self.start_relay(hold_open)
                self.ws.upstream_url = relay.url()
                self.port = free_port()
                config = self.ws.config(bind=f"127.0.0.1:{self.port}", logging={"format": "json"},
                                        extra=self.nats_config([server.url]))

                status, out, err = run(["--check", "--config", config])
                if error is None:
                    self.assertEqual(status, 0, err)
                    service = self.start(config)
                    wait_until(lambda: http_get(self.port, "/ready") == (200, b"ok"), TIMEOUT,
                               f"/ready ok; NATS log: {nats_log(service)}")
                    continue
                self.assertNotEqual(status, 0, out + err)
                self.assertIn(error, err)

                service = self.start(config, wait_listening=False)
                self.assertEqual(service.wait(timeout=TIMEOUT), 1,
                                 "\n".join(service.stdout_lines + service.stderr_lines))
                said = "\n".join(service.stdout_lines + service.stderr_lines)
                self.assertIn(error, said)
                self.assertLessEqual(relay.accepted, 1)
                self.assertEqual(nats.stream_info(STREAM)["state"]["messages"], 0)

    def test_a_stream_that_is_not_there_and_may_not_be_created_pauses_the_relay(self):
        server = self.start_nats()
        relay = self.start_relay(lambda conn: ([conn.send_binary(identity_frame(seq))
                                                for seq in range(1, 6)], hold_open(conn)))
        service = self.start_service(relay, extra="cursor_flush_secs = 0\n" + self.nats_config(
            [server.url], "create_stream = false\n"))
        [waiting] = service.wait_for_lines('"NATS stream not ready, relay paused"', 1,
                                           timeout=TIMEOUT)
        self.assertIn(STREAM, waiting)
        for path in ("/health", "/ready"):
            self.assertEqual(http_get(self.port, path), (503, b"nats stream not ready"))
        self.assertEqual(self.metrics()[("quillmere_nats_connected", None)], 1)
        self.assertEqual(upstream_read(self), 0)

        # Once the stream is there the service takes it and goes on from where it waited.
        nats = self.nats_connect(server)
        nats.add_stream({"name": STREAM, "subjects": ["quillmere.>"], "storage": "file"})
        wait_until(lambda: self.cursor_file() == b"5\n", TIMEOUT, "frames 1 to 5 stored")
        self.assertEqual([m.headers["Nats-Msg-Id"] for m in nats.read_stream(STREAM)],
                         [f"{seq}:0" for seq in range(1, 6)])
        self.assertEqual(http_get(self.port, "/health"), (200, b"ok"))
        self.assertEqual((relay.connections, relay.accepted), (1, 1))

    def test_servers_the_service_cannot_use(self):
        token = "e2e-token-that-must-not-travel"
        table = [
            # (name, makes the server from the token the service sends: returns (servers, None or
            #  what the server tells of the service's connections: (whether it reached the
            #  server, the CONNECTs it sent), None or what puts the server right), what the
            #  connection error says)
            ("a wrong token", self.token_server, "authorization violation"),
            ("tls:// to a plaintext listener", self.plain_listener, "secure"),
            ("tls:// to a plaintext nats-server", self.plain_nats_server, "secure"),
        ]
        for name, make_server, error in self.cases(table):
            with self.subTest(name):
                servers, received, put_right = make_server(token.encode())
                relay = self.start_relay(lambda conn: (conn.send_binary(identity_frame(1)),
                                                       hold_open(conn)))
                env_name = "QUILLMERE_E2E_NATS_TOKEN"
                service = self.start_service(
                    relay, env=base_env(**{env_name: token}),
                    extra="cursor_flush_secs = 0\n" +
                    self.nats_config(servers, f'token_env = "{env_name}"\n'))
                relay.wait_connections(1, timeout=TIMEOUT)
                # One "connection failed" for the one cause, and "relay paused" every 10 s.
                service.wait_for_lines('"NATS not connected, relay paused"', 2, timeout=TIMEOUT)
                for path in ("/health", "/ready"):
                    self.assertEqual(http_get(self.port, path), (503, b"nats disconnected"))
                series = self.metrics()
                self.assertEqual(series[("quillmere_nats_connected", None)], 0)
                self.assertEqual(upstream_read(self), 0)
                self.assertEqual((relay.connections, relay.accepted), (1, 1))
                if received is not None:
                    reached, connects = received()
                    self.assertTrue(reached, "the service never reached the server")
                    self.assertEqual(connects, [])
                failed = service.log_events("NATS connection failed")
                if put_right is not None:
                    # The service goes on trying: a server put right is used without a restart.
                    put_right()
                    wait_until(lambda: self.cursor_file() == b"1\n", 20,
                               f"the relay's event stored once the server takes the token; "
                               f"NATS log: {nats_log(service)}")
                    self.assertEqual((relay.connections, relay.accepted), (1, 1))
                self.assertEqual(len(failed), 1, nats_log(service))
                self.assertEqual(failed[0]["level"], "WARN")
                self.assertIn(error, failed[0]["fields"]["err"].lower(), failed[0]["line"])

    def token_server(self, token_bytes):
        """A server that wants another token; put right, it takes the service's."""
        server = self.start_nats(token="the-right-token")

        def put_right():
            server.stop()
            taking = NatsServer(self.nats_directory(), name=server.name, port=server.port,
                                token=token_bytes.decode())
            self.addCleanup(taking.stop)
            taking.start()

        return [server.url], None, put_right

    def plain_listener(self, token_bytes):
        """A listener that greets each connection as a NATS server without TLS would and keeps
        every byte it receives."""
        received = []
        lock = threading.Lock()

        def behaviour(sock):
            info = {"server_id": "NE2EPLAINLISTENER", "server_name": "plain", "version": "2.9.10",
                    "proto": 1, "host": "127.0.0.1", "port": listener.port, "headers": True,
                    "max_payload": MIB, "jet" + "stream": True}
            sock.sendall(b"INFO " + json.dumps(info).encode() + b"\r\n")
            sock.settimeout(5)
            try:
                while True:
                    data = sock.recv(65536)
                    if not data:
                        return
                    with lock:
                        received.append(data)
            except OSError:
                return

        listener = TcpListener(behaviour)
        self.addCleanup(listener.stop)

        def seen():
            with lock:
                data = b"".join(received)
            return (len(listener.accepted_at) > 0,
                    [data] if b"CONNECT" in data.upper() or token_bytes in data else [])

        return [f"tls://127.0.0.1:{listener.port}"], seen, None

    def plain_nats_server(self, token_bytes):
        """A nats-server without TLS that logs every protocol line it reads."""
        server = self.start_nats(trace=True)

        def seen():
            # The test's own client connected to see the server up; its CONNECT names it.
            log = server.log_text().splitlines()
            created = [line for line in log if "Client connection created" in line]
            sent = [line for line in log
                    if ("<<- [CONNECT" in line and "quillmere-e2e" not in line)
                    or token_bytes.decode() in line]
            return len(created) > 1, sent

        return [f"tls://127.0.0.1:{server.port}"], seen, None


class StopInFlight(StreamFaultCase, unittest.TestCase):
    def test_a_stop_while_messages_are_in_flight(self):
        table = [
            # (name, what happens to the server just before the stop)
            ("the server acknowledging", None),
            ("the server frozen", "freeze"),
            ("the server killed", "kill"),
        ]
        bound = 10.0
        for name, fault in self.cases(table):
            with self.subTest(name):
                server = self.start_nats()
                feed = Feed(chunk=50, pause=0)
                relay = self.start_relay(feed.script)
                # No cursor write until the stop: the one the stop writes is the one checked.
                service = self.start_service(relay, extra="cursor_flush_secs = 600\n" +
                                             f'[translator.nats]\nservers = ["{server.url}"]\n')
                watch = StreamWatch([server.url])
                self.addCleanup(watch.close)
                self.wait_stored(watch, 5000)
                watch.close()
                if fault == "freeze":
                    os.kill(server.pid, signal.SIGSTOP)
                    self.addCleanup(thaw, server.pid)
                elif fault == "kill":
                    server.kill()
                time.sleep(0.3)
                pending = self.metrics()[("quillmere_nats_pending_acks", None)]
                stopped_at = time.monotonic()
                service.signal(signal.SIGTERM)
                status = service.wait(timeout=TIMEOUT)
                took = time.monotonic() - stopped_at
                report(f"stop with {name}: exit status {status} after {took:.2f} s, "
                       f"{pending} events unacknowledged at the stop")
                self.assertEqual(status, 0, nats_log(service))
                self.assertLess(took, bound)

                written = self.cursor_file()
                self.assertIsNotNone(written, f"no cursor file after the stop; log: "
                                     f"{nats_log(service)}")
                cursor = int(written)
                if fault is not None:
                    # A frozen server still holds unread publishes in its socket: SIGKILL drops
                    # them, so the stream holds only what it had stored before the stop.
                    server.kill()
                    server.start()
                watch = StreamWatch([server.url])
                self.addCleanup(watch.close)
                messages = watch.call(lambda c: c.consume_stream(STREAM, timeout=10.0))
                through = stored_through(messages, max(cursor, feed.last_sent))
                complete = max(k for k, at in enumerate(through) if at < math.inf)
                report(f"stop with {name}: cursor {cursor}, frames stored complete up to "
                       f"{complete}, last frame written by the relay {feed.last_sent}")
                self.assertLessEqual(cursor, complete, "the cursor is ahead of the stream")
                self.assertEqual(set(count_by_header(messages, "Nats-Msg-Id").values()), {1})
                if fault is None:
                    self.assertEqual(cursor, complete, "the stop did not wait for the stream")
                self.assertEqual(relay.connections, 1)


if __name__ == "__main__":
    unittest.main()
