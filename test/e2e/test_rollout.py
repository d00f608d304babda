"""Rollouts as a cluster makes them, seen by the API server's own webhook
client (test/support/webhookclient: its HTTP/2 or HTTP/1.1 transport and its
retries): two instances, the client sending to the first until a connection
to it is refused, then to the other, while the first is stopped with SIGTERM
and started again. With SHUTDOWN_DRAIN_SECONDS no review fails; without it
the client sees only the errors the README lists. Run under
ThreadSanitizer by scripts/test."""

import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest

import harness
import webhook_client
from hostile import sanitized

ISSUER = "https://rollout.zorvik.test"
USER = "sso:ann@lab"
DRAIN = 5
ROLLOUTS = 3  # A while B serves, B while A (restarted) serves, A again
PROTOCOLS = (("h2", "HTTP/2.0"), ("http/1.1", "HTTP/1.1"))

# What a client may see when an instance ends without a drain: a connection
# reset (a write then fails with EPIPE), an EOF on a request already sent
# (on a kept-alive HTTP/1.1 connection Go words it "server closed idle
# connection"), a refused connect, an HTTP/2 connection lost or closed under
# it.
ERRORS_WITHOUT_DRAIN = re.compile(r"connection reset by peer|broken pipe|(^|: )(unexpected )?EOF$|connection refused|"
                                  r"^http: server closed idle connection$|http2: client connection (lost|force closed)")


def seconds_of_day(clock):
    """"15:05:22.048005", as the service's and the client's log lines have
    the time, in seconds."""
    h, m, sec = clock.split(":")
    return int(h) * 3600 + int(m) * 60 + float(sec)


def within(t, start, end):
    # Differences taken modulo a day, for a run across midnight.
    return (t - start + 43200) % 86400 - 43200 >= 0 and (end - t + 43200) % 86400 - 43200 >= 0


def reviews_answered(metrics_address):
    """Reviews the instance has answered, from its metrics; None once its
    metrics listener is gone."""
    out = subprocess.run(["curl", "-sS", "--max-time", "5", f"http://{metrics_address}/metrics"],
                         capture_output=True, text=True)
    if out.returncode != 0:
        return None
    samples = harness.parse_metrics(out.stdout)
    return sum(v for (name, _), v in samples.items() if name == "zorvik_token_reviews_total")


class Instance:

    def __init__(self, service, port):
        self.service, self.port = service, port
        self.metrics = service.wait_for(r"Serving metrics on http://(\S+)/metrics").group(1)
        self.url = f"https://127.0.0.1:{port}/authenticate"


@unittest.skipUnless(webhook_client.AVAILABLE, webhook_client.SKIP_REASON)
class RolloutTest(harness.ServiceTestCase):

    def setUp(self):
        super().setUp()
        self.validator, self.token = self.signed_validator_file("rollout.json", ISSUER)
        self.cert, self.key = harness.make_cert(self.dir)
        webhook_client.binary()  # built before the clock matters

    def start_instance(self, port, drain):
        env = {"METRICS_ADDRESS": "127.0.0.1:0"}
        if drain is not None:
            env["SHUTDOWN_DRAIN_SECONDS"] = str(drain)
        config = self.write(f"config-{port}.yaml",
                            harness.config_yaml(port, self.cert, self.key,
                                                extra=f"configfolderpath: {harness.yaml_quote(self.validator)}\n"))
        service = self.start(args=[config], env=env)
        service.wait_serving()
        harness.wait_until(lambda: harness._can_connect(port), what=f"port {port}")
        return Instance(service, port)

    def start_client(self, instances, protocol):
        client = webhook_client.start([i.url for i in instances], self.token, self.cert, self.dir,
                                      "-order", "in-order", "-duration", "10m", "-workers", "8",
                                      "-protocol", protocol, "-user", USER, "-verbose")
        self.addCleanup(client.kill)
        return client

    def wait_for_client(self, client, predicate, what):
        try:
            harness.wait_until(predicate, timeout=120, what=what)
        except AssertionError:
            # Where the client is stuck: Go dumps its goroutines on SIGQUIT.
            progress = client.progress()
            client.proc.send_signal(signal.SIGQUIT)
            client.proc.wait(30)
            services = [(s.proc.args[-1], s.proc.poll(), s.lines()[-3:]) for s in self._services]
            raise AssertionError(f"timed out waiting for {what}: client at {progress}; services {services}; "
                                 f"client log:\n{client.log()[-20000:]}") from None

    def wait_for_reviews(self, client, count, what):
        """Waits until `count` more reviews were answered as expected."""
        target = client.progress()["ok"] + count
        self.wait_for_client(client, lambda: client.progress()["ok"] >= target, f"{count} reviews {what}")

    def wait_for_failover(self, client, index):
        self.wait_for_client(client, lambda: client.progress()["target"] == index,
                             f"the client to move on to target {index}")

    def scale(self, instance):
        # Under a sanitizer the service answers ten times slower or worse.
        return 10 if sanitized(instance.service.proc.pid) else 1

    def test_rollouts_with_a_drain_lose_no_review(self):
        for protocol, proto_name in PROTOCOLS:
            with self.subTest(protocol=protocol):
                ports = [harness.free_port(), harness.free_port()]
                instances = [self.start_instance(p, DRAIN) for p in ports]
                slow = self.scale(instances[0])
                warm_up = 2000 // slow
                client = self.start_client(instances, protocol)
                figures, closes = [], []
                self.wait_for_reviews(client, warm_up, "before the first rollout")
                for n in range(ROLLOUTS):
                    rolled, serving = n % 2, 1 - n % 2
                    ok_before = client.progress()["ok"]
                    during, close = self.roll(instances[rolled])
                    closes.append(close)
                    self.wait_for_failover(client, serving)
                    # Restarted on its port while the other serves; the client
                    # comes back to it when the other is rolled.
                    instances[rolled] = self.start_instance(ports[rolled], DRAIN)
                    self.wait_for_reviews(client, warm_up, "after the rollout")
                    figures.append((client.progress()["ok"] - ok_before, during))
                summary = client.stop()
                print(f"\n{protocol}: {summary['ok']} reviews in {summary['seconds']:.1f} s; per rollout "
                      f"(reviews from one signal to the next's start, of them answered by the draining instance "
                      f"during its drain): {figures}; failovers {summary['failovers']}, retried "
                      f"{summary['retried_errors']}", file=sys.stderr)
                self.assertEqual(summary["failed"], 0, f"{summary['errors']}; client log:\n" + client.log()[-5000:])
                self.assertEqual(summary["ok"], summary["sent"], summary)
                self.assertEqual(list(summary["statuses"]), ["200"], summary)
                self.assertEqual(list(summary["protocols"]), [proto_name], summary)
                self.assertGreaterEqual(summary["failovers"], ROLLOUTS)
                # The client kept sending to each draining instance until
                # its listener closed, and was answered there (thousands in
                # 5 s, a thousand or more on a loaded machine or under a
                # sanitizer).
                for _, during in figures:
                    self.assertGreaterEqual(during, 100, figures)
                # Nothing the client sent during a drain was reset. A retry
                # is allowed only at the listener's close: a connect the
                # kernel completes between the last accept and the close is
                # reset, a race no server can close (seen in none of dozens
                # of runs).
                retried = re.findall(r"^(\S+) retrying after: (.*)$", client.log(), re.M)
                self.assertEqual([(t, e) for t, e in retried
                                  if not any(within(seconds_of_day(t), *c) for c in closes)], [],
                                 f"listener closes at {closes}")
                for instance in instances:
                    instance.service.proc.send_signal(signal.SIGKILL)
                    instance.service.wait_exit()

    def roll(self, instance):
        """SIGTERM with a drain: waits for the exit (status 0) and returns the
        reviews the instance answered after the drain had begun (a lower
        bound: counted from its metrics, read after the drain's first line
        and until its metrics listener went away with the process), and
        the times (seconds of the day) between which its listener closed."""
        service = instance.service
        service.proc.send_signal(signal.SIGTERM)
        began = service.wait_for(rf"^I\d{{4}} (\S+) .*Received SIGTERM: draining connections for {DRAIN} seconds "
                                 r"before exiting").group(1)
        at_signal = last = reviews_answered(instance.metrics)
        self.assertIsNotNone(at_signal)
        while service.proc.poll() is None:
            now = reviews_answered(instance.metrics)
            if now is None:
                break
            last = now
            time.sleep(0.1)
        rc = service.wait_exit(timeout=DRAIN + 30)
        self.assertEqual(rc, 0, "the draining instance's last lines:\n" + "\n".join(service.lines()[-20:]) +
                         "\nstandard error:\n" + "\n".join([l for l in service.stderr_lines() if "TLS handshake error" not in l][-80:]))
        over = service.wait_for(r"^I\d{4} (\S+) .*Drain over: exiting with \d+ connections still open").group(1)
        # The log line comes before the drain's clock starts; the client logs
        # a retry after the error.
        return int(last - at_signal), (seconds_of_day(began) + DRAIN - 0.2, seconds_of_day(over) + 1.0)

    def test_without_a_drain_the_client_sees_only_the_listed_errors(self):
        for protocol, _ in PROTOCOLS:
            with self.subTest(protocol=protocol):
                ports = [harness.free_port(), harness.free_port()]
                instances = [self.start_instance(p, None) for p in ports]
                slow = self.scale(instances[0])
                client = self.start_client(instances, protocol)
                self.wait_for_reviews(client, 2000 // slow, "before the rollout")
                instances[0].service.proc.send_signal(signal.SIGTERM)
                self.assertEqual(instances[0].service.wait_exit(timeout=10), -signal.SIGTERM)
                self.wait_for_failover(client, 1)
                self.wait_for_reviews(client, 2000 // slow, "after the rollout")
                summary = client.stop()
                print(f"\n{protocol} without a drain: {summary['ok']} reviews, failed {summary['errors']}, "
                      f"retried {summary['retried_errors']}", file=sys.stderr)
                seen = list(summary["errors"]) + list(summary["retried_errors"])
                self.assertEqual([e for e in seen if not ERRORS_WITHOUT_DRAIN.search(e)], [], summary)
                self.assertEqual(summary["ok"] + summary["failed"], summary["sent"], summary)
                instances[1].service.proc.send_signal(signal.SIGKILL)
                instances[1].service.wait_exit()
