"""What packaging/ ships for monitoring: the alert rules pass promtool and their unit tests, and
every query of the Grafana dashboard parses and names only metrics the running service exports."""

import json
import os
import re
import unittest

from harness import http_get, wait_until
from relay import cbor
from test_ingest import TIMEOUT, IngestCase, hold_open, mixed_frames
from test_operations import promtool

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
ALERTS = os.path.join(ROOT, "packaging", "prometheus", "alerts.yml")
ALERTS_TEST = os.path.join(ROOT, "tests", "packaging", "alerts_test.yml")
DASHBOARD = os.path.join(ROOT, "packaging", "grafana", "quillmere.json")

# What Grafana puts in place of its variables before a query reaches Prometheus.
GRAFANA_VARIABLES = {"$__rate_interval": "5m", "$__interval": "1m", "$instance": ".*"}


def dashboard_queries():
    """(panel title, expr) of every query in the dashboard, its variables filled in."""
    with open(DASHBOARD) as f:
        dashboard = json.load(f)
    out = []
    for panel in dashboard["panels"]:
        for target in panel.get("targets", []):
            expr = target["expr"]
            for variable, value in GRAFANA_VARIABLES.items():
                expr = expr.replace(variable, value)
            out.append((panel["title"], expr))
    return out


class AlertRules(unittest.TestCase):
    def test_promtool_checks_and_unit_tests_pass(self):
        for args in (["check", "rules", ALERTS], ["test", "rules", ALERTS_TEST]):
            with self.subTest(" ".join(args[:2])):
                status, out = promtool(*args)
                self.assertEqual(status, 0, out)
                self.assertIn("SUCCESS", out)


class Dashboard(IngestCase, unittest.TestCase):
    def test_the_dashboard_is_an_importable_schema_39_dashboard(self):
        with open(DASHBOARD) as f:
            dashboard = json.load(f)
        self.assertEqual(dashboard["schemaVersion"], 39)
        self.assertEqual([i["name"] for i in dashboard["__inputs"]], ["DS_PROMETHEUS"])
        ids = [p["id"] for p in dashboard["panels"]]
        self.assertEqual(len(ids), len(set(ids)))
        for panel in dashboard["panels"]:
            with self.subTest(panel["title"]):
                self.assertEqual(panel["datasource"]["uid"], "${DS_PROMETHEUS}")
                self.assertTrue(panel["targets"])

    def test_every_query_parses(self):
        rules = {"groups": [{"name": "dashboard", "rules": [
            {"record": f"dashboard:query_{i}", "expr": expr}
            for i, (_, expr) in enumerate(dashboard_queries())]}]}
        path = self.ws.file("dashboard_rules.yml", json.dumps(rules))  # JSON is YAML
        status, out = promtool("check", "rules", path)
        self.assertEqual(status, 0, out)
        # A query that does not parse must fail the check, or the check proves nothing.
        broken = self.ws.file("broken.yml", json.dumps({"groups": [{"name": "d", "rules": [
            {"record": "dashboard:broken", "expr": "rate(process_cpu_seconds_total[5m]"}]}]}))
        self.assertNotEqual(promtool("check", "rules", broken)[0], 0)

    def exported_names(self):
        """The metric names a service exports once every family has something to show: frames
        of every kind, a filtered collection, a frame that does not parse, a commit too big,
        a reconnect and a subscriber."""
        go = self.gate()
        too_big = cbor({"op": 1, "t": "#commit"}) + cbor({"tooBig": True, "seq": 7})
        connections = []

        def script(conn):
            connections.append(conn)
            go.wait(TIMEOUT)
            if len(connections) == 1:
                for frame in mixed_frames():
                    conn.send_binary(frame)
                conn.send_binary(too_big)
                conn.send_binary(b"\xff")
                conn.close()
            else:
                hold_open(conn)

        relay = self.start_relay(script)
        service = self.start_service(relay, extra="wanted_collections = ['app.bsky.feed.post']\n")
        self.subscribe(service)
        go.set()
        relay.wait_connections(2, timeout=TIMEOUT)
        wait_until(lambda: {name for name, _ in self.metrics()} >= {
            "quillmere_translator_events_dropped_total", "quillmere_translator_parse_errors_total",
            "quillmere_translator_upstream_reconnects_total"}, TIMEOUT, "every frame read")
        status, body = http_get(self.port, "/metrics")
        self.assertEqual(status, 200)
        names = set()
        for line in body.decode().splitlines():
            if line.startswith("# TYPE "):
                _, _, name, kind = line.split()
                names.add(name)
                if kind in ("histogram", "summary"):
                    names |= {f"{name}_bucket", f"{name}_sum", f"{name}_count"}
        return names

    def test_every_query_names_only_exported_metrics(self):
        exported = self.exported_names()
        used = set()
        for title, expr in dashboard_queries():
            # Metric names are the identifiers outside braces that are not functions or
            # keywords; ours all start with one of two prefixes.
            without_matchers = re.sub(r"\{[^}]*\}", "", expr)
            for name in re.findall(r"\b((?:quillmere|process)_[A-Za-z0-9_:]+)\b",
                                   without_matchers):
                used.add(name)
                with self.subTest(title=title, metric=name):
                    self.assertIn(name, exported)
        # The panels the dashboard promises are there.
        for name in ("quillmere_translator_events_received_total",
                     "quillmere_translator_events_emitted_total",
                     "quillmere_translator_upstream_lag_seconds",
                     "quillmere_translator_upstream_reconnects_total",
                     "quillmere_translator_events_dropped_total",
                     "quillmere_translator_ipc_subscribers", "process_resident_memory_bytes",
                     "process_cpu_seconds_total", "quillmere_translator_cursor_seq"):
            self.assertIn(name, used)


if __name__ == "__main__":
    unittest.main()
