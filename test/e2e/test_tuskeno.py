"""Registration with the authentication broker: the built executable with a
tuskenoconfig section creates or updates its WebhookAuthenticator through the
API-server double at start-up, publishes its certificate after a reload, and
ends with FATAL when it cannot register."""

import base64
import json
import os
import shutil
import ssl
import subprocess
import tempfile
import unittest
import urllib.request

import harness

DOUBLE = os.path.join(harness.SOURCE_DIR, "test", "support", "apiserver_double.py")
TOKEN = "e2e-sa-token-0a7f3c91d2"
URL = "https://selvane.zorvik-selvane.svc:8443/authenticate"
COLLECTION = "/apis/authentication.tuskeno.dev/v1alpha1/webhookauthenticators"


class ApiServer:
    """The API-server double as a child process, with its control endpoints."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="apiserver-double-")
        self.proc = subprocess.Popen(["/usr/bin/python3", DOUBLE, "--dir", self.dir, "--token", TOKEN],
                                     stdin=subprocess.DEVNULL)
        port_file = os.path.join(self.dir, "port")
        harness.wait_until(lambda: os.path.exists(port_file) or self.proc.poll() is not None,
                           what="API server double")
        if self.proc.poll() is not None:
            raise RuntimeError("API server double exited")
        with open(port_file) as f:
            self.port = int(f.read())
        with open(os.path.join(self.dir, "ca.crt")) as f:
            self.ca_pem = f.read()
        self._ctx = ssl.create_default_context(cafile=os.path.join(self.dir, "ca.crt"))

    def control(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"https://127.0.0.1:{self.port}/_control/{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, context=self._ctx, timeout=30) as r:
                return json.loads(r.read())
        except urllib.error.HTTPError as e:
            if e.code == 404:
                return None
            raise

    def requests(self):
        return self.control("GET", "requests")

    def object(self, name):
        return self.control("GET", "objects/" + name)

    def stop(self):
        self.proc.kill()
        self.proc.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


def tuskeno_section(name, url=URL):
    return f"tuskenoconfig:\n  webhookname: {harness.yaml_quote(name)}\n  webhookurl: {harness.yaml_quote(url)}\n"


class TuskenoRegistrationTest(harness.ServiceTestCase):
    @classmethod
    def setUpClass(cls):
        cls.api = ApiServer() if harness.BIN and os.path.exists(harness.BIN) else None

    @classmethod
    def tearDownClass(cls):
        if cls.api:
            cls.api.stop()

    def setUp(self):
        super().setUp()
        self.api.control("PUT", "config", {"tokens": [TOKEN], "forbidden": [], "createOnGetMiss": {},
                                           "writeAfterGet": [], "hang": False})
        self.api.control("DELETE", "requests")
        sa = os.path.join(self.dir, "serviceaccount")
        os.mkdir(sa)
        with open(os.path.join(sa, "token"), "w") as f:
            f.write(TOKEN + "\n")
        with open(os.path.join(sa, "ca.crt"), "w") as f:
            f.write(self.api.ca_pem)
        self.env = {"SELVANE_SERVICEACCOUNT_DIR": sa, "KUBERNETES_SERVICE_HOST": "127.0.0.1",
                    "KUBERNETES_SERVICE_PORT": str(self.api.port)}

    def assert_no_token(self, service):
        self.assertNotIn(TOKEN, "\n".join(service.lines() + service.stderr_lines()))

    def test_creates_resource_at_startup_and_publishes_certificate_after_reload(self):
        env = dict(self.env, CERT_RELOAD_INTERVAL="1")
        s, _ = self.start_default(extra=tuskeno_section("selvane-e2e-create"), env=env)
        texts = s.message_texts()
        create = texts.index(f"Creating Tuskeno WebhookAuthenticator: name=selvane-e2e-create, URL={URL}")
        created = texts.index("Successfully created WebhookAuthenticator selvane-e2e-create")
        self.assertLess(create, created)
        self.assertLess(created, texts.index("Start background certificate reload routine"))

        # The first registration already carries the certificate.
        with open(self.cert, "rb") as f:
            cert_bytes = f.read()
        reqs = self.api.requests()
        self.assertEqual([r["method"] for r in reqs[:2]], ["GET", "POST"])
        self.assertEqual(reqs[0]["path"], COLLECTION + "/selvane-e2e-create")
        self.assertEqual(reqs[0]["headers"]["authorization"], "Bearer " + TOKEN)
        self.assertEqual(json.loads(reqs[1]["body"]), {
            "kind": "WebhookAuthenticator", "apiVersion": "authentication.tuskeno.dev/v1alpha1",
            "metadata": {"name": "selvane-e2e-create"},
            "spec": {"endpoint": URL, "tls": {"certificateAuthorityData": base64.b64encode(cert_bytes).decode()}}})

        # The reloader's first pass registers again with the certificate file.

        def published():
            obj = self.api.object("selvane-e2e-create")
            data = obj["spec"].get("tls", {}).get("certificateAuthorityData")
            return data is not None and base64.b64decode(data) == cert_bytes

        harness.wait_until(published, what="certificate published to the broker")
        s.wait_for("Successfully updated WebhookAuthenticator selvane-e2e-create")
        self.assertIn(f"Updating existing Tuskeno WebhookAuthenticator: name=selvane-e2e-create, URL={URL}",
                      s.message_texts())
        self.assert_no_token(s)

    def test_updates_existing_resource_keeping_what_it_read(self):
        existing = {"metadata": {"labels": {"team": "a"}, "annotations": {"note": "kept"}},
                    "spec": {"endpoint": "https://old", "tls": {"certificateAuthorityData": "b2xk"}, "other": 1},
                    "status": {"conditions": [{"type": "Ready", "status": "True"}]}}
        before = self.api.control("PUT", "objects/selvane-e2e-update", existing)
        s, _ = self.start_default(extra=tuskeno_section("selvane-e2e-update"), env=self.env)
        self.assertIn("Successfully updated WebhookAuthenticator selvane-e2e-update", s.message_texts())
        reqs = self.api.requests()
        self.assertEqual([r["method"] for r in reqs[:2]], ["GET", "PUT"])
        sent = json.loads(reqs[1]["body"])
        with open(self.cert, "rb") as f:
            bundle = base64.b64encode(f.read()).decode()
        # A restart keeps a bundle in place: the current certificate replaces the old one at once.
        self.assertEqual(sent["spec"], {"endpoint": URL, "tls": {"certificateAuthorityData": bundle}, "other": 1})
        for key in ("metadata", "status", "kind", "apiVersion"):
            self.assertEqual(sent[key], before[key], key)
        self.assert_no_token(s)

    def test_combined_certificate_and_key_file_publishes_only_the_certificate(self):
        cert, key = harness.make_cert(self.dir)
        with open(cert) as f:
            cert_text = f.read()
        with open(key) as f:
            key_text = f.read()
        combined = self.write("combined.pem", key_text + cert_text + key_text)
        env = dict(self.env, CERT_RELOAD_INTERVAL="1")
        port = harness.free_port()
        s = self.start(harness.config_yaml(port, combined, combined, extra=tuskeno_section("selvane-e2e-combined")),
                       env=env)
        s.wait_serving()

        def bundles():
            return [json.loads(r["body"])["spec"]["tls"].get("certificateAuthorityData")
                    for r in self.api.requests() if r["method"] in ("POST", "PUT")]

        # Start-up's create and the reloader's first update.
        harness.wait_until(lambda: len(bundles()) >= 2, what="registration after the first reload")
        for data in bundles():
            self.assertEqual(base64.b64decode(data).decode(), cert_text)
        self.assertFalse(any("PRIVATE" in base64.b64decode(d).decode() for d in bundles()))
        stored = self.api.object("selvane-e2e-combined")
        self.assertEqual(base64.b64decode(stored["spec"]["tls"]["certificateAuthorityData"]).decode(), cert_text)

    def test_unreadable_certificate_registers_without_bundle_then_ends(self):
        _, key = harness.make_cert(self.dir)
        missing = self.path("missing.crt")
        s = self.start(harness.config_yaml(harness.free_port(), missing, key,
                                           extra=tuskeno_section("selvane-e2e-nocert")), env=self.env)
        self.assertEqual(s.wait_exit(), 255)
        self.assertIn("Successfully created WebhookAuthenticator selvane-e2e-nocert", s.message_texts())
        fatals = [m[2] for m in s.messages() if m[0] == "F"]
        self.assertEqual(len(fatals), 1, s.lines())
        self.assertTrue(fatals[0].startswith("Failed to create keypair reloader: "), fatals[0])
        posts = [r for r in self.api.requests() if r["method"] == "POST"]
        self.assertEqual(len(posts), 1)
        self.assertEqual(json.loads(posts[0]["body"])["spec"], {"endpoint": URL, "tls": {}})

    def test_without_section_nothing_is_registered(self):
        s, _ = self.start_default(env=self.env)
        self.assertEqual(self.api.requests(), [])
        self.assertFalse(any("WebhookAuthenticator" in t for t in s.message_texts()))

    def test_failures_end_the_process(self):
        cases = [
            ("not in a cluster", {"KUBERNETES_SERVICE_HOST": ""}, None,
             "Failure creating tuskeno configurer: Unable to load in-cluster REST config: unable to load in-cluster "
             "configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined"),
            ("no token", {"SELVANE_SERVICEACCOUNT_DIR": os.path.join(self.dir, "missing")}, None,
             "Failure creating tuskeno configurer: Unable to load in-cluster REST config: open "
             + os.path.join(self.dir, "missing", "token") + ": no such file or directory"),
            ("get forbidden", {}, {"forbidden": ["get"]},
             "Failure configuring tuskeno configurer initially: Failure getting WebhookAuthenticator selvane-e2e-fail: "
             'webhookauthenticators.authentication.tuskeno.dev "selvane-e2e-fail" is forbidden: User '),
            ("create forbidden", {}, {"forbidden": ["create"]},
             "Failure configuring tuskeno configurer initially: Failure creating WebhookAuthenticator "
             "selvane-e2e-fail: webhookauthenticators.authentication.tuskeno.dev is forbidden: User "),
            ("unreachable", {"KUBERNETES_SERVICE_PORT": str(harness.free_port())}, None,
             "Failure configuring tuskeno configurer initially: Failure getting WebhookAuthenticator "
             'selvane-e2e-fail: Get "https://127.0.0.1:'),
            # Accepted and never answered: the stalled call gives up after 10 s of silence.
            ("never answers", {}, {"hang": True},
             "Failure configuring tuskeno configurer initially: Failure getting WebhookAuthenticator "
             f'selvane-e2e-fail: Get "https://127.0.0.1:{self.api.port}{COLLECTION}/selvane-e2e-fail": '
             "Operation too slow. "),
        ]
        cert, key = harness.make_cert(self.dir)
        for what, env, api_config, fatal in cases:
            with self.subTest(what):
                self.api.control("PUT", "config", {"forbidden": [], "hang": False})
                if api_config:
                    self.api.control("PUT", "config", api_config)
                config = harness.config_yaml(harness.free_port(), cert, key, extra=tuskeno_section("selvane-e2e-fail"))
                s = self.start(config, env=dict(self.env, **env))
                self.assertEqual(s.wait_exit(), 255)
                fatals = [m for m in s.messages() if m[0] == "F"]
                self.assertEqual(len(fatals), 1, s.lines())
                self.assertTrue(fatals[0][2].startswith(fatal), fatals[0][2])
                self.assertNotIn("Preparing to serve", "\n".join(s.message_texts()))
                self.assert_no_token(s)
        self.assertIsNone(self.api.object("selvane-e2e-fail"))


if __name__ == "__main__":
    unittest.main()
