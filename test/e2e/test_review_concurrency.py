"""Concurrent reviews on the hot path: several HTTP/2 connections with many
streams each and several HTTP/1.1 connections post reviews at once to one
service with several validators, while the reloader swaps the serving
certificate every second. Run under ThreadSanitizer by scripts/test; every
review must get its exact answer and the process must stay up."""

import json
import os
import shutil
import subprocess
import threading
import time

import harness
from review_clients import H1Client, H2Client

ISSUERS = ("https://one.zorvik.test", "https://two.zorvik.test")
UNAUTHENTICATED = (b'{"kind":"TokenReview","apiVersion":"authentication.k8s.io/v1beta1",'
                   b'"metadata":{"creationTimestamp":null},"spec":{},"status":{"user":{}}}')


def review(token):
    return json.dumps({"apiVersion": "authentication.k8s.io/v1beta1", "kind": "TokenReview",
                       "spec": {"token": token}}).encode()


class ReviewConcurrencyTest(harness.ServiceTestCase):

    def mint(self):
        """Two validators (two RSA keys each; validator files take RS256
        alone); for each key, valid tokens of two users, and a token from an
        unknown key."""
        helper = os.path.join(harness.SOURCE_DIR, "test", "support", "jose_helper.py")
        now = int(time.time())
        keys = {"r1": {"kty": "RSA", "size": 2048}, "r2": {"kty": "RSA", "size": 2048},
                "r3": {"kty": "RSA", "size": 2048}, "r4": {"kty": "RSA", "size": 2048},
                "stranger": {"kty": "EC", "crv": "P-256"}}
        tokens, wants = [], []
        for key, alg, issuer in (("r1", "RS256", ISSUERS[0]), ("r2", "RS256", ISSUERS[0]),
                                 ("r3", "RS256", ISSUERS[1]), ("r4", "RS256", ISSUERS[1])):
            for user in ("ann", "bob"):
                tokens.append({"key": key, "alg": alg, "payload": {
                    "iss": issuer, "iat": now, "exp": now + 3600, "acct": user, "domain": key,
                    "group_names": [f"{user}@team", "x"]}})
                wants.append(b'"username":"sso:' + f"{user}@{key}".encode() + b'"')
        tokens.append({"key": "stranger", "alg": "ES256", "payload": {"iss": ISSUERS[1], "exp": now + 3600}})
        wants.append(None)
        made = subprocess.run(["/usr/bin/python3", helper], input=json.dumps({"keys": keys, "tokens": tokens}).encode(),
                              capture_output=True, timeout=120)
        self.assertEqual(made.returncode, 0, made.stderr)
        out = json.loads(made.stdout)
        files = []
        for name, issuer, members in (("one.json", ISSUERS[0], ("r1", "r2")), ("two.json", ISSUERS[1], ("r3", "r4"))):
            keyset = {"keys": [dict(out["public"][k], kid=k) for k in members]}
            files.append(self.write(name, json.dumps({"issuer_url": issuer, "keyset": keyset})))
        return files, list(zip([review(t) for t in out["tokens"]], wants))

    def test_reviews_over_both_protocols_while_certificates_swap(self):
        files, cases = self.mint()
        extra = (f"configfolderpath: {harness.yaml_quote(files[0])}\n"
                 f"altconfigfolderpath: {harness.yaml_quote(files[1])}\n")
        service, port = self.start_default(extra=extra, env={"CERT_RELOAD_INTERVAL": "1"})
        pairs = [harness.make_cert(self.dir, f"pair{i}") for i in range(2)]
        reload_line = f"try to reload cert and configure tuskeno since {self.cert} is updated"

        stop = threading.Event()
        # Reviews go on until the certificate has been swapped under them at
        # least twice, however fast they are answered.
        enough = threading.Event()
        failures, done, issued = [], [], []
        lock = threading.Lock()

        def check(results, offset):
            for i, (status, body) in enumerate(results):
                body_in, want = cases[(offset + i) % len(cases)]
                ok = status == 200 and (body == UNAUTHENTICATED if want is None else want in body)
                if not ok:
                    with lock:
                        failures.append((status, body[:200], want))
            with lock:
                done.append(len(results))

        def h2_worker(seed):
            client = H2Client(port)
            try:
                rounds = 0
                while (rounds < 6 or not enough.is_set()) and rounds < 1000:
                    offset = seed + rounds
                    bodies = [cases[(offset + i) % len(cases)][0] for i in range(60)]
                    with lock:
                        issued.append(len(bodies))
                    check(client.post_many(bodies), offset)
                    rounds += 1
            except Exception as e:
                with lock:
                    failures.append(("h2", repr(e)))
            finally:
                client.close()

        def h1_worker(seed, keep_alive):
            client = H1Client(port, keep_alive=keep_alive)
            try:
                i = 0
                while (i < 40 or not enough.is_set()) and i < 20000:
                    with lock:
                        issued.append(1)
                    check([client.post(cases[(seed + i) % len(cases)][0])], seed + i)
                    i += 1
            except Exception as e:
                with lock:
                    failures.append(("h1", repr(e)))
            finally:
                client.close()

        def swapper():
            i = 0
            while not stop.is_set():
                cert, key = pairs[i % 2]
                for src, dst in ((key, self.key), (cert, self.cert)):
                    shutil.copyfile(src, dst + ".tmp")
                    os.replace(dst + ".tmp", dst)
                i += 1
                stop.wait(1.1)

        workers = [threading.Thread(target=h2_worker, args=(s,)) for s in range(3)]
        workers += [threading.Thread(target=h1_worker, args=(s, s % 2 == 0)) for s in range(4)]
        swap = threading.Thread(target=swapper)
        swap.start()
        for w in workers:
            w.start()
        try:
            harness.wait_until(lambda: service.message_texts().count(reload_line) >= 2 or
                               not any(w.is_alive() for w in workers), timeout=120, what="two reloads")
        finally:
            enough.set()
            for w in workers:
                w.join(300)
            stop.set()
            swap.join(30)

        self.assertEqual(failures[:5], [])
        self.assertEqual(sum(done), sum(issued))
        self.assertGreaterEqual(sum(done), 3 * 6 * 60 + 4 * 40)
        self.assertGreaterEqual(service.message_texts().count(reload_line), 2)
        self.assertIsNone(service.proc.poll(), "the service stays up")
        service.stop()
        self.assertFalse([l for l in service.stderr_lines() if "ThreadSanitizer" in l or "runtime error" in l],
                         "\n".join(service.stderr_lines()[:80]))


if __name__ == "__main__":
    import unittest
    unittest.main()
