#!/usr/bin/python3
"""Load benchmark of the token review path.

Mints distinct RS256 tokens (RSA-2048) with PyJWT, writes a validator file
and a configuration, starts the built service pinned to one CPU and drives it
from another:

  h2   h2load, HTTP/2: 4 connections x 16 streams (one h2load process per
       connection, each posting its own token)
  h1   wrk, HTTP/1.1 keep-alive: 32 connections, a Lua script rotating the
       minted tokens

For each run it reads the server's CPU time (utime+stime of /proc/<pid>/stat)
over the measured window and its peak RSS (VmHWM), measures one raw RSA-2048
verify with `openssl speed` on the server's CPU, and prints req/s, CPU per
review, the ratio of that to one raw verify, p50/p99 latency and memory.
Every review must be an authenticated 200: the clients' status counts, the
server's own "End: Token review - authenticated = true" lines and a spot check
of the body (curl, both protocols) are compared; any mismatch fails the run.

  bench/load/load.py                       # h2 and h1, 10 s each, 1 run
  bench/load/load.py --runs 5 --duration 15
  bench/load/load.py --smoke               # about a second per scenario, for CI
  bench/load/load.py --idle 10000          # memory of 10,000 idle TLS connections
  bench/load/load.py --perf out.data       # also `perf record -g` the server

Ratios rather than absolute times: this machine's speed drifts between runs.
"""

import argparse
import asyncio
import base64
import json
import os
import re
import resource
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
DEFAULT_BIN = os.path.join(SOURCE_DIR, "build", "release", "cmd", "zorvik-selvane")
ISSUER = "https://load.zorvik.test"
CLIENT_ID = "load-bench"
ENDPOINT = "/authenticate"
CLK_TCK = os.sysconf("SC_CLK_TCK")
END_TRUE = b"] End: Token review - authenticated = true, user = "
BEGIN = b"] Begin: Token review\n"


def fail(msg):
    print("load: " + msg, file=sys.stderr)
    sys.exit(1)


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


# ---------------------------------------------------------------------------
# Material: certificate, key, tokens, validator file, configuration


def mint(directory, count):
    """count distinct tokens of one RSA-2048 key; returns (tokens, users)."""
    import jwt
    from cryptography.hazmat.primitives.asymmetric import rsa

    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pub = key.public_key().public_numbers()
    n = pub.n.to_bytes((pub.n.bit_length() + 7) // 8, "big")
    e = pub.e.to_bytes((pub.e.bit_length() + 7) // 8, "big")
    jwk = {"kty": "RSA", "kid": "load-1", "alg": "RS256", "use": "sig", "n": b64url(n), "e": b64url(e)}
    now = int(time.time())
    tokens, users = [], []
    for i in range(count):
        payload = {
            "iss": ISSUER, "aud": CLIENT_ID, "sub": f"subject-{i:06d}", "iat": now, "exp": now + 6 * 3600,
            "nonce": f"n-{i}", "acct": f"User{i:05d}", "domain": "Load.Example",
            "group_names": [f"Team{i % 7}@Load.Example", "Readers@Load.Example", "devs", "Ops@Load@Example"],
        }
        tokens.append(jwt.encode(payload, key, algorithm="RS256", headers={"kid": "load-1"}))
        users.append(f"sso:user{i:05d}@load.example")
    validators = os.path.join(directory, "validators.json")
    with open(validators, "w") as f:
        json.dump({"issuer_url": ISSUER, "client_id": CLIENT_ID, "keyset": {"keys": [jwk]},
                   "id_token_tolerance_minutes": 5}, f)
    return tokens, users, validators


def review_body(token):
    return json.dumps({"apiVersion": "authentication.k8s.io/v1beta1", "kind": "TokenReview",
                       "spec": {"token": token}}, separators=(",", ":"))


def expected_answer(user, index):
    groups = [f"sso:team{index % 7}@load.example", "sso:readers@load.example", "sso:ops@load"]
    return ('{"kind":"TokenReview","apiVersion":"authentication.k8s.io/v1beta1","metadata":{"creationTimestamp":null},'
            '"spec":{},"status":{"authenticated":true,"user":{"username":' + json.dumps(user) + ',"groups":' +
            json.dumps(groups, separators=(",", ":")) + '}}}')


def make_cert(directory):
    cert, key = os.path.join(directory, "server.crt"), os.path.join(directory, "server.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"], check=True, capture_output=True)
    return cert, key


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------------------
# The server process


class Server:
    def __init__(self, args, directory, cert, key, validators):
        self.port = free_port()
        self.cert = cert
        config = os.path.join(directory, "config.yaml")
        with open(config, "w") as f:
            f.write(f'endpoint: "{ENDPOINT}"\nport: {self.port}\ncertpath: "{cert}"\nkeypath: "{key}"\n'
                    f'configfolderpath: "{validators}"\n')
        self.log_path = os.path.join(directory, f"server-{self.port}.log")
        self.log = open(self.log_path, "wb")
        env = dict(os.environ, CERT_RELOAD_INTERVAL="3600")
        self.proc = subprocess.Popen(["taskset", "-c", str(args.server_cpu), args.bin, config], stdout=self.log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
        deadline = time.monotonic() + 60
        while b"Preparing to serve health checks" not in self.read_log():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                fail("the service did not start:\n" + self.read_log().decode(errors="replace"))
            time.sleep(0.02)
        # taskset execs the service, so the child's pid is the service's.
        self.pid = self.proc.pid

    def read_log(self, start=0):
        with open(self.log_path, "rb") as f:
            f.seek(start)
            return f.read()

    def log_size(self):
        return os.path.getsize(self.log_path)

    def cpu_seconds(self):
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime

    def status(self, name):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1]) * 1024
        return 0

    def fd_count(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def settle(self, timeout=10):
        """Waits until every review begun has logged its end (the end line is
        written after the answer, so it may trail the client by a moment)."""
        deadline = time.monotonic() + timeout
        while True:
            log = self.read_log()
            if log.count(BEGIN) == log.count(b"] End: Token review - ") or time.monotonic() > deadline:
                return
            time.sleep(0.02)

    def url(self):
        return f"https://localhost:{self.port}{ENDPOINT}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        self.log.close()


def spot_check(server, tokens, users, index):
    for proto in ("--http2", "--http1.1"):
        out = subprocess.run(["curl", "-sS", proto, "--max-time", "30", "--cacert", server.cert,
                              "-H", "Content-Type: application/json", "--data-binary", review_body(tokens[index]),
                              "-w", "\n%{http_code} %{http_version}", server.url()],
                             capture_output=True, text=True)
        body, _, tail = out.stdout.rpartition("\n")
        want = expected_answer(users[index], index)
        if not tail.startswith("200 ") or body != want:
            fail(f"spot check {proto} failed: {tail!r}\n got  {body}\n want {want}\n{out.stderr}")


def raw_verify_us(args):
    out = subprocess.run(["taskset", "-c", str(args.server_cpu), "openssl", "speed", "-seconds", str(args.speed_seconds),
                          "rsa2048"], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        m = re.match(r"\s*rsa\s+2048\s+bits\s+(\S+)s\s+(\S+)s\s+(\S+)\s+(\S+)", line)
        if m:
            return 1e6 / float(m.group(4))
    fail("cannot read openssl speed's output:\n" + out)


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    k = min(len(sorted_values) - 1, max(0, int(round(p / 100.0 * (len(sorted_values) - 1)))))
    return sorted_values[k]


# ---------------------------------------------------------------------------
# Load generators

WRK_LUA = r"""
local bodies = {}
local threads = {}
local next_index = 1

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  local n = 0
  for line in io.lines(args[1]) do
    n = n + 1
    bodies[n] = wrk.format("POST", nil, {["Content-Type"] = "application/json"}, line)
  end
  next_index = 1
  ok, auth, other = 0, 0, 0
end

function request()
  local r = bodies[next_index]
  next_index = next_index % #bodies + 1
  return r
end

function response(status, headers, body)
  if status == 200 then
    ok = ok + 1
    if string.find(body, '"authenticated":true', 1, true) then auth = auth + 1 end
  else
    other = other + 1
  end
end

function done(summary, latency, requests)
  local o, a, b = 0, 0, 0
  for _, t in ipairs(threads) do
    o = o + t:get("ok")
    a = a + t:get("auth")
    b = b + t:get("other")
  end
  io.write(string.format("RESULT requests=%d ok=%d auth=%d other=%d errors=%d p50=%d p99=%d\n",
    summary.requests, o, a, b,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.status +
      summary.errors.timeout,
    latency:percentile(50), latency:percentile(99)))
end
"""


def run_h1(args, server, directory, bodies_path, duration):
    lua = os.path.join(directory, "rotate.lua")
    with open(lua, "w") as f:
        f.write(WRK_LUA)
    out = subprocess.run(["taskset", "-c", str(args.client_cpu), "wrk", "-t1", f"-c{args.h1_connections}",
                          f"-d{duration}s", "--timeout", "30s", "-s", lua, server.url(), "--", bodies_path],
                         capture_output=True, text=True)
    m = re.search(r"RESULT requests=(\d+) ok=(\d+) auth=(\d+) other=(\d+) errors=(\d+) p50=(\d+) p99=(\d+)",
                  out.stdout)
    if out.returncode != 0 or not m:
        fail("wrk failed:\n" + out.stdout + out.stderr)
    requests, ok, auth, other, errors, p50, p99 = map(int, m.groups())
    # wrk counts a request whose answer arrived; every one must be an authenticated 200.
    if not (ok == auth == requests) or other or errors:
        fail(f"wrk: {requests} answers, {ok} with 200, {auth} authenticated, {other} other, {errors} errors")
    return {"client_requests": requests, "p50_us": p50, "p99_us": p99}


def run_h2(args, server, directory, tokens, duration):
    procs = []
    for c in range(args.h2_connections):
        body = os.path.join(directory, f"h2-body-{c}.json")
        with open(body, "w") as f:
            f.write(review_body(tokens[c % len(tokens)]))
        log = os.path.join(directory, f"h2-{c}.log")
        cmd = ["taskset", "-c", str(args.client_cpu), "h2load", "-c1", f"-m{args.h2_streams}", "-D", str(duration),
               "-d", body, "-H", "Content-Type: application/json", "--log-file", log, server.url()]
        procs.append((subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True), log))
    latencies, statuses, total = [], {}, 0
    for p, log in procs:
        out, _ = p.communicate()
        m = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored",
                      out)
        if p.returncode != 0 or not m:
            fail("h2load failed:\n" + out)
        _, _, done, succeeded, failed, errored = map(int, m.groups())
        m2 = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out)
        if failed or errored or not m2 or int(m2.group(1)) != done or done != succeeded:
            fail("h2load: not every answer was a 2xx:\n" + out)
        with open(log) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 3:
                    statuses[parts[1]] = statuses.get(parts[1], 0) + 1
                    latencies.append(int(parts[2]))
        total += done
    if set(statuses) != {"200"}:
        fail(f"h2load: status codes {statuses}")
    latencies.sort()
    return {"client_requests": total, "p50_us": percentile(latencies, 50), "p99_us": percentile(latencies, 99)}


# ---------------------------------------------------------------------------
# One measured run


def one_run(args, scenario, material, verify_us):
    directory, cert, key, tokens, users, validators, bodies_path = material
    server = Server(args, directory, cert, key, validators)
    perf = None
    try:
        spot_check(server, tokens, users, 0)
        idle_hwm = server.status("VmHWM")
        warm = max(1, min(2, args.duration // 5))
        drive = (lambda d: run_h2(args, server, directory, tokens, d)) if scenario == "h2" else (
            lambda d: run_h1(args, server, directory, bodies_path, d))
        drive(warm)
        server.settle()
        if args.perf:
            perf = subprocess.Popen(["perf", "record", "-g", "-o", f"{args.perf}.{scenario}", "-p", str(server.pid)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
        log_start = server.log_size()
        cpu0, t0 = server.cpu_seconds(), time.monotonic()
        client = drive(args.duration)
        server.settle()
        cpu1, t1 = server.cpu_seconds(), time.monotonic()
        if perf:
            perf.send_signal(2)
            perf.wait(60)
        log = server.read_log(log_start)
        begins = log.count(BEGIN)
        ends = log.count(END_TRUE)
        errors = len(re.findall(rb"^[EWF]\d{4} ", log, re.M))
        if begins == 0 or begins != ends or errors:
            fail(f"{scenario}: server saw {begins} reviews, {ends} authenticated, {errors} ERROR/WARNING lines")
        spot_check(server, tokens, users, len(tokens) - 1)
        peak = server.status("VmHWM")
        cpu_us = (cpu1 - cpu0) * 1e6 / ends
        return {"scenario": scenario, "reviews": ends, "rps": ends / (t1 - t0), "cpu_us": cpu_us,
                "verify_us": verify_us, "ratio": cpu_us / verify_us, "p50_us": client["p50_us"],
                "p99_us": client["p99_us"], "idle_mib": idle_hwm / 2**20, "peak_mib": peak / 2**20,
                "added_mib": (peak - idle_hwm) / 2**20}
    finally:
        server.stop()


def print_row(r):
    print(f"{r['scenario']:<3} {r['rps']:>9.0f} req/s  {r['cpu_us']:6.1f} us CPU/review  "
          f"verify {r['verify_us']:5.1f} us  ratio {r['ratio']:5.2f}x  p50 {r['p50_us'] / 1000:6.2f} ms  "
          f"p99 {r['p99_us'] / 1000:6.2f} ms  RSS idle {r['idle_mib']:5.1f} MiB peak {r['peak_mib']:5.1f} MiB "
          f"(+{r['added_mib']:.1f})", flush=True)


def load_mode(args, directory):
    cert, key = make_cert(directory)
    tokens, users, validators = mint(directory, args.tokens)
    bodies_path = os.path.join(directory, "bodies.txt")
    with open(bodies_path, "w") as f:
        for t in tokens:
            f.write(review_body(t) + "\n")
    material = (directory, cert, key, tokens, users, validators, bodies_path)
    results = []
    for run in range(args.runs):
        verify_us = raw_verify_us(args)
        for scenario in args.scenarios:
            r = one_run(args, scenario, material, verify_us)
            print_row(r)
            results.append(r)
    if args.runs > 1:
        print("summary (median, min..max over runs):")
        for scenario in args.scenarios:
            rs = [r for r in results if r["scenario"] == scenario]
            for k in ("ratio", "cpu_us", "rps", "added_mib"):
                v = [r[k] for r in rs]
                print(f"  {scenario} {k:<9} {statistics.median(v):9.2f}  {min(v):9.2f} .. {max(v):9.2f}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


# ---------------------------------------------------------------------------
# Idle connections

H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"


async def hold_connections(args, server, proto, count):
    ctx = ssl.create_default_context(cafile=server.cert)
    ctx.set_alpn_protocols([proto])
    conns = []
    sem = asyncio.Semaphore(64)
    failures = 0

    async def open_one():
        nonlocal failures
        async with sem:
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", server.port, ssl=ctx,
                                                               server_hostname="localhost")
                if proto == "h2":
                    writer.write(H2_PREFACE)
                    await reader.read(9)  # the server's SETTINGS frame header
                else:
                    writer.write(b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n")
                    await reader.readuntil(b"\r\n\r\n")
                conns.append((reader, writer))
            except OSError:
                failures += 1

    t0 = time.monotonic()
    await asyncio.gather(*(open_one() for _ in range(count)))
    opened = time.monotonic() - t0
    # Connections quiet for a second give back what they keep for their
    # next bytes; the server looks for them every second.
    await asyncio.sleep(3.0)
    rss, fds = server.status("VmRSS"), server.fd_count()
    for _, w in conns:
        w.close()
    for _, w in conns:
        try:
            await w.wait_closed()
        except OSError:
            pass
    # What the server gives back once they are gone.
    deadline = time.monotonic() + 10
    while server.fd_count() > fds - len(conns) + 2 and time.monotonic() < deadline:
        await asyncio.sleep(0.1)
    await asyncio.sleep(1.0)
    after = server.status("VmRSS")
    return rss, fds, len(conns), failures, opened, after


def idle_mode(args, directory):
    cert, key = make_cert(directory)
    tokens, users, validators = mint(directory, 2)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = args.idle + 256
    if hard < need:
        fail(f"open-file limit {hard} below {need}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), hard))
    os.sched_setaffinity(0, {args.client_cpu})
    for proto in ("http/1.1", "h2"):
        server = Server(args, directory, cert, key, validators)
        try:
            spot_check(server, tokens, users, 0)
            rss0, fds0 = server.status("VmRSS"), server.fd_count()
            rss, fds, held, failures, secs, after = asyncio.run(hold_connections(args, server, proto, args.idle))
            per = (rss - rss0) / max(1, held)
            print(f"{proto:<8} {held} idle TLS connections held (opened in {secs:.1f} s, {failures} failed, "
                  f"server fds {fds0} -> {fds}): RSS {rss0 / 2**20:.1f} -> {rss / 2**20:.1f} MiB, "
                  f"{per / 1024:.1f} KiB per connection; {after / 2**20:.1f} MiB once closed", flush=True)
        finally:
            server.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", default=os.environ.get("ZORVIK_BIN", DEFAULT_BIN), help="the built service")
    p.add_argument("--duration", type=int, default=10, help="seconds of measured load per scenario")
    p.add_argument("--runs", type=int, default=1)
    p.add_argument("--tokens", type=int, default=1000, help="distinct tokens minted (wrk rotates them all)")
    p.add_argument("--scenarios", default="h2,h1", help="comma-separated: h2, h1")
    p.add_argument("--server-cpu", type=int, default=0)
    p.add_argument("--client-cpu", type=int, default=1)
    p.add_argument("--h2-connections", type=int, default=4)
    p.add_argument("--h2-streams", type=int, default=16)
    p.add_argument("--h1-connections", type=int, default=32)
    p.add_argument("--speed-seconds", type=int, default=3, help="seconds per `openssl speed` measurement")
    p.add_argument("--smoke", action="store_true", help="about a second per scenario")
    p.add_argument("--idle", type=int, metavar="N", help="hold N idle TLS connections per protocol and report memory")
    p.add_argument("--perf", metavar="FILE", help="perf record -g the server during the measured window")
    p.add_argument("--json", metavar="FILE", help="also write the results as JSON")
    p.add_argument("--keep", action="store_true", help="keep the working folder")
    args = p.parse_args()
    args.scenarios = [s for s in args.scenarios.split(",") if s]
    if any(s not in ("h2", "h1") for s in args.scenarios):
        fail("scenarios are h2 and h1")
    if args.smoke:
        args.duration, args.tokens, args.speed_seconds, args.runs = 1, 20, 1, 1
    if not os.access(args.bin, os.X_OK):
        fail(f"no built service at {args.bin} (cmake --build --preset release --target zorvik-selvane)")
    for tool in ("taskset", "openssl", "curl") + (("h2load",) if "h2" in args.scenarios else ()) + (
            ("wrk",) if "h1" in args.scenarios else ()):
        if not shutil.which(tool):
            fail(f"{tool} is not installed (scripts/setup)")
    directory = tempfile.mkdtemp(prefix="zorvik-load-")
    try:
        if args.idle:
            idle_mode(args, directory)
        else:
            load_mode(args, directory)
    finally:
        if args.keep:
            print("working folder: " + directory)
        else:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
