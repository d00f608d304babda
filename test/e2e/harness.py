"""Shared helpers for end-to-end tests: certificates, free ports, and a
running service whose standard output is collected line by line."""

import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("ZORVIK_BIN", "")
SOURCE_DIR = os.environ.get("ZORVIK_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD_DIR = os.environ.get("ZORVIK_BUILD_DIR", "")

# Generous bounds: the suite runs on loaded two-core machines and under sanitizers.
START_TIMEOUT = 60.0

HEADER_RE = re.compile(r"^([IWEF])(\d{4}) (\d{2}:\d{2}:\d{2}\.\d{6}) +(\d+) ([^:\]]+):(\d+)\] (.*)$")


def free_port():
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.bind(("::", 0))
        return s.getsockname()[1]


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)


def make_ca(directory, name="Test CA"):
    """A self-signed CA; returns (cert_path, key_path)."""
    cert = os.path.join(directory, name.replace(" ", "_") + ".crt")
    key = os.path.join(directory, name.replace(" ", "_") + ".key")
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + name,
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    return cert, key


def make_cert(directory, name="server", cn="localhost", sans=("DNS:localhost", "IP:127.0.0.1", "IP:::1"),
              ca=None, key_type="ec"):
    """A serving certificate for localhost, self-signed or issued by ca=(cert, key).
    Returns (cert_path, key_path)."""
    cert = os.path.join(directory, name + ".crt")
    key = os.path.join(directory, name + ".key")
    newkey = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"] if key_type == "ec" else ["-newkey", "rsa:2048"]
    san = "subjectAltName=" + ",".join(sans)
    if ca is None:
        run(["openssl", "req", "-x509", *newkey, "-nodes", "-keyout", key, "-out", cert, "-days", "2",
             "-subj", "/CN=" + cn, "-addext", san])
    else:
        csr = os.path.join(directory, name + ".csr")
        ext = os.path.join(directory, name + ".ext")
        with open(ext, "w") as f:
            f.write(san + "\n")
        run(["openssl", "req", "-new", *newkey, "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + cn])
        run(["openssl", "x509", "-req", "-in", csr, "-CA", ca[0], "-CAkey", ca[1], "-CAcreateserial",
             "-out", cert, "-days", "2", "-extfile", ext])
    return cert, key


def yaml_quote(value):
    return '"' + str(value).replace("\\", "\\\\").replace('"', '\\"') + '"'


def config_yaml(port, cert, key, endpoint="/authenticate", extra=""):
    return (f"endpoint: {yaml_quote(endpoint)}\nport: {port}\ncertpath: {yaml_quote(cert)}\n"
            f"keypath: {yaml_quote(key)}\n" + extra)


class Service:
    """The built executable, started with the given arguments; its standard
    output is collected in the background."""

    def __init__(self, args, env=None, cwd=None, wrapper=()):
        full_env = dict(os.environ)
        full_env.setdefault("CERT_RELOAD_INTERVAL", "3600")
        if env:
            full_env.update(env)
        self.proc = subprocess.Popen([*wrapper, BIN, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, env=full_env, cwd=cwd)
        self._lines = []
        self._err = []
        self._cv = threading.Condition()
        self._t = threading.Thread(target=self._pump, args=(self.proc.stdout, self._lines), daemon=True)
        self._te = threading.Thread(target=self._pump, args=(self.proc.stderr, self._err), daemon=True)
        self._t.start()
        self._te.start()

    def _pump(self, stream, sink):
        for raw in iter(stream.readline, b""):
            with self._cv:
                sink.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cv.notify_all()
        with self._cv:
            self._cv.notify_all()

    def lines(self):
        with self._cv:
            return list(self._lines)

    def stderr_lines(self):
        with self._cv:
            return list(self._err)

    def messages(self):
        """(severity letter, file:line, message) for each header line."""
        out = []
        for line in self.lines():
            m = HEADER_RE.match(line)
            if m:
                out.append((m.group(1), f"{m.group(5)}:{m.group(6)}", m.group(7)))
            elif out and not line.startswith(("thread ", "/", "[")) and line:
                # continuation line of a multi-line message
                sev, where, text = out[-1]
                out[-1] = (sev, where, text + "\n" + line)
        return out

    def message_texts(self):
        return [m[2] for m in self.messages()]

    def wait_for(self, pattern, timeout=START_TIMEOUT, stream="stdout"):
        """Waits until a line matches the regular expression; returns the match."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        sink = self._lines if stream == "stdout" else self._err
        with self._cv:
            while True:
                for line in sink:
                    m = rx.search(line)
                    if m:
                        return m
                remaining = deadline - time.monotonic()
                if remaining <= 0 or (self.proc.poll() is not None and not self._t.is_alive()):
                    raise AssertionError(f"no line matching {pattern!r}; output:\n" + "\n".join(sink))
                self._cv.wait(min(remaining, 0.5))

    def wait_serving(self, timeout=START_TIMEOUT):
        self.wait_for(r"Preparing to serve health checks", timeout)

    def wait_exit(self, timeout=START_TIMEOUT):
        rc = self.proc.wait(timeout)
        self._t.join(10)
        self._te.join(10)
        return rc

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            pass
        self._t.join(10)
        self._te.join(10)
        for stream in (self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass


def wait_until(predicate, timeout=START_TIMEOUT, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = predicate()
        if result:
            return result
        time.sleep(interval)
    raise AssertionError("timed out waiting for " + what)


METRIC_SAMPLE_RE = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{.*\})? (\S+)$")


def parse_metrics(text):
    """The samples of a metrics page: {(name, frozenset of label pairs): value}."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = METRIC_SAMPLE_RE.match(line)
        assert m, line
        labels = frozenset(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(2) or ""))
        out[(m.group(1), labels)] = float(m.group(3))
    return out


def metric_key(name, **labels):
    return (name, frozenset(labels.items()))


def curl(*args, timeout=30):
    """Runs curl; returns (status, body) using -w to append the status code."""
    out = subprocess.run(["curl", "-sS", "--max-time", str(timeout), "-o", "-", "-w", "\n%{http_code}", *args],
                         capture_output=True, text=True)
    body, _, code = out.stdout.rpartition("\n")
    return int(code or 0), body


class ServiceTestCase(unittest.TestCase):
    """Gives each test a temporary folder and stops every service it started."""

    def setUp(self):
        if not BIN or not os.path.exists(BIN):
            self.skipTest("ZORVIK_BIN not set")
        self.dir = tempfile.mkdtemp(prefix="zorvik-e2e-")
        self._services = []

    def tearDown(self):
        for s in self._services:
            s.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        p = self.path(name)
        mode = "wb" if isinstance(text, bytes) else "w"
        with open(p, mode) as f:
            f.write(text)
        return p

    def signed_validator_file(self, name, issuer):
        """A validator file for `issuer` with one RSA key (kid "k1") and a
        token it signed for ann@lab, valid for an hour, both made by the
        independent JOSE helper; returns (path, token)."""
        helper = os.path.join(SOURCE_DIR, "test", "support", "jose_helper.py")
        now = int(time.time())
        request = {"keys": {"k": {"kty": "RSA", "size": 2048}},
                   "tokens": [{"key": "k", "alg": "RS256", "headers": {"kid": "k1"},
                               "payload": {"iss": issuer, "exp": now + 3600, "acct": "ann", "domain": "lab"}}]}
        made = subprocess.run(["/usr/bin/python3", helper], input=json.dumps(request).encode(),
                              capture_output=True, timeout=120)
        self.assertEqual(made.returncode, 0, made.stderr)
        out = json.loads(made.stdout)
        jwk = dict(out["public"]["k"], kid="k1")
        return self.write(name, json.dumps({"issuer_url": issuer, "keyset": {"keys": [jwk]}})), out["tokens"][0]

    def start(self, config_text=None, args=None, env=None, wrapper=()):
        """`wrapper`: a command that runs the executable, e.g. prlimit."""
        if args is None:
            args = [self.write("config.yaml", config_text)]
        s = Service(args, env=env, cwd=self.dir, wrapper=wrapper)
        self._services.append(s)
        return s

    def start_default(self, extra="", endpoint="/authenticate", env=None, wrapper=()):
        """A service on a free port with a fresh localhost certificate;
        returns (service, port)."""
        cert, key = make_cert(self.dir)
        self.cert, self.key = cert, key
        port = free_port()
        s = self.start(config_yaml(port, cert, key, endpoint, extra), env=env, wrapper=wrapper)
        s.wait_serving()
        wait_until(lambda: _can_connect(port), what=f"port {port}")
        return s, port


def _can_connect(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False
