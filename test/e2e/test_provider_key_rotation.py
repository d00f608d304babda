"""The first login after a key rotation, against the provider of test/peers
(which counts the fetches of its key set): a token naming a key never seen
waits for the provider's next allowed key-set fetch, 12 s at most, without a
server thread; a key the provider dropped is refused at once; a flood of
invented key ids still costs one fetch per 10 s and does not lock out a
real new key."""

import threading
import time
import unittest

from peers import NODE_PEERS_INSTALLED
from provider_refresh import UNAUTHENTICATED, RefreshTestCase, review, stranger_tokens
from review_clients import H1Client, H2Client

# How long a review may wait for a key-set fetch, and the time to carry the
# answer back to a client on a loaded machine.
MAX_WAIT = 12
SLACK = 1.5


@unittest.skipUnless(NODE_PEERS_INSTALLED, "npm test peers not installed (scripts/setup)")
class KeyRotationTest(RefreshTestCase):

    def timed_post(self, port, token):
        started = time.monotonic()
        user = self.post(port, token)
        return user, time.monotonic() - started

    def test_a_new_key_right_after_a_fetch_is_accepted_at_the_next_fetch_over_both_protocols(self):
        p = self.provider()
        # An hour between refreshes: only the fetch for an unknown key can
        # bring the new key.
        service, port = self.serve(p.issuer, p.ca_cert, interval=3600)
        # A token with an unknown key uses the fetch...
        self.assertIsNone(self.post(port, stranger_tokens(p.issuer, 1)[0]))
        self.assertEqual(p.fetches()["keyset"], 2)
        # ...and the provider rotates right after.
        p.add_key("rotated")
        token = p.id_token({"acct": "new"})
        results = {}

        def over_http1():
            results["HTTP/1.1"] = self.timed_post(port, token)

        def over_http2():
            client = H2Client(port)
            started = time.monotonic()
            try:
                [(status, body)] = client.post_many([review(token)])
            finally:
                client.close()
            results["HTTP/2"] = (status, body, time.monotonic() - started)

        threads = [threading.Thread(target=f) for f in (over_http1, over_http2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        user, took = results["HTTP/1.1"]
        self.assertEqual(user, "sso:new")
        self.assertLess(took, MAX_WAIT + SLACK)
        status, body, took = results["HTTP/2"]
        self.assertEqual(status, 200)
        self.assertIn(b'"username":"sso:new"', body)
        self.assertLess(took, MAX_WAIT + SLACK)
        # One fetch for both, in the name of the new key.
        self.assertEqual(p.fetches()["keyset"], 3)
        self.assertIn(f'Fetched key set of OIDC provider {p.issuer} for a token with unknown key id "rotated": '
                      f'2 keys, changed', service.message_texts())

    def test_a_key_the_provider_dropped_is_refused_at_once_while_the_fetch_is_taken(self):
        p = self.provider()
        p.add_key("second")
        service, port = self.serve(p.issuer, p.ca_cert, interval=3600)
        # Signed by "second", which the provider drops; the service learns it
        # from the fetch an invented key causes, which then takes the slot.
        token = p.id_token({"acct": "second"})
        self.assertEqual(self.post(port, token), "sso:second")
        p.drop_key("second")
        self.assertIsNone(self.post(port, stranger_tokens(p.issuer, 1)[0]))
        self.assertEqual(p.fetches()["keyset"], 2)

        for _ in range(3):
            user, took = self.timed_post(port, token)
            self.assertIsNone(user)
            self.assertLess(took, 1.0)
        self.assertEqual(p.fetches()["keyset"], 2)

    def test_a_flood_of_invented_keys_costs_one_fetch_per_10_s_and_a_new_key_still_gets_in(self):
        p = self.provider()
        service, port = self.serve(p.issuer, p.ca_cert, interval=3600)
        # Three connections, each with 32 reviews in flight at a time (what a
        # connection may have in handlers at once), each with a key id of its
        # own.
        tokens = iter(stranger_tokens(p.issuer, 3 * 32 * 4))
        tokens_lock = threading.Lock()
        stop = threading.Event()
        failures, batch_times = [], []
        lock = threading.Lock()

        def flood():
            client = H2Client(port)
            try:
                while not stop.is_set():
                    with tokens_lock:
                        batch = [review(next(tokens)) for _ in range(32)]
                    started = time.monotonic()
                    results = client.post_many(batch)
                    took = time.monotonic() - started
                    with lock:
                        batch_times.append(took)
                        failures.extend(r for r in results if r != (200, UNAUTHENTICATED))
            except Exception as e:  # noqa: BLE001 - any failure of a client fails the test
                with lock:
                    failures.append(repr(e))
            finally:
                client.close()

        started = time.monotonic()
        threads = [threading.Thread(target=flood) for _ in range(3)]
        for t in threads:
            t.start()
        try:
            # The flood has used the fetch; the provider publishes a new key
            # and a user logs in with it in the middle of the flood.
            while p.fetches()["keyset"] < 2:
                time.sleep(0.05)
            p.add_key("fresh")
            user, took = self.timed_post(port, p.id_token({"acct": "fresh"}))
        finally:
            stop.set()
            for t in threads:
                t.join(120)
        elapsed = time.monotonic() - started
        self.assertEqual(user, "sso:fresh")
        self.assertLess(took, MAX_WAIT + SLACK)
        self.assertEqual(failures, [])
        # Every flooding connection had at least one batch answered (how many
        # depends on whether its first batch came before or during a fetch).
        self.assertGreaterEqual(len(batch_times), 3)
        self.assertLess(max(batch_times), MAX_WAIT + SLACK)
        # Start-up's fetch, then one per 10 s at most.
        fetched = p.fetches()
        self.assertEqual(fetched["discovery"], 1)
        self.assertLessEqual(fetched["keyset"] - 1, 1 + int(elapsed // 10))
        self.assertEqual(len(self.lines_with(service, "Fetched key set of OIDC provider")), fetched["keyset"] - 1)


if __name__ == "__main__":
    unittest.main()
