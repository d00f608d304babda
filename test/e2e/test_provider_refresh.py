"""Providers followed while the built service runs (PROVIDER_REFRESH_INTERVAL):
key rotation against the real provider of test/peers (which adds and drops
signing keys on command and counts the fetches of its documents), a provider
that comes up after start-up, refreshes that fail against the scripted
stub, the bound on fetches for unknown keys, and, with the variable unset,
no fetch after start-up at all."""

import json
import threading
import time
import unittest
import urllib.request

import jwt
from cryptography.hazmat.primitives.asymmetric import rsa
from jwt.algorithms import RSAAlgorithm

import harness
from peers import NODE_PEERS_INSTALLED, Stub
from provider_refresh import UNAUTHENTICATED, RefreshTestCase, review, stranger_tokens
from review_clients import H2Client

@unittest.skipUnless(NODE_PEERS_INSTALLED, "npm test peers not installed (scripts/setup)")
class ProviderRefreshTest(RefreshTestCase):

    def test_a_key_added_after_start_up_is_accepted_on_its_first_review(self):
        p = self.provider()
        # An hour between refreshes: only the fetch for an unknown key can
        # bring the new key in time. The provider's audience check must
        # survive the validator's rebuild.
        service, port = self.serve(p.issuer, p.ca_cert, interval=3600, env={"PRIMARY_PROVIDER_AUDIENCES": "zorvik"})
        self.assertEqual(self.post(port, p.id_token({"acct": "old"})), "sso:old")
        self.assertEqual(p.fetches(), {"discovery": 1, "keyset": 1})

        p.add_key("rotated")
        self.assertEqual(self.post(port, p.id_token({"acct": "new"})), "sso:new")
        self.assertEqual(p.fetches(), {"discovery": 1, "keyset": 2})
        self.assertEqual(self.lines_with(service, "OIDC provider"),
                         [f'Fetched key set of OIDC provider {p.issuer} for a token with unknown key id "rotated": '
                          f'2 keys, changed'])
        self.assertEqual(self.post(port, p.id_token({"acct": "again"})), "sso:again")
        self.assertIsNone(self.post(port, p.id_token({"acct": "again"}, client_id="wiki")))
        self.assertEqual(p.fetches()["keyset"], 2)

    def test_rotation_is_followed_by_the_periodic_refresh(self):
        p = self.provider()
        service, port = self.serve(p.issuer, p.ca_cert, interval=1, env={"PRIMARY_PROVIDER_AUDIENCES": "zorvik"})
        old = p.id_token({"acct": "old"})
        p.add_key("rotated")
        service.wait_for(f"Refreshed OIDC provider {p.issuer}: key set changed, 2 keys")
        new = p.id_token({"acct": "new"})
        self.assertEqual(self.post(port, old), "sso:old")
        self.assertEqual(self.post(port, new), "sso:new")

        # The old key leaves the set; once a refresh has run, its tokens are refused.
        p.drop_key("initial")
        service.wait_for(f"Refreshed OIDC provider {p.issuer}: key set changed, 1 keys")
        self.assertIsNone(self.post(port, old))
        self.assertEqual(self.post(port, new), "sso:new")
        self.assertIsNone(self.post(port, p.id_token({"acct": "new"}, client_id="wiki")))
        # Refreshes that bring the same set say nothing.
        refreshes = p.fetches()["discovery"]
        harness.wait_until(lambda: p.fetches()["discovery"] >= refreshes + 2, what="two more refreshes")
        self.assertEqual(len(self.lines_with(service, "Refreshed OIDC provider")), 2)

    def test_a_provider_down_at_start_up_is_loaded_once_it_is_up(self):
        port_of_provider = harness.free_port()
        issuer = f"https://localhost:{port_of_provider}"
        ca = self.ca("late")
        metrics = f"127.0.0.1:{harness.free_port()}"
        service, port = self.serve(issuer, ca[0], interval=3600, env={"METRICS_ADDRESS": metrics})
        service.wait_for("Failure loading primary OIDCHost validator configuration: ")

        def gauge(name):
            with urllib.request.urlopen(f"http://{metrics}/metrics", timeout=30) as r:
                text = r.read().decode()
            line = [x for x in text.splitlines() if x.startswith(name + "{") and 'primary_provider' in x]
            return float(line[0].rsplit(" ", 1)[1])

        self.assertEqual(gauge("zorvik_validators_loaded"), 0)
        p = self.provider("late", ca=ca, port=port_of_provider)
        up = time.monotonic()
        token = p.id_token({"acct": "late"})
        harness.wait_until(lambda: self.post(port, token) == "sso:late", timeout=15, interval=0.5,
                           what="the late provider's token accepted")
        self.assertLess(time.monotonic() - up, 15)
        self.assertIn(f"OIDC provider {issuer} loaded after start-up: 1 keys", service.message_texts())
        self.assertEqual(gauge("zorvik_validators_loaded"), 1)
        self.assertEqual(gauge("zorvik_provider_keys"), 1)

    def test_unset_nothing_is_fetched_after_start_up_whatever_tokens_arrive(self):
        p = self.provider()
        service, port = self.serve(p.issuer, p.ca_cert)
        self.assertEqual(self.post(port, p.id_token({"acct": "old"})), "sso:old")
        p.add_key("rotated")
        self.assertIsNone(self.post(port, p.id_token({"acct": "new"})))
        client = H2Client(port)
        try:
            results = client.post_many([review(t) for t in stranger_tokens(p.issuer, 20)])
        finally:
            client.close()
        self.assertEqual(results, [(200, UNAUTHENTICATED)] * 20)
        self.assertEqual(p.fetches(), {"discovery": 1, "keyset": 1})
        self.assertEqual(self.lines_with(service, "OIDC provider"), [])

    def test_an_invalid_interval_ends_start_up(self):
        for value in ("0", "-1", "5s", "1.5", " 5"):
            with self.subTest(value=value):
                cert, key = harness.make_cert(self.dir)
                s = self.start(harness.config_yaml(harness.free_port(), cert, key),
                               env={"PROVIDER_REFRESH_INTERVAL": value})
                self.assertEqual(s.wait_exit(), 255)
                self.assertIn(("F", f'invalid PROVIDER_REFRESH_INTERVAL "{value}": '
                                    f'want a positive whole number of seconds'),
                              [(m[0], m[2].split("\n")[0]) for m in s.messages()])


class FailingProviderTest(RefreshTestCase):
    """The scripted stub plays a provider whose refreshes fail."""

    def setUp(self):
        super().setUp()
        self.signing = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.keyset = json.dumps({"keys": [dict(json.loads(RSAAlgorithm.to_jwk(self.signing.public_key())),
                                                kid="k1", alg="RS256", use="sig")]})

    def stub(self, discovery, keyset):
        s = Stub(self.dir, self.ca("stub"), "stub", {"/.well-known/openid-configuration": discovery,
                                                     "/jwks": keyset})
        self.peers.append(s)
        return s

    def token(self, issuer, user):
        return jwt.encode({"iss": issuer, "exp": int(time.time()) + 3600, "acct": user}, self.signing,
                          algorithm="RS256", headers={"kid": "k1"})

    def discovery(self, **extra):
        return dict({"body": json.dumps({"issuer": "{BASE}", "jwks_uri": "{BASE}/jwks"})}, **extra)

    def test_failed_refreshes_keep_the_keys_held(self):
        keys = {"body": self.keyset}
        unavailable = {"status": 503, "reason": "Service Unavailable", "body": "later"}
        broken = {"body": '{"keys": [{"kty": '}
        # Start-up, then a refresh whose three attempts meet 503, then one
        # whose three attempts get a broken document, then the set again.
        s = self.stub(self.discovery(), {"sequence": [keys] + [unavailable] * 3 + [broken] * 3 + [keys]})
        metrics = f"127.0.0.1:{harness.free_port()}"
        service, port = self.serve(s.base, s.ca_cert, interval=1, env={"METRICS_ADDRESS": metrics})
        prefix = f"Failure refreshing OIDC provider {s.base}, keeping its validator: "
        service.wait_for(prefix + f"GET {s.base}/jwks failed with HTTP status: 503 Service Unavailable")
        self.assertEqual(self.post(port, self.token(s.base, "during")), "sso:during")
        service.wait_for(prefix + "unexpected end of JSON input")
        harness.wait_until(lambda: s.requests("/jwks") >= 8, what="a refresh after the failures")
        self.assertEqual(self.post(port, self.token(s.base, "after")), "sso:after")
        self.assertEqual([m[2] for m in service.messages() if m[0] == "E" and m[2].startswith(prefix)],
                         [prefix + f"GET {s.base}/jwks failed with HTTP status: 503 Service Unavailable",
                          prefix + "unexpected end of JSON input"])
        with urllib.request.urlopen(f"http://{metrics}/metrics", timeout=30) as r:
            text = r.read().decode()
        self.assertIn('zorvik_provider_fetches_total{source="primary_provider",document="keyset",result="failure"} 2',
                      text)
        self.assertIn('zorvik_provider_keys{source="primary_provider"} 1', text)

    @staticmethod
    def too_many_keys():
        """A set of 129 (small, symmetric) keys."""
        return json.dumps({"keys": [{"kty": "oct", "k": "AQ", "kid": f"k{i}"} for i in range(1, 130)]})

    def test_refreshes_without_a_usable_key_set_keep_the_keys_held(self):
        keys = {"body": self.keyset}
        too_many = {"body": self.too_many_keys()}
        # Start-up, then refreshes (three attempts each) that get an empty
        # document, an empty list and 129 keys, then the set again.
        s = self.stub(self.discovery(), {"sequence": [keys] + [{"body": "{}"}] * 3 + [{"body": '{"keys":[]}'}] * 3 +
                                         [too_many] * 3 + [keys]})
        metrics = f"127.0.0.1:{harness.free_port()}"
        service, port = self.serve(s.base, s.ca_cert, interval=1, env={"METRICS_ADDRESS": metrics})
        prefix = f"Failure refreshing OIDC provider {s.base}, keeping its validator: "
        service.wait_for(prefix + "key set holds no key")
        self.assertEqual(self.post(port, self.token(s.base, "during")), "sso:during")
        service.wait_for(prefix + "key set of 129 keys exceeds the limit of 128 keys")
        harness.wait_until(lambda: s.requests("/jwks") >= 11, what="a refresh after the failures")
        self.assertEqual(self.post(port, self.token(s.base, "after")), "sso:after")
        self.assertEqual([m[2] for m in service.messages() if m[0] == "E" and m[2].startswith(prefix)],
                         [prefix + "key set holds no key"] * 2 +
                         [prefix + "key set of 129 keys exceeds the limit of 128 keys"])
        self.assertEqual(self.lines_with(service, "Refreshed OIDC provider"), [])
        with urllib.request.urlopen(f"http://{metrics}/metrics", timeout=30) as r:
            text = r.read().decode()
        self.assertIn('zorvik_provider_fetches_total{source="primary_provider",document="keyset",result="failure"} 3',
                      text)
        self.assertIn('zorvik_provider_keys{source="primary_provider"} 1', text)

    def test_a_key_set_of_more_than_128_keys_is_refused_at_start_up(self):
        s = self.stub(self.discovery(), {"body": self.too_many_keys()})
        service, port = self.serve(s.base, s.ca_cert)
        service.wait_for("Failure loading primary OIDCHost validator configuration: "
                         "key set of 129 keys exceeds the limit of 128 keys")
        self.assertEqual(s.requests("/jwks"), 3)
        self.assertIsNone(self.post(port, self.token(s.base, "nobody")))

    def test_healthz_and_reviews_are_answered_while_a_refresh_hangs(self):
        # After start-up the discovery document never comes (within the
        # fetch's bounds): the first refresh hangs. One server thread only,
        # so that a held thread would show at once.
        s = self.stub(self.discovery(sequence=[self.discovery(), self.discovery(delay=3600)]), {"body": self.keyset})
        service, port = self.serve(s.base, s.ca_cert, interval=1, env={"SERVER_THREADS": "1"})
        harness.wait_until(lambda: s.requests("/.well-known/openid-configuration") >= 2, what="a hanging refresh")

        # A token naming a key the provider lacks waits for the fetch in
        # flight (the hanging refresh), at most 12 s, without a thread.
        waiting = {}

        def unknown_key():
            waiting["user"] = self.post(port, stranger_tokens(s.base, 1)[0])
            waiting["done"] = time.monotonic()

        t = threading.Thread(target=unknown_key)
        t.start()
        service.wait_for("Invalid ID token: failed to verify signature")
        code, _ = harness.curl("--cacert", self.cert, f"https://localhost:{port}/healthz")
        self.assertEqual(code, 200)
        answered = time.monotonic()
        self.assertEqual(self.post(port, self.token(s.base, "meanwhile")), "sso:meanwhile")
        t.join(60)
        self.assertIsNone(waiting["user"])
        self.assertGreater(waiting["done"], answered)


if __name__ == "__main__":
    unittest.main()
