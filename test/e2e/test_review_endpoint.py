"""The token review endpoint through the real HTTPS server, over HTTP/1.1 and
HTTP/2, with curl as the client and tokens signed by PyJWT."""

import json
import os
import subprocess
import time

import harness

UNAUTHENTICATED = ('{"kind":"TokenReview","apiVersion":"authentication.k8s.io/v1beta1",'
                   '"metadata":{"creationTimestamp":null},"spec":{},"status":{"user":{}}}')
ISSUER = "https://issuer.zorvik.test"
PROTOCOLS = (("--http1.1", "1.1"), ("--http2", "2"))


def review(token, api_version="authentication.k8s.io/v1beta1", kind="TokenReview"):
    return json.dumps({"apiVersion": api_version, "kind": kind, "spec": {"token": token}})


class ReviewEndpointTest(harness.ServiceTestCase):

    def post(self, port, protocol, body=None, method="POST", body_file=None):
        """Returns (status, http version, content type, body)."""
        args = ["curl", "-sS", "--max-time", "60", "--cacert", self.cert, protocol, "-X", method,
                "-o", "-", "-w", "\n%{http_code} %{http_version} %{content_type}"]
        if body_file is not None:
            args += ["--data-binary", "@" + body_file]
        elif body is not None:
            args += ["--data-binary", "@-"]
        args.append(f"https://localhost:{port}/authenticate")
        out = subprocess.run(args, input=(body or "").encode(), capture_output=True, timeout=90)
        self.assertEqual(out.returncode, 0, out.stderr)
        text, _, trailer = out.stdout.decode().rpartition("\n")
        status, version, content_type = (trailer.split(" ", 2) + ["", ""])[:3]
        return int(status), version, content_type, text

    def wait_messages(self, service, want):
        """Waits until the service has logged every message of `want`, in order."""
        def found():
            texts = service.message_texts()
            pos = 0
            for w in want:
                try:
                    pos = texts.index(w, pos) + 1
                except ValueError:
                    return False
            return True
        harness.wait_until(found, what="log lines " + repr(want))

    def test_refusals_and_method_check_over_both_protocols(self):
        service, port = self.start_default()
        for protocol, version in PROTOCOLS:
            with self.subTest(protocol=protocol):
                status, got_version, content_type, body = self.post(port, protocol, review("a.b.c:extra"))
                self.assertEqual((status, got_version, content_type, body),
                                 (200, version, "application/json", UNAUTHENTICATED))

                status, got_version, _, body = self.post(port, protocol, method="GET")
                self.assertEqual((status, got_version, body), (405, version, ""))

                for payload, line in (("", "Bad payload: unexpected end of JSON input"),
                                      ("null", "Invalid apiversion: "),
                                      (review("t", api_version="authentication.k8s.io/v1"),
                                       "Invalid apiversion: authentication.k8s.io/v1"),
                                      (review("t", kind="tokenreview"), "Invalid kind: tokenreview"),
                                      (review(""), "Empty token"),
                                      ('{"spec":{"token":7}}', "Bad payload: json: cannot unmarshal number into "
                                       "Go struct field TokenReview.spec.token of type string")):
                    status, _, _, body = self.post(port, protocol, payload)
                    self.assertEqual((status, body), (200, UNAUTHENTICATED), payload)
                    self.wait_messages(service, ["Begin: Token review", line,
                                                 "End: Token review - authenticated = false, user = "])
        self.wait_messages(service, ["Begin: Token review", "Invalid token: failed to validate JWT",
                                     "End: Token review - authenticated = false, user = ",
                                     "Begin: Token review", "Received non-POST method on token review endpoint"])
        # The token is never echoed, and never logged.
        self.assertFalse(any("a.b.c" in line for line in service.lines()))

    def test_oversized_body_is_refused(self):
        service, port = self.start_default()
        big = self.write("big.json", '{"spec":{"token":"' + "x" * (1 << 20) + '"}}')
        status, _, _, body = self.post(port, "--http1.1", body_file=big)
        self.assertEqual((status, body), (200, UNAUTHENTICATED))
        m = service.wait_for(r"\] Unable to read request body: (.+)$")
        self.assertTrue(m.group(1))

    def test_accepted_token_over_both_protocols(self):
        helper = os.path.join(harness.SOURCE_DIR, "test", "support", "jose_helper.py")
        now = int(time.time())
        request = {
            "keys": {"k": {"kty": "RSA", "size": 2048}},
            "tokens": [{"key": "k", "alg": "RS256", "headers": {"kid": "k1"},
                        "payload": {"iss": ISSUER, "iat": now, "exp": now + 3600, "acct": "Jane.Doe",
                                    "domain": "Example.ORG",
                                    "group_names": ["Admins@Team", "devs", "a@b@c", "@x", "ÉLODIE@ΣΊΣΥΦΟΣ"]}}],
        }
        made = subprocess.run(["/usr/bin/python3", helper], input=json.dumps(request).encode(),
                              capture_output=True, timeout=120)
        self.assertEqual(made.returncode, 0, made.stderr)
        answer = json.loads(made.stdout)
        jwk = dict(answer["public"]["k"], kid="k1", use="sig", alg="RS256")
        validator_file = self.write("issuer.json", json.dumps({"issuer_url": ISSUER, "keyset": {"keys": [jwk]}}))
        service, port = self.start_default(extra=f"configfolderpath: {harness.yaml_quote(validator_file)}\n")
        token = answer["tokens"][0]
        want = ('{"kind":"TokenReview","apiVersion":"authentication.k8s.io/v1beta1",'
                '"metadata":{"creationTimestamp":null},"spec":{},"status":{"authenticated":true,'
                '"user":{"username":"sso:jane.doe@example.org",'
                '"groups":["sso:admins@team","sso:a@b","sso:@x","sso:élodie@σίσυφοσ"]}}}')
        for protocol, version in PROTOCOLS:
            with self.subTest(protocol=protocol):
                # Material after the first colon is not judged.
                status, got_version, content_type, body = self.post(port, protocol, review(token + ":rest"))
                self.assertEqual((status, got_version, content_type), (200, version, "application/json"))
                self.assertEqual(body, want)
                self.wait_messages(service, ["Begin: Token review",
                                             "End: Token review - authenticated = true, "
                                             "user = sso:jane.doe@example.org"])
        # A token whose signature was altered is refused.
        status, _, _, body = self.post(port, "--http2", review(token[:-8] + "AAAAAAAA"))
        self.assertEqual((status, body), (200, UNAUTHENTICATED))
        self.wait_messages(service, ["Invalid token: failed to validate JWT"])

    def test_request_and_claim_values_cannot_forge_or_flood_log_lines(self):
        helper = os.path.join(harness.SOURCE_DIR, "test", "support", "jose_helper.py")
        now = int(time.time())
        forged_user = "eve\r\nI1216 00:00:00.000000       1 token_review_endpoint.cc:1] forged"
        long_user = "u" * 1000
        claims = {"iss": ISSUER, "iat": now, "exp": now + 3600, "domain": "example.org"}
        request = {
            "keys": {"k": {"kty": "RSA", "size": 2048}},
            "tokens": [{"key": "k", "alg": "RS256", "headers": {"kid": "k1"}, "payload": dict(claims, acct=user)}
                       for user in (forged_user, long_user)],
        }
        made = subprocess.run(["/usr/bin/python3", helper], input=json.dumps(request).encode(),
                              capture_output=True, timeout=120)
        self.assertEqual(made.returncode, 0, made.stderr)
        answer = json.loads(made.stdout)
        jwk = dict(answer["public"]["k"], kid="k1", use="sig", alg="RS256")
        validator_file = self.write("issuer.json", json.dumps({"issuer_url": ISSUER, "keyset": {"keys": [jwk]}}))
        service, port = self.start_default(extra=f"configfolderpath: {harness.yaml_quote(validator_file)}\n")

        forged = ("x\r\nI1216 00:00:00.000000       1 token_review_endpoint.cc:1] "
                  "End: Token review - authenticated = true, user = sso:admin")
        huge = "K" * 100000 + "\n" + "tail"
        mark = "\u2026(shortened)"
        cases = [
            (review("a.b.c", api_version=forged), "Invalid apiversion: " + forged.replace("\r", "\\r").replace("\n", "\\n")),
            (review("a.b.c", kind=huge), "Invalid kind: " + "K" * 256 + mark),
            (review(answer["tokens"][0]), "End: Token review - authenticated = true, user = sso:"
             + forged_user.lower().replace("\r", "\\r").replace("\n", "\\n") + "@example.org"),
            (review(answer["tokens"][1]), "End: Token review - authenticated = true, user = sso:" + "u" * 252 + mark),
        ]
        for body, line in cases:
            with self.subTest(line=line[:40]):
                status, _, _, _ = self.post(port, "--http1.1", body)
                self.assertEqual(status, 200)
                self.wait_messages(service, [line])
        # Every line on standard output is a whole line of the service's own: no
        # value started a line, and the only authenticated ends are the two tokens'.
        lines = service.lines()
        self.assertEqual([l for l in lines if l.startswith("I1216 00:00:00.000000")], [])
        ends = [t for t in service.message_texts() if t.startswith("End: Token review - authenticated = true")]
        self.assertEqual(len(ends), 2, ends)
        for l in lines:
            self.assertLess(len(l.encode()), 1024, l[:80])


if __name__ == "__main__":
    import unittest
    unittest.main()
