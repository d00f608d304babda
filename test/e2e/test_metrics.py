"""The metrics listener of the built executable: turned on by METRICS_ADDRESS,
checked by Prometheus' own promtool, and its counters moving as real clients
send reviews over both protocols."""

import json
import os
import shutil
import socket
import subprocess
import time
import urllib.error
import urllib.request

import jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from jwt.algorithms import RSAAlgorithm

import harness

ISSUER = "https://issuer.metrics.test"
CLIENT = "metrics-client"
parse = harness.parse_metrics
key = harness.metric_key


class MetricsTest(harness.ServiceTestCase):

    def setUp(self):
        super().setUp()
        self.cert, self.key_path = harness.make_cert(self.dir)
        self.signing = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.other = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        jwk = json.loads(RSAAlgorithm.to_jwk(self.signing.public_key()))
        with open(self.path("trusted.json"), "w") as f:
            json.dump({"issuer_url": ISSUER, "client_id": CLIENT, "keyset": {"keys": [jwk]}}, f)

    def start(self, metrics_address):
        port = harness.free_port()
        config = self.path("config.yaml")
        with open(config, "w") as f:
            f.write(harness.config_yaml(port, self.cert, self.key_path,
                                        extra=f"configfolderpath: {self.path('trusted.json')}\n"))
        env = {} if metrics_address is None else {"METRICS_ADDRESS": metrics_address}
        service = harness.Service([config], env=env)
        self._services.append(service)
        return service, port

    def token(self, key=None, alg="RS256", **claims):
        now = int(time.time())
        body = {"iss": ISSUER, "aud": CLIENT, "exp": now + 600, "acct": "Dev1", "domain": "Lab",
                "group_names": ["Ops@Team"]}
        body.update(claims)
        if alg == "HS256":
            return jwt.encode(body, "a-shared-secret-of-enough-length!", algorithm="HS256")
        return jwt.encode(body, key or self.signing, algorithm=alg)

    def post(self, port, body, protocol="--http2"):
        out = subprocess.run(["curl", "-sS", "--max-time", "60", "--cacert", self.cert, protocol,
                              "--data-binary", "@-", "-o", "/dev/null", "-w", "%{http_code}",
                              f"https://localhost:{port}/authenticate"],
                             input=body.encode(), capture_output=True, timeout=90)
        self.assertEqual(out.returncode, 0, out.stderr)
        return int(out.stdout)

    def scrape(self, address):
        with urllib.request.urlopen(f"http://{address}/metrics", timeout=30) as r:
            self.assertEqual(r.status, 200)
            self.assertEqual(r.headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
            return r.read().decode()

    def test_counters_move_with_reviews_and_the_text_passes_promtool(self):
        metrics_port = harness.free_port()
        service, port = self.start(f"127.0.0.1:{metrics_port}")
        service.wait_serving()
        m = service.wait_for(r"Serving metrics on http://(\S+)/metrics")
        address = m.group(1)
        self.assertEqual(address, f"127.0.0.1:{metrics_port}")

        before = parse(self.scrape(address))
        self.assertEqual(before[key("zorvik_validators_loaded", source="primary_file")], 1)
        self.assertEqual(before[key("zorvik_validators_loaded", source="primary_provider")], 0)
        self.assertEqual(before[key("zorvik_build_info", version="", buildnumber="", buildtype="")], 1)
        not_after = subprocess.run(["openssl", "x509", "-in", self.cert, "-noout", "-enddate"],
                                   capture_output=True, text=True, check=True).stdout.strip().split("=", 1)[1]
        expiry = int(subprocess.run(["date", "-d", not_after, "+%s"], capture_output=True, text=True,
                                    check=True).stdout)
        self.assertEqual(before[key("zorvik_serving_certificate_expiry_timestamp_seconds")], expiry)
        for name in ("process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
                     "process_max_fds", "process_start_time_seconds"):
            self.assertIn(key(name), before)
        self.assertAlmostEqual(before[key("process_start_time_seconds")], time.time(), delta=120)

        def review(token):
            return json.dumps({"apiVersion": "authentication.k8s.io/v1beta1", "kind": "TokenReview",
                               "spec": {"token": token}})

        sent = [
            ("authenticated", "none", review(self.token() + ":extra"), "--http2"),
            ("authenticated", "none", review(self.token()), "--http1.1"),
            ("unauthenticated", "bad_request", "not json", "--http2"),
            ("unauthenticated", "bad_request", review("").replace("TokenReview", "tokenreview"), "--http1.1"),
            ("unauthenticated", "malformed_token", review("a.b.c"), "--http2"),
            ("unauthenticated", "issuer", review(self.token(iss="https://elsewhere.test")), "--http2"),
            ("unauthenticated", "audience", review(self.token(aud="someone-else")), "--http2"),
            ("unauthenticated", "expired", review(self.token(exp=int(time.time()) - 3600)), "--http2"),
            ("unauthenticated", "algorithm", review(self.token(alg="HS256")), "--http2"),
            ("unauthenticated", "signature", review(self.token(key=self.other)), "--http2"),
        ]
        for _, _, body, protocol in sent:
            self.assertEqual(self.post(port, body, protocol), 200)
        # The counters move before the answer is complete; nothing to wait for.
        after = parse(self.scrape(address))

        def delta(k):
            return after.get(k, 0) - before.get(k, 0)

        expected = {}
        for result, reason, _, _ in sent:
            k = key("zorvik_token_reviews_total", result=result, reason=reason)
            expected[k] = expected.get(k, 0) + 1
        for reason in ("none", "bad_request", "malformed_token", "issuer", "audience", "expired", "algorithm",
                       "signature", "claims"):
            for result in ("authenticated", "unauthenticated"):
                k = key("zorvik_token_reviews_total", result=result, reason=reason)
                if k in after:
                    self.assertEqual(delta(k), expected.get(k, 0), k)
        self.assertEqual(delta(key("zorvik_token_review_duration_seconds_count")), len(sent))
        self.assertGreater(delta(key("zorvik_token_review_duration_seconds_sum")), 0)
        h2 = sum(1 for s in sent if s[3] == "--http2")
        self.assertEqual(delta(key("zorvik_http_requests_total", protocol="HTTP/2", status="200")), h2)
        self.assertEqual(delta(key("zorvik_http_requests_total", protocol="HTTP/1.1", status="200")), len(sent) - h2)

        # A held connection shows; a refused method is counted with its status.
        with socket.create_connection(("127.0.0.1", port)) as held:
            harness.wait_until(lambda: parse(self.scrape(address))[key("zorvik_http_open_connections")] >= 1,
                               what="an open connection")
        out = subprocess.run(["curl", "-sS", "--cacert", self.cert, "--http1.1", "-o", "/dev/null",
                              f"https://localhost:{port}/authenticate"], capture_output=True, timeout=90)
        self.assertEqual(out.returncode, 0, out.stderr)
        harness.wait_until(lambda: parse(self.scrape(address))[key("zorvik_http_open_connections")] == 0,
                           what="every connection closed")
        final = parse(self.scrape(address))
        self.assertEqual(final.get(key("zorvik_http_requests_total", protocol="HTTP/1.1", status="405"), 0)
                         - before.get(key("zorvik_http_requests_total", protocol="HTTP/1.1", status="405"), 0), 1)

        if shutil.which("promtool"):
            check = subprocess.run(["promtool", "check", "metrics"], input=self.scrape(address),
                                   capture_output=True, text=True, timeout=60)
            self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""))

        # Other paths and methods of the metrics port.
        with self.assertRaises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(f"http://{address}/", timeout=30)
        self.assertEqual(e.exception.code, 404)
        with self.assertRaises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(urllib.request.Request(f"http://{address}/metrics", data=b"x"), timeout=30)
        self.assertEqual(e.exception.code, 405)

    def test_bad_address_ends_start_up_and_unset_serves_none(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        self.addCleanup(taken.close)
        busy = f"127.0.0.1:{taken.getsockname()[1]}"
        for value, message in (
                ("9090", 'Failed to start the metrics listener: invalid METRICS_ADDRESS "9090": '
                         'want host:port or :port'),
                (":70000", 'Failed to start the metrics listener: invalid METRICS_ADDRESS ":70000": '
                           'want host:port or :port'),
                (busy, f"Failed to start the metrics listener: listen tcp {busy}: bind: Address already in use")):
            with self.subTest(value=value):
                service, _ = self.start(value)
                self.assertEqual(service.wait_exit(), 255)
                fatal = [m for m in service.messages() if m[0] == "F"]
                self.assertEqual(fatal[0][2], message)
                self.assertFalse(any("Preparing to serve" in t for t in service.message_texts()))

        service, port = self.start(None)
        service.wait_serving()
        self.assertFalse(any("Serving metrics" in t for t in service.message_texts()))
        service, port = self.start("")
        service.wait_serving()
        self.assertFalse(any("Serving metrics" in t for t in service.message_texts()))


if __name__ == "__main__":
    import unittest
    unittest.main()
