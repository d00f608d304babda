"""HTTP/2 flow control through the built executable over real TLS: a
multiplexing client's bodies, interleaved as the windows allow and more than
the server keeps at once, all get their answers; a body that stops is reset
once its progress limit passes, and the connection goes on."""

import time
import unittest

import h2.errors
import h2.events

from hostile import H2Client, HostileTestCase

BODY_PROGRESS_TIMEOUT = 10  # seconds


class Http2FlowControlTest(HostileTestCase):

    def upload(self, c, count, size):
        """Sends `count` POST bodies of `size` bytes at once on one
        connection, a frame per stream in turn as the windows allow; returns
        the answers' statuses by stream and the seconds it took."""
        start = time.monotonic()
        left = {}
        for _ in range(count):
            sid = c.conn.get_next_available_stream_id()
            c.conn.send_headers(sid, c.headers(b"POST", b"/authenticate"))
            left[sid] = size
        c.flush()
        statuses = {}
        progress_at = start
        while len(statuses) < count:
            sent = False
            for sid, n in left.items():
                if n == 0:
                    continue
                room = min(c.conn.local_flow_control_window(sid), c.conn.max_outbound_frame_size, n)
                if room > 0:
                    left[sid] = n - room
                    c.conn.send_data(sid, b"x" * room, end_stream=left[sid] == 0)
                    sent = True
            c.flush()
            self.assertTrue(c.pump(0.001 if sent else 0.5), "the server closed the connection")
            for e in c.events:
                if isinstance(e, h2.events.StreamReset):
                    self.fail(f"stream {e.stream_id} reset ({e.error_code})")
                if isinstance(e, h2.events.ResponseReceived):
                    statuses[e.stream_id] = dict(e.headers)[b":status"]
            if sent or c.events:
                progress_at = time.monotonic()
            c.events.clear()
            if time.monotonic() - progress_at > 5:
                held = sum(size - n for sid, n in left.items() if sid not in statuses)
                self.fail(f"no progress for 5 s: {len(statuses)} of {count} answered, {held} bytes sent "
                          "of bodies not answered")
        return statuses, time.monotonic() - start

    def test_interleaved_bodies_all_get_answers_and_a_stalled_one_is_reset(self):
        # The stalled body first, on a connection of its own.
        stalled = H2Client(self.port)
        stalled.pump(5)
        stalled.conn.send_headers(1, stalled.headers(b"POST", b"/authenticate"))
        stalled.conn.send_data(1, b"x" * 1000)
        stalled.flush()
        stalled_at = time.monotonic()

        c = H2Client(self.port)
        c.pump(5)
        figures = []
        for count, size in ((3, 1_000_000), (40, 100_000)):
            statuses, seconds = self.upload(c, count, size)
            self.assertEqual(len(statuses), count)
            # The review endpoint answers once it has read the whole body
            # (not a review: no user), none too large.
            self.assertLessEqual(set(statuses.values()), {b"200", b"400"}, statuses)
            figures.append(f"{count} x {size} bytes in {seconds:.2f} s")
        c.close()

        reset = None
        while reset is None:
            self.assertTrue(stalled.pump(BODY_PROGRESS_TIMEOUT + 5), "the connection closed")
            self.assertLess(time.monotonic() - stalled_at, BODY_PROGRESS_TIMEOUT + 5, "no reset")
            reset = next((e for e in stalled.events if isinstance(e, h2.events.StreamReset)), None)
        waited = time.monotonic() - stalled_at
        self.assertEqual(reset.stream_id, 1)
        self.assertEqual(reset.error_code, h2.errors.ErrorCodes.CANCEL)
        self.assertGreaterEqual(waited, BODY_PROGRESS_TIMEOUT - 0.5)
        # The connection goes on.
        stalled.events.clear()
        stalled.conn.send_headers(3, stalled.headers(b"GET", b"/healthz"), end_stream=True)
        stalled.flush()
        while not any(isinstance(e, h2.events.StreamEnded) for e in stalled.events):
            self.assertTrue(stalled.pump(5), "the connection closed after the reset")
        stalled.close()
        self.assert_healthy()
        print(f"\n{'; '.join(figures)}; the stalled body reset after {waited:.1f} s")


if __name__ == "__main__":
    unittest.main()
