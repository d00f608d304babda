"""The serving certificate follows the files on disk: reloads seen through
real TLS handshakes, the end of the process when the certificate file goes
away, and handshakes racing with reloads."""

import os
import shutil
import socket
import ssl
import subprocess
import threading
import time
import unittest

import harness

RELOAD_ENV = {"CERT_RELOAD_INTERVAL": "1"}


def der_of_file(path):
    with open(path) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


def served_by_s_client(port, servername):
    """DER of the leaf certificate that openssl s_client is shown."""
    name_args = ["-servername", servername] if servername else ["-noservername"]
    out = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", *name_args],
                         input="", capture_output=True, text=True, timeout=60)
    begin = out.stdout.find("-----BEGIN CERTIFICATE-----")
    end = out.stdout.find("-----END CERTIFICATE-----")
    if begin < 0 or end < 0:
        return None
    return ssl.PEM_cert_to_DER_cert(out.stdout[begin:end + len("-----END CERTIFICATE-----")] + "\n")


def handshake(port, server_name="localhost"):
    """One complete TLS handshake; the DER of the certificate the server sent."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=60) as raw:
        with ctx.wrap_socket(raw, server_hostname=server_name) as tls:
            return tls.getpeercert(binary_form=True)


class ReloaderTest(harness.ServiceTestCase):

    def setUp(self):
        super().setUp()
        self.service, self.port = self.start_default(env=RELOAD_ENV)
        self.reload_line = f"try to reload cert and configure tuskeno since {self.cert} is updated"
        self.first_der = der_of_file(self.cert)

    def reloads(self):
        return self.service.message_texts().count(self.reload_line)

    def install(self, cert, key):
        """Replaces the served files, key first, each by an atomic rename, so
        that any tick that sees the new certificate also sees its key."""
        for src, dst in ((key, self.key), (cert, self.cert)):
            tmp = dst + ".tmp"
            shutil.copyfile(src, tmp)
            os.replace(tmp, dst)

    def new_pair(self, name):
        cert, key = harness.make_cert(self.dir, name)
        return cert, key, der_of_file(cert)

    def test_named_handshakes_follow_reloads_unnamed_keep_the_startup_certificate(self):
        harness.wait_until(lambda: self.reloads() >= 1, what="the first reload pass")
        cert, key, new_der = self.new_pair("second")
        self.install(cert, key)
        harness.wait_until(lambda: served_by_s_client(self.port, "localhost") == new_der, interval=0.2,
                           what="the new certificate through the hook")
        self.assertEqual(served_by_s_client(self.port, None), self.first_der)
        texts = self.service.message_texts()
        self.assertGreaterEqual(texts.count(self.reload_line), 2)
        self.assertFalse([t for t in texts if t.startswith("Keeping old TLS certificate")], texts)

    def reloader_wakeups(self):
        """How often the reloader's thread has gone to sleep: once per tick."""
        task_dir = f"/proc/{self.service.proc.pid}/task"
        for tid in os.listdir(task_dir):
            try:
                with open(f"{task_dir}/{tid}/comm") as f:
                    if f.read().strip() != "cert-reloader":
                        continue
                with open(f"{task_dir}/{tid}/status") as f:
                    for line in f:
                        if line.startswith("voluntary_ctxt_switches:"):
                            return int(line.split()[1])
            except FileNotFoundError:
                continue
        raise AssertionError("no cert-reloader thread")

    def test_unchanged_files_are_not_reloaded_again(self):
        harness.wait_until(lambda: self.reloads() >= 1, what="the first reload pass")
        after_first = self.reloader_wakeups()
        harness.wait_until(lambda: self.reloader_wakeups() >= after_first + 3, what="three more ticks")
        self.assertEqual(self.reloads(), 1)
        self.assertEqual(served_by_s_client(self.port, "localhost"), self.first_der)

    def test_deleted_certificate_ends_the_process(self):
        harness.wait_until(lambda: self.reloads() >= 1, what="the first reload pass")
        os.remove(self.cert)
        self.assertEqual(self.service.wait_exit(), 255)
        fatal = [m for m in self.service.messages() if m[0] == "F"]
        self.assertEqual(len(fatal), 1, self.service.lines())
        self.assertEqual(fatal[0][2], f"stat {self.cert}: no such file or directory")

    def test_handshakes_racing_with_reloads_each_get_one_whole_certificate(self):
        harness.wait_until(lambda: self.reloads() >= 1, what="the first reload pass")
        a = (self.path("a.crt"), self.path("a.key"), self.first_der)
        shutil.copyfile(self.cert, a[0])
        shutil.copyfile(self.key, a[1])
        b = self.new_pair("b")
        stop = threading.Event()
        seen, failures = [], []
        lock = threading.Lock()

        def hammer():
            while not stop.is_set():
                try:
                    der = handshake(self.port)
                except Exception as e:  # every handshake must complete
                    with lock:
                        failures.append(repr(e))
                    continue
                with lock:
                    seen.append(der)

        workers = [threading.Thread(target=hammer, daemon=True) for _ in range(4)]
        for w in workers:
            w.start()
        try:
            for target in (b, a, b):
                before = self.reloads()
                time.sleep(0.05)  # the new files get a later modification time
                self.install(target[0], target[1])
                harness.wait_until(lambda: self.reloads() > before and handshake(self.port) == target[2],
                                   interval=0.1, what="a reload")
        finally:
            stop.set()
            for w in workers:
                w.join(120)
        self.assertEqual(failures, [])
        self.assertTrue(seen)
        self.assertEqual(set(seen) - {a[2], b[2]}, set())
        self.assertIn(b[2], seen)
        self.assertEqual(self.service.proc.poll(), None)
        self.assertFalse([l for l in self.service.stderr_lines() if "ThreadSanitizer" in l or "Sanitizer" in l])


if __name__ == "__main__":
    unittest.main()
