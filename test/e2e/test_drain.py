"""SIGTERM and SIGINT: the drain before exiting (SHUTDOWN_DRAIN_SECONDS), and
without it an immediate end, as the signal's default action or, as the first
process of a container, with status 128 + the signal's number. Run under
ThreadSanitizer by scripts/test."""

import http.client
import json
import os
import signal
import socket
import subprocess
import threading
import time

import harness
from review_clients import GracefulH2Client, H1Client, connect

ISSUER = "https://drain.zorvik.test"


def read_text(path):
    with open(path) as f:
        return f.read()


def review(token):
    return json.dumps({"apiVersion": "authentication.k8s.io/v1beta1", "kind": "TokenReview",
                       "spec": {"token": token}}).encode()


class DrainTest(harness.ServiceTestCase):

    def setUp(self):
        super().setUp()
        self.validator, token = self.signed_validator_file("drain.json", ISSUER)
        self.body = review(token)

    def start_draining(self, seconds, wrapper=()):
        extra = f"configfolderpath: {harness.yaml_quote(self.validator)}\n"
        env = {"SHUTDOWN_DRAIN_SECONDS": str(seconds)} if seconds is not None else None
        return self.start_default(extra=extra, env=env, wrapper=wrapper)

    def healthz(self, port):
        return harness.curl("-k", f"https://localhost:{port}/healthz", timeout=10)[0]

    def assert_authenticated(self, status, body):
        self.assertEqual(status, 200)
        self.assertIn(b'"authenticated":true,"user":{"username":"sso:ann@lab"', body)

    def test_clients_that_review_through_the_signal_lose_nothing(self):
        drain = 3
        service, port = self.start_draining(drain)
        signalled = threading.Event()
        failures, answered = [], {"h1": 0, "h2": 0}
        goaways = []

        def connect_failed(e):
            # The listener closes when the drain ends: a connection made then
            # is refused, or reset if it was still waiting to be accepted. No
            # request was sent on it.
            if not signalled.is_set():
                failures.append(f"connecting: {e!r}")

        def h1_worker():
            client = H1Client(port)
            while True:
                reused = client.conn is not None
                try:
                    client._connection()
                except OSError as e:
                    return connect_failed(e)
                try:
                    status, body = client.post(self.body)
                except Exception as e:  # noqa: BLE001
                    # A kept-alive connection closed while idle, as the
                    # request crossed the close: the server had read nothing
                    # of it, and HTTP clients send such a request again on a
                    # new connection.
                    if reused and signalled.is_set() and isinstance(e, (OSError, http.client.HTTPException)):
                        client.close()
                        continue
                    failures.append(f"HTTP/1.1: {e!r}")
                    return
                if status != 200 or b'"username":"sso:ann@lab"' not in body:
                    failures.append(f"HTTP/1.1: {status} {body[:200]!r}")
                    return
                answered["h1"] += 1

        def h2_worker():
            pending = []
            client = None
            while True:
                if client is None or client.goaways or client.closed:
                    if client is not None:
                        goaways.append(client.goaways)
                        client.close()
                    try:
                        client = GracefulH2Client(port)
                    except OSError as e:
                        return connect_failed(e)
                try:
                    batch = pending or [self.body] * 4
                    got, pending_idx = client.post_many(batch)
                    pending = [batch[i] for i in pending_idx]
                except Exception as e:  # noqa: BLE001
                    failures.append(f"HTTP/2: {e!r}")
                    return
                for status, body in got.values():
                    if status != 200 or b'"username":"sso:ann@lab"' not in body:
                        failures.append(f"HTTP/2: {status} {body[:200]!r}")
                        return
                answered["h2"] += len(got)

        workers = [threading.Thread(target=w, daemon=True) for w in (h1_worker, h2_worker)]
        for w in workers:
            w.start()
        harness.wait_until(lambda: answered["h1"] > 20 and answered["h2"] > 20, timeout=60, what="reviews")
        before = dict(answered)
        signalled.set()
        signalled_at = time.monotonic()
        service.proc.send_signal(signal.SIGTERM)
        service.wait_for(r"Received SIGTERM: draining connections for 3 seconds before exiting")
        self.assertEqual(self.healthz(port), 503)
        rc = service.wait_exit(timeout=drain + 30)
        elapsed = time.monotonic() - signalled_at
        for w in workers:
            w.join(30)
        self.assertEqual(failures, [])
        # Both kept reviewing during the drain.
        self.assertGreater(answered["h1"], before["h1"])
        self.assertGreater(answered["h2"], before["h2"])
        self.assertEqual(rc, 0)
        self.assertLess(elapsed, drain + 6)
        service.wait_for(r"Drain over: exiting with \d+ connections still open")
        # The connection open at the signal was closed the graceful way.
        self.assertTrue(any(g[:1] == [(2**31 - 1, 0)] and len(g) == 2 and g[1][1] == 0 for g in goaways), goaways)

    def test_a_stream_crossing_the_first_goaway_is_answered(self):
        service, port = self.start_draining(30)
        client = GracefulH2Client(port)
        service.proc.send_signal(signal.SIGTERM)
        sid = client.send(self.body)  # sent without reading the GOAWAY on its way
        streams = {sid: [None, b"", False]}
        client.read(streams)
        self.assert_authenticated(streams[sid][0], bytes(streams[sid][1]))
        client.read_until_closed()
        self.assertEqual(client.goaways[0], (2**31 - 1, 0))
        self.assertEqual(len(client.goaways), 2)
        self.assertGreaterEqual(client.goaways[1][0], sid)
        self.assertEqual(client.goaways[1][1], 0)
        # A kept-alive HTTP/1.1 connection is told to close with its answer.
        h1 = H1Client(port)
        status, body = h1.post(self.body)
        self.assert_authenticated(status, body)
        self.assertIsNone(h1.conn)  # closed after "Connection: close"

    def test_health_checks_fail_and_a_second_signal_ends_at_once(self):
        service, port = self.start_draining(60)
        self.assertEqual(self.healthz(port), 200)
        idle = connect(port, "http/1.1")
        idle.sendall(b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n")
        idle.settimeout(10)
        self.assertTrue(idle.recv(65536).startswith(b"HTTP/1.1 200 OK\r\n"))
        service.proc.send_signal(signal.SIGINT)
        service.wait_for(r"Received SIGINT: draining connections for 60 seconds before exiting")
        self.assertEqual(self.healthz(port), 503)
        # An idle kept-alive connection stays open for its next request, which
        # is answered with "Connection: close"; then it closes.
        idle.sendall(b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n")
        answer = b""
        while data := idle.recv(65536):
            answer += data
        self.assertTrue(answer.startswith(b"HTTP/1.1 503 Service Unavailable\r\n"), answer[:200])
        self.assertIn(b"\r\nConnection: close\r\n", answer)
        idle.close()
        service.proc.send_signal(signal.SIGTERM)
        self.assertEqual(service.wait_exit(timeout=10), 0)
        self.assertEqual(service.message_texts()[-1], "Received SIGTERM during the drain: exiting now")

    def test_a_drain_of_zero_seconds_lets_requests_in_progress_finish(self):
        service, port = self.start_draining(0)
        s = connect(port, "http/1.1")
        head = (f"POST /authenticate HTTP/1.1\r\nHost: localhost\r\nContent-Length: {len(self.body)}\r\n\r\n").encode()
        s.sendall(head + self.body[:10])
        service.proc.send_signal(signal.SIGTERM)
        service.wait_for(r"Received SIGTERM: draining connections for 0 seconds before exiting")
        s.sendall(self.body[10:])
        s.settimeout(10)
        answer = b""
        while True:
            data = s.recv(65536)
            if not data:
                break
            answer += data
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:200])
        self.assertIn(b"\r\nConnection: close\r\n", answer)
        self.assertIn(b'"username":"sso:ann@lab"', answer)
        self.assertEqual(service.wait_exit(timeout=10), 0)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=2).close()

    def test_without_a_drain_the_signal_ends_the_process_at_once(self):
        service, _ = self.start_draining(None)
        service.proc.send_signal(signal.SIGTERM)
        self.assertEqual(service.wait_exit(timeout=10), -signal.SIGTERM)
        self.assertFalse(any(m.startswith(("Received SIG", "Drain over")) for m in service.message_texts()))

    def test_as_the_first_process_the_signal_ends_it_with_its_status(self):
        probe = subprocess.run(["unshare", "--pid", "--fork", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("cannot make a PID namespace here: " + probe.stderr.decode(errors="replace"))
        for name, seconds, status in (("no drain", None, 128 + signal.SIGTERM), ("drain", 0, 0)):
            with self.subTest(name):
                service, _ = self.start_draining(seconds, wrapper=("unshare", "--pid", "--fork"))
                children = f"/proc/{service.proc.pid}/task/{service.proc.pid}/children"
                child = int(harness.wait_until(lambda: read_text(children).split(), what="the child")[0])
                started = time.monotonic()
                os.kill(child, signal.SIGTERM)
                self.assertEqual(service.wait_exit(timeout=10), status)
                self.assertLess(time.monotonic() - started, 8)

    def test_invalid_values_stop_start_up(self):
        for value in ("abc", "-1", "301", "1.5", " 5", "5s", "+"):
            with self.subTest(value=value):
                s = self.start(harness.config_yaml(harness.free_port(), "c.pem", "k.pem"),
                               env={"SHUTDOWN_DRAIN_SECONDS": value})
                self.assertEqual(s.wait_exit(), 255)
                self.assertIn(f'invalid SHUTDOWN_DRAIN_SECONDS "{value}": want a whole number of seconds from 0 to 300',
                              [m[2] for m in s.messages() if m[0] == "F"])
