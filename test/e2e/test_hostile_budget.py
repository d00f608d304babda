"""The service under attacks that add up, against CLIENT_MEMORY_BUDGET=64:
many connections each holding what one connection may hold, a flood of
refused HTTP/2 streams from a client that never reads, and thousands of idle
TLS connections. Through the built executable over real TLS, each attack
measures RSS from /proc (it stays under idle + budget + a small slack),
/healthz on fresh connections and reviews on a kept-alive connection, from a
process of their own (p99 within a second), and that the process stays up
and its memory comes back once the attackers are gone."""

import resource
import selectors
import socket
import ssl
import time
import unittest

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import hpack

import harness
from hostile import (ENHANCE_YOUR_CALM, UNAUTHENTICATED, H2Client, Probe, count_closed, open_many, percentile,
                     review_over_h1, rss_kib, sanitized, tls_connect)

BUDGET_MIB = 64
# Allocator slack: what freed blocks and per-thread arenas keep on top of
# what the budget counts.
SLACK_MIB = 16
# Once the attackers are gone.
RECOVERED_MIB = 12
LATENCY_BOUND = 1.0  # seconds, p99
ATTACK_SECONDS = 15
MOST_CONNECTIONS = 5000


class BudgetAttackTest(harness.ServiceTestCase):

    def setUp(self):
        super().setUp()
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        need = MOST_CONNECTIONS + 256
        if hard < need:
            self.skipTest(f"open-file limit {hard} below {need}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), hard))
        self.service, self.port = self.start_default(env={"CLIENT_MEMORY_BUDGET": str(BUDGET_MIB)})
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

    def sample(self):
        self.peak = max(self.peak, rss_kib(self.pid))

    def attack(self, name, run):
        """Runs `run()` (which calls self.sample() as it goes) while a probe
        measures what a well-behaved client meets; then checks the bounds."""
        probe = Probe(self.port)
        try:
            detail = run()
        finally:
            seen = probe.stop()
        self.assertIsNone(self.service.proc.poll(), "the service ended")
        grew_mib = (self.peak - self.idle) / 1024
        healthz, reviews = percentile(seen["healthz"], 99), percentile(seen["reviews"], 99)
        print(f"\n{name}: {detail}; RSS {self.idle / 1024:.1f} MiB idle, +{grew_mib:.1f} MiB at most; "
              f"p99 /healthz {healthz * 1000:.0f} ms ({len(seen['healthz'])}), "
              f"reviews {reviews * 1000:.0f} ms ({len(seen['reviews'])})")
        self.assertEqual(seen["errors"], [])
        self.assertGreater(len(seen["healthz"]), 5)
        self.assertGreater(len(seen["reviews"]), 10)
        # Sanitized builds run several times slower, and their allocators
        # keep freed memory.
        bound = LATENCY_BOUND * (10 if self.sanitized else 1)
        self.assertLess(healthz, bound, "p99 of /healthz on fresh connections")
        self.assertLess(reviews, bound, "p99 of reviews on a kept-alive connection")
        if not self.sanitized:
            self.assertLess(grew_mib, BUDGET_MIB + SLACK_MIB, "RSS above idle during the attack")

    def assert_memory_comes_back(self):
        if not self.sanitized:
            try:
                harness.wait_until(lambda: rss_kib(self.pid) - self.idle < RECOVERED_MIB * 1024, timeout=30)
            except AssertionError:
                pass
            after = (rss_kib(self.pid) - self.idle) / 1024
            self.assertLess(after, RECOVERED_MIB, "RSS above idle once the attackers are gone")
        self.assertTrue(review_over_h1(self.port).endswith(UNAUTHENTICATED.encode()))

    def test_partial_http1_bodies(self):
        # 1,000 connections each send 1,040,000 of a declared 1,048,000 body
        # bytes and hold: about a GiB if all were taken.
        count, declared, sent_max = 1000, 1048000, 1040000
        piece = b"x" * 16384
        head = (b"POST /authenticate HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                b"Content-Length: %d\r\n\r\n" % declared)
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
            last_sample = 0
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
                    if time.monotonic() - last_sample > 0.1:
                        self.sample()
                        last_sample = time.monotonic()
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
            last_sample = 0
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
                            try:
                                room = min(c.local_flow_control_window(sid), len(payload))
                            except (h2.exceptions.StreamClosedError, h2.exceptions.NoSuchStreamError):
                                continue
                            if room > 0:
                                c.send_data(sid, payload[:room])
                                outcome["sent"] += room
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
                        if time.monotonic() - last_sample > 0.1:
                            self.sample()
                            last_sample = time.monotonic()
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


if __name__ == "__main__":
    unittest.main()
