"""What packaging/ ships for monitoring: the alert rules pass promtool and their unit tests and
each names its runbook; every query of the Grafana dashboard parses and names only metrics the
running service exports; and against a real Prometheus scraping a healthy service, every panel
shows data and no alert fires."""

import datetime
import json
import os
import re
import shutil
import subprocess
import threading
import time
import unittest
import urllib.parse
import urllib.request

from harness import free_port, http_get, wait_until
from nats import NatsTestCase
from relay import cbor, identity_frame
from test_ingest import TIMEOUT, IngestCase, hold_open, mixed_frames
from test_operations import promtool

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
ALERTS = os.path.join(ROOT, "packaging", "prometheus", "alerts.yml")
ALERTS_TEST = os.path.join(ROOT, "tests", "packaging", "alerts_test.yml")
DASHBOARD = os.path.join(ROOT, "packaging", "grafana", "quillmere.json")

# What Grafana puts in place of its variables before a query reaches Prometheus.
GRAFANA_VARIABLES = {"$__rate_interval": "5m", "$__interval": "1m", "$instance": ".*"}
README = os.path.join(ROOT, "README.md")
PROMETHEUS = shutil.which("prometheus") or "/usr/bin/prometheus"


def alert_rules():
    import yaml

    with open(ALERTS) as f:
        return [rule for group in yaml.safe_load(f)["groups"] for rule in group["rules"]]


def readme_anchors():
    """The anchors a Markdown renderer gives README's headings: lower case, punctuation dropped,
    spaces as hyphens."""
    anchors = set()
    with open(README) as f:
        for line in f:
            if line.startswith("#"):
                title = line.lstrip("#").strip().lower()
                anchors.add(re.sub(r"[^a-z0-9 _-]", "", title).replace(" ", "-"))
    return anchors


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


class AlertRunbooks(unittest.TestCase):
    def test_every_alert_explains_itself_and_names_its_readme_section(self):
        anchors = readme_anchors()
        rules = alert_rules()
        self.assertGreaterEqual(len(rules), 18)
        for rule in rules:
            with self.subTest(rule["alert"]):
                annotations = rule["annotations"]
                self.assertTrue(annotations.get("summary"))
                self.assertTrue(annotations.get("description"))
                prefix, _, anchor = annotations["runbook_url"].partition("#")
                self.assertEqual(prefix, "README.md")
                self.assertEqual(anchor, rule["alert"].lower())
                self.assertIn(anchor, anchors)


class Dashboard(IngestCase, NatsTestCase, unittest.TestCase):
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
        a seq that goes back, a reconnect, a subscriber and the NATS output."""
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
        server = self.start_nats()
        service = self.start_service(relay, extra="wanted_collections = ['app.bsky.feed.post']\n"
                                     f"[translator.nats]\nservers = [\"{server.url}\"]\n")
        self.subscribe(service)
        go.set()
        relay.wait_connections(2, timeout=TIMEOUT)
        wait_until(lambda: {name for name, _ in self.metrics()} >= {
            "quillmere_translator_events_dropped_total", "quillmere_translator_parse_errors_total",
            "quillmere_translator_upstream_reconnects_total",
            "quillmere_translator_upstream_gaps_total"}, TIMEOUT, "every frame read")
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
        # Appears with the first event the stream refuses (the refusal tests make one).
        exported = self.exported_names() | {"quillmere_nats_rejected_total"}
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


def now_identity_frame(seq):
    """An #identity frame stamped with the current time, so the service reports no lag."""
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    body = {"seq": seq, "did": "did:plc:quillmeretest", "time": stamp, "handle": "alice.test"}
    return cbor({"op": 1, "t": "#identity"}) + cbor(body)


class HealthyService(IngestCase, NatsTestCase, unittest.TestCase):
    """A real Prometheus scraping a service whose relay keeps sending and whose outputs keep up:
    what an operator sees on a good day."""

    def start_prometheus(self, target_port):
        port = free_port()
        config = self.ws.file("prometheus.yml", json.dumps({
            "global": {"scrape_interval": "1s", "evaluation_interval": "1s"},
            "scrape_configs": [{"job_name": "quillmere",
                                "static_configs": [{"targets": [f"127.0.0.1:{target_port}"]}]}]}))
        log = open(os.path.join(self.ws.path, "prometheus.log"), "wb")
        self.addCleanup(log.close)
        proc = subprocess.Popen(
            [PROMETHEUS, f"--config.file={config}",
             f"--storage.tsdb.path={os.path.join(self.ws.path, 'tsdb')}",
             f"--web.listen-address=127.0.0.1:{port}"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

        def stop():
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

        self.addCleanup(stop)

        def ready():
            try:
                return http_get(port, "/-/ready")[0] == 200
            except OSError:
                return proc.poll() is not None  # ended: the query below says why
        wait_until(ready, TIMEOUT, "prometheus ready")
        self.assertIsNone(proc.poll(), "prometheus ended")
        return port

    def query(self, port, expr):
        url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
        with urllib.request.urlopen(url, timeout=10) as answer:
            reply = json.load(answer)
        self.assertEqual(reply["status"], "success", reply)
        return reply["data"]["result"]

    @unittest.skipUnless(os.path.exists(PROMETHEUS), "prometheus is not installed")
    def test_every_panel_shows_data_and_no_alert_fires(self):
        sending = threading.Event()
        self.addCleanup(sending.set)

        def script(conn):
            seq = 1
            while not sending.is_set():
                conn.send_binary(now_identity_frame(seq))
                seq += 1
                time.sleep(0.02)
            hold_open(conn)

        relay = self.start_relay(script)
        server = self.start_nats()
        service = self.start_service(
            relay, extra=f"cursor_flush_secs = 1\n[translator.nats]\nservers = [\"{server.url}\"]\n")
        sub = self.subscribe(service)
        sub.wait_count(10, timeout=TIMEOUT)
        prometheus = self.start_prometheus(self.port)
        # Enough scrapes for every rate and deriv to have two samples.
        wait_until(lambda: len(self.query(prometheus, "count_over_time(up[1m])") or []) and
                   int(self.query(prometheus, "count_over_time(up[1m])")[0]["value"][1]) >= 5,
                   TIMEOUT, "five scrapes")

        for title, expr in dashboard_queries():
            with self.subTest(panel=title, expr=expr):
                self.assertTrue(self.query(prometheus, expr), "no data")
        for rule in alert_rules():
            with self.subTest(alert=rule["alert"]):
                self.assertEqual(self.query(prometheus, rule["expr"]), [])
        self.assertEqual(self.health(), (200, b"ok"))

    def health(self):
        return http_get(self.port, "/health")


if __name__ == "__main__":
    unittest.main()
