"""The Go client of test/support/webhookclient, which posts token reviews as
the cluster's API server does (its HTTP/2 transport, timeout and retries).
Built once per build folder with Debian's Go toolchain in GOPATH mode (the
Go module proxy is not reachable) and cached there; `run` starts it and
returns its JSON summary; `start` runs it in the background."""

import fcntl
import json
import os
import shutil
import signal
import subprocess
import tempfile

import harness

SOURCE = os.path.join(harness.SOURCE_DIR, "test", "support", "webhookclient")
GO = shutil.which("go")
X_NET = "/usr/share/gocode/src/golang.org/x/net/http2"
AVAILABLE = bool(GO) and os.path.isdir(X_NET)
SKIP_REASON = "Go toolchain or golang-golang-x-net-dev missing (scripts/setup)"


def _work_dir():
    base = harness.BUILD_DIR or os.path.join(tempfile.gettempdir(), "zorvik-e2e")
    return os.path.join(base, "test", "webhookclient")


def binary():
    """The built client; built first when missing or older than its source.
    A lock keeps tests that run at once from building it twice."""
    work = _work_dir()
    os.makedirs(work, exist_ok=True)
    out = os.path.join(work, "webhookclient")
    sources = [os.path.join(SOURCE, f) for f in os.listdir(SOURCE) if f.endswith(".go")]
    with open(os.path.join(work, "build.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(out) and os.path.getmtime(out) >= max(os.path.getmtime(s) for s in sources):
            return out
        env = dict(os.environ, GO111MODULE="off", GOPATH=os.path.join(work, "gopath") + ":/usr/share/gocode",
                   GOCACHE=os.path.join(work, "gocache"), GOFLAGS="", CGO_ENABLED="0")
        built = subprocess.run([GO, "build", "-o", out + ".new", "."], cwd=SOURCE, env=env, capture_output=True,
                               text=True, timeout=600)
        if built.returncode != 0:
            raise AssertionError("go build of the webhook client failed:\n" + built.stderr)
        os.replace(out + ".new", out)
    return out


def run(urls, tokens, ca, *args, timeout=300):
    """Runs the client against `urls` with `tokens` (each list or one value),
    trusting the PEM file `ca`; further flags in `args`. Returns the summary."""
    cmd = [binary(), "-ca", ca]
    for u in [urls] if isinstance(urls, str) else urls:
        cmd += ["-url", u]
    for t in [tokens] if isinstance(tokens, str) else tokens:
        cmd += ["-token", t]
    out = subprocess.run([*cmd, *args], capture_output=True, text=True, timeout=timeout)
    if out.returncode != 0:
        raise AssertionError(f"webhook client exited {out.returncode}: {out.stderr}")
    return json.loads(out.stdout)


class Running:
    """A client started in the background with a progress file; `stop` ends
    it as SIGINT does (reviews in flight finish) and returns its summary."""

    def __init__(self, cmd, work_dir):
        self.progress_file = os.path.join(work_dir, "webhookclient-progress.json")
        self.log_file = os.path.join(work_dir, "webhookclient.log")
        self._log = open(self.log_file, "w")
        if os.path.exists(self.progress_file):
            os.remove(self.progress_file)  # a previous client's
        self.proc = subprocess.Popen([*cmd, "-progress-file", self.progress_file], stdout=subprocess.PIPE,
                                     stderr=self._log, stdin=subprocess.DEVNULL, text=True)

    def progress(self):
        """The counters last written (sent, ok, failed, failovers, target),
        all 0 before the first write."""
        try:
            with open(self.progress_file) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {"sent": 0, "ok": 0, "failed": 0, "failovers": 0, "target": 0}

    def log(self):
        with open(self.log_file) as f:
            return f.read()

    def stop(self, timeout=120):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        out, _ = self.proc.communicate(timeout=timeout)
        self._log.close()
        if self.proc.returncode != 0:
            raise AssertionError(f"webhook client exited {self.proc.returncode}: {self.log()}")
        return json.loads(out)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._log.close()


def start(urls, tokens, ca, work_dir, *args):
    """Starts the client as `run` does, in the background, writing its
    progress and its standard error into `work_dir`."""
    cmd = [binary(), "-ca", ca]
    for u in [urls] if isinstance(urls, str) else urls:
        cmd += ["-url", u]
    for t in [tokens] if isinstance(tokens, str) else tokens:
        cmd += ["-token", t]
    return Running([*cmd, *args], work_dir)
