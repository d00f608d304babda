"""The serving TLS profile, through the built executable and real clients
(sslscan, openssl s_client, curl): TLS 1.2 and 1.3 only, over TLS 1.2 only
ECDHE with AES-GCM or ChaCha20-Poly1305, groups X25519, P-256 and P-384; for an
RSA and an ECDSA certificate, over HTTP/1.1 and HTTP/2."""

import re
import subprocess
import unittest

import harness

TLS13_SUITES = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}
TLS12_SUITES = {
    "rsa": {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-CHACHA20-POLY1305"},
    "ec": {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-CHACHA20-POLY1305"},
}
# What a scan found offered before; CBC, SHA-1/SHA-2 MAC and static-RSA suites.
TLS12_REFUSED = {
    "rsa": ["ECDHE-RSA-AES256-SHA384", "ECDHE-RSA-AES128-SHA256", "ECDHE-RSA-AES256-SHA", "ECDHE-RSA-AES128-SHA",
            "AES256-GCM-SHA384", "AES128-GCM-SHA256", "AES256-SHA256", "AES128-SHA256", "AES256-SHA", "AES128-SHA",
            "DHE-RSA-AES128-GCM-SHA256", "DHE-RSA-CHACHA20-POLY1305"],
    "ec": ["ECDHE-ECDSA-AES256-SHA384", "ECDHE-ECDSA-AES128-SHA256", "ECDHE-ECDSA-AES256-SHA",
           "ECDHE-ECDSA-AES128-SHA"],
}
GROUPS_ACCEPTED = ["X25519", "P-256", "P-384"]
GROUPS_REFUSED = ["ffdhe2048", "ffdhe3072", "ffdhe4096", "P-521"]
ALPNS = ["http/1.1", "h2"]


class TlsProfileTest(harness.ServiceTestCase):

    def serve(self, key_type):
        cert, key = harness.make_cert(self.dir, name="server-" + key_type, key_type=key_type)
        port = harness.free_port()
        s = self.start(harness.config_yaml(port, cert, key))
        s.wait_serving()
        harness.wait_until(lambda: harness._can_connect(port), what=f"port {port}")
        return port, cert

    def s_client(self, port, *args):
        """Handshake only; returns (succeeded, negotiated protocol, cipher, ALPN)."""
        out = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "localhost",
                              *args], input="", capture_output=True, text=True, errors="replace", timeout=60)
        text = out.stdout + out.stderr
        m = re.search(r"New, (TLSv1\.\d), Cipher is (\S+)", text)
        alpn = re.search(r"ALPN protocol: (\S+)", text)
        ok = out.returncode == 0 and m is not None
        return ok, m.group(1) if m else None, m.group(2) if m else None, alpn.group(1) if alpn else None

    def check_profile(self, key_type):
        port, cert = self.serve(key_type)

        # A scan lists exactly the profile.
        scan = subprocess.run(["sslscan", "--no-colour", f"127.0.0.1:{port}"], capture_output=True, text=True,
                              timeout=120).stdout
        accepted = set(re.findall(r"^(?:Preferred|Accepted)\s+TLSv1\.[23]\s+\d+ bits\s+(\S+)", scan, re.M))
        self.assertEqual(accepted, TLS13_SUITES | TLS12_SUITES[key_type], scan)
        self.assertRegex(scan, r"TLSv1\.0\s+disabled")
        self.assertRegex(scan, r"TLSv1\.1\s+disabled")
        groups = set(re.findall(r"^TLSv1\.[23]\s+\d+ bits\s+(\S+)", scan.split("Key Exchange Group")[1], re.M))
        self.assertEqual(groups, {"x25519", "secp256r1", "secp384r1"}, scan)

        for alpn in ALPNS:
            for suite in sorted(TLS12_SUITES[key_type]):
                with self.subTest(alpn=alpn, suite=suite):
                    self.assertEqual(self.s_client(port, "-tls1_2", "-cipher", suite, "-alpn", alpn),
                                     (True, "TLSv1.2", suite, alpn))
            for suite in TLS12_REFUSED[key_type]:
                with self.subTest(alpn=alpn, refused=suite):
                    self.assertFalse(self.s_client(port, "-tls1_2", "-cipher", suite, "-alpn", alpn)[0])
            for suite in sorted(TLS13_SUITES):
                with self.subTest(alpn=alpn, suite=suite):
                    self.assertEqual(self.s_client(port, "-tls1_3", "-ciphersuites", suite, "-alpn", alpn),
                                     (True, "TLSv1.3", suite, alpn))
            # An ECDSA certificate over TLS 1.2 needs its own curve among the
            # client's groups, so groups alone are tried there with RSA only.
            for version in ("-tls1_3", "-tls1_2") if key_type == "rsa" else ("-tls1_3",):
                for group in GROUPS_ACCEPTED:
                    with self.subTest(alpn=alpn, version=version, group=group):
                        self.assertTrue(self.s_client(port, version, "-groups", group, "-alpn", alpn)[0])
                for group in GROUPS_REFUSED:
                    if version == "-tls1_2" and group.startswith("ffdhe"):
                        continue  # no finite-field groups in TLS 1.2's ECDHE
                    with self.subTest(alpn=alpn, version=version, refused_group=group):
                        self.assertFalse(self.s_client(port, version, "-groups", group, "-alpn", alpn)[0])

        # Real requests over a kept suite, both protocols.
        for proto in ("--http1.1", "--http2"):
            for suite in sorted(TLS12_SUITES[key_type]):
                with self.subTest(proto=proto, suite=suite):
                    status = harness.curl(proto, "--tls-max", "1.2", "--ciphers", suite, "--cacert", cert,
                                          "--resolve", f"localhost:{port}:127.0.0.1",
                                          f"https://localhost:{port}/healthz")
                    self.assertEqual(status, (200, ""))

    def test_rsa_certificate(self):
        self.check_profile("rsa")

    def test_ecdsa_certificate(self):
        self.check_profile("ec")


if __name__ == "__main__":
    unittest.main()
