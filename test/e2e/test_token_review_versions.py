"""TokenReview versions (TOKEN_REVIEW_VERSIONS) through the built service: a
v1 review is answered in v1, byte for byte the v1beta1 answer with its
version changed, and refused when v1 is not listed; the Go client that posts
reviews as the API server does, over HTTP/2 and HTTP/1.1. Also the start-up
check of every variable of the webhook contract."""

import json
import subprocess
import time
import unittest

import jwt
from cryptography.hazmat.primitives.asymmetric import rsa
from jwt.algorithms import RSAAlgorithm

import harness
import webhook_client

ISSUER = "https://issuer.zorvik.test"
V1BETA1 = "authentication.k8s.io/v1beta1"
V1 = "authentication.k8s.io/v1"
UNAUTHENTICATED = ('{"kind":"TokenReview","apiVersion":"authentication.k8s.io/v1beta1",'
                   '"metadata":{"creationTimestamp":null},"spec":{},"status":{"user":{}}}')


def review(token, api_version=V1BETA1, kind="TokenReview"):
    return json.dumps({"apiVersion": api_version, "kind": kind, "spec": {"token": token}})


class TokenReviewVersionsTest(harness.ServiceTestCase):

    def setUp(self):
        super().setUp()
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        jwk = dict(json.loads(RSAAlgorithm.to_jwk(key.public_key())), kid="k1", use="sig", alg="RS256")
        self.validator = self.write("issuer.json", json.dumps({"issuer_url": ISSUER, "keyset": {"keys": [jwk]}}))
        claims = {"iss": ISSUER, "exp": int(time.time()) + 3600, "acct": "Dev1", "domain": "Lab",
                  "group_names": ["Admins@Team", "dropped"]}
        self.token = jwt.encode(claims, key, algorithm="RS256", headers={"kid": "k1"})

    def serve(self, versions=None):
        env = {} if versions is None else {"TOKEN_REVIEW_VERSIONS": versions}
        return self.start_default(extra=f"configfolderpath: {harness.yaml_quote(self.validator)}\n", env=env)

    def post(self, port, body, protocol="--http2"):
        out = subprocess.run(["curl", "-sS", "--max-time", "60", "--cacert", self.cert, protocol, "--data-binary",
                              "@-", f"https://localhost:{port}/authenticate"],
                             input=body.encode(), capture_output=True, timeout=90)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout.decode()

    def post_logged(self, service, port, body, protocol):
        """(answer, the review's log lines) of one review."""
        before = len(service.message_texts())
        answer = self.post(port, body, protocol)
        harness.wait_until(lambda: any(t.startswith("End: Token review") for t in service.message_texts()[before:]),
                           what="the review's last line")
        lines = service.message_texts()[before:]
        return answer, lines[lines.index("Begin: Token review"):]

    def test_a_listed_v1_review_is_answered_in_v1_as_v1beta1_would_be(self):
        service, port = self.serve("v1beta1, v1")
        reviews = {"accepted": (self.token, "TokenReview"), "refused": (self.token[:-8] + "AAAAAAAA", "TokenReview"),
                   "empty token": ("", "TokenReview"), "wrong kind": (self.token, "tokenreview")}
        for name, (token, kind) in reviews.items():
            for protocol in ("--http2", "--http1.1"):
                with self.subTest(review=name, protocol=protocol):
                    old, old_lines = self.post_logged(service, port, review(token, V1BETA1, kind), protocol)
                    new, new_lines = self.post_logged(service, port, review(token, V1, kind), protocol)
                    self.assertIn('"apiVersion":"authentication.k8s.io/v1beta1"', old)
                    self.assertEqual(new, old.replace('"apiVersion":"authentication.k8s.io/v1beta1"',
                                                      '"apiVersion":"authentication.k8s.io/v1"'))
                    self.assertEqual(new_lines, old_lines)
        self.assertIn('"status":{"authenticated":true,"user":{"username":"sso:dev1@lab","groups":["sso:admins@team"]}}',
                      self.post(port, review(self.token, V1)))

    def test_an_unlisted_version_is_refused_as_before(self):
        for versions, refused in ((None, V1), ("", V1), ("v1beta1", V1), ("v1", V1BETA1)):
            with self.subTest(versions=versions):
                service, port = self.serve(versions)
                self.assertEqual(self.post(port, review(self.token, refused)), UNAUTHENTICATED)
                service.wait_for("Invalid apiversion: " + refused + "$")
                accepted = V1BETA1 if refused == V1 else V1
                self.assertIn('"authenticated":true', self.post(port, review(self.token, accepted)))
                service.stop()

    @unittest.skipUnless(webhook_client.AVAILABLE, webhook_client.SKIP_REASON)
    def test_the_api_servers_client_posts_v1_reviews_over_both_protocols(self):
        service, port = self.serve("v1")
        url = f"https://localhost:{port}/authenticate"
        for protocol, proto in (("h2", "HTTP/2.0"), ("http/1.1", "HTTP/1.1")):
            with self.subTest(protocol=protocol):
                got = webhook_client.run(url, self.token, self.cert, "-protocol", protocol, "-api-version", "v1",
                                         "-user", "sso:dev1@lab", "-count", "200")
                self.assertEqual((got["sent"], got["ok"], got["failed"], got["retried"]), (200, 200, 0, 0), got)
                self.assertEqual(got["statuses"], {"200": 200})
                self.assertEqual(got["protocols"], {proto: 200})
        # With v1 alone listed, its v1beta1 reviews are refused.
        got = webhook_client.run(url, self.token, self.cert, "-count", "16", "-api-version", "v1beta1",
                                 "-unauthenticated")
        self.assertEqual((got["ok"], got["failed"]), (16, 0), got)
        service.stop()
        # Unset, its v1 reviews get the refusal in v1beta1, which it takes
        # for an answer of the wrong version.
        service, port = self.serve()
        got = webhook_client.run(f"https://localhost:{port}/authenticate", self.token, self.cert, "-count", "16",
                                 "-api-version", "v1")
        self.assertEqual((got["ok"], got["failed"], got["retried"]), (0, 16, 0), got)
        self.assertEqual(got["errors"],
                         {'answer of kind "TokenReview", apiVersion "authentication.k8s.io/v1beta1"': 16})


class WebhookContractSettingsTest(harness.ServiceTestCase):

    def test_invalid_values_end_start_up_naming_the_value(self):
        algorithms = ("want algorithms from RS256, RS384, RS512, PS256, PS384, PS512, ES256, ES384, ES512 and "
                      "EdDSA, separated by commas, each once")
        cases = [
            ("TOKEN_REVIEW_VERSIONS", "v1,v1", "want v1beta1, v1 or both, separated by a comma"),
            ("TOKEN_REVIEW_VERSIONS", "v2", "want v1beta1, v1 or both, separated by a comma"),
            ("TOKEN_REVIEW_VERSIONS", " , ", "want v1beta1, v1 or both, separated by a comma"),
            ("UNAVAILABLE_KEYS_AS_ERROR", "yes", "want true or false"),
            ("PRIMARY_PROVIDER_SIGNING_ALGORITHMS", "RS256,HS256",
             "HS256 is a symmetric algorithm, which a published key set must never verify"),
            ("ALTERNATE_PROVIDER_SIGNING_ALGORITHMS", "ES256,es256", algorithms),
        ]
        cert, key = harness.make_cert(self.dir)
        for variable, value, why in cases:
            with self.subTest(variable=variable, value=value):
                service = self.start(harness.config_yaml(harness.free_port(), cert, key), env={variable: value})
                self.assertEqual(service.wait_exit(), 255)
                fatal = [m[2].split("\n")[0] for m in service.messages() if m[0] == "F"]
                self.assertEqual(fatal, [f'invalid {variable} "{value}": {why}'])


if __name__ == "__main__":
    unittest.main()
