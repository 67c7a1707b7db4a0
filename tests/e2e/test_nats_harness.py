"""The NATS helpers against real nats-server processes: what the stream tests of the service
take as their oracle (a stream read back byte for byte, duplicates dropped by Nats-Msg-Id, a
store that survives SIGKILL, a replicated stream that outlives its leader) is checked here first,
so that a failure there points at the service and not at the harness."""

import json
import os
import socket
import unittest

from harness import wait_until
from nats import NatsError, NatsTestCase, count_by_header

MINUTE_NS = 60 * 1_000_000_000
# A replicated stream whose leader is killed needs a few seconds to elect another.
ELECTION_TIMEOUT = 20.0

# (subject, headers or None for PUB, payload): bytes a line-based parser would trip over, an
# empty body, one near the server's default 1 MiB limit, and header values with colons.
MESSAGES = [
    ("q.commit.app.bsky.feed.post", {"Nats-Msg-Id": "frame-1:0"},
     json.dumps({"kind": "commit", "text": "caf\u00e9 \u2603"}).encode()),
    ("q.identity", {"Nats-Msg-Id": "frame-2:0", "X-Note": "a: b:c"},
     b"\r\nMSG q.identity 1 5\r\nfake!\r\n"),
    ("q.account", {"Nats-Msg-Id": "frame-3:0"}, b""),
    ("q.commit.app.bsky.feed.like", {"Nats-Msg-Id": "frame-4:0"}, bytes(range(256)) * 3000),
    ("q.commit.app.bsky.feed.post", {"Nats-Msg-Id": "frame-4:1"}, b"\x00\r\n"),
    ("q.plain", None, b"no headers at all"),
]


def stream_config(name, replicas=1):
    return {"name": name, "subjects": ["q.>"], "storage": "file", "num_replicas": replicas,
            "duplicate_window": MINUTE_NS}


def as_sent(stored):
    return [(m.subject, m.headers or None, m.payload) for m in stored]


def publish_numbered(client, first, last):
    """Publishes q.n.<i> with Nats-Msg-Id n-<i> for i in first..last; the PubAcks."""
    return [client.js_publish(f"q.n.{i}", f"event {i}".encode(), {"Nats-Msg-Id": f"n-{i}"},
                              timeout=ELECTION_TIMEOUT)
            for i in range(first, last + 1)]


class SingleServer(NatsTestCase, unittest.TestCase):
    def test_a_stream_is_read_back_byte_exact_with_duplicates_dropped(self):
        server = self.start_nats()
        client = self.nats_connect(server)
        self.assertEqual(client.server_info["host"], "127.0.0.1")
        live = client.subscribe("q.>")
        client.add_stream(stream_config("EVENTS"))

        acks = [client.js_publish(subject, payload, headers)
                for subject, headers, payload in MESSAGES]
        self.assertEqual([(a["stream"], a["seq"], a.get("duplicate")) for a in acks],
                         [("EVENTS", i, None) for i in range(1, len(MESSAGES) + 1)])
        # A second copy of each message with an id is acknowledged with the first one's sequence
        # and not stored.
        again = [client.js_publish(subject, payload, headers)
                 for subject, headers, payload in MESSAGES if headers]
        self.assertEqual([(a["seq"], a.get("duplicate")) for a in again],
                         [(i, True) for i in range(1, len(again) + 1)])
        self.assertEqual(client.stream_info("EVENTS")["state"]["messages"], len(MESSAGES))

        stored = client.read_stream("EVENTS")
        self.assertEqual([m.seq for m in stored], list(range(1, len(MESSAGES) + 1)))
        self.assertEqual(as_sent(stored), MESSAGES)
        ids = count_by_header(stored, "Nats-Msg-Id")
        self.assertEqual(ids[None], 1)
        self.assertEqual(max(n for i, n in ids.items() if i is not None), 1)
        # The same bytes arrive live through MSG and HMSG, the duplicates included.
        delivered = [live.next_msg() for _ in range(len(MESSAGES) + len(again))]
        self.assertEqual([(m.subject, m.headers or None, m.payload) for m in delivered],
                         MESSAGES + [row for row in MESSAGES if row[1]])

        posts = client.read_stream("EVENTS", subject_filter="q.commit.app.bsky.feed.post")
        self.assertEqual([(m.seq, m.payload) for m in posts],
                         [(1, MESSAGES[0][2]), (5, b"\x00\r\n")])
        client.delete_stream("EVENTS")
        with self.assertRaises(NatsError) as raised:
            client.stream_info("EVENTS")
        self.assertEqual(raised.exception.code, 404)

    def test_a_killed_server_restarts_on_its_port_with_its_stream_and_duplicate_window(self):
        server = self.start_nats()
        client = self.nats_connect(server)
        client.add_stream(stream_config("EVENTS"))
        publish_numbered(client, 1, 50)
        before = client.read_stream("EVENTS")
        pid, url = server.pid, server.url

        # The stream is on disk in the server's store, which the restart must find again.
        self.assertIn("EVENTS", {d for _, dirs, _ in os.walk(server.store_dir) for d in dirs})
        server.kill()
        wait_until(lambda: client.closed, 5, "the client to see the connection drop")
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", server.port), timeout=1).close()
        server.start()
        self.assertNotEqual(server.pid, pid)
        self.assertEqual(server.url, url)

        client = self.nats_connect(server)
        self.assertEqual(client.read_stream("EVENTS"), before)
        # The ids stored before the kill still drop a republished copy.
        self.assertEqual([a.get("duplicate") for a in publish_numbered(client, 48, 52)],
                         [True, True, True, None, None])
        stored = client.read_stream("EVENTS")
        self.assertEqual([m.headers["Nats-Msg-Id"] for m in stored],
                         [f"n-{i}" for i in range(1, 53)])

    def test_credentials_in_connect(self):
        table = [
            ("user and password", {"user": "q", "password": "s3cret"},
             {"user": "q", "password": "s3cret"}, {"user": "q", "password": "wrong"}),
            ("token", {"token": "t0ken"}, {"token": "t0ken"}, {"token": "other"}),
        ]
        for name, server_auth, right, wrong in table:
            with self.subTest(name):
                server = self.start_nats(name=name.replace(" ", "-"), **server_auth)
                client = self.nats_connect(server.url, **right)
                client.flush()
                for credentials in (wrong, {}):
                    with self.assertRaises(NatsError) as raised:
                        self.nats_connect(server.url, **credentials)
                    self.assertIn("Authorization Violation", str(raised.exception))


class Cluster(NatsTestCase, unittest.TestCase):
    def test_a_replicated_stream_outlives_its_killed_leader(self):
        cluster = self.start_nats_cluster()
        self.assertEqual(len(set(cluster.urls)), 3)
        self.assertTrue(all(url.startswith("nats://127.0.0.1:") for url in cluster.urls))
        info = self.nats_connect(cluster.urls[0]).add_stream(stream_config("EVENTS", 3))
        names = [node.name for node in cluster.nodes]
        leader = names.index(info["cluster"]["leader"])
        client = self.nats_connect(cluster.urls[(leader + 1) % 3])
        publish_numbered(client, 1, 10)

        cluster.kill(leader)
        acks = publish_numbered(client, 11, 20)
        self.assertEqual([a["seq"] for a in acks], list(range(11, 21)))
        new_leader = client.stream_info("EVENTS")["cluster"]["leader"]
        self.assertNotEqual(new_leader, names[leader])
        stored = client.read_stream("EVENTS")
        self.assertEqual([m.payload for m in stored],
                         [f"event {i}".encode() for i in range(1, 21)])

        # Back on its ports and store, the old leader catches up as a replica.
        cluster.restart(leader)

        def caught_up():
            replicas = client.stream_info("EVENTS")["cluster"].get("replicas", [])
            peer = [r for r in replicas if r["name"] == names[leader]]
            return peer and peer[0]["current"] and not peer[0].get("lag")

        wait_until(caught_up, ELECTION_TIMEOUT, "the restarted node to catch up")
        publish_numbered(client, 21, 21)
        restarted = self.nats_connect(cluster.nodes[leader])
        self.assertEqual(len(restarted.read_stream("EVENTS")), 21)
        self.assertEqual(publish_numbered(restarted, 21, 21)[0].get("duplicate"), True)


if __name__ == "__main__":
    unittest.main()
