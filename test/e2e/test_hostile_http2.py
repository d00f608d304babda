"""The HTTPS server under hostile HTTP/2 clients, through the built
executable over real TLS: parked bodies, rapid reset and missing preface or
headers; each attack's bound is measured (memory from /proc, handled requests
against resets, the close), /healthz keeps answering, and a normal review
works afterwards."""

import ssl
import threading
import time
import unittest

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import hpack

from hostile import ENHANCE_YOUR_CALM, HEALTHZ_BOUND, H2Client, HostileTestCase, healthz_seconds, read_until_closed, \
    rss_kib, sanitized, tls_connect


class Http2AttackTest(HostileTestCase):

    def test_parked_http2_bodies(self):
        before = rss_kib(self.pid)
        c = H2Client(self.port)
        c.pump(5)
        streams = []
        refused = 0
        for _ in range(150):
            try:
                sid = c.conn.get_next_available_stream_id()
                c.conn.send_headers(sid, c.headers(b"POST", b"/authenticate"))
                streams.append(sid)
            except h2.exceptions.TooManyStreamsError:
                refused += 1
        c.flush()
        # The client may open at most 100 streams at once.
        self.assertEqual(len(streams), 100)
        # Bodies that never end, as much as the windows allow. Past the
        # budget of unfinished bodies only the oldest goes on, up to the body
        # limit, where it is answered and the next oldest goes on; the others
        # hold what their windows let in. The server holds a few MiB, however
        # long the client sends.
        sent, grew = 0, 0
        answered = []
        payload = b"x" * 16384
        progress_at = time.monotonic()
        while sent < (12 << 20):
            progress = False
            for sid in streams:
                try:
                    window = min(c.conn.local_flow_control_window(sid), len(payload))
                    if window > 0:
                        c.conn.send_data(sid, payload[:window])
                        sent += window
                        progress = True
                except h2.exceptions.StreamClosedError:
                    continue  # answered past the body limit
                if sent % (1 << 20) < window:
                    grew = max(grew, rss_kib(self.pid) - before)
            c.flush()
            self.assertTrue(c.pump(0.001 if progress else 0.5), "the server closed the connection")
            answered += [e.stream_id for e in c.events if isinstance(e, h2.events.ResponseReceived)]
            c.events.clear()
            if progress:
                progress_at = time.monotonic()
            self.assertLess(time.monotonic() - progress_at, 5, f"windows shut for good after {sent} bytes")
        grew = max(grew, rss_kib(self.pid) - before)
        self.assertGreater(len(answered), 0)
        self.assertEqual(answered, streams[:len(answered)], "not the oldest first")
        # Sanitized builds keep freed memory: the bound is the release build's.
        if not sanitized(self.pid):
            self.assertLess(grew, 16 << 10, f"RSS grew by {grew} KiB")
        self.assert_healthy()
        c.close()
        self.assert_review_works()
        print(f"\nparked bodies: {sent} bytes accepted on 100 streams, the {len(answered)} oldest answered at the "
              f"body limit, RSS +{grew} KiB")

    def test_rapid_reset(self):
        c = H2Client(self.port)
        c.pump(5)
        resets = 0
        terminated = None
        latency = 0.0
        while resets < 20000 and terminated is None:
            try:
                for _ in range(50):
                    sid = c.conn.get_next_available_stream_id()
                    c.conn.send_headers(sid, c.headers(b"POST", b"/authenticate"), end_stream=True)
                    c.conn.reset_stream(sid)
                    resets += 1
                c.flush()
            except (h2.exceptions.ProtocolError, BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                break
            alive = c.pump(0.001)
            terminated = next((e for e in c.events if isinstance(e, h2.events.ConnectionTerminated)), None)
            if not alive:
                break
            if resets % 1000 == 0:
                latency = max(latency, healthz_seconds(self.port))
        while terminated is None and c.pump(10):
            terminated = next((e for e in c.events if isinstance(e, h2.events.ConnectionTerminated)), None)
        c.close()
        self.assertIsNotNone(terminated, f"no GOAWAY after {resets} resets")
        self.assertEqual(terminated.error_code, ENHANCE_YOUR_CALM)
        self.assertLess(resets, 5000)
        self.assertLess(latency, HEALTHZ_BOUND)
        self.assert_review_works()
        handled = self.service.message_texts().count("Begin: Token review") - 1
        # Requests reset before their handler started are never handled.
        self.assertLess(handled, resets // 2, f"{handled} handled of {resets} reset")
        print(f"\nrapid reset: GOAWAY after {resets} resets, {handled} handled")

    def test_http2_deadlines(self):
        def closed_after(setup):
            s = tls_connect(self.port, "h2", timeout=120)
            setup(s)
            start = time.monotonic()
            read_until_closed(s)
            s.close()
            return time.monotonic() - start

        enc = hpack.Encoder()
        client_preface = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        client_preface.initiate_connection()
        preface = client_preface.data_to_send()
        block = enc.encode([(":method", "GET"), (":path", "/healthz"), (":scheme", "https"),
                            (":authority", "localhost")])
        # HEADERS with END_STREAM but without END_HEADERS: a CONTINUATION is owed.
        unfinished = len(block).to_bytes(3, "big") + b"\x01\x01" + (1).to_bytes(4, "big") + block
        cases = {
            "nothing": lambda s: None,
            "magic only": lambda s: s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"),
            "unfinished headers": lambda s: s.sendall(preface + unfinished),
        }
        results = {}
        threads = [threading.Thread(target=lambda n=n, f=f: results.__setitem__(n, closed_after(f)))
                   for n, f in cases.items()]
        for t in threads:
            t.start()
        # An idle HTTP/2 connection with no debt is not timed.
        idle = H2Client(self.port)
        idle.pump(5)
        idle.conn.send_headers(1, idle.headers(b"GET", b"/healthz"), end_stream=True)
        idle.flush()
        while not any(isinstance(e, h2.events.StreamEnded) for e in idle.events):
            self.assertTrue(idle.pump(30))
        self.assert_healthy()
        for t in threads:
            t.join(120)
        for name in cases:
            self.assertGreaterEqual(results[name], 13.5, name)
            self.assertLess(results[name], 60, name)
        idle.events.clear()
        idle.conn.send_headers(3, idle.headers(b"GET", b"/healthz"), end_stream=True)
        idle.flush()
        while not any(isinstance(e, h2.events.StreamEnded) for e in idle.events):
            self.assertTrue(idle.pump(30), "the idle connection was closed")
        idle.close()
        self.assert_review_works()


if __name__ == "__main__":
    unittest.main()
