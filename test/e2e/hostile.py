"""Helpers of the hostile-client tests: raw TLS and HTTP/2 clients that break
the rules, memory from /proc, /healthz latency, and a base class whose
service is under attack."""

import re
import select
import socket
import ssl
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions

import harness

UNAUTHENTICATED = ('{"kind":"TokenReview","apiVersion":"authentication.k8s.io/v1beta1",'
                   '"metadata":{"creationTimestamp":null},"spec":{},"status":{"user":{}}}')
REVIEW = b'{"apiVersion":"authentication.k8s.io/v1beta1","kind":"TokenReview","spec":{"token":"a.b.c"}}'
ENHANCE_YOUR_CALM = 0xb
HEALTHZ_BOUND = 1.0  # seconds


def tls_connect(port, alpn, timeout=60):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols([alpn])
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return ctx.wrap_socket(raw, server_hostname="localhost")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def sanitized(pid):
    """Whether the process runs with a sanitizer runtime, whose allocator
    holds freed memory back."""
    with open(f"/proc/{pid}/maps") as f:
        return any(re.search(r"/lib(asan|tsan|msan)\.so", line) for line in f)


def read_until_closed(sock, limit=1 << 20):
    data = b""
    while len(data) < limit:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, BrokenPipeError, ssl.SSLError, socket.timeout, OSError):
            return data
        if not chunk:
            return data
        data += chunk
    return data


def healthz_seconds(port):
    """Time for a fresh HTTP/1.1 connection to get /healthz answered; the
    best of three, so that one scheduling hiccup of a loaded machine does
    not count."""
    best = None
    for _ in range(3):
        start = time.monotonic()
        with tls_connect(port, "http/1.1") as s:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            answer = read_until_closed(s)
        assert answer.startswith(b"HTTP/1.1 200 "), answer
        took = time.monotonic() - start
        best = took if best is None else min(best, took)
        if best < HEALTHZ_BOUND / 4:
            break
    return best


def review_over_h1(port):
    with tls_connect(port, "http/1.1") as s:
        s.sendall(b"POST /authenticate HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                  b"Content-Length: %d\r\n\r\n%s" % (len(REVIEW), REVIEW))
        return read_until_closed(s)


class H2Client:
    """A raw HTTP/2 client over TLS that lets a test break the rules."""

    def __init__(self, port, preface=True):
        self.sock = tls_connect(port, "h2")
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding=None))
        self.events = []
        if preface:
            self.conn.initiate_connection()
            self.flush()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def pump(self, timeout):
        """Reads what arrives within `timeout`; False once the server closed."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except (socket.timeout, TimeoutError):
            return True
        except (ConnectionResetError, ssl.SSLError, OSError):
            return False
        if not data:
            return False
        try:
            self.events += self.conn.receive_data(data)
        except h2.exceptions.ProtocolError:
            return False
        self.flush()
        return True

    def headers(self, method, path):
        return [(b":method", method), (b":path", path), (b":scheme", b"https"), (b":authority", b"localhost")]

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def count_closed(socks):
    """How many of the sockets the server has closed (by now)."""
    closed = 0
    for s in socks:
        s.setblocking(False)
        try:
            while True:
                if not s.recv(65536):
                    closed += 1
                    break
        except ssl.SSLWantReadError:
            pass
        except (ConnectionResetError, ssl.SSLError, OSError):
            closed += 1
    return closed


class HostileTestCase(harness.ServiceTestCase):

    def setUp(self):
        super().setUp()
        self.service, self.port = self.start_default()
        self.pid = self.service.proc.pid

    def assert_healthy(self):
        self.assertLess(healthz_seconds(self.port), HEALTHZ_BOUND)

    def assert_review_works(self):
        answer = review_over_h1(self.port)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:200])
        self.assertTrue(answer.endswith(UNAUTHENTICATED.encode()), answer[-300:])

    def attack_h1(self, head, filler):
        """Sends `head`, then `filler` over and over until the server answers
        and closes; returns (answer, bytes sent, RSS growth in KiB). TLS runs
        over memory buffers: a write that fails because the server closed
        must not take the answer already received with it, and an SSL socket
        must not be read and written from two threads."""
        before = rss_kib(self.pid)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["http/1.1"])
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
        received = []

        def pump_in():
            """Feeds what the socket has into TLS; False once it is closed."""
            try:
                data = raw.recv(65536)
            except OSError:
                data = b""
            if not data:
                incoming.write_eof()
                return False
            incoming.write(data)
            return True

        def take_plain():
            while True:
                try:
                    chunk = tls.read(65536)
                except (ssl.SSLWantReadError, ssl.SSLZeroReturnError, ssl.SSLError):
                    return
                if not chunk:
                    return
                received.append(chunk)

        while True:  # handshake
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                raw.sendall(outgoing.read())
                if not pump_in():
                    raise AssertionError("handshake refused")
        raw.sendall(outgoing.read())

        piece = filler * (65536 // len(filler))
        sent, grew = 0, 0
        tls.write(head)
        try:
            while sent < (64 << 20):
                raw.sendall(outgoing.read())
                readable, _, _ = select.select([raw], [], [], 0)
                if readable:
                    # Session tickets come too; stop at the answer or the close.
                    if not pump_in():
                        break
                    take_plain()
                    if received:
                        break
                tls.write(piece)
                sent += len(piece)
                if sent % (1 << 20) < len(piece):
                    grew = max(grew, rss_kib(self.pid) - before)
                    self.assert_healthy()
        except OSError:
            pass  # the server closed while we were still sending
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and pump_in():
            take_plain()
        take_plain()
        raw.close()
        grew = max(grew, rss_kib(self.pid) - before)
        return b"".join(received), sent, grew
