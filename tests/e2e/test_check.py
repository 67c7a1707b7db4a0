"""--check: the configuration is loaded and validated, nothing is started. A table of
configurations that must fail, each with what it must say, and ones that must pass."""

import os
import socket
import unittest

from harness import ServiceTestCase, base_env, free_port, run, toml_string, wait_until


class Check(ServiceTestCase, unittest.TestCase):
    def check(self, config_path, env=None):
        return run(["--check", "--config", config_path], env=env)

    def test_bad_configurations_fail_with_their_errors(self):
        long_socket = "/tmp/" + "s" * 110
        nats = ("[translator.nats]\nservers = ['nats://127.0.0.1:4222']\n"
                "token_env = 'QUILLMERE_CHECK_UNSET_TOKEN'")
        # (name, setup(workspace) returning the config path, what standard error must hold, with
        # {ws} standing for the workspace's directory)
        cases = [
            ("file that does not parse",
             lambda ws: ws.file("bad.toml", "[translator\n"),
             ["Error: load config from {ws}/bad.toml", "TOML parse error at line 1"]),
            ("missing file",
             lambda ws: os.path.join(ws.path, "missing.toml"),
             ["Error: load config from {ws}/missing.toml", "No such file or directory"]),
            ("metrics bind without a port",
             lambda ws: ws.config(bind="localhost"),
             ["error: translator.metrics.bind `localhost` is not host:port "
              "(invalid socket address)\n"]),
            ("metrics bind with a port out of range",
             lambda ws: ws.config(bind="127.0.0.1:65536"),
             ["error: translator.metrics.bind `127.0.0.1:65536` is not host:port "
              "(invalid port value)\n"]),
            ("metrics bind with a bracketed host that is no address",
             lambda ws: ws.config(bind="[localhost]:9001"),
             ["error: translator.metrics.bind `[localhost]:9001` is not host:port "
              "(invalid socket address)\n"]),
            ("socket directory missing",
             lambda ws: self.with_socket("run/q.sock"),
             ["error: translator.ipc_socket_path `{ws}/run/q.sock`: directory {ws}/run does not "
              "exist\n"]),
            ("socket directory is a file",
             lambda ws: (ws.file("run", ""), self.with_socket("run/q.sock"))[1],
             ["error: translator.ipc_socket_path `{ws}/run/q.sock`: {ws}/run is not a "
              "directory\n"]),
            ("socket path is a regular file",
             lambda ws: (ws.file("q.sock", "mine"), self.with_socket("q.sock"))[1],
             ["error: translator.ipc_socket_path `{ws}/q.sock` exists and is not a socket\n"]),
            ("socket path too long for a Unix socket",
             lambda ws: self.with_socket(long_socket),
             [f"error: translator.ipc_socket_path `{long_socket}` is 115 bytes long; a Unix "
              "socket path has at most 107\n"]),
            # What a package installs until the operator names a relay.
            ("no relay named",
             lambda ws: (setattr(ws, "upstream_url", ""), ws.config())[1],
             ["error: translator.upstream_url is empty; set it to the relay to read (a ws:// or "
              "wss:// URL)\n"]),
            ("cursor path is a symbolic link",
             lambda ws: (os.symlink("/etc/passwd", ws.cursor_path), ws.config())[1],
             ["error: cursor path {ws}/cursor is a symbolic link\n"]),
            ("NATS secret variable not set",
             lambda ws: ws.config(extra=nats),
             ["error: environment variable QUILLMERE_CHECK_UNSET_TOKEN named by "
              "translator.nats.token_env is not set\n"]),
            ("configuration nested 50,000 levels deep",
             lambda ws: ws.config(extra="[" + ".".join(["k"] * 50000) + "]"),
             ["Error: load config from {ws}/config.toml", "TOML parse error at line 5, column 1",
              "nested deeper than 64 levels (dotted keys, table headers, arrays and inline tables "
              "together)"]),
            ("NUL byte in the cursor path",
             lambda ws: self.with_nul_in_cursor_path(),
             ["Error: load config from {ws}/nul.toml", "TOML parse error at line 3",
              "invalid value for translator.cursor_path: the path holds a NUL byte (\\u0000), "
              "which no file name can"]),
            ("configuration file that is a FIFO",
             lambda ws: (os.mkfifo(os.path.join(ws.path, "fifo.toml")),
                         os.path.join(ws.path, "fifo.toml"))[1],
             ["Error: load config from {ws}/fifo.toml", "not a regular file"]),
            ("every error at once",
             lambda ws: self.with_socket("run/q.sock", bind="nohost", extra="cursor_flush_sec = 5"),
             ["error: unknown key translator.cursor_flush_sec, did you mean cursor_flush_secs?\n"
              "error: translator.metrics.bind `nohost` is not host:port (invalid socket address)\n"
              "error: translator.ipc_socket_path `{ws}/run/q.sock`: directory {ws}/run "
              "does not exist\n"]),
        ]
        for name, setup, expected in self.cases(cases):
            with self.subTest(name):
                path = setup(self.ws)
                before = sorted(os.listdir(self.ws.path))
                status, out, err = self.check(path)
                self.assertEqual((status, out), (1, ""), err)
                for part in expected:
                    self.assertIn(part.replace("{ws}", self.ws.path), err)
                self.assertNotIn("configuration ok", err)
                self.assertEqual(sorted(os.listdir(self.ws.path)), before, "--check wrote a file")

    def mistakes_file(self, type_errors):
        """A config holding every mistake the service runs with but --check refuses, and, when
        `type_errors`, a value of the wrong type in [logging] and another in [translator]."""
        ws = self.ws
        return ws.file("mistakes.toml", "\n".join([
            "[logging]",
            'level = "verbose,upstrem=debug"',
            "format = 5" if type_errors else "",
            "[translator]",
            'upstream_url = "http://127.0.0.1:1/xrpc/x"',
            f"cursor_path = {toml_string(ws.cursor_path)}",
            f"ipc_socket_path = {toml_string(ws.socket_path)}",
            "reconnect_min_delay_ms = 5000",
            "reconnect_max_delay_ms = 1000",
            "cursor_flsh_secs = 5",
            'idle_timeout_secs = "60"' if type_errors else "",
            "[translator.metrics]",
            f'bind = "127.0.0.1:{free_port()}"',
        ]) + "\n")

    def test_every_mistake_in_one_run(self):
        # What the service only warns about, --check refuses; all of it at once, with the type
        # errors of two tables.
        escalated = [
            "error: logging.level item `verbose` is neither a level nor a target of this service "
            "(quillmere_translator, quillmere_translator::upstream, "
            "quillmere_translator::ipc_server, quillmere_translator::nats, or a target under one "
            "of them); it changes nothing\n",
            "error: logging.level item `upstrem=debug` is neither a level nor a target of this "
            "service",
            "error: translator.upstream_url `http://127.0.0.1:1/xrpc/x` cannot be used "
            "(unsupported URL scheme: http); every connection attempt will fail until it is "
            "fixed\n",
            "error: translator.reconnect_min_delay_ms 5000 is above "
            "translator.reconnect_max_delay_ms 1000\n",
            "error: unknown key translator.cursor_flsh_secs, did you mean cursor_flush_secs?\n",
        ]
        type_errors = [
            "Error: load config from {ws}/mistakes.toml",
            "TOML parse error at line 3, column 10",
            "logging.format: 5 is not a string",
            "TOML parse error at line 11, column 21",
            'translator.idle_timeout_secs: "60" is not a whole number of seconds of at least 1',
        ]
        cases = [("loads", False, escalated), ("type errors too", True, escalated + type_errors)]
        for name, with_type_errors, expected in self.cases(cases):
            with self.subTest(name):
                status, out, err = self.check(self.mistakes_file(with_type_errors))
                self.assertEqual((status, out), (1, ""), err)
                for part in expected:
                    self.assertIn(part.replace("{ws}", self.ws.path), err)
                self.assertNotIn("warning:", err)

    def test_the_service_runs_with_what_check_refuses(self):
        # The start keeps its leniency: the mistakes are warnings and the service serves.
        path = self.mistakes_file(type_errors=False)
        service = self.start(path, wait_listening=False)
        wait_until(lambda: os.path.exists(self.ws.socket_path) or service.proc.poll() is not None,
                   what="the IPC socket")
        self.assertIsNone(service.proc.poll(), service.stderr_lines)
        err = "\n".join(service.stderr_lines)
        for part in ["warning: logging.level item `verbose` is neither a level nor a target",
                     "warning: logging.level item `upstrem=debug` is neither a level nor a target",
                     "warning: translator.upstream_url `http://127.0.0.1:1/xrpc/x` cannot be used",
                     "warning: translator.reconnect_min_delay_ms 5000 is above "
                     "translator.reconnect_max_delay_ms 1000",
                     "warning: unknown key translator.cursor_flsh_secs"]:
            self.assertIn(part, err)
        # A value of the wrong type stops the start, as it always has, naming every one.
        status, out, err = run(["--config", self.mistakes_file(type_errors=True)])
        self.assertEqual((status, out), (1, ""), err)
        self.assertIn("logging.format: 5 is not a string", err)
        self.assertIn('translator.idle_timeout_secs: "60" is not a whole number of seconds', err)

    @unittest.skipIf(os.path.exists("/run/quillmere"), "the unit's runtime directory exists here")
    def test_directory_the_service_manager_creates(self):
        # /run/quillmere exists only while the unit runs: a check before the first start is
        # not refused for it, one under the unit (RUNTIME_DIRECTORY set) is.
        note = ("note: translator.ipc_socket_path `{sock}`: directory {dir} does not exist yet; "
                "it will be created by the service manager\n")
        missing = "error: translator.ipc_socket_path `{sock}`: directory {dir} does not exist\n"
        cases = [
            ("the unit's runtime directory", "/run/quillmere/q.sock", None, 0, note),
            ("an instance's directory", "/run/quillmere/edge/q.sock", None, 0, note),
            ("under the unit", "/run/quillmere/q.sock", "/run/quillmere", 1, missing),
            ("deeper than an instance", "/run/quillmere/a/b/q.sock", None, 1, missing),
            ("another directory of /run", "/run/quillmere-other/q.sock", None, 1, missing),
        ]
        for name, sock, runtime_directory, status, text in self.cases(cases):
            with self.subTest(name):
                self.ws.socket_path = sock
                path = self.ws.config(bind=f"127.0.0.1:{free_port()}")
                result = self.check(path, env=base_env(RUNTIME_DIRECTORY=runtime_directory))
                self.assertEqual(result[0], status, result)
                self.assertIn(text.format(sock=sock, dir=os.path.dirname(sock)), result[2])
                self.assertEqual(result[1], "configuration ok\n" if status == 0 else "")

    def with_nul_in_cursor_path(self):
        """A config whose cursor path holds a NUL byte, written as TOML writes it."""
        with open(self.ws.config()) as f:
            text = f.read()
        quoted = f'cursor_path = "{self.ws.cursor_path}"'
        self.assertIn(quoted, text)
        return self.ws.file("nul.toml", text.replace(quoted, quoted[:-1] + '\\u0000.old"'))

    def with_socket(self, socket_path, bind=None, extra=""):
        """A config whose socket is `socket_path`, relative to the workspace."""
        self.ws.socket_path = os.path.join(self.ws.path, socket_path)
        return self.ws.config(bind=bind, extra=extra)

    def test_good_configurations_pass_and_start_nothing(self):
        cases = [
            ("minimal", {}, "", ""),
            ("limits set", {}, "cursor_flush_secs = 1\ndrain_timeout_ms = 10", ""),
            ("a name for the metrics host, not looked up", {"bind": "metrics.invalid:9001"}, "", ""),
            ("bracketed IPv6 host", {"bind": "[::1]:9001"}, "", ""),
            ("a stale socket file is no error", {"stale_socket": True}, "", ""),
            ("warnings do not fail the check", {"bind": "127.0.0.1:0"}, "wanted_collections = ['post']",
             "warning: translator.wanted_collections entry `post` is not a valid NSID\n"),
            # The channel's slots are taken as events come to be held (see test_bounds).
            ("a broadcast_buffer far above what is ever held", {}, "broadcast_buffer = 134217728",
             ""),
        ]
        for name, options, extra, warnings in self.cases(cases):
            with self.subTest(name):
                ws = self.ws
                if options.get("stale_socket"):
                    stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    stale.bind(ws.socket_path)
                    stale.close()
                # The relay's port listens: a check must not connect to it.
                relay = socket.socket()
                relay.bind(("127.0.0.1", 0))
                relay.listen(4)
                relay.setblocking(False)
                self.addCleanup(relay.close)
                ws.upstream_url = f"ws://127.0.0.1:{relay.getsockname()[1]}/xrpc/x"
                metrics_port = free_port()
                path = ws.config(bind=options.get("bind", f"127.0.0.1:{metrics_port}"), extra=extra)
                before = sorted(os.listdir(ws.path))
                status, out, err = self.check(path)
                self.assertEqual((status, out, err), (0, "configuration ok\n", warnings))
                self.assertEqual(sorted(os.listdir(ws.path)), before, "--check wrote a file")
                with self.assertRaises(BlockingIOError):
                    relay.accept()

    def test_variable_names_the_file_and_the_service_sees_the_same(self):
        path = self.ws.config(bind=f"127.0.0.1:{free_port()}")
        status, out, _ = run(["--check"], env=base_env(QUILLMERE_CONFIG=path))
        self.assertEqual((status, out), (0, "configuration ok\n"))
        # What --check passes, the service starts with.
        service = self.start(path)
        service.wait_for_line("IPC socket listening")

    def test_check_on_a_running_service_configuration(self):
        # A live instance on the socket is not the check's business: it is run before restarts.
        path = self.ws.config(bind=f"127.0.0.1:{free_port()}")
        service = self.start(path)
        service.wait_for_line("IPC socket listening")
        self.assertEqual(self.check(path)[:2], (0, "configuration ok\n"))
        self.assertIsNone(service.proc.poll())


if __name__ == "__main__":
    unittest.main()
