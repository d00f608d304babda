"""The HTTPS server under hostile HTTP/1.1 clients and connection floods,
through the built executable over real TLS: each attack's bound is measured
(memory from /proc, the answer and the close), /healthz keeps answering, and
a normal review works afterwards."""

import os
import resource
import time
import unittest

import harness
from hostile import (HEALTHZ_BOUND, HostileTestCase, count_closed, healthz_seconds, read_until_closed, review_over_h1,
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
