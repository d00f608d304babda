"""Validators configured from a real third-party OpenID Connect provider (a
mock provider from npm, run on loopback with HTTPS and a test CA): the built
service discovers it at start-up and authenticates the tokens it issues, to
any of its clients or, with the providers' audience variables, to the
configured ones only."""

import json
import re
import subprocess
import unittest
import urllib.request

import jwt

import harness
from peers import NODE_PEERS_INSTALLED, Provider, provider_section


def review(token):
    return json.dumps({"apiVersion": "authentication.k8s.io/v1beta1", "kind": "TokenReview",
                       "spec": {"token": token}})


@unittest.skipUnless(NODE_PEERS_INSTALLED, "npm test peers not installed (scripts/setup)")
class OIDCProviderTest(harness.ServiceTestCase):

    def setUp(self):
        super().setUp()
        self.providers = []

    def tearDown(self):
        for p in self.providers:
            p.stop()
        super().tearDown()

    def provider(self, name, client_algs=None):
        ca = harness.make_ca(self.dir, name=name + " CA")
        p = Provider(self.dir, ca, name, client_algs=client_algs)
        self.providers.append(p)
        return p

    def post_review(self, port, token):
        out = subprocess.run(["curl", "-sS", "--max-time", "60", "--cacert", self.cert, "--data-binary", "@-",
                              f"https://localhost:{port}/authenticate"],
                             input=review(token).encode(), capture_output=True, timeout=90)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout)

    def test_provider_tokens_are_authenticated(self):
        p = self.provider("primary")
        claims = "  claims:\n    groupnames: roles\n"
        service, port = self.start_default(extra=provider_section("oidchostconfig", p.issuer, p.ca_cert, claims))
        texts = service.message_texts()
        endpoint = p.issuer + "/.well-known/openid-configuration"
        for line in ("Begin: Load configuration from endpoint: " + endpoint,
                     "Able to add certificate into the system cert pool for endpoint " + endpoint,
                     "End: Successfully loaded configuration from endpoint: " + endpoint,
                     "Config loaded from: " + p.issuer):
            self.assertIn(line, texts)
        self.assertFalse([t for t in texts if t.startswith("Failure accessing")])

        token = p.id_token({"acct": "Dev1", "domain": "Lab", "roles": ["Admins@Team", "ops@Lab", "dropped"]})
        answer = self.post_review(port, token + ":rest")
        self.assertEqual(answer["status"], {"authenticated": True,
                                            "user": {"username": "sso:dev1@lab", "groups": ["sso:admins@team", "sso:ops@lab"]}})
        # A token with an altered signature is not.
        answer = self.post_review(port, token[:-6] + "AAAAAA")
        self.assertNotIn("authenticated", answer["status"])

    def test_failing_provider_costs_only_its_validator(self):
        good = self.provider("alternate")
        unreachable = self.provider("primary")
        # The primary's CA is not given: its certificate does not chain to the
        # system's roots, so every attempt fails.
        extra = (provider_section("oidchostconfig", unreachable.issuer) +
                 provider_section("altoidchostconfig", good.issuer, good.ca_cert))
        service, port = self.start_default(extra=extra)
        texts = service.message_texts()
        endpoint = unreachable.issuer + "/.well-known/openid-configuration"
        errors = [m for m in service.messages() if m[0] == "E"]
        self.assertEqual(len(errors), 1, errors)
        self.assertTrue(errors[0][2].startswith(
            f'Failure loading primary OIDCHost validator configuration: Get "{endpoint}": '), errors)
        self.assertEqual(texts.count("Cert pool is nil, use default http client"), 3)
        retries = [t for t in texts if t.startswith(f"Failure accessing {endpoint}: ")]
        self.assertEqual([r.split(" - attempt ")[1].split(" with")[0] for r in retries],
                         ["1 of 3", "2 of 3", "3 of 3"])
        self.assertIn("Config loaded from: " + good.issuer, texts)

        answer = self.post_review(port, good.id_token({"acct": "ops1"}))
        self.assertEqual(answer["status"]["user"]["username"], "sso:ops1")
        answer = self.post_review(port, unreachable.id_token({"acct": "ops1"}))
        self.assertNotIn("authenticated", answer["status"])


    def test_audiences_decide_which_clients_tokens_are_accepted(self):
        p = self.provider("primary")
        tokens = {"zorvik": p.id_token({"acct": "ops1"}), "dashboard": p.id_token({"acct": "ops1"}, "dashboard"),
                  "wiki": p.id_token({"acct": "ops1"}, "wiki"),
                  "wiki+zorvik": p.id_token({"acct": "ops1", "aud": ["wiki", "zorvik"]}, "wiki")}
        refused_by_one = 'oidc: expected audience "zorvik" got '
        refused_by_two = 'oidc: expected audience ["zorvik" "dashboard"] got '
        # (section, environment, the start-up line or None, {token: None when accepted, else the refusal})
        cases = [
            ("oidchostconfig", {"PRIMARY_PROVIDER_AUDIENCES": "zorvik"},
             f'Audience check for primary OIDCHost {p.issuer}: accepted audiences ["zorvik"]',
             {"zorvik": None, "wiki+zorvik": None, "wiki": refused_by_one + '["wiki"]',
              "dashboard": refused_by_one + '["dashboard"]'}),
            ("altoidchostconfig", {"ALTERNATE_PROVIDER_AUDIENCES": " zorvik ,dashboard"},
             f'Audience check for alternate OIDCHost {p.issuer}: accepted audiences ["zorvik" "dashboard"]',
             {"zorvik": None, "dashboard": None, "wiki+zorvik": None, "wiki": refused_by_two + '["wiki"]'}),
            # Empty is unset; the other provider's variable does not apply.
            ("oidchostconfig", {"PRIMARY_PROVIDER_AUDIENCES": "", "ALTERNATE_PROVIDER_AUDIENCES": "zorvik"}, None,
             {"zorvik": None, "dashboard": None, "wiki": None}),
        ]
        for section, env, line, outcomes in cases:
            with self.subTest(section=section, env=env):
                metrics_port = harness.free_port()
                env = {"PRIMARY_PROVIDER_AUDIENCES": "", "ALTERNATE_PROVIDER_AUDIENCES": "",
                       "METRICS_ADDRESS": f"127.0.0.1:{metrics_port}", **env}
                service, port = self.start_default(extra=provider_section(section, p.issuer, p.ca_cert), env=env)
                checks = [t for t in service.message_texts() if t.startswith("Audience check")]
                self.assertEqual(checks, [line] if line else [])
                for name, refusal in outcomes.items():
                    status = self.post_review(port, tokens[name])["status"]
                    if refusal is None:
                        self.assertEqual(status["user"]["username"], "sso:ops1", name)
                    else:
                        self.assertNotIn("authenticated", status, name)
                        service.wait_for("Invalid ID token: " + re.escape(refusal) + "$")
                with urllib.request.urlopen(f"http://127.0.0.1:{metrics_port}/metrics", timeout=30) as r:
                    counts = harness.parse_metrics(r.read().decode())

                refused = sum(1 for r in outcomes.values() if r is not None)
                for result, reason, n in (("unauthenticated", "audience", refused),
                                          ("authenticated", "none", len(outcomes) - refused)):
                    k = harness.metric_key("zorvik_token_reviews_total", result=result, reason=reason)
                    self.assertEqual(counts.get(k, 0), n, k)
                service.stop()

    def test_signing_algorithms_decide_which_clients_tokens_are_accepted(self):
        # Clients registered to have their ID tokens signed with other
        # algorithms than the provider's default, RS256.
        clients = {"dash-es": "ES256", "dash-ps": "PS256", "dash-ed": "EdDSA", "zorvik": "RS256"}
        p = self.provider("primary", client_algs={c: a for c, a in clients.items() if a != "RS256"})
        tokens = {alg: p.id_token({"acct": "ops1"}, client) for client, alg in clients.items()}
        for alg, token in tokens.items():
            self.assertEqual(jwt.get_unverified_header(token)["alg"], alg)
        # (section, environment, the start-up line or None, accepted algorithms, check 9's list)
        cases = [
            ("oidchostconfig", {"PRIMARY_PROVIDER_SIGNING_ALGORITHMS": "ES256, PS256,EdDSA"},
             f'Signing algorithm check for primary OIDCHost {p.issuer}: accepted algorithms ["ES256" "PS256" "EdDSA"]',
             {"ES256", "PS256", "EdDSA"}, '["ES256" "PS256" "EdDSA"]'),
            ("altoidchostconfig", {"ALTERNATE_PROVIDER_SIGNING_ALGORITHMS": "PS256,RS256"},
             f'Signing algorithm check for alternate OIDCHost {p.issuer}: accepted algorithms ["PS256" "RS256"]',
             {"PS256", "RS256"}, '["PS256" "RS256"]'),
            # Unset (the other provider's variable does not apply): RS256 alone.
            ("oidchostconfig", {"ALTERNATE_PROVIDER_SIGNING_ALGORITHMS": "ES256"}, None, {"RS256"}, '["RS256"]'),
        ]
        for section, env, line, accepted, listed in cases:
            with self.subTest(section=section, env=env):
                metrics_port = harness.free_port()
                service, port = self.start_default(extra=provider_section(section, p.issuer, p.ca_cert),
                                                   env={"METRICS_ADDRESS": f"127.0.0.1:{metrics_port}", **env})
                checks = [t for t in service.message_texts() if t.startswith("Signing algorithm check")]
                self.assertEqual(checks, [line] if line else [])
                for alg, token in tokens.items():
                    status = self.post_review(port, token)["status"]
                    if alg in accepted:
                        self.assertEqual(status["user"]["username"], "sso:ops1", alg)
                    else:
                        self.assertNotIn("authenticated", status, alg)
                        service.wait_for(re.escape(f'Invalid ID token: oidc: id token signed with unsupported '
                                                   f'algorithm, expected {listed} got "{alg}"') + "$")
                with urllib.request.urlopen(f"http://127.0.0.1:{metrics_port}/metrics", timeout=30) as r:
                    counts = harness.parse_metrics(r.read().decode())
                for result, reason, n in (("unauthenticated", "algorithm", len(tokens) - len(accepted)),
                                          ("authenticated", "none", len(accepted))):
                    k = harness.metric_key("zorvik_token_reviews_total", result=result, reason=reason)
                    self.assertEqual(counts.get(k, 0), n, k)
                service.stop()

    def test_invalid_audiences_end_start_up(self):
        p = self.provider("primary")
        extra = provider_section("oidchostconfig", p.issuer, p.ca_cert)
        cert, key = harness.make_cert(self.dir)
        for variable, value in (("PRIMARY_PROVIDER_AUDIENCES", " "), ("PRIMARY_PROVIDER_AUDIENCES", ",,"),
                                ("PRIMARY_PROVIDER_AUDIENCES", "zorvik,"), ("PRIMARY_PROVIDER_AUDIENCES", "a, ,b"),
                                ("ALTERNATE_PROVIDER_AUDIENCES", ",zorvik")):
            with self.subTest(variable=variable, value=value):
                service = self.start(harness.config_yaml(harness.free_port(), cert, key, extra=extra),
                                     env={variable: value})
                self.assertEqual(service.wait_exit(), 255)
                fatal = [m[2] for m in service.messages() if m[0] == "F"]
                self.assertEqual(fatal, [f'invalid {variable} "{value}": want client IDs separated by commas, '
                                         'none of them empty'])
                # Before the provider is fetched.
                self.assertFalse([t for t in service.message_texts() if t.startswith("Begin: Load")])


if __name__ == "__main__":
    unittest.main()
