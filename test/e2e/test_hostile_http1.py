"""The HTTPS server under hostile HTTP/1.1 clients and connection floods,
through the built executable over real TLS: each attack's bound is measured
(memory from /proc, the answer and the close), /healthz keeps answering, and
a normal review works afterwards."""

import os
import resource
import time
import unittest

import h2.events

import harness
from hostile import (HEALTHZ_BOUND, H2Client, HostileTestCase, count_closed, healthz_seconds, read_until_closed, review_over_h1,
                     rss_kib, sanitized, tls_connect)


class Http1AttackTest(HostileTestCase):

    def test_never_ending_chunk_line(self):
        answer, sent, grew = self.attack_h1(
            b"POST /authenticate HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n1;ext=", b"a")
        # The server answers and closes at once; a client still sending may
        # see only the close (its unread data makes the close a reset).
        self.assertTrue(answer == b"" or answer.startswith(b"HTTP/1.1 400 Bad Request\r\n"), answer[:200])
        self.assertLess(sent, 16 << 20)
        self.assertLess(grew, 16 << 10, f"RSS grew by {grew} KiB")
        self.assert_review_works()
        print(f"\nchunk line: {answer[:12]!r} after {sent} bytes sent, RSS +{grew} KiB")

    def test_never_ending_trailers(self):
        answer, sent, grew = self.attack_h1(
            b"POST /authenticate HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: ",
            b"v")
        self.assertTrue(answer == b"" or answer.startswith(b"HTTP/1.1 431 Request Header Fields Too Large\r\n"),
                        answer[:200])
        self.assertLess(sent, 16 << 20)
        self.assertLess(grew, 16 << 10, f"RSS grew by {grew} KiB")
        self.assert_review_works()
        print(f"\ntrailers: {answer[:12]!r} after {sent} bytes sent, RSS +{grew} KiB")

    def test_bare_line_endings_are_answered_at_once(self):
        # Sent in pieces, a head ending in LF LF never shows the CRLF CRLF a
        # parser may wait for; it must be refused, not left to the timeout.
        with tls_connect(self.port, "http/1.1") as s:
            start = time.monotonic()
            for piece in (b"GET /healthz HTTP/1.1\n", b"Host: localhost\n", b"\n"):
                s.sendall(piece)
                time.sleep(0.05)
            answer = read_until_closed(s)
            took = time.monotonic() - start
        self.assertTrue(answer.startswith(b"HTTP/1.1 400 Bad Request\r\n"), answer[:200])
        self.assertLess(took, 5, "answered only at the header timeout")
        self.assert_review_works()


class IdleMemoryTest(HostileTestCase):

    def test_memory_of_closed_connections_goes_back(self):
        if sanitized(self.pid):
            self.skipTest("a sanitizer's allocator keeps freed memory")
        count = 2000
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < count + 100:
            self.skipTest(f"open-file limit {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, count + 100), hard))
        fds = lambda: len(os.listdir(f"/proc/{self.pid}/fd"))
        self.assert_review_works()  # code and caches of a first review paged in
        idle_fds = fds()
        before = rss_kib(self.pid)
        conns = [tls_connect(self.port, "h2" if i % 2 else "http/1.1") for i in range(count)]
        held = rss_kib(self.pid)
        for s in conns:
            s.close()
        harness.wait_until(lambda: fds() <= idle_fds, timeout=30, what="the server closing its side")
        # The last connection's close hands freed memory back; give it time.
        bound = (held - before) // 8
        try:
            harness.wait_until(lambda: rss_kib(self.pid) - before < bound, timeout=5)
        except AssertionError:
            pass
        after = rss_kib(self.pid)
        self.assertLess(after - before, bound, f"RSS {before} -> {held} -> {after} KiB once closed")
        self.assert_review_works()
        print(f"\n{count} idle connections: RSS {before} -> {held} -> {after} KiB once closed")

    def test_quiet_http2_connections_keep_little(self):
        # Connections that served a burst of requests, then went quiet: what
        # they keep for their next frames goes back (the session's whole
        # frame buffer, 16 KiB, and its empty stream table, 4 KiB), and no
        # closed stream is remembered.
        if sanitized(self.pid):
            self.skipTest("a sanitizer's allocator keeps freed memory")
        count, requests = 300, 60
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, count + 100), hard))
        H2Client(self.port).close()
        before = rss_kib(self.pid)
        clients = []
        try:
            for _ in range(count):
                c = H2Client(self.port)
                clients.append(c)
                for _ in range(requests):
                    c.conn.send_headers(c.conn.get_next_available_stream_id(), c.headers(b"GET", b"/healthz"),
                                        end_stream=True)
                c.flush()
                while sum(isinstance(e, h2.events.StreamEnded) for e in c.events) < requests:
                    self.assertTrue(c.pump(30), "the connection closed before its answers")
            per = lambda: (rss_kib(self.pid) - before) / count
            try:  # quiet connections are looked for every second
                harness.wait_until(lambda: per() < 32, timeout=5)
            except AssertionError:
                pass
            self.assertLess(per(), 32, "KiB per quiet HTTP/2 connection")
            print(f"\n{count} quiet HTTP/2 connections after {requests} requests each: {per():.1f} KiB each")
        finally:
            for c in clients:
                c.close()
        self.assert_review_works()


class ConnectionCapTest(harness.ServiceTestCase):

    def test_idle_connections_never_lock_out_new_ones(self):
        # 256 descriptors: the server keeps its connections below that.
        service, port = self.start_default(wrapper=("prlimit", "--nofile=256:256"))
        idle = []
        try:
            for i in range(400):
                idle.append(tls_connect(port, "h2" if i % 2 else "http/1.1"))
            self.assertLess(healthz_seconds(port), HEALTHZ_BOUND)
            # Connections idle the longest were closed to make room: at most
            # the cap (256 less the reserve of 64) stay open.
            harness.wait_until(lambda: count_closed(idle) >= 400 - 192, timeout=60, what="evictions")
        finally:
            for s in idle:
                s.close()
        answer = review_over_h1(port)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:200])
        self.assertFalse([l for l in service.stderr_lines() if "Accept error" in l])


if __name__ == "__main__":
    unittest.main()
