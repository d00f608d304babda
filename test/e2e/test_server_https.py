"""The HTTPS server and the health endpoint, through the built executable and
real clients: curl (HTTP/1.1 and HTTP/2), openssl s_client, Python's ssl
module and raw sockets."""

import re
import socket
import ssl
import subprocess
import threading
import time
import unittest

import harness

PLAIN_HTTP_ANSWER = b"HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n"
NON_GET_LINE = "Received non-GET request on health endpoint"


def tls_connect(port, alpn=("http/1.1",), timeout=60):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(list(alpn))
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return ctx.wrap_socket(raw, server_hostname="localhost")


def read_until_closed(sock):
    data = b""
    while True:
        try:
            chunk = sock.recv(4096)
        except (ConnectionResetError, ssl.SSLError):
            return data
        if not chunk:
            return data
        data += chunk


class HttpsServerTest(harness.ServiceTestCase):

    def setUp(self):
        super().setUp()
        self.service, self.port = self.start_default()

    def curl(self, *args):
        return harness.curl("--cacert", self.cert, "--resolve", f"localhost:{self.port}:127.0.0.1", *args)

    def url(self, path):
        return f"https://localhost:{self.port}{path}"

    def test_health_endpoint(self):
        for proto in ("--http1.1", "--http2"):
            with self.subTest(proto=proto):
                self.assertEqual(self.curl(proto, self.url("/healthz")), (200, ""))
                self.assertEqual(self.curl(proto, self.url("/healthz?probe=1")), (200, ""))
                before = self.service.message_texts().count(NON_GET_LINE)
                self.assertEqual(self.curl(proto, "-X", "POST", "-d", "x", self.url("/healthz")), (405, ""))
                self.assertEqual(self.curl(proto, "-I", self.url("/healthz"))[0], 405)
                harness.wait_until(lambda: self.service.message_texts().count(NON_GET_LINE) == before + 2,
                                   what="two non-GET lines")
                self.assertEqual(self.curl(proto, self.url("/healthz/")), (404, "404 page not found\n"))
                self.assertEqual(self.curl(proto, self.url("/nowhere")), (404, "404 page not found\n"))
        self.assertNotIn("Received health check", self.service.message_texts())
        # No list of allowed methods on the 405 answer.
        out = subprocess.run(["curl", "-sS", "-D", "-", "-o", "/dev/null", "-X", "POST", "--cacert", self.cert,
                              "--resolve", f"localhost:{self.port}:127.0.0.1", self.url("/healthz")],
                             capture_output=True, text=True, timeout=60).stdout.lower()
        self.assertIn("405", out.splitlines()[0])
        self.assertNotIn("\nallow:", out)

    def test_plain_http_gets_400(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=60) as s:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n")
            self.assertEqual(read_until_closed(s), PLAIN_HTTP_ANSWER)

    def test_tls_1_1_is_refused(self):
        out = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{self.port}", "-tls1_1",
                              "-cipher", "DEFAULT@SECLEVEL=0"], input="", capture_output=True, text=True,
                             timeout=60)
        self.assertNotEqual(out.returncode, 0, out.stdout)
        self.service.wait_for(r"^http: TLS handshake error from 127\.0\.0\.1:\d+: ", stream="stderr")
        ok = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{self.port}", "-tls1_2"],
                            input="", capture_output=True, text=True, timeout=60)
        self.assertEqual(ok.returncode, 0, ok.stdout + ok.stderr)
        # The diagnostics go to standard error, not through the logger.
        self.assertFalse([t for t in self.service.message_texts() if "handshake" in t])

    def test_header_timeout_is_fifteen_seconds(self):
        results = {}

        def no_handshake():
            with socket.create_connection(("127.0.0.1", self.port), timeout=120) as s:
                start = time.monotonic()
                data = read_until_closed(s)
                results["handshake"] = (time.monotonic() - start, data)

        def unfinished_headers():
            with tls_connect(self.port, timeout=120) as s:
                s.sendall(b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n")
                start = time.monotonic()
                data = read_until_closed(s)
                results["headers"] = (time.monotonic() - start, data)

        threads = [threading.Thread(target=f) for f in (no_handshake, unfinished_headers)]
        for t in threads:
            t.start()
        # Meanwhile the server answers others at once.
        self.assertEqual(self.curl("--http1.1", self.url("/healthz")), (200, ""))
        for t in threads:
            t.join(120)
        for what in ("handshake", "headers"):
            elapsed, data = results[what]
            self.assertEqual(data, b"", what)
            self.assertGreaterEqual(elapsed, 14.0, what)
            self.assertLess(elapsed, 60.0, what)

    def test_idle_connections_do_not_hold_up_health_checks(self):
        idle = []
        try:
            for i in range(200):
                idle.append(tls_connect(self.port, alpn=("h2",) if i % 2 else ("http/1.1",)))
            start = time.monotonic()
            self.assertEqual(self.curl("--http2", self.url("/healthz")), (200, ""))
            self.assertEqual(self.curl("--http1.1", self.url("/healthz")), (200, ""))
            self.assertLess(time.monotonic() - start, 10.0)
        finally:
            for s in idle:
                s.close()


class HandshakeErrorLinesTest(harness.ServiceTestCase):
    """Failed handshakes each write a line, or, with
    CONNECTION_ERROR_LOG_INTERVAL, at most one a second with the count of
    those left out."""

    FLOOD = 300

    def flood(self, port):
        for _ in range(self.FLOOD):
            with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
                s.sendall(b"\x16\x03\x01\x00\x05hello")  # a handshake record that is no ClientHello
                read_until_closed(s)

    def handshake_lines(self, service):
        return [l for l in service.stderr_lines() if l.startswith("http: ") and "TLS handshake error" in l]

    def left_out(self, lines):
        counts = [re.search(r"(\d+) more TLS handshake errors in the last 1s not logged", l) for l in lines]
        return sum(int(m.group(1)) for m in counts if m)

    def test_every_failed_handshake_writes_a_line_by_default(self):
        service, port = self.start_default()
        self.flood(port)
        harness.wait_until(lambda: len(self.handshake_lines(service)) >= self.FLOOD, what="a line per handshake")
        self.assertEqual(self.left_out(self.handshake_lines(service)), 0)

    def test_with_an_interval_lines_are_bounded_and_counted(self):
        service, port = self.start_default(env={"CONNECTION_ERROR_LOG_INTERVAL": "1"})
        start = time.monotonic()
        self.flood(port)
        # Every failure is either written or counted, the count coming at the
        # latest a second after the flood.
        def accounted():
            lines = self.handshake_lines(service)
            return sum(1 for l in lines if l.startswith("http: TLS handshake error from")) + self.left_out(lines)

        harness.wait_until(lambda: accounted() >= self.FLOOD, what="every failure written or counted")
        took = time.monotonic() - start
        lines = self.handshake_lines(service)
        self.assertLessEqual(len(lines), 2 * (int(took) + 2), lines)
        self.assertRegex(lines[0], r"^http: TLS handshake error from 127\.0\.0\.1:\d+: ")

    def test_invalid_interval_stops_start_up(self):
        cert, key = harness.make_cert(self.dir)
        for value in ("0", "-1", "1.5", "1s", "3601"):
            with self.subTest(value=value):
                service = self.start(harness.config_yaml(harness.free_port(), cert, key),
                                     env={"CONNECTION_ERROR_LOG_INTERVAL": value})
                self.assertEqual(service.wait_exit(), 255)
                service.wait_for(rf'invalid CONNECTION_ERROR_LOG_INTERVAL "{re.escape(value)}": '
                                 r"want a whole number of seconds from 1 to 3600")


class ListenFailureTest(harness.ServiceTestCase):

    def test_port_in_use_ends_the_process(self):
        cert, key = harness.make_cert(self.dir)
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as holder:
            holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            holder.bind(("::", 0))
            holder.listen()
            port = holder.getsockname()[1]
            s = self.start(harness.config_yaml(port, cert, key))
            self.assertEqual(s.wait_exit(), 255)
        s.wait_for(rf"Error while beginning to serve TLS on :{port}: listen tcp :{port}: bind: address already in use")

    def test_port_out_of_range_ends_the_process(self):
        cert, key = harness.make_cert(self.dir)
        s = self.start(harness.config_yaml(70000, cert, key))
        self.assertEqual(s.wait_exit(), 255)
        s.wait_for(r"Error while beginning to serve TLS on :70000: listen tcp :70000: address out of range")


if __name__ == "__main__":
    unittest.main()
