"""Reviews while a provider's validator is replaced under them: HTTP/2 and
HTTP/1.1 clients post reviews at once while the provider of test/peers
rotates its keys and the service refreshes it every second, and tokens that
name keys nobody publishes wait for key-set fetches. Run under
ThreadSanitizer by scripts/test; every review must get its exact answer and
the process must stay up."""

import threading
import unittest

import harness
from peers import NODE_PEERS_INSTALLED
from provider_refresh import UNAUTHENTICATED, RefreshTestCase, review, stranger_tokens
from review_clients import H1Client, H2Client


@unittest.skipUnless(NODE_PEERS_INSTALLED, "npm test peers not installed (scripts/setup)")
class ProviderRefreshConcurrencyTest(RefreshTestCase):

    def test_reviews_while_the_provider_rotates_and_is_refreshed(self):
        p = self.provider()
        service, port = self.serve(p.issuer, p.ca_cert, interval=1)
        # Signed by the first key, which stays published throughout.
        valid = [(review(p.id_token({"acct": user})), f'"username":"sso:{user}"'.encode())
                 for user in ("ann", "bob", "cid")]
        strangers = [(review(t), None) for t in stranger_tokens(p.issuer, 6)]
        cases = valid + strangers

        stop = threading.Event()
        failures, counts = [], {"reviews": 0}
        lock = threading.Lock()

        def check(results, batch):
            with lock:
                counts["reviews"] += len(results)
                for (status, body), (_, want) in zip(results, batch):
                    if status != 200 or (body != UNAUTHENTICATED if want is None else want not in body):
                        failures.append((status, body[:200], want))

        def h2_reviews():
            client = H2Client(port)
            try:
                while not stop.is_set():
                    batch = cases * 4
                    check(client.post_many([b for b, _ in batch]), batch)
            except Exception as e:  # noqa: BLE001 - any failure of a client fails the test
                with lock:
                    failures.append(repr(e))
            finally:
                client.close()

        def h1_reviews():
            client = H1Client(port)
            try:
                i = 0
                while not stop.is_set():
                    body, want = valid[i % len(valid)]
                    check([client.post(body)], [(body, want)])
                    i += 1
            except Exception as e:  # noqa: BLE001
                with lock:
                    failures.append(repr(e))
            finally:
                client.close()

        threads = [threading.Thread(target=f) for f in (h2_reviews, h2_reviews, h1_reviews, h1_reviews)]
        for t in threads:
            t.start()
        try:
            changes = 0
            for i in range(1, 4):
                p.add_key(f"k{i}")
                # Posted at once: the key may arrive through a fetch for an
                # unknown key, a refresh, or not yet; any answer will do.
                fresh = p.id_token({"acct": f"fresh{i}"})
                client = H1Client(port)
                try:
                    status, _ = client.post(review(fresh))
                finally:
                    client.close()
                self.assertEqual(status, 200)
                changes += 1
                harness.wait_until(lambda: self.key_set_changes(service) >= changes, what=f"k{i} published")
                self.assertEqual(self.post(port, fresh), f"sso:fresh{i}")
                if i > 1:
                    p.drop_key(f"k{i - 1}")
                    changes += 1
                    harness.wait_until(lambda: self.key_set_changes(service) >= changes, what=f"k{i - 1} dropped")
        finally:
            stop.set()
            for t in threads:
                t.join(120)
        self.assertEqual(failures, [])
        self.assertGreater(counts["reviews"], 0)
        self.assertIsNone(service.proc.poll())

    @staticmethod
    def key_set_changes(service):
        """Replacements of the provider's validator so far."""
        return sum(1 for t in service.message_texts()
                   if t.startswith("Refreshed OIDC provider ") or
                   (t.startswith("Fetched key set of OIDC provider ") and t.endswith(", changed")))


if __name__ == "__main__":
    unittest.main()
