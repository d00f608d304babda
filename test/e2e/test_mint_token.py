"""tools/mint_token.py from scratch, as the README shows it: a new key, a
validator file that trusts it and a token, accepted by the built service."""

import json
import os
import subprocess

import harness

TOOL = os.path.join(harness.SOURCE_DIR, "tools", "mint_token.py")


class MintTokenTest(harness.ServiceTestCase):

    def test_key_validator_file_and_token_from_scratch(self):
        key, validator = self.path("signing.key"), self.path("validator.json")
        mint = [TOOL, "--key", key, "--generate-key", "--issuer", "https://issuer.example", "--audience",
                "my-cluster", "--kid", "k1", "--write-validator", validator, "--claim", "acct=Dev1", "--claim",
                "domain=Lab", "--claim", 'group_names=["Admins@Team","ops"]']
        token = subprocess.run(mint, capture_output=True, text=True, check=True).stdout.strip()
        self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)
        with open(validator) as f:
            written = json.load(f)
        self.assertEqual((written["issuer_url"], written["client_id"], written["keyset"]["keys"][0]["kid"]),
                         ("https://issuer.example", "my-cluster", "k1"))
        # A second run keeps the key: tokens minted later still verify.
        again = subprocess.run(mint, capture_output=True, text=True, check=True).stdout.strip()

        cert, cert_key = harness.make_cert(self.dir)
        port = harness.free_port()
        with open(self.path("config.yaml"), "w") as f:
            f.write(harness.config_yaml(port, cert, cert_key, extra=f"configfolderpath: {validator}\n"))
        service = harness.Service([self.path("config.yaml")])
        self._services.append(service)
        service.wait_serving()
        for t in (token, again):
            body = json.dumps({"apiVersion": "authentication.k8s.io/v1beta1", "kind": "TokenReview",
                               "spec": {"token": t}})
            status, answer = harness.curl("--cacert", cert, "-H", "Content-Type: application/json", "--data", body,
                                          f"https://localhost:{port}/authenticate")
            self.assertEqual(status, 200)
            self.assertEqual(json.loads(answer)["status"],
                             {"authenticated": True, "user": {"username": "sso:dev1@lab",
                                                              "groups": ["sso:admins@team"]}})
