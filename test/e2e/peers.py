"""The peers of test/peers as the end-to-end tests run them: the OpenID Connect
mock provider from npm (with its run-time controls) and the scripted HTTPS
stub, each on loopback with a certificate issued by a test CA."""

import base64
import json
import os
import queue
import subprocess
import threading
import urllib.parse

import harness

PEERS = os.path.join(harness.SOURCE_DIR, "test", "peers")
NODE_PEERS_INSTALLED = os.path.exists(os.path.join(PEERS, "node_modules", "oauth2-mock-server"))


def ca_data(ca_cert):
    """A CA certificate as the configuration's tls.certificateauthoritydata."""
    with open(ca_cert, "rb") as f:
        return base64.b64encode(f.read()).decode()


def provider_section(key, issuer, ca_cert=None, claims=""):
    text = f"{key}:\n  issuer: {harness.yaml_quote(issuer)}\n"
    if ca_cert:
        text += f"  tls:\n    certificateauthoritydata: {ca_data(ca_cert)}\n"
    return text + claims


class _Process:
    """A peer whose standard output is read line by line in the background."""

    def __init__(self, cmd):
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.PIPE)
        self._lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in iter(self.proc.stdout.readline, b""):
            self._lines.put(line.decode().strip())

    def next_line(self, what):
        try:
            return self._lines.get(timeout=harness.START_TIMEOUT)
        except queue.Empty:
            self.stop()
            raise AssertionError(f"no {what} from {self.proc.args[1]}: " + self.proc.stderr.read().decode())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            stream.close()


class Provider(_Process):
    """test/peers/oidc_provider.js on 127.0.0.1 with a certificate of `ca`;
    `port` 0 picks a free one. Its first signing key has the id `kid`.
    `client_algs` ({client id: algorithm}) registers clients whose ID tokens
    are signed with that algorithm."""

    def __init__(self, directory, ca, name, port=0, kid="initial", client_algs=None):
        cert, key = harness.make_cert(directory, name=name, ca=ca)
        self.ca_cert = ca[0]
        self._control = threading.Lock()
        extra = [a for client, alg in (client_algs or {}).items() for a in ("--client-alg", f"{client}={alg}")]
        super().__init__(["node", os.path.join(PEERS, "oidc_provider.js"), "--cert", cert, "--key", key,
                          "--host", "127.0.0.1", "--port", str(port), "--kid", kid, *extra])
        first = self.next_line("start")
        if not first.startswith("ISSUER "):
            raise AssertionError("unexpected provider output: " + first)
        self.issuer = first[len("ISSUER "):]

    def _command(self, line):
        with self._control:
            self.proc.stdin.write((line + "\n").encode())
            self.proc.stdin.flush()
            reply = self.next_line("answer to " + line)
        if reply.startswith("ERROR"):
            raise AssertionError(f"provider: {line}: {reply}")
        return reply

    def add_key(self, kid):
        """Publishes a new key and signs with it from now on."""
        self._command("add " + kid)

    def drop_key(self, kid):
        """Takes a key out of the published set."""
        self._command("drop " + kid)

    def fetches(self):
        """{"discovery": n, "keyset": m}: the provider's documents fetched so far."""
        return json.loads(self._command("count")[len("COUNT "):])

    def id_token(self, claims, client_id="zorvik"):
        """An ID token from the provider's own token endpoint (password grant),
        issued to `client_id` and signed with the current signing key."""
        form = urllib.parse.urlencode({"grant_type": "password", "username": "dev1", "client_id": client_id,
                                       "claims": json.dumps(claims)})
        out = subprocess.run(["curl", "-sS", "--max-time", "60", "--cacert", self.ca_cert, "--data-binary", form,
                              self.issuer + "/token"], capture_output=True, timeout=90)
        assert out.returncode == 0, out.stderr
        return json.loads(out.stdout)["id_token"]


class Stub(_Process):
    """test/peers/https_stub.py on 127.0.0.1 with a certificate of `ca`,
    answering `routes` (see the stub); `base` is its https://127.0.0.1:port."""

    def __init__(self, directory, ca, name, routes):
        cert, key = harness.make_cert(directory, name=name, ca=ca)
        self.ca_cert = ca[0]
        super().__init__(["/usr/bin/python3", os.path.join(PEERS, "https_stub.py"), "--cert", cert, "--key", key,
                          "--routes", json.dumps(routes)])
        first = self.next_line("start")
        if not first.startswith("PORT "):
            raise AssertionError("unexpected stub output: " + first)
        self.base = "https://127.0.0.1:" + first[len("PORT "):]

    def requests(self, path):
        """How many requests for `path` the stub has seen."""
        out = subprocess.run(["curl", "-sS", "--max-time", "30", "--cacert", self.ca_cert, self.base + "/__requests"],
                             capture_output=True, timeout=60)
        assert out.returncode == 0, out.stderr
        return sum(1 for r in json.loads(out.stdout) if r[1] == path)
