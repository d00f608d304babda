"""The service under attacks that add up, against CLIENT_MEMORY_BUDGET=64:
many connections each holding what one connection may hold, a flood of
refused HTTP/2 streams from a client that never reads, and thousands of idle
TLS connections; the attacks whose course depends on the budget's size again
at 128 and at 512, and body pushers at 512. Through the built executable over
real TLS, each attack measures RSS from /proc (it stays under idle + budget +
a small slack), /healthz on fresh connections and reviews on a kept-alive
connection, from a process of their own (p99 within a second), and that the
process stays up and its memory comes back once the attackers are gone."""

import collections
import errno
import json
import resource
import selectors
import socket
import ssl
import struct
import threading
import time
import unittest

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import hpack
import jwt
from cryptography.hazmat.primitives.asymmetric import rsa
from jwt.algorithms import RSAAlgorithm

import harness
from hostile import (ATTACKED_SERVICE_ENV, ENHANCE_YOUR_CALM, REVIEW, UNAUTHENTICATED, H2Client, Probe, client_context,
                     count_closed, handshake_step, open_many, percentile, review_over_h1, rss_kib, sanitized,
                     start_tls, tls_connect)
from peers import Stub, provider_section
from provider_refresh import review, stranger_tokens
from review_clients import H1Client

BUDGET_MIB = 64
# Allocator slack: what freed blocks and per-thread arenas keep on top of
# what the budget counts.
SLACK_MIB = 16
# A connect flood churns through over 10,000 connections a second: what the
# closed ones freed and the new ones have not yet reused stays with the
# allocator, up to this share of the budget on top (seen: 20 MiB at 64, 43
# at 128).
CHURN_SHARE = 0.4
# Once the attackers are gone.
RECOVERED_MIB = 12
LATENCY_BOUND = 1.0  # seconds, p99
LONGEST_BOUND = 2.0  # seconds, the slowest answer
ATTACK_SECONDS = 15
MOST_CONNECTIONS = 5000
# How long a review may wait for a key-set fetch, and the time to carry its
# answer (or the GOAWAY of its shed connection) to a busy client.
MAX_WAIT = 12
ANSWER_SLACK = 3


# What body pushers send at a time.
PIECE = b"x" * 16384


def review_head(content_length):
    """An HTTP/1.1 review request's head, declaring its body's length."""
    return (b"POST /authenticate HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % content_length)


class AttackTestCase(harness.ServiceTestCase):
    """A service at CLIENT_MEMORY_BUDGET=budget_mib (started by
    start_service), its idle RSS once both protocols have been used, and
    attack()."""

    budget_mib = BUDGET_MIB
    # Connections the connect flood holds: past the budget at their mean
    # cost (36 KiB: a third of them send nothing, the rest half a
    # ClientHello).
    flood_connections = MOST_CONNECTIONS - 500

    # What the neighbour's kept-alive reviews post and are answered.
    neighbour_review, neighbour_answer = REVIEW, UNAUTHENTICATED.encode()
    maxDiff = None

    def setUp(self):
        super().setUp()
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        need = max(MOST_CONNECTIONS, self.flood_connections) + 256
        if hard < need:
            self.skipTest(f"open-file limit {hard} below {need}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), hard))
        self.service, self.port = self.start_service(
            dict(ATTACKED_SERVICE_ENV, CLIENT_MEMORY_BUDGET=str(self.budget_mib)))
        self.pid = self.service.proc.pid
        self.sanitized = sanitized(self.pid)
        # Code and caches of both protocols paged in.
        self.assertTrue(review_over_h1(self.port).endswith(UNAUTHENTICATED.encode()))
        c = H2Client(self.port)
        c.conn.send_headers(1, c.headers(b"GET", b"/healthz"), end_stream=True)
        c.flush()
        while not any(isinstance(e, h2.events.StreamEnded) for e in c.events):
            self.assertTrue(c.pump(30))
        c.close()
        self.idle = rss_kib(self.pid)
        self.peak = self.idle
        self.sampled_at = 0.0

    def start_service(self, env):
        """Starts the service under attack; returns (service, port)."""
        return self.start_default(env=env)

    def sample(self):
        self.peak = max(self.peak, rss_kib(self.pid))
        self.sampled_at = time.monotonic()

    def sample_now_and_then(self):
        """sample(), at most ten times a second: for attack loops that spin."""
        if time.monotonic() - self.sampled_at > 0.1:
            self.sample()

    def attack(self, name, run, latency_bound=None, churn=False):
        """Runs `run()` (which calls self.sample() as it goes) while a probe
        measures what a well-behaved client meets; then checks the bounds
        (`latency_bound`: the p99 allowed, LATENCY_BOUND by default, and the
        slowest LONGEST_BOUND; 0: the latencies are printed, not bounded;
        `churn`: connections come and go by the thousand a second, and RSS
        may pass the budget by CHURN_SHARE more)."""
        probe = Probe(self.port, self.neighbour_review, self.neighbour_answer)
        try:
            detail = run()
        finally:
            seen = probe.stop()
        self.assertIsNone(self.service.proc.poll(), "the service ended")
        grew_mib = (self.peak - self.idle) / 1024
        healthz, reviews = percentile(seen["healthz"], 99), percentile(seen["reviews"], 99)
        print(f"\n{name} ({self.budget_mib} MiB budget): {detail}; "
              f"RSS {self.idle / 1024:.1f} MiB idle, +{grew_mib:.1f} MiB at most; "
              f"p99 /healthz {healthz * 1000:.0f} ms ({len(seen['healthz'])}, max "
              f"{max(seen['healthz'], default=0) * 1000:.0f} ms), reviews {reviews * 1000:.0f} ms "
              f"({len(seen['reviews'])}, max {max(seen['reviews'], default=0) * 1000:.0f} ms); "
              f"{len(seen['errors'])} failed")
        self.assertEqual(seen["errors"], [])
        self.assertGreater(len(seen["healthz"]), 5)
        self.assertGreater(len(seen["reviews"]), 10)
        # Sanitized builds run several times slower, and their allocators
        # keep freed memory.
        bound = (LATENCY_BOUND if latency_bound is None else latency_bound) * (10 if self.sanitized else 1)
        if bound:
            self.assertLess(healthz, bound, "p99 of /healthz on fresh connections")
            self.assertLess(reviews, bound, "p99 of reviews on a kept-alive connection")
            longest = bound / LATENCY_BOUND * LONGEST_BOUND
            self.assertLess(max(seen["healthz"] + seen["reviews"]), longest, "the slowest well-behaved answer")
        if not self.sanitized:
            allowed = self.budget_mib * (1 + (CHURN_SHARE if churn else 0)) + SLACK_MIB
            self.assertLess(grew_mib, allowed, "RSS above idle during the attack")

    def assert_memory_comes_back(self):
        if not self.sanitized:
            try:
                harness.wait_until(lambda: rss_kib(self.pid) - self.idle < RECOVERED_MIB * 1024, timeout=30)
            except AssertionError:
                pass
            after = (rss_kib(self.pid) - self.idle) / 1024
            self.assertLess(after, RECOVERED_MIB, "RSS above idle once the attackers are gone")
        self.assertTrue(review_over_h1(self.port).endswith(UNAUTHENTICATED.encode()))


class BudgetAttackTest(AttackTestCase):

    def test_partial_http1_bodies(self):
        # 1,000 connections each send 1,040,000 of a declared 1,048,000 body
        # bytes and hold: about a GiB if all were taken.
        count, declared, sent_max = 1000, 1048000, 1040000
        piece, head = PIECE, review_head(declared)
        answers = {"503": 0, "closed": 0}

        def run():
            socks, failed = open_many(self.port, ["http/1.1"], count, on_progress=self.sample)
            self.assertEqual(failed, 0)
            sel = selectors.DefaultSelector()
            state = {}
            for s in socks:
                state[s] = [head, 0]  # unsent data, body bytes sent
                sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
            end = time.monotonic() + ATTACK_SECONDS
            total = 0
            try:
                while state and time.monotonic() < end:
                    for key, events in sel.select(timeout=0.1):
                        s = key.fileobj
                        if events & selectors.EVENT_READ:
                            try:
                                data = s.recv(65536)
                            except ssl.SSLWantReadError:
                                data = None
                            except OSError:
                                data = b""
                            if data is not None:
                                answers["503" if data.startswith(b"HTTP/1.1 503 ") else "closed"] += 1
                                sel.unregister(s)
                                del state[s]
                                continue
                        if events & selectors.EVENT_WRITE:
                            pending, body = state[s]
                            try:
                                s.send(pending)
                            except (ssl.SSLWantWriteError, ssl.SSLWantReadError):
                                continue
                            except OSError:
                                answers["closed"] += 1
                                sel.unregister(s)
                                del state[s]
                                continue
                            total += len(pending)
                            n = min(len(piece), sent_max - body)
                            state[s] = [piece[:n], body + n]
                            if n == 0:  # all sent: hold
                                sel.modify(s, selectors.EVENT_READ)
                    self.sample_now_and_then()
            finally:
                sel.close()
                for s in socks:
                    s.close()
            return f"{count} connections sent {total >> 20} MiB; {answers['503']} answered 503, " \
                   f"{answers['closed']} closed without"

        self.attack("partial HTTP/1.1 bodies", run)
        # The server shed connections to stay in its budget, answering first.
        self.assertGreater(answers["503"], 0)
        self.assert_memory_comes_back()

    def test_unfinished_http2_bodies(self):
        # 300 connections, each with 100 streams whose bodies never end,
        # sending whatever the windows allow: a few MiB per connection if
        # all were taken.
        count, streams = 300, 100
        payload = b"x" * 16384
        headers = [(b":method", b"POST"), (b":path", b"/authenticate"), (b":scheme", b"https"),
                   (b":authority", b"localhost")]
        outcome = {"calm": 0, "other": 0, "sent": 0}

        def run():
            socks, failed = open_many(self.port, ["h2"], count, on_progress=self.sample)
            self.assertEqual(failed, 0)
            sel = selectors.DefaultSelector()
            conns = {}
            for s in socks:
                c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding=None))
                c.initiate_connection()
                conns[s] = {"h2": c, "out": c.data_to_send(), "chunk": None, "streams": [], "sending": True}
                sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)

            def drop(s, code):
                outcome["calm" if code == ENHANCE_YOUR_CALM else "other"] += 1
                sel.unregister(s)
                del conns[s]

            end = time.monotonic() + ATTACK_SECONDS
            try:
                while conns and time.monotonic() < end:
                    for key, events in sel.select(timeout=0.1):
                        s = key.fileobj
                        st = conns.get(s)
                        if st is None:
                            continue
                        c = st["h2"]
                        if events & selectors.EVENT_READ:
                            try:
                                data = s.recv(65536)
                            except ssl.SSLWantReadError:
                                data = None
                            except OSError:
                                data = b""
                            if data == b"":
                                drop(s, None)
                                continue
                            if data:
                                try:
                                    events_in = c.receive_data(data)
                                except h2.exceptions.ProtocolError:
                                    drop(s, None)
                                    continue
                                ended = next((e for e in events_in if isinstance(e, h2.events.ConnectionTerminated)),
                                             None)
                                if ended is not None:
                                    drop(s, ended.error_code)
                                    continue
                                if not st["streams"] and any(
                                        isinstance(e, h2.events.RemoteSettingsChanged) for e in events_in):
                                    for _ in range(streams):
                                        sid = c.get_next_available_stream_id()
                                        c.send_headers(sid, headers)
                                        st["streams"].append(sid)
                        if not st["sending"]:
                            continue
                        # What the windows allow, a little at a time so that
                        # every connection gets its turn.
                        for sid in st["streams"]:
                            if len(st["out"]) >= 65536:
                                break
                            # A stream the server reset (its body stalled
                            # past the limit) takes no more.
                            try:
                                room = min(c.local_flow_control_window(sid), len(payload))
                                if room > 0:
                                    c.send_data(sid, payload[:room])
                                    outcome["sent"] += room
                            except (h2.exceptions.StreamClosedError, h2.exceptions.NoSuchStreamError):
                                continue
                            st["out"] += c.data_to_send()
                        st["out"] += c.data_to_send()
                        if events & selectors.EVENT_WRITE:
                            while st["out"] or st["chunk"]:
                                if st["chunk"] is None:
                                    st["chunk"], st["out"] = st["out"][:16384], st["out"][16384:]
                                try:
                                    s.send(st["chunk"])
                                except (ssl.SSLWantWriteError, ssl.SSLWantReadError):
                                    break
                                except OSError:
                                    # Closed: what came before the close
                                    # (a GOAWAY) is still to be read.
                                    st["sending"] = False
                                    sel.modify(s, selectors.EVENT_READ)
                                    break
                                st["chunk"] = None
                        self.sample_now_and_then()
            finally:
                sel.close()
                for s in socks:
                    s.close()
            return f"{count} connections x {streams} streams sent {outcome['sent'] >> 20} MiB of bodies; " \
                   f"{outcome['calm']} ended with GOAWAY (ENHANCE_YOUR_CALM), {outcome['other']} otherwise"

        self.attack("unfinished HTTP/2 bodies", run)
        self.assertGreater(outcome["calm"], 0)
        self.assert_memory_comes_back()

    def test_refused_stream_flood_from_a_client_that_never_reads(self):
        # Header-only streams past the stream limit, SETTINGS never
        # acknowledged, nothing read: each connection is refused some streams,
        # told GOAWAY and closed (after a moment of lingering, whatever the
        # client sends meanwhile); the flood goes on from new connections.
        block = hpack.Encoder().encode([(":method", "POST"), (":path", "/authenticate"), (":scheme", "https"),
                                        (":authority", "localhost")])
        preface = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
        frame_head = len(block).to_bytes(3, "big") + b"\x01\x04"  # HEADERS, END_HEADERS
        longest = 0.0
        floods = 0

        def run():
            nonlocal longest, floods
            end = time.monotonic() + ATTACK_SECONDS / 3
            while time.monotonic() < end:
                s = tls_connect(self.port, "h2", timeout=30)
                start = time.monotonic()
                s.sendall(preface)
                sid = 1
                try:
                    while sid < (1 << 31) - 2000:
                        s.sendall(b"".join(frame_head + (sid + 2 * i).to_bytes(4, "big") + block for i in range(1000)))
                        sid += 2000
                        self.sample()
                except OSError:
                    pass  # the server closed the connection
                finally:
                    s.close()
                longest = max(longest, time.monotonic() - start)
                floods += 1
            return f"{floods} connections flooded, each closed by the server within {longest:.1f} s"

        self.attack("refused stream flood", run)
        self.assertLess(longest, 10)
        self.assert_memory_comes_back()

    def test_idle_tls_connections(self):
        # Kept-alive connections that sent one request (over HTTP/2, the
        # preface) and then say nothing, never reading: past the budget, the
        # ones idle the longest are closed to make room.
        socks = []
        preface = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        preface.initiate_connection()
        greetings = {"http/1.1": b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n", "h2": preface.data_to_send()}

        def run():
            nonlocal socks
            # Past the budget, a handshake the client is slow to finish may
            # be the one idle the longest.
            socks, failed = open_many(self.port, ["http/1.1", "h2"], MOST_CONNECTIONS, on_progress=self.sample,
                                      greetings=greetings)
            end = time.monotonic() + 3
            while time.monotonic() < end:
                self.sample()
                time.sleep(0.1)
            return f"{len(socks)} of {MOST_CONNECTIONS} opened"

        try:
            self.attack("idle TLS connections", run)
            closed = count_closed(socks)
            print(f"idle TLS connections: {closed} of {len(socks)} closed by the server, "
                  f"{count_closed(socks[:len(socks) // 4])} of the first quarter")
            # Those closed to make room are first the connections that never
            # completed a request (over HTTP/2 these sent only the preface),
            # the oldest first; connections answered a moment ago go last.
            self.assertGreater(closed, 0)
            never_answered = [s for s in socks if s.selected_alpn_protocol() == "h2"]
            gone = count_closed(never_answered)
            self.assertGreater(gone, 0)
            self.assertEqual(count_closed(never_answered[:gone // 2]), gone // 2)
        finally:
            for s in socks:
                s.close()
        self.assert_memory_comes_back()

    def test_connect_flood(self):
        # Connections that send nothing, or half a ClientHello, from three
        # threads, each holding as many as it may open and opening another
        # as soon as the server closes one: with the budget full, every new
        # connection makes room by closing one that never answered a
        # request, the oldest first. The neighbour, answered a moment ago,
        # and a fresh /healthz fail nothing.
        held_per_thread = self.flood_connections // 3
        hello = half_a_client_hello()
        stop = threading.Event()
        tally = collections.Counter()
        lock = threading.Lock()

        def flood(partial):
            held = set()
            sel = selectors.DefaultSelector()
            counts = collections.Counter()
            try:
                while not stop.is_set():
                    for _ in range(min(32, held_per_thread - len(held))):
                        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                        s.setblocking(False)
                        # Closed by a reset: no TIME_WAIT to run out of ports.
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        err = s.connect_ex(("127.0.0.1", self.port))
                        if err not in (0, errno.EINPROGRESS):
                            s.close()
                            counts["refused"] += 1
                            continue
                        held.add(s)
                        # Half a ClientHello once connected; then only the
                        # server's close is waited for.
                        sel.register(s, selectors.EVENT_WRITE if partial else selectors.EVENT_READ)
                        counts["connects"] += 1
                    for key, events in sel.select(0 if len(held) < held_per_thread else 0.05):
                        s = key.fileobj
                        if key.events == selectors.EVENT_WRITE:
                            try:
                                s.send(hello)
                            except OSError:
                                pass
                            sel.modify(s, selectors.EVENT_READ)
                            continue
                        sel.unregister(s)
                        held.discard(s)
                        s.close()
                        counts["closed by the server"] += 1
            finally:
                for s in held:
                    s.close()
                sel.close()
                with lock:
                    tally.update(counts)

        def run():
            # A connection that has sent nothing costs a quarter of one in
            # its handshake: two threads of three send half a ClientHello,
            # so that the flood goes past the budget.
            threads = [threading.Thread(target=flood, args=(i != 0,)) for i in range(3)]
            started = time.monotonic()
            for t in threads:
                t.start()
            try:
                while time.monotonic() - started < 12:
                    self.sample()
                    time.sleep(0.1)
            finally:
                stop.set()
                for t in threads:
                    t.join(60)
            took = time.monotonic() - started
            return (f"{tally['connects']} connects in {took:.1f} s ({tally['connects'] / took:.0f}/s), "
                    f"{tally['closed by the server']} closed by the server, {tally['refused']} refused")

        # No well-behaved request may fail, nor wait long.
        self.attack("connect flood", run, churn=True)
        # The flood went past the budget: the server closed connections.
        self.assertGreater(tally["closed by the server"], 0)
        self.assert_memory_comes_back()


class Budget128AttackTest(AttackTestCase):
    """The attacks whose course the budget's size changes (how many
    connections fill it, how long before the first is shed), at 128 MiB."""

    budget_mib = 128
    test_partial_http1_bodies = BudgetAttackTest.test_partial_http1_bodies
    test_connect_flood = BudgetAttackTest.test_connect_flood


class Budget512AttackTest(AttackTestCase):
    """The same at the budget the service takes without a cgroup memory
    limit (given, since the default follows the cgroup), and body pushers."""

    budget_mib = 512
    flood_connections = 16000
    test_partial_http1_bodies = BudgetAttackTest.test_partial_http1_bodies
    test_connect_flood = BudgetAttackTest.test_connect_flood

    def test_http1_body_pushers(self):
        # 2,000 HTTP/1.1 connections each declare a body just under the
        # bound and push it as fast as the server reads, never its last
        # byte; one the server answers or closes is replaced at once: about
        # 2 GB if all were taken, the budget filling again as it is shed.
        count, declared = 2000, 1048000
        piece, head = PIECE, review_head(declared)
        ctx = client_context("http/1.1")
        outcome = collections.Counter()

        def run():
            sel = selectors.DefaultSelector()
            # Socket -> [bytes of the piece in hand, body bytes still to push],
            # or None in its handshake.
            conns = {}

            def open_one():
                s = start_tls(self.port, ctx)
                conns[s] = None
                sel.register(s, selectors.EVENT_WRITE)
                outcome["opened"] += 1

            def drop(s, how):
                outcome[how] += 1
                sel.unregister(s)
                del conns[s]
                s.close()

            end = time.monotonic() + ATTACK_SECONDS
            try:
                while time.monotonic() < end:
                    handshaking = sum(1 for st in conns.values() if st is None)
                    while len(conns) < count and handshaking < 64:
                        open_one()
                        handshaking += 1
                    for key, events in sel.select(timeout=0.05):
                        s = key.fileobj
                        st = conns[s]
                        if st is None:
                            try:
                                if not handshake_step(s, lambda events: sel.modify(s, events)):
                                    continue
                            except OSError:
                                drop(s, "handshake failed")
                                continue
                            conns[s] = st = [head, declared - 1]
                            sel.modify(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
                            events = selectors.EVENT_WRITE
                        if events & selectors.EVENT_READ:
                            try:
                                data = s.recv(65536)
                            except ssl.SSLWantReadError:
                                data = None  # a session ticket
                            except OSError:
                                data = b""
                            if data is not None:
                                drop(s, "answered 503" if data.startswith(b"HTTP/1.1 503 ") else "closed without")
                                continue
                        if events & selectors.EVENT_WRITE and st[0]:
                            try:
                                sent = s.send(st[0])
                            except (ssl.SSLWantWriteError, ssl.SSLWantReadError):
                                continue
                            except OSError:
                                continue  # closed: the read says how
                            outcome["bytes"] += sent
                            st[0] = st[0][sent:]
                            if not st[0]:
                                n = min(len(piece), st[1])
                                st[0], st[1] = piece[:n], st[1] - n
                                if n == 0:  # all but the last byte: hold
                                    sel.modify(s, selectors.EVENT_READ)
                    self.sample_now_and_then()
            finally:
                sel.close()
                for s in conns:
                    s.close()
            ended = {k: v for k, v in outcome.items() if k not in ("opened", "bytes")}
            return (f"{outcome['opened']} pushers opened, {count} at once, pushed {outcome['bytes'] >> 20} MiB; "
                    f"ended: {ended}")

        self.attack("HTTP/1.1 body pushers", run)
        # The budget filled: the server shed pushers, answering first.
        self.assertGreater(outcome["answered 503"], 0)
        self.assert_memory_comes_back()


class ParkedReviewAttackTest(AttackTestCase):
    """Reviews whose tokens name keys the provider never published wait for
    a key-set fetch that the provider accepts and never answers."""

    def start_service(self, env):
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        keyset = json.dumps({"keys": [dict(json.loads(RSAAlgorithm.to_jwk(key.public_key())), kid="k1",
                                           alg="RS256", use="sig")]})
        # Start-up's fetch is answered; every later one hangs.
        self.stub = Stub(self.dir, harness.make_ca(self.dir, name="stub CA"), "stub",
                         {"/.well-known/openid-configuration": {"body": json.dumps({"issuer": "{BASE}",
                                                                                     "jwks_uri": "{BASE}/jwks"})},
                          "/jwks": {"sequence": [{"body": keyset}, {"body": keyset, "delay": 3600}]}})
        self.addCleanup(self.stub.stop)
        service, port = self.start_default(extra=provider_section("oidchostconfig", self.stub.base,
                                                                  self.stub.ca_cert),
                                           env=dict(env, PROVIDER_REFRESH_INTERVAL="3600"))
        # The neighbour logs in with a key the provider publishes.
        token = jwt.encode({"iss": self.stub.base, "exp": int(time.time()) + 3600, "acct": "neighbour"}, key,
                           algorithm="RS256", headers={"kid": "k1"})
        self.neighbour_review = review(token)
        client = H1Client(port)
        try:
            status, self.neighbour_answer = client.post(self.neighbour_review)
        finally:
            client.close()
        self.assertEqual(status, 200)
        self.assertIn(b'"username":"sso:neighbour"', self.neighbour_answer)
        return service, port

    def test_parked_reviews_on_a_hanging_key_set_fetch(self):
        # HTTP/2 connections, each with 32 reviews in flight (what one
        # connection may have in handlers), every token naming a key id
        # nobody published: each review waits for the fetch, which hangs,
        # then is refused; a connection answered sends 32 more, one shed is
        # opened again. At 3.5 KiB or so a review, 1,000 connections would
        # park about 110 MiB beyond what the connections themselves hold
        # (700 are still past the budget, and all a sanitized build serves).
        count = 700 if self.sanitized else 1000
        per_connection = 32
        send_seconds = 15
        bodies = [review(t) for t in stranger_tokens(self.stub.base, 64)]
        headers = [(b":method", b"POST"), (b":path", b"/authenticate"), (b":scheme", b"https"),
                   (b":authority", b"localhost"), (b"content-type", b"application/json")]
        ctx = client_context("h2")
        outcome = collections.Counter()
        longest = [0.0]

        def run():
            sel = selectors.DefaultSelector()
            conns = {}

            def open_one():
                s = start_tls(self.port, ctx)
                conns[s] = {"h2": None, "out": b"", "chunk": None, "streams": {}, "status": {}, "mask": 0}
                watch(s, selectors.EVENT_WRITE)
                outcome["connections opened"] += 1

            def watch(s, mask):
                st = conns[s]
                if st["mask"] != mask:
                    (sel.modify if st["mask"] else sel.register)(s, mask)
                    st["mask"] = mask

            def end_stream(st, sid, how):
                longest[0] = max(longest[0], time.monotonic() - st["streams"].pop(sid))
                st["status"].pop(sid, None)
                outcome[how] += 1

            def drop(s, how):
                st = conns.pop(s)
                sel.unregister(s)
                s.close()
                for sid in list(st["streams"]):
                    end_stream(st, sid, how)
                outcome["connections " + how.split(" (")[0]] += 1

            def send_batch(st):
                c = st["h2"]
                now = time.monotonic()
                for _ in range(per_connection):
                    sid = c.get_next_available_stream_id()
                    body = bodies[(sid // 2) % len(bodies)]
                    c.send_headers(sid, headers + [(b"content-length", str(len(body)).encode())])
                    c.send_data(sid, body, end_stream=True)
                    st["streams"][sid] = now
                st["out"] += c.data_to_send()

            def handshake(s, st):
                try:
                    if not handshake_step(s, lambda events: watch(s, events)):
                        return
                except OSError:
                    drop(s, "handshake failed")
                    return
                c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding=None))
                c.initiate_connection()
                st["h2"] = c
                st["out"] = c.data_to_send()
                send_batch(st)

            def receive(s, st):
                c = st["h2"]
                while True:
                    try:
                        data = s.recv(65536)
                    except ssl.SSLWantReadError:
                        return True
                    except OSError:
                        data = b""
                    if not data:
                        drop(s, "closed without GOAWAY")
                        return False
                    try:
                        events = c.receive_data(data)
                    except h2.exceptions.ProtocolError:
                        drop(s, "protocol error")
                        return False
                    for e in events:
                        if isinstance(e, h2.events.ResponseReceived):
                            st["status"][e.stream_id] = dict(e.headers)[b":status"].decode()
                        elif isinstance(e, h2.events.DataReceived):
                            c.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
                        elif isinstance(e, h2.events.StreamEnded) and e.stream_id in st["streams"]:
                            end_stream(st, e.stream_id, "answered " + st["status"].get(e.stream_id, "?"))
                        elif isinstance(e, h2.events.StreamReset) and e.stream_id in st["streams"]:
                            end_stream(st, e.stream_id, f"reset ({int(e.error_code)})")
                        elif isinstance(e, h2.events.ConnectionTerminated):
                            drop(s, f"GOAWAY ({int(e.error_code)})")
                            return False
                    st["out"] += c.data_to_send()
                    if not s.pending():
                        return True

            started = time.monotonic()
            send_until = started + send_seconds
            end = send_until + MAX_WAIT + ANSWER_SLACK + 5
            try:
                while time.monotonic() < end and (time.monotonic() < send_until or
                                                  any(st["streams"] for st in conns.values())):
                    now = time.monotonic()
                    handshaking = sum(1 for st in conns.values() if st["h2"] is None)
                    while now < send_until and len(conns) < count and handshaking < 64:
                        open_one()
                        handshaking += 1
                    for key, events in sel.select(timeout=0.05):
                        s = key.fileobj
                        st = conns.get(s)
                        if st is None:
                            continue
                        if st["h2"] is None:
                            handshake(s, st)
                            continue
                        if events & selectors.EVENT_READ and not receive(s, st):
                            continue
                        while st["out"] or st["chunk"]:
                            if st["chunk"] is None:
                                st["chunk"], st["out"] = st["out"][:16384], st["out"][16384:]
                            try:
                                s.send(st["chunk"])
                            except (ssl.SSLWantWriteError, ssl.SSLWantReadError):
                                break
                            except OSError:
                                break  # closed: the read says how
                            st["chunk"] = None
                        if not st["streams"] and time.monotonic() < send_until:
                            send_batch(st)
                            outcome["batches"] += 1
                    for s, st in list(conns.items()):
                        if st["h2"] is not None:
                            watch(s, selectors.EVENT_READ | (selectors.EVENT_WRITE if st["out"] or st["chunk"]
                                                             else 0))
                    self.sample_now_and_then()
            finally:
                for s, st in list(conns.items()):
                    for sid in list(st["streams"]):
                        end_stream(st, sid, "unfinished")
                    s.close()
                sel.close()
            streams_ended = {k: v for k, v in outcome.items() if not k.startswith("connections ") and k != "batches"}
            conns_ended = {k[len("connections "):]: v for k, v in outcome.items()
                           if k.startswith("connections ") and k != "connections opened"}
            return (f"{outcome['connections opened']} connections opened, "
                    f"{outcome['connections opened'] + outcome['batches']} batches of {per_connection} sent; "
                    f"streams ended: {streams_ended}; connections ended: {conns_ended}; "
                    f"longest wait {longest[0]:.1f} s")

        self.attack("parked reviews on a hanging key-set fetch", run)
        self.assertGreaterEqual(self.stub.requests("/jwks"), 2)
        # Every review refused once its wait ran out, or ended by the GOAWAY
        # of its connection, shed to keep the budget; none left hanging.
        ended = {k for k in outcome if not k.startswith("connections ") and k != "batches"}
        self.assertLessEqual(ended, {"answered 200", f"GOAWAY ({ENHANCE_YOUR_CALM})"})
        self.assertGreater(outcome[f"GOAWAY ({ENHANCE_YOUR_CALM})"], 0)
        # Sanitized builds carry answers several times slower.
        self.assertLess(longest[0], MAX_WAIT + ANSWER_SLACK * (3 if self.sanitized else 1))
        self.assert_memory_comes_back()


def half_a_client_hello():
    """The first half of a real TLS ClientHello."""
    outgoing = ssl.MemoryBIO()
    tls = client_context("h2").wrap_bio(ssl.MemoryBIO(), outgoing, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    hello = outgoing.read()
    return hello[:len(hello) // 2]


if __name__ == "__main__":
    unittest.main()
