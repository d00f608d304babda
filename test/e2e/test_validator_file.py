"""Validators from validator configuration files, through the built service:
a real token (signed by PyJWT) is authenticated, a stale one and one for
another audience are refused, and a broken file ends the start-up."""

import json
import re
import os
import subprocess
import time

import harness

ISSUER = "https://files.zorvik.test"
HELPER = os.path.join(harness.SOURCE_DIR, "test", "support", "jose_helper.py")


def review(token):
    return json.dumps({"apiVersion": "authentication.k8s.io/v1beta1", "kind": "TokenReview",
                       "spec": {"token": token}})


class ValidatorFileTest(harness.ServiceTestCase):

    def make(self, payloads):
        request = {"keys": {"k": {"kty": "RSA", "size": 2048}},
                   "tokens": [{"key": "k", "alg": "RS256", "payload": p} for p in payloads]}
        made = subprocess.run(["/usr/bin/python3", HELPER], input=json.dumps(request).encode(),
                              capture_output=True, timeout=120)
        self.assertEqual(made.returncode, 0, made.stderr)
        return json.loads(made.stdout)

    def authenticated(self, port, token):
        status, body = harness.curl("--cacert", self.cert, "--data-binary", review(token),
                                    f"https://localhost:{port}/authenticate")
        self.assertEqual(status, 200)
        return json.loads(body)["status"].get("authenticated", False)

    def test_file_validator_authenticates_and_refuses(self):
        now = int(time.time())
        base = {"iss": ISSUER, "aud": "client-1", "acct": "Dev1", "domain": "Lab", "group_names": ["g"]}
        made = self.make([dict(base, exp=now + 3600), dict(base, exp=now - 3600),
                          dict(base, aud="someone-else", exp=now + 3600)])
        good, stale, other_aud = made["tokens"]
        os.makedirs(self.path("alt"))
        primary = self.write("validators.json", json.dumps(
            {"issuer_url": ISSUER, "client_id": "client-1", "keyset": {"keys": [made["public"]["k"]]},
             "id_token_tolerance_minutes": 2}))
        # The alternate file has another base name, no keys and no issuer.
        alternate = self.write("alt/empty.json", "null")
        service, port = self.start_default(
            extra=f"configfolderpath: {harness.yaml_quote(primary)}\n"
                  f"altconfigfolderpath: {harness.yaml_quote(alternate)}\n")
        texts = service.message_texts()
        self.assertIn(f"Config loaded for issuer='{ISSUER}', clientID='client-1'", texts)
        self.assertIn("Config loaded from file: validators.json", texts)
        self.assertIn("Config loaded from file: empty.json", texts)

        self.assertTrue(self.authenticated(port, good + ":anything"))
        self.assertFalse(self.authenticated(port, stale))
        service.wait_for(r"\] Invalid ID token: oidc-validator: stale ID token \(expired at .+, "
                         r"before tolerance-cutoff of 2 minutes ago\)$")
        self.assertFalse(self.authenticated(port, other_aud))
        service.wait_for(r'\] Invalid ID token: oidc: expected audience "client-1" got \["someone-else"\]$')
        # No token text reaches the log.
        for token in (good, stale, other_aud):
            self.assertFalse(any(token.split(".")[2][:16] in line for line in service.lines()))

    def test_edge_tokens_fail_at_their_check(self):
        """Header members typed only by the signature check, "b64" false, and
        an unknown claim beyond the double range, through the service."""
        now = int(time.time())
        base = {"iss": ISSUER, "aud": "client-1", "acct": "Dev1", "domain": "Lab", "exp": now + 3600}
        raw = json.dumps(dict(base, big=0)).replace('"big": 0', '"big": 1e400')
        request = {"keys": {"k": {"kty": "RSA", "size": 2048}}, "tokens": [
            {"key": "k", "alg": "RS256", "b64_false_signs_bytes": True, "payload": base},
            {"key": "k", "alg": "RS256", "raw_payload": raw},
            {"key": "k", "alg": "RS256", "manual": True, "headers": {"crit": "b64", "b64": "false"},
             "payload": dict(base, iss="https://other.test")}]}
        made = subprocess.run(["/usr/bin/python3", HELPER], input=json.dumps(request).encode(),
                              capture_output=True, timeout=120)
        self.assertEqual(made.returncode, 0, made.stderr)
        made = json.loads(made.stdout)
        unencoded, huge, odd_header = made["tokens"]
        primary = self.write("validators.json", json.dumps(
            {"issuer_url": ISSUER, "client_id": "client-1", "keyset": {"keys": [made["public"]["k"]]}}))
        service, port = self.start_default(extra=f"configfolderpath: {harness.yaml_quote(primary)}\n")

        self.assertTrue(self.authenticated(port, unencoded))
        self.assertFalse(self.authenticated(port, huge))
        service.wait_for(r"\] Unable to extract claims from id token: "
                         r"json: cannot unmarshal number 1e400 into Go value of type float64$")
        self.assertFalse(self.authenticated(port, odd_header))
        service.wait_for(r'\] Invalid ID token: oidc: id token issued by a different provider, '
                         r'expected "https://files.zorvik.test" got "https://other.test"$')

    def test_broken_file_ends_start_up(self):
        cert, key = harness.make_cert(self.dir)
        bad = self.write("bad.json", json.dumps({"keyset": {"keys": [{"kty": "XYZ"}]}}))
        service = self.start(harness.config_yaml(harness.free_port(), cert, key,
                                                 extra=f"configfolderpath: {harness.yaml_quote(bad)}\n"))
        self.assertEqual(service.wait_exit(), 255)
        m = service.wait_for(r"\] Failure loading primary validator configuration file: "
                             r"Error while parsing data from config file '(.+)': (.+)$")
        self.assertEqual(m.group(1), bad)

    def test_missing_file_ends_start_up(self):
        cert, key = harness.make_cert(self.dir)
        missing = self.path("missing.json")
        service = self.start(harness.config_yaml(harness.free_port(), cert, key,
                                                 extra=f"altconfigfolderpath: {harness.yaml_quote(missing)}\n"))
        self.assertEqual(service.wait_exit(), 255)
        service.wait_for(r"\] Failure loading alternate validator configuration file: Unable to read "
                         + re.escape(missing) + " : open " + re.escape(missing) + ": no such file or directory$")


if __name__ == "__main__":
    import unittest
    unittest.main()
