"""The alert rules and the dashboard of deploy/monitoring against the real
service: promtool checks the rule file and runs its unit tests, then a real
Prometheus scrapes the built executable with the rule file loaded, and every
dashboard and alert expression is evaluated through its HTTP API."""

import json
import os
import shutil
import subprocess
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

import yaml

import harness
import monitoring_assets
from peers import NODE_PEERS_INSTALLED, Provider, provider_section
from provider_refresh import review, stranger_tokens
from review_clients import H1Client

JOB = "zorvik-selvane"
# The test's certificates are valid for two days: inside the expiry alert's
# fourteen days, so that alert is the one that must have data.
FIRING_ON_A_HEALTHY_SERVICE = {"ZorvikSelvaneCertificateExpiringSoon"}


@unittest.skipUnless(shutil.which("promtool"), "promtool not installed")
class PromtoolTest(unittest.TestCase):

    def promtool(self, *args):
        out = subprocess.run(["promtool", *args], capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        return out.stdout

    def test_rule_file_passes_promtool_and_every_alert_has_unit_tests(self):
        self.assertIn(f"SUCCESS: {len(monitoring_assets.rules())} rules found",
                      self.promtool("check", "rules", monitoring_assets.RULES))
        self.assertIn("SUCCESS", self.promtool("test", "rules", monitoring_assets.RULES_TEST))
        # Each alert is expected to fire somewhere, and to stay quiet
        # somewhere (a healthy series, or before its `for`).
        with open(monitoring_assets.RULES_TEST) as f:
            cases = [c for t in yaml.safe_load(f)["tests"] for c in t["alert_rule_test"]]
        for name, rule in monitoring_assets.rules():
            with self.subTest(alert=name):
                mine = [c for c in cases if c["alertname"] == name]
                self.assertTrue(any(c.get("exp_alerts") for c in mine), "no case where it fires")
                self.assertTrue(any(not c.get("exp_alerts") for c in mine), "no case where it is quiet")
                self.assertEqual(set(rule["annotations"]), {"summary", "description"})
                self.assertIn(rule["labels"]["severity"], ("warning", "critical"))


@unittest.skipUnless(shutil.which("prometheus") and NODE_PEERS_INSTALLED, "prometheus and the test peers needed")
class PrometheusTest(harness.ServiceTestCase):

    def setUp(self):
        super().setUp()
        self.peers = []
        self.prometheus = None

    def tearDown(self):
        if self.prometheus and self.prometheus.poll() is None:
            self.prometheus.terminate()
            try:
                self.prometheus.wait(30)
            except subprocess.TimeoutExpired:
                self.prometheus.kill()
                self.prometheus.wait(10)
        for p in self.peers:
            p.stop()
        super().tearDown()

    def start_prometheus(self, target):
        port = harness.free_port()
        config = self.write("prometheus.yml", yaml.safe_dump({
            "global": {"scrape_interval": "1s", "evaluation_interval": "1s"},
            "rule_files": [monitoring_assets.RULES],
            "scrape_configs": [{"job_name": JOB, "static_configs": [{"targets": [target]}]}],
        }))
        self.prometheus_log = open(self.path("prometheus.log"), "w")
        self.addCleanup(self.prometheus_log.close)
        self.prometheus = subprocess.Popen(
            ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={self.path('prometheus-data')}",
             f"--web.listen-address=127.0.0.1:{port}", "--log.level=warn"],
            stdout=self.prometheus_log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.api = f"http://127.0.0.1:{port}"

        def ready():
            self.assertIsNone(self.prometheus.poll(), self.prometheus_output())
            try:
                with urllib.request.urlopen(self.api + "/-/ready", timeout=5) as r:
                    return r.status == 200
            except (urllib.error.URLError, ConnectionError):
                return False

        harness.wait_until(ready, what="Prometheus ready")

    def prometheus_output(self):
        with open(self.path("prometheus.log")) as f:
            return f.read()

    def get(self, path, **params):
        """The data of a Prometheus API answer; fails on an error answer."""
        url = self.api + path + ("?" + urllib.parse.urlencode(params) if params else "")
        try:
            with urllib.request.urlopen(url, timeout=30) as r:
                body = json.load(r)
        except urllib.error.HTTPError as e:
            body = json.load(e)
        self.assertEqual(body.get("status"), "success", f"{path} {params}: {body}")
        self.assertNotIn("warnings", body, f"{path} {params}")
        return body["data"]

    def query(self, expr):
        data = self.get("/api/v1/query", query=expr)
        self.assertIn(data["resultType"], ("vector", "scalar"), expr)
        return data["result"] if data["resultType"] == "vector" else [{"value": data["result"]}]

    def value(self, expr):
        result = self.query(expr)
        return float(result[0]["value"][1]) if result else None

    def install_new_certificate(self):
        cert, key = harness.make_cert(self.dir, name="renewed")
        for src, dst in ((key, self.key), (cert, self.cert)):
            shutil.copyfile(src, dst + ".tmp")
            os.replace(dst + ".tmp", dst)

    def test_every_dashboard_and_alert_expression_evaluates_against_the_running_service(self):
        provider = Provider(self.dir, harness.make_ca(self.dir, name="Provider CA"), "provider")
        self.peers.append(provider)
        metrics_port = harness.free_port()
        service, port = self.start_default(
            extra=provider_section("oidchostconfig", provider.issuer, provider.ca_cert),
            env={"METRICS_ADDRESS": f"127.0.0.1:{metrics_port}", "CERT_RELOAD_INTERVAL": "1"})
        reload_line = f"try to reload cert and configure tuskeno since {self.cert} is updated"
        self.start_prometheus(f"127.0.0.1:{metrics_port}")

        # A handful of accepted and refused reviews.
        client = H1Client(port)
        self.addCleanup(client.close)
        tokens = [provider.id_token({"acct": f"dev{i}", "domain": "lab"}) for i in range(3)]
        refused = stranger_tokens(provider.issuer, 2) + ["a.b.c", "not-a-token"]
        for token in tokens + refused:
            status, body = client.post(review(token))
            self.assertEqual(status, 200)
            self.assertEqual(json.loads(body)["status"].get("authenticated", False), token in tokens)

        # One certificate reload, after the first pass that follows start-up.
        harness.wait_until(lambda: service.message_texts().count(reload_line) >= 1, what="the first reload pass")
        self.install_new_certificate()
        harness.wait_until(lambda: service.message_texts().count(reload_line) >= 2, what="the reload")

        # Prometheus has scraped all of it, and evaluated every rule.
        harness.wait_until(
            lambda: self.value(f'sum(zorvik_token_reviews_total{{job="{JOB}"}})') == len(tokens) + len(refused)
            and self.value(f'zorvik_certificate_reloads_total{{job="{JOB}",result="success"}}') == 2,
            interval=0.5, what="the reviews and the reload scraped")
        # Rates want a few samples of it.
        harness.wait_until(lambda: (self.value(f'count_over_time(up{{job="{JOB}"}}[1m])') or 0) >= 5,
                           interval=0.5, what="five scrapes")
        self.assertEqual(self.value(f'zorvik_token_reviews_total{{job="{JOB}",reason="malformed_token"}}'), 2)
        self.assertEqual(self.value(f'zorvik_token_reviews_total{{job="{JOB}",reason="signature"}}'), 2)

        def rules_evaluated():
            rules = [r for g in self.get("/api/v1/rules")["groups"] for r in g["rules"]]
            return rules if all(not r["lastEvaluation"].startswith("0001-") for r in rules) else None

        rules = harness.wait_until(rules_evaluated, interval=0.5, what="every rule evaluated")
        self.assertEqual(sorted(r["name"] for r in rules), sorted(n for n, _ in monitoring_assets.rules()))
        for rule in rules:
            self.assertEqual((rule["name"], rule["health"], rule.get("lastError", "")), (rule["name"], "ok", ""))

        # Every metric the rules and the dashboard name is one Prometheus
        # scraped from the service.
        scraped = {r["metric"]["__name__"] for r in self.query(f'count by (__name__) ({{job="{JOB}"}})')}
        named = set()
        for _, rule in monitoring_assets.rules():
            named |= monitoring_assets.metric_names(rule["expr"])
        for _, expr in monitoring_assets.dashboard_targets():
            named |= monitoring_assets.metric_names(expr)
        self.assertEqual(named - scraped, set())

        # The dashboard's job variable finds the job; each of its queries
        # has data.
        self.assertIn(JOB, self.get("/api/v1/label/job/values", **{"match[]": "zorvik_build_info"}))
        for title, expr in monitoring_assets.dashboard_targets():
            with self.subTest(panel=title, expr=expr):
                self.assertNotEqual(self.query(monitoring_assets.concrete(expr, JOB, "1m")), [])

        # On this healthy service only the short-lived certificate's alert
        # has data; the others evaluate to nothing.
        for name, rule in monitoring_assets.rules():
            with self.subTest(alert=name):
                result = self.query(rule["expr"])
                if name in FIRING_ON_A_HEALTHY_SERVICE:
                    self.assertEqual(len(result), 1, result)
                    self.assertEqual(result[0]["metric"].get("job"), JOB)
                else:
                    self.assertEqual(result, [], name)
        left = self.value(f'zorvik_serving_certificate_expiry_timestamp_seconds{{job="{JOB}"}} - time()')
        self.assertGreater(left, 86400)
        self.assertLess(left, 3 * 86400)
        # Prometheus's own evaluation agrees: that alert alone is pending.
        alerts = harness.wait_until(lambda: self.get("/api/v1/alerts")["alerts"], interval=0.5,
                                    what="an alert pending")
        self.assertEqual({(a["labels"]["alertname"], a["state"]) for a in alerts},
                         {(name, "pending") for name in FIRING_ON_A_HEALTHY_SERVICE})


if __name__ == "__main__":
    unittest.main()
