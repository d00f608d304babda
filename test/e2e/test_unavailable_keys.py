"""Refusals for want of keys (UNAVAILABLE_KEYS_AS_ERROR) through the built
service: a provider (the scripted stub) whose key-set fetch fails or hangs
while a token with a new key id arrives, and a configured provider that
never loaded. With the variable the answer carries status.error and counts
as keys_unavailable, and once the provider answers again the token is
accepted; without it, the plain refusal as before."""

import json
import time
import unittest
import urllib.request

import jwt
from cryptography.hazmat.primitives.asymmetric import rsa
from jwt.algorithms import RSAAlgorithm

import harness
from peers import Stub
from provider_refresh import UNAUTHENTICATED, RefreshTestCase, review, stranger_tokens
from review_clients import H1Client, H2Client

WITH_ERROR = UNAUTHENTICATED[:-2] + b',"error":"signing keys of the token\'s issuer unavailable"}}'


class UnavailableKeysTest(RefreshTestCase):

    def setUp(self):
        super().setUp()
        self.keys = {kid: rsa.generate_private_key(public_exponent=65537, key_size=2048) for kid in ("k1", "k2")}

    def keyset(self, *kids):
        return json.dumps({"keys": [dict(json.loads(RSAAlgorithm.to_jwk(self.keys[k].public_key())), kid=k,
                                         alg="RS256", use="sig") for k in kids]})

    def token(self, issuer, kid, user):
        return jwt.encode({"iss": issuer, "exp": int(time.time()) + 3600, "acct": user}, self.keys[kid],
                          algorithm="RS256", headers={"kid": kid})

    def stub(self, keyset_sequence):
        s = Stub(self.dir, self.ca("stub"), "stub",
                 {"/.well-known/openid-configuration": {"body": json.dumps({"issuer": "{BASE}",
                                                                             "jwks_uri": "{BASE}/jwks"})},
                  "/jwks": {"sequence": keyset_sequence}})
        self.peers.append(s)
        return s

    def serve_stub(self, s, as_error):
        metrics = f"127.0.0.1:{harness.free_port()}"
        env = {"METRICS_ADDRESS": metrics, "UNAVAILABLE_KEYS_AS_ERROR": "true" if as_error else ""}
        service, port = self.serve(s.base, s.ca_cert, interval=3600, env=env)
        return service, port, metrics

    def answer(self, port, token, http2=False):
        client = H2Client(port) if http2 else H1Client(port)
        try:
            status, body = client.post_many([review(token)])[0] if http2 else client.post(review(token))
        finally:
            client.close()
        self.assertEqual(status, 200)
        return body

    def reviews(self, metrics):
        with urllib.request.urlopen(f"http://{metrics}/metrics", timeout=30) as r:
            samples = harness.parse_metrics(r.read().decode())
        return {dict(k[1])["reason"]: v for k, v in samples.items() if k[0] == "zorvik_token_reviews_total" and v}

    def test_a_failed_fetch_for_a_new_key_is_an_error_until_the_provider_answers(self):
        for as_error in (True, False):
            with self.subTest(as_error=as_error):
                # Start-up, then a fetch that meets 503, then the set with the new key.
                s = self.stub([{"body": self.keyset("k1")},
                               {"status": 503, "reason": "Service Unavailable", "body": "later"},
                               {"body": self.keyset("k1", "k2")}])
                service, port, metrics = self.serve_stub(s, as_error)
                new = self.token(s.base, "k2", "new")
                self.assertEqual(self.answer(port, new), WITH_ERROR if as_error else UNAUTHENTICATED)
                service.wait_for("Failure fetching key set of OIDC provider .* for a token with unknown key id "
                                 '"k2": GET .*/jwks failed with HTTP status: 503 Service Unavailable')
                self.assertEqual(self.reviews(metrics), {"keys_unavailable" if as_error else "signature": 1})
                # The next fetch is allowed 10 s after the failed one; once
                # it brings the key, the token is accepted.
                harness.wait_until(lambda: json.loads(self.answer(port, new))["status"].get("authenticated"),
                                   timeout=60, interval=0.5, what="the new key's token accepted")
                self.assertEqual(s.requests("/jwks"), 3)
                service.stop()
                s.stop()
                self.peers.remove(s)

    def test_a_hanging_fetch_for_a_new_key_is_an_error_until_it_answers(self):
        # The fetch for the new key answers only after the review's 12 s
        # wait, then with the key.
        s = self.stub([{"body": self.keyset("k1")}, {"body": self.keyset("k1", "k2"), "delay": 16}])
        service, port, metrics = self.serve_stub(s, True)
        new = self.token(s.base, "k2", "new")
        started = time.monotonic()
        self.assertEqual(self.answer(port, new, http2=True), WITH_ERROR)
        self.assertGreaterEqual(time.monotonic() - started, 11.5)
        self.assertEqual(self.reviews(metrics), {"keys_unavailable": 1})
        service.wait_for("Fetched key set of OIDC provider .* for a token with unknown key id \"k2\": 2 keys, changed")
        self.assertEqual(json.loads(self.answer(port, new, http2=True))["status"]["user"]["username"], "sso:new")
        self.assertEqual(self.reviews(metrics), {"keys_unavailable": 1, "none": 1})

    def test_a_configured_provider_that_did_not_load_is_an_error(self):
        issuer = f"https://127.0.0.1:{harness.free_port()}"  # nobody listens
        ca = self.ca("absent")
        token = stranger_tokens(issuer, 1)[0]
        for as_error, body, counts in ((True, WITH_ERROR, {"keys_unavailable": 1, "issuer": 1}),
                                       (False, UNAUTHENTICATED, {"issuer": 2})):
            with self.subTest(as_error=as_error):
                metrics = f"127.0.0.1:{harness.free_port()}"
                env = {"METRICS_ADDRESS": metrics, "UNAVAILABLE_KEYS_AS_ERROR": "true" if as_error else "false"}
                service, port = self.serve(issuer, ca[0], env=env)
                service.wait_for("Failure loading primary OIDCHost validator configuration: ")
                self.assertEqual(self.answer(port, token), body)
                # A token of another issuer is no provider's business.
                self.assertEqual(self.answer(port, stranger_tokens("https://elsewhere.test", 1)[0]),
                                 UNAUTHENTICATED)
                self.assertEqual(self.reviews(metrics), counts)
                service.stop()


if __name__ == "__main__":
    unittest.main()
