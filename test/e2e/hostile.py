"""Helpers of the hostile-client tests: raw TLS and HTTP/2 clients that break
the rules, memory from /proc, /healthz latency, and a base class whose
service is under attack."""

import json
import os
import re
import select
import selectors
import socket
import ssl
import subprocess
import sys
import threading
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
# The service under attack serves on two threads, as on a two-core machine,
# whatever this machine has: with more threads the allocator keeps more of
# the freed memory on pages still partly in use (seen: 24 MiB above idle
# after 2,000 closed connections with 15 threads, settling there; 5 MiB
# with 2), and the bounds on memory given back would measure that instead
# of what connections keep.
ATTACKED_SERVICE_ENV = {"SERVER_THREADS": "2"}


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


def client_context(alpn):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols([alpn])
    return ctx


def start_tls(port, ctx):
    """A non-blocking TLS socket, its connect under way and its handshake
    left to handshake_step."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.setblocking(False)
    raw.connect_ex(("127.0.0.1", port))
    return ctx.wrap_socket(raw, server_hostname="localhost", do_handshake_on_connect=False)


def handshake_step(s, wait):
    """Takes a non-blocking handshake on: True once it is done; otherwise
    wait(selectors event) is told what it waits for. OSError: it failed."""
    try:
        s.do_handshake()
    except ssl.SSLWantReadError:
        wait(selectors.EVENT_READ)
        return False
    except ssl.SSLWantWriteError:
        wait(selectors.EVENT_WRITE)
        return False
    return True


def open_many(port, alpns, count, at_once=64, timeout=300, on_progress=None, greetings=None):
    """Opens `count` TLS connections, `at_once` handshakes in flight, the
    protocols taken in turn from `alpns`, each sending its protocol's bytes
    from `greetings` (if any) once open; returns (non-blocking sockets in the
    order opened, handshakes that failed)."""
    contexts = [client_context(a) for a in alpns]
    sel = selectors.DefaultSelector()
    done, failed, started = [], 0, 0
    deadline = time.monotonic() + timeout
    try:
        while len(done) + failed < count:
            while started < count and started - len(done) - failed < at_once:
                s = start_tls(port, contexts[started % len(contexts)])
                sel.register(s, selectors.EVENT_WRITE)
                started += 1
            if time.monotonic() > deadline:
                raise AssertionError(f"only {len(done)} of {count} connections opened")
            for key, _ in sel.select(timeout=1):
                s = key.fileobj
                try:
                    if not handshake_step(s, lambda events: sel.modify(s, events)):
                        continue
                except OSError:
                    sel.unregister(s)
                    s.close()
                    failed += 1
                    continue
                sel.unregister(s)
                done.append(s)
                greeting = (greetings or {}).get(s.selected_alpn_protocol())
                if greeting:
                    try:
                        s.send(greeting)  # small, into an empty socket buffer
                    except OSError:
                        pass  # closed meanwhile: the caller sees it
                if on_progress:
                    on_progress()
    finally:
        for key in list(sel.get_map().values()):
            key.fileobj.close()
        sel.close()
    return done, failed


def percentile(values, p):
    if not values:
        return 0.0
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p / 100.0 * (len(ordered) - 1) + 0.5))]


class Probe:
    """What a well-behaved client meets while the service is under attack,
    measured from a process of its own (so that the attacking test's own
    work does not count): /healthz on a fresh connection every 100 ms, and a
    review every 50 ms on one kept-alive HTTP/1.1 connection: `review`
    (bytes) answered with `expected` (bytes), by default a token that no
    validator accepts."""

    def __init__(self, port, review=REVIEW, expected=UNAUTHENTICATED.encode()):
        code = "import hostile, sys; hostile.probe_main(int(sys.argv[1]), sys.argv[2], sys.argv[3])"
        self.proc = subprocess.Popen([sys.executable, "-c", code, str(port), review.hex(), expected.hex()],
                                     cwd=os.path.dirname(__file__), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        ready = self.proc.stdout.readline()
        assert ready.strip() == "ready", ready

    def stop(self):
        """Returns {"healthz": [seconds], "reviews": [seconds], "errors": [text]}."""
        out, _ = self.proc.communicate("stop\n", timeout=120)
        return json.loads(out)


def probe_main(port, review_hex=REVIEW.hex(), expected_hex=UNAUTHENTICATED.encode().hex()):
    review, expected = bytes.fromhex(review_hex), bytes.fromhex(expected_hex)
    stop = threading.Event()
    result = {"healthz": [], "reviews": [], "errors": []}
    lock = threading.Lock()

    def record(kind, value):
        with lock:
            result[kind].append(value)

    def healthz_loop():
        while not stop.is_set():
            start = time.monotonic()
            try:
                with tls_connect(port, "http/1.1", timeout=30) as s:
                    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                    answer = read_until_closed(s)
                if not answer.startswith(b"HTTP/1.1 200 "):
                    raise RuntimeError(f"/healthz answered {answer[:40]!r}")
                record("healthz", time.monotonic() - start)
            except Exception as e:  # noqa: BLE001 - every failure is a finding
                record("errors", f"healthz: {e!r}")
            stop.wait(0.1)

    def review_loop():
        request = (b"POST /authenticate HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n%s" %
                   (len(review), review))
        sock = None
        while not stop.is_set():
            start = time.monotonic()
            try:
                if sock is None:
                    sock = tls_connect(port, "http/1.1", timeout=30)
                sock.sendall(request)
                answer = b""
                while not (answer.endswith(expected) and answer.startswith(b"HTTP/1.1 200 OK\r\n")):
                    chunk = sock.recv(65536)
                    if not chunk:
                        raise RuntimeError(f"kept-alive connection closed after {answer[:40]!r}")
                    answer += chunk
                record("reviews", time.monotonic() - start)
            except Exception as e:  # noqa: BLE001
                record("errors", f"review: {e!r}")
                if sock is not None:
                    sock.close()
                sock = None
            stop.wait(0.05)
        if sock is not None:
            sock.close()

    threads = [threading.Thread(target=healthz_loop), threading.Thread(target=review_loop)]
    for t in threads:
        t.start()
    print("ready", flush=True)
    sys.stdin.readline()
    stop.set()
    for t in threads:
        t.join()
    print(json.dumps(result), flush=True)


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
        self.service, self.port = self.start_default(env=ATTACKED_SERVICE_ENV)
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
