"""Start-up of the built executable: argument check, configuration file,
the FATAL paths with their exit status, and the order of the start-up lines."""

import socket
import unittest

from harness import ServiceTestCase, config_yaml, free_port, make_cert

BANNER = "Starting Zorvik selvane service version: buildnumber: buildtype:"


class StartupTest(ServiceTestCase):

    def assert_fatal(self, service, message_prefix):
        rc = service.wait_exit()
        self.assertEqual(rc, 255)
        msgs = service.messages()
        fatal = [m for m in msgs if m[0] == "F"]
        self.assertEqual(len(fatal), 1, msgs)
        self.assertTrue(fatal[0][2].startswith(message_prefix), fatal[0][2])
        self.assertEqual(msgs[0][2], BANNER)
        return fatal[0][2]

    def test_wrong_argument_count(self):
        for args in ([], ["a.yaml", "b.yaml"]):
            with self.subTest(args=args):
                s = self.start(args=args)
                msg = self.assert_fatal(s, "Usage: ")
                self.assertRegex(msg, r"^Usage: \S*zorvik-selvane <Config file path>$")
                self.assertEqual(len(s.messages()), 2)  # banner and usage only

    def test_missing_configuration_file(self):
        missing = self.path("nope.yaml")
        s = self.start(args=[missing])
        msg = self.assert_fatal(s, "Failed to read config file ")
        self.assertEqual(msg, f"Failed to read config file {missing}: open {missing}: no such file or directory")

    def test_unparsable_configuration_has_no_echo(self):
        s = self.start('port: "8443"\n')
        msg = self.assert_fatal(s, "Error loading config file ")
        self.assertIn("line 1", msg)
        self.assertFalse(any("Starting service with configuration" in t for t in s.message_texts()))

    def test_self_referencing_alias_is_a_configuration_error(self):
        s = self.start("&a [*a]")
        msg = self.assert_fatal(s, "Error loading config file ")
        self.assertTrue(msg.endswith(": yaml: document too deep: more than 100 levels of nesting after alias expansion"), msg)

    def test_empty_configuration_fails_at_the_reloader(self):
        s = self.start("")
        self.assert_fatal(s, "Failed to create keypair reloader: ")
        texts = s.message_texts()
        self.assertTrue(texts[1].startswith("Starting service with configuration: {"))

    def test_missing_primary_validator_file(self):
        cert, key = make_cert(self.dir)
        missing = self.path("validator.json")
        s = self.start(config_yaml(free_port(), cert, key, extra=f"configfolderpath: {missing}\n"))
        msg = self.assert_fatal(s, "Failure loading primary validator configuration file: ")
        self.assertEqual(msg, "Failure loading primary validator configuration file: "
                              f"Unable to read {missing} : open {missing}: no such file or directory")

    def test_endpoint_the_router_cannot_take(self):
        for endpoint in ("", "authenticate", "/healthz"):
            with self.subTest(endpoint=endpoint):
                cert, key = make_cert(self.dir)
                port = free_port()
                s = self.start(config_yaml(port, cert, key, endpoint=endpoint))
                rc = s.wait_exit()
                self.assertEqual(rc, 255)
                self.assertEqual([m[0] for m in s.messages()].count("F"), 1)
                self.assertFalse(any("Preparing to serve health checks" in t for t in s.message_texts()))

    def test_listen_failures(self):
        cert, key = make_cert(self.dir)
        busy = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        busy.bind(("::", 0))
        busy.listen(1)
        port = busy.getsockname()[1]
        try:
            for p in (port, 70000):
                with self.subTest(port=p):
                    s = self.start(config_yaml(p, cert, key))
                    self.assert_fatal(s, f"Error while beginning to serve TLS on :{p}: ")
        finally:
            busy.close()

    def test_start_up_lines_in_order_and_ignored_provider_without_issuer(self):
        extra = "oidchostconfig:\n  oidcdiscoveryendpoint: https://127.0.0.1:1/.well-known/openid-configuration\n"
        s, port = self.start_default(extra=extra)
        # The budget's line follows the last endpoint's.
        s.wait_for(r"Client memory budget: ")
        texts = s.message_texts()
        self.assertEqual(texts[0], BANNER)
        self.assertTrue(texts[1].startswith("Starting service with configuration: {"))
        self.assertEqual(texts[2:5], [
            "Start background certificate reload routine",
            f"Preparing to serve token review requests on https://localhost:{port}/authenticate",
            f"Preparing to serve health checks on https://localhost:{port}/healthz",
        ])
        # The default budget depends on the machine's cgroup.
        self.assertEqual(len(texts), 6, texts)
        self.assertRegex(texts[5], r"^Client memory budget: \d+ MiB, (the default without a cgroup memory limit|"
                                   r"a quarter of the cgroup memory limit of \d+ MiB)$")
        self.assertEqual(s.proc.poll(), None)

    def test_client_memory_budget_from_the_environment(self):
        s, _ = self.start_default(env={"CLIENT_MEMORY_BUDGET": "+64"})
        s.wait_for(r"Client memory budget: ")
        self.assertEqual(s.message_texts()[-1], "Client memory budget: 64 MiB, from CLIENT_MEMORY_BUDGET")
        for value in ("0", "-1", "64M", " 64", "99999999999999999999"):
            with self.subTest(value=value):
                cert, key = make_cert(self.dir)
                bad = self.start(config_yaml(free_port(), cert, key), env={"CLIENT_MEMORY_BUDGET": value})
                msg = self.assert_fatal(bad, "invalid CLIENT_MEMORY_BUDGET ")
                self.assertEqual(msg, f'invalid CLIENT_MEMORY_BUDGET "{value}": want a positive whole number of MiB')

    def test_an_invalid_variable_ends_start_up_where_it_acts(self):
        # Each case: the variables, the lines before the FATAL (None: the
        # configuration echo), and the FATAL. With several invalid, the one
        # acting first is reported; the drain is read before the file.
        before_serving = [
            "Start background certificate reload routine",
            "Preparing to serve token review requests on https://localhost:{port}/authenticate",
            "Preparing to serve health checks on https://localhost:{port}/healthz",
        ]
        cases = (
            ({"SHUTDOWN_DRAIN_SECONDS": "301", "CONNECTION_ERROR_LOG_INTERVAL": "0"}, [],
             'invalid SHUTDOWN_DRAIN_SECONDS "301": want a whole number of seconds from 0 to 300'),
            ({"PRIMARY_PROVIDER_AUDIENCES": ",", "CERT_RELOAD_INTERVAL": "0", "SERVER_THREADS": "0"}, [None],
             'invalid PRIMARY_PROVIDER_AUDIENCES ",": want client IDs separated by commas, none of them empty'),
            ({"CERT_RELOAD_INTERVAL": "0", "SERVER_THREADS": "0"}, [None],
             'Failed to create keypair reloader: invalid CERT_RELOAD_INTERVAL "0": '
             'want a positive whole number of seconds'),
            ({"SERVER_THREADS": "0", "CLIENT_MEMORY_BUDGET": "0"}, [None] + before_serving,
             'invalid SERVER_THREADS "0": want a whole number from 1 to 1024'),
            ({"CLIENT_MEMORY_BUDGET": "0", "CONNECTION_ERROR_LOG_INTERVAL": "0"}, [None] + before_serving,
             'invalid CLIENT_MEMORY_BUDGET "0": want a positive whole number of MiB'),
        )
        for env, before, message in cases:
            with self.subTest(env=env):
                cert, key = make_cert(self.dir)
                port = free_port()
                s = self.start(config_yaml(port, cert, key), env=env)
                self.assertEqual(self.assert_fatal(s, ""), message)
                texts = s.message_texts()
                self.assertEqual(len(texts), len(before) + 2, texts)
                for got, want in zip(texts[1:-1], before):
                    if want is None:
                        self.assertTrue(got.startswith("Starting service with configuration: {"), got)
                    else:
                        self.assertEqual(got, want.format(port=port))

    def test_an_invalid_reload_interval_ends_start_up_after_the_providers_are_loaded(self):
        # The providers are fetched (and fail, nobody listening) and the
        # audience check is logged before the reloader meets the interval.
        cert, key = make_cert(self.dir)
        issuer = f"https://127.0.0.1:{free_port()}"
        extra = f"oidchostconfig:\n  issuer: {issuer}\n"
        s = self.start(config_yaml(free_port(), cert, key, extra=extra),
                       env={"CERT_RELOAD_INTERVAL": "30s", "PRIMARY_PROVIDER_AUDIENCES": "zorvik",
                            "SERVER_THREADS": "0"})
        self.assertEqual(self.assert_fatal(s, ""), 'Failed to create keypair reloader: '
                                                   'invalid CERT_RELOAD_INTERVAL "30s": want a positive whole number '
                                                   'of seconds')
        msgs = s.messages()
        texts = [m[2] for m in msgs]
        self.assertTrue(texts[1].startswith("Starting service with configuration: {"))
        self.assertEqual(texts[2], f'Audience check for primary OIDCHost {issuer}: accepted audiences ["zorvik"]')
        self.assertEqual(texts[3], f"Begin: Load configuration from endpoint: {issuer}/.well-known/openid-configuration")
        self.assertEqual([t for t in texts if t.startswith("Failure accessing ")][-1].split(" - attempt ")[1][:6],
                         "3 of 3")
        self.assertEqual(msgs[-2][0], "E")
        self.assertTrue(texts[-2].startswith("Failure loading primary OIDCHost validator configuration: "), texts[-2])


if __name__ == "__main__":
    unittest.main()
