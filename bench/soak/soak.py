#!/usr/bin/python3
"""Soak run of the built service: a fixed duration of mixed review load while
the serving certificate is swapped every few seconds.

Load: valid, expired and malformed tokens; HTTP/2 (many streams on kept-alive
connections, and fresh connections) and HTTP/1.1 (kept-alive and one
connection per review); a few hostile clients (request heads sent a few
bytes at a time, idle connections, streams opened and reset at once). Every
answer of the well-behaved clients is checked byte for byte.

Reports failed reviews, the service's RSS over time, its open descriptors
and the number of certificate reloads, and exits non-zero when a check fails:
  - failed reviews (wrong answer, transport error) must be 0;
  - RSS after warm-up must stay flat: the last samples may exceed the first
    sample after warm-up by at most --rss-slack (percent) plus 8 MiB;
  - open descriptors must come back to the baseline (+2) once the clients
    are gone;
  - the certificate must have been reloaded at least once per two swaps;
  - the process must still be running.

  bench/soak/soak.py --duration 180                          # release build
  bench/soak/soak.py --bin build/asan/cmd/zorvik-selvane --duration 600
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "test", "e2e"))

import harness  # noqa: E402
import review_clients as rc  # noqa: E402

ISSUER = "https://soak.zorvik.test"
UNAUTHENTICATED = (b'{"kind":"TokenReview","apiVersion":"authentication.k8s.io/v1beta1",'
                   b'"metadata":{"creationTimestamp":null},"spec":{},"status":{"user":{}}}')


def review(token):
    return json.dumps({"apiVersion": "authentication.k8s.io/v1beta1", "kind": "TokenReview",
                       "spec": {"token": token}}).encode()


def mint(directory, valid_for):
    """A validator file and review cases [(body, expected substring or None)]."""
    helper = os.path.join(SOURCE_DIR, "test", "support", "jose_helper.py")
    now = int(time.time())
    tokens, wants = [], []
    # Validator files take RS256 alone: the second key only makes the set larger.
    for i, key in enumerate(("rsa", "rsa2", "rsa", "rsa2")):
        alg = "RS256"
        tokens.append({"key": key, "alg": alg, "payload": {
            "iss": ISSUER, "iat": now, "exp": now + valid_for, "acct": f"user{i}", "domain": "soak.test",
            "group_names": [f"g{i}@team"]}})
        wants.append(f'"username":"sso:user{i}@soak.test"'.encode())
    tokens.append({"key": "rsa", "alg": "RS256", "payload": {"iss": ISSUER, "iat": now - 7200, "exp": now - 3600,
                                                             "acct": "late"}})
    wants.append(None)
    request = {"keys": {"rsa": {"kty": "RSA", "size": 2048}, "rsa2": {"kty": "RSA", "size": 2048}},
               "tokens": tokens}
    out = json.loads(subprocess.run(["/usr/bin/python3", helper], input=json.dumps(request).encode(),
                                    capture_output=True, check=True, timeout=120).stdout)
    keyset = {"keys": [dict(out["public"][k], kid=k) for k in ("rsa", "rsa2")]}
    path = os.path.join(directory, "validator.json")
    with open(path, "w") as f:
        json.dump({"issuer_url": ISSUER, "keyset": keyset}, f)
    cases = list(zip([review(t) for t in out["tokens"]], wants))
    valid = out["tokens"][0]
    for bad in (valid[:-6] + "AAAAAA", "not.a.token", valid.replace(".", "", 1), "", "a" * 5000):
        cases.append((review(bad), None))
    cases.append((b'{"apiVersion": 5}', None))
    cases.append((b"\xff{not json", None))
    return path, cases


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.reviews = 0
        self.failed = 0
        self.examples = []

    def judge(self, results, cases_used):
        with self.lock:
            for (status, body), (_, want) in zip(results, cases_used):
                self.reviews += 1
                ok = status == 200 and (body == UNAUTHENTICATED if want is None else want in body)
                if not ok:
                    self.failed += 1
                    if len(self.examples) < 5:
                        self.examples.append(f"status {status}: {body[:160]!r}, wanted {want!r}")

    def error(self, what, e):
        with self.lock:
            self.failed += 1
            if len(self.examples) < 5:
                self.examples.append(f"{what}: {e!r}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.path.join(SOURCE_DIR, "build", "release", "cmd", "zorvik-selvane"))
    ap.add_argument("--duration", type=float, default=180, help="seconds of load (default 180)")
    ap.add_argument("--swap", type=float, default=3, help="seconds between certificate swaps (default 3)")
    ap.add_argument("--sample", type=float, default=5, help="seconds between RSS samples (default 5)")
    ap.add_argument("--warmup", type=float, default=None, help="seconds of warm-up (default: a quarter)")
    ap.add_argument("--rss-slack", type=float, default=10, help="allowed RSS growth after warm-up, percent")
    args = ap.parse_args()
    args.bin = os.path.abspath(args.bin)
    if not os.path.exists(args.bin):
        sys.exit(f"soak: no executable at {args.bin}")
    warmup = args.warmup if args.warmup is not None else args.duration / 4

    directory = tempfile.mkdtemp(prefix="zorvik-soak-")
    harness.BIN = args.bin
    service = None
    try:
        validator, cases = mint(directory, int(args.duration) + 3600)
        pairs = [harness.make_cert(directory, f"pair{i}") for i in range(2)]
        cert, key = os.path.join(directory, "tls.crt"), os.path.join(directory, "tls.key")
        shutil.copyfile(pairs[0][0], cert)
        shutil.copyfile(pairs[0][1], key)
        port = harness.free_port()
        config = os.path.join(directory, "config.yaml")
        with open(config, "w") as f:
            f.write(harness.config_yaml(port, cert, key, extra=f"configfolderpath: {harness.yaml_quote(validator)}\n"))
        service = harness.Service([config], env={"CERT_RELOAD_INTERVAL": "1"}, cwd=directory)
        service.wait_serving()
        harness.wait_until(lambda: harness._can_connect(port), what="the port")
        pid = service.proc.pid
        reload_line = f"try to reload cert and configure tuskeno since {cert} is updated"
        harness.wait_until(lambda: service.message_texts().count(reload_line) >= 1, what="the first reload")
        baseline_fds = open_fds(pid)

        stats = Stats()
        stop = threading.Event()
        swaps = [0]

        def pick(n):
            used = [random.choice(cases) for _ in range(n)]
            return [b for b, _ in used], used

        def h2_kept():
            while not stop.is_set():
                try:
                    c = rc.H2Client(port)
                    try:
                        for _ in range(50):
                            if stop.is_set():
                                break
                            bodies, used = pick(40)
                            stats.judge(c.post_many(bodies), used)
                    finally:
                        c.close()
                except Exception as e:
                    stats.error("h2 kept-alive", e)

        def h2_fresh():
            while not stop.is_set():
                try:
                    c = rc.H2Client(port)
                    try:
                        bodies, used = pick(5)
                        stats.judge(c.post_many(bodies), used)
                    finally:
                        c.close()
                except Exception as e:
                    stats.error("h2 fresh", e)

        def h1(keep_alive):
            c = rc.H1Client(port, keep_alive=keep_alive)
            while not stop.is_set():
                bodies, used = pick(1)
                try:
                    stats.judge([c.post(bodies[0])], used)
                except Exception as e:
                    stats.error("h1 kept-alive" if keep_alive else "h1 fresh", e)
            c.close()

        def hostile(fn):
            while not stop.is_set():
                try:
                    fn()
                except Exception:
                    pass  # hostile clients may be cut off; only the others are judged
                stop.wait(0.5)

        def swapper():
            i = 1
            while not stop.wait(args.swap):
                c, k = pairs[i % 2]
                for src, dst in ((k, key), (c, cert)):
                    shutil.copyfile(src, dst + ".tmp")
                    os.replace(dst + ".tmp", dst)
                swaps[0] += 1
                i += 1

        threads = [threading.Thread(target=h2_kept) for _ in range(2)]
        threads += [threading.Thread(target=h2_fresh), threading.Thread(target=h1, args=(True,)),
                    threading.Thread(target=h1, args=(True,)), threading.Thread(target=h1, args=(False,))]
        threads += [threading.Thread(target=hostile, args=(lambda: rc.slow_headers(port),)),
                    threading.Thread(target=hostile, args=(lambda: rc.idle_connection(port, 5),)),
                    threading.Thread(target=hostile, args=(lambda: rc.rapid_resets(port, cases[0][0]),))]
        threads.append(threading.Thread(target=swapper))
        start = time.monotonic()
        for t in threads:
            t.daemon = True
            t.start()

        samples = []  # (seconds, rss KiB, fds, reviews)
        print(f"soak: {args.bin}, {args.duration:.0f} s, certificate swapped every {args.swap:g} s")
        print(f"{'t/s':>6} {'RSS/MiB':>8} {'fds':>5} {'reviews':>8} {'failed':>6} {'reloads':>7}")
        while True:
            elapsed = time.monotonic() - start
            if service.proc.poll() is not None:
                break
            reloads = service.message_texts().count(reload_line)
            samples.append((elapsed, rss_kib(pid), open_fds(pid), stats.reviews))
            print(f"{elapsed:6.0f} {samples[-1][1] / 1024:8.1f} {samples[-1][2]:5d} {stats.reviews:8d} "
                  f"{stats.failed:6d} {reloads:7d}", flush=True)
            if elapsed >= args.duration:
                break
            time.sleep(min(args.sample, args.duration - elapsed + 0.01))
        stop.set()
        for t in threads:
            t.join(60)

        alive = service.proc.poll() is None
        settled_fds = None
        if alive:
            try:
                harness.wait_until(lambda: open_fds(pid) <= baseline_fds + 2, timeout=30, interval=0.2,
                                   what="descriptors back to the baseline")
            except AssertionError:
                pass
            settled_fds = open_fds(pid)
        reloads = service.message_texts().count(reload_line)

        after = [s for s in samples if s[0] >= warmup]
        checks = []
        checks.append(("failed reviews", stats.failed == 0, f"{stats.failed} of {stats.reviews}"))
        if len(after) >= 2:
            first = after[0][1]
            last = max(s[1] for s in after[-3:])
            limit = first * (1 + args.rss_slack / 100) + 8 * 1024
            checks.append(("RSS flat after warm-up", last <= limit,
                           f"{first / 1024:.1f} MiB at {after[0][0]:.0f} s -> {last / 1024:.1f} MiB at the end "
                           f"(limit {limit / 1024:.1f} MiB)"))
        else:
            checks.append(("RSS flat after warm-up", False, "too few samples after warm-up"))
        checks.append(("descriptors back to baseline", settled_fds is not None and settled_fds <= baseline_fds + 2,
                       f"baseline {baseline_fds}, peak {max(s[2] for s in samples)}, after the load {settled_fds}"))
        checks.append(("certificate reloads", reloads >= max(1, swaps[0] // 2),
                       f"{reloads} reloads for {swaps[0]} swaps"))
        checks.append(("process alive", alive, "running" if alive else f"exit status {service.proc.returncode}"))
        print(f"soak: {stats.reviews} reviews in {args.duration:.0f} s "
              f"({stats.reviews / max(args.duration, 1):.0f}/s)")
        failed = False
        for name, ok, detail in checks:
            print(f"  {'ok  ' if ok else 'FAIL'} {name}: {detail}")
            failed |= not ok
        for e in stats.examples:
            print("  example failure: " + e)
        if alive:
            service.stop()
        # Handshake errors of clients that hang up are expected there; a
        # sanitizer's report is not.
        stderr = service.stderr_lines()
        if any("Sanitizer" in line or "runtime error" in line for line in stderr):
            print("soak: sanitizer report on standard error:\n  " + "\n  ".join(stderr[:120]))
            failed = True
        return 1 if failed else 0
    finally:
        if service is not None:
            service.stop()
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
