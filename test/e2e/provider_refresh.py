"""What the tests of providers followed while serving share: reviews, tokens
from a key nobody publishes, and a test case that stops its peers."""

import json
import time

import jwt
from cryptography.hazmat.primitives.asymmetric import rsa

import harness
from peers import Provider, provider_section
from review_clients import H1Client

UNAUTHENTICATED = (b'{"kind":"TokenReview","apiVersion":"authentication.k8s.io/v1beta1",'
                   b'"metadata":{"creationTimestamp":null},"spec":{},"status":{"user":{}}}')


def review(token):
    return json.dumps({"apiVersion": "authentication.k8s.io/v1beta1", "kind": "TokenReview",
                       "spec": {"token": token}}).encode()


def stranger_tokens(issuer, count, prefix="invented"):
    """Tokens of the provider's issuer signed by a key nobody publishes, each
    naming a key id of its own."""
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    exp = int(time.time()) + 3600
    return [jwt.encode({"iss": issuer, "exp": exp, "acct": "x"}, key, algorithm="RS256",
                       headers={"kid": f"{prefix}-{i}"}) for i in range(count)]


class RefreshTestCase(harness.ServiceTestCase):

    def setUp(self):
        super().setUp()
        self.peers = []

    def tearDown(self):
        for p in self.peers:
            p.stop()
        super().tearDown()

    def ca(self, name):
        return harness.make_ca(self.dir, name=name + " CA")

    def provider(self, name="primary", ca=None, port=0):
        p = Provider(self.dir, ca or self.ca(name), name, port=port)
        self.peers.append(p)
        return p

    def serve(self, issuer, ca_cert, interval=None, env=None):
        full_env = dict(env or {})
        if interval is not None:
            full_env["PROVIDER_REFRESH_INTERVAL"] = str(interval)
        return self.start_default(extra=provider_section("oidchostconfig", issuer, ca_cert), env=full_env)

    def post(self, port, token):
        """(authenticated user name or None) of one review over HTTP/1.1."""
        client = H1Client(port)
        try:
            status, body = client.post(review(token))
        finally:
            client.close()
        self.assertEqual(status, 200)
        answer = json.loads(body)["status"]
        return answer["user"].get("username") if answer.get("authenticated") else None

    def lines_with(self, service, text):
        return [t for t in service.message_texts() if text in t]
