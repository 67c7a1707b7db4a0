"""Loading the configuration file: where the path comes from, the error exit for files that
cannot be read or parsed, and the defaults of a minimal file seen through the service."""

import os
import socket
import unittest

from harness import ServiceTestCase, base_env, free_port, run, toml_string


MIB = 1024 * 1024


def load_error(path, cause):
    return f"Error: load config from {path}\n\nCaused by:\n    {cause}\n"


def deep_key(levels):
    """A dotted key of `levels` components."""
    return ".".join(["k"] * levels)


class ConfigErrors(ServiceTestCase, unittest.TestCase):
    def assert_error_exit(self, args, expected_stderr, env=None):
        status, out, err = run(args, env=env)
        self.assertEqual(status, 1)
        self.assertEqual(out, "")  # no log line: logging does not exist yet
        self.assertEqual(err, expected_stderr)

    def test_files_that_cannot_be_read(self):
        missing = os.path.join(self.ws.path, "missing.toml")
        not_utf8 = self.ws.file("latin1.toml", b"[translator]\nupstream_url = \"caf\xe9\"\n")
        # Read as it is, a FIFO holds the reader until someone writes to it.
        fifo = os.path.join(self.ws.path, "fifo.toml")
        os.mkfifo(fifo)
        with open(self.ws.config()) as f:
            too_large = self.ws.file("large.toml", f.read() + "#" * MIB)
        cases = [
            ("missing", missing, "No such file or directory"),
            ("directory", self.ws.path, "Is a directory"),
            ("invalid UTF-8", not_utf8, "stream did not contain valid UTF-8"),
            ("FIFO", fifo, "not a regular file"),
            ("device", "/dev/zero", "not a regular file"),
            ("larger than 1 MiB", too_large,
             "larger than 1048576 bytes, the most a configuration file may hold"),
        ]
        for name, path, cause in cases:
            with self.subTest(name):
                self.assert_error_exit(["--config", path], load_error(path, cause))

    def test_files_that_cannot_be_parsed(self):
        cases = [
            ("malformed", "[translator\n",
             "TOML parse error at line 1, column 12\n"),
            ("misspelt key", "[translator]\nupstream = 'x'\ncursor_path = 'c'\n"
             "ipc_socket_path = 's'\n",
             "TOML parse error at line 1, column 1\n"),
            ("negative integer", "[translator]\nupstream_url = 'x'\ncursor_path = 'c'\n"
             "ipc_socket_path = 's'\ncursor_flush_secs = -1\n",
             "TOML parse error at line 5, column 21\n"),
            ("zero broadcast buffer", "[translator]\nupstream_url = 'x'\ncursor_path = 'c'\n"
             "ipc_socket_path = 's'\nbroadcast_buffer = 0\n",
             "TOML parse error at line 5, column 20\n"),
            # Deep enough to exhaust the stack of the TOML reader, which never sees it.
            ("header nested 50,000 levels deep", "[translator]\nupstream_url = 'x'\n"
             "cursor_path = 'c'\nipc_socket_path = 's'\n[" + deep_key(50000) + "]\n",
             "TOML parse error at line 5, column 1\n"),
            ("key nested 65 levels deep", deep_key(65) + " = 1\n[translator]\n",
             "TOML parse error at line 1, column 1\n"),
            ("NUL byte in a path", "[translator]\nupstream_url = 'x'\n"
             "cursor_path = \"c\\u0000.old\"\nipc_socket_path = 's'\n",
             "TOML parse error at line 3, column 15\n"),
        ]
        for name, text, first_line in cases:
            with self.subTest(name):
                path = self.ws.file("bad.toml", text)
                status, out, err = run(["--config", path])
                self.assertEqual(status, 1)
                self.assertEqual(out, "")
                self.assertTrue(
                    err.startswith(f"Error: load config from {path}\n\nCaused by:\n    {first_line}"),
                    err)
        path = self.ws.file("bad.toml", "[translator]\nupstream = 'x'\n")
        self.assertIn("    missing field `upstream_url`\n", run(["--config", path])[2])

    def test_option_wins_over_variable(self):
        option_file = os.path.join(self.ws.path, "from-option.toml")
        variable_file = os.path.join(self.ws.path, "from-variable.toml")
        env = base_env(QUILLMERE_CONFIG=variable_file)
        self.assert_error_exit(["--config", option_file],
                               load_error(option_file, "No such file or directory"), env=env)
        self.assert_error_exit([], load_error(variable_file, "No such file or directory"), env=env)


class ConfigDefaults(ServiceTestCase, unittest.TestCase):
    def test_minimal_file_runs_with_the_defaults(self):
        # The default bind is the point here; skip rather than fail when something holds it.
        with socket.socket() as probe:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                probe.bind(("127.0.0.1", 9001))
            except OSError:
                self.skipTest("127.0.0.1:9001 is in use on this machine")
        service = self.start(self.ws.config())
        # level "info" and format "pretty": the INFO start line, as text.
        self.assertRegex(service.stdout_lines[0],
                         r"^\S+Z  INFO quillmere_translator: quillmere-translator starting ")
        self.assertRegex(service.wait_for_line("metrics endpoint listening"),
                         r" bind=127\.0\.0\.1:9001$")

    def test_accepted_forms(self):
        ws = self.ws
        bind = f"127.0.0.1:{free_port()}"
        cases = [
            ("byte-order mark and unknown keys everywhere",
             b"\xef\xbb\xbfsurplus = 1\n[logging]\nlevel = 'info'\ncolour = true\n"
             b"[translator]\n" + f"upstream_url = '{ws.upstream_url}'\ncursor_path = "
             f"'{ws.cursor_path}'\nipc_socket_path = '{ws.socket_path}'\nspeed = 'fast'\n"
             f"[translator.metrics]\nbind = '{bind}'\nport = 1\n[extra]\nx = 1\n".encode()),
            ("translator as an array", (
                f"translator = ['{ws.upstream_url}', '{ws.cursor_path}', 5, 500, 30000, [], "
                f"'{ws.socket_path}', 10000, {{ bind = '{bind}' }}]\n").encode()),
        ]
        for name, text in cases:
            with self.subTest(name):
                service = self.start(ws.file("forms.toml", text))
                self.assertTrue(service.wait_for_line("metrics endpoint listening")
                                .endswith(f"bind={bind}"))
                service.stop()


class ConfigWarnings(ServiceTestCase, unittest.TestCase):
    def text(self, top="", logging="", translator="", metrics=""):
        """A config file: `top` before the tables, then [logging], [translator] and
        [translator.metrics] with the required keys and the lines given for each."""
        ws = self.ws
        self.bind = f"127.0.0.1:{free_port()}"
        return (f"{top}\n[logging]\n{logging}\n[translator]\n"
                f"upstream_url = {toml_string(ws.upstream_url)}\n"
                f"cursor_path = {toml_string(ws.cursor_path)}\n"
                f"ipc_socket_path = {toml_string(ws.socket_path)}\n{translator}\n"
                f"[translator.metrics]\nbind = {toml_string(self.bind)}\n{metrics}\n")

    def warnings_of(self, text):
        """The "warning: " lines on standard error of a service started with `text`, which must
        start all the same."""
        service = self.start(self.ws.file("warned.toml", text), wait_listening=False)
        self.assertTrue(service.wait_for_line("metrics endpoint listening")
                        .endswith(f"bind={self.bind}"))
        service.stop()
        return [line for line in service.stderr_lines if line.startswith("warning: ")]

    def test_unknown_keys_are_named_with_a_suggestion_when_one_is_close(self):
        cases = [
            ("top level, close", dict(top="loggin = 1"),
             "warning: unknown key loggin, did you mean logging?"),
            ("top level, far", dict(top="zzz = 1"), "warning: unknown key zzz"),
            ("logging, close", dict(logging="levle = 'info'"),
             "warning: unknown key logging.levle, did you mean level?"),
            ("logging, far", dict(logging="colour = true"), "warning: unknown key logging.colour"),
            ("translator, close", dict(translator="cursor_flush_sec = 5"),
             "warning: unknown key translator.cursor_flush_sec, did you mean cursor_flush_secs?"),
            ("translator, close to a new key", dict(translator="idle_timeout_sec = 5"),
             "warning: unknown key translator.idle_timeout_sec, did you mean idle_timeout_secs?"),
            ("translator, far", dict(translator="zzz = 1"), "warning: unknown key translator.zzz"),
            ("metrics, close", dict(metrics="bnd = '127.0.0.1:1'"),
             "warning: unknown key translator.metrics.bnd, did you mean bind?"),
            ("metrics, far", dict(metrics="port = 1"),
             "warning: unknown key translator.metrics.port"),
        ]
        for name, parts, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.warnings_of(self.text(**parts)), [expected])

    def test_values_that_cannot_work_are_named(self):
        cases = [
            # (name, parts, upstream_url or None, [(key, offending value) per warning line])
            ("URL scheme not ws or wss", {}, "http://127.0.0.1:9/xrpc",
             [("translator.upstream_url", "http")]),
            ("URL that does not parse", {}, "ws//127.0.0.1:9/xrpc",
             [("translator.upstream_url", "ws//127.0.0.1:9/xrpc")]),
            ("invalid NSIDs among valid ones", dict(translator=(
                "wanted_collections = ['app.bsky.feed.post', 'post', 'app..bsky.feed', "
                "'org.example-lab.harness.camelCaseRecord']")), None,
             [("translator.wanted_collections", "`post`"),
              ("translator.wanted_collections", "`app..bsky.feed`")]),
            ("log format neither json nor pretty", dict(logging="format = 'yaml'"), None,
             [("logging.format", "yaml")]),
        ]
        for name, parts, url, expected in self.cases(cases):
            with self.subTest(name):
                if url is not None:
                    self.ws.upstream_url = url
                lines = self.warnings_of(self.text(**parts))
                self.assertEqual(len(lines), len(expected), lines)
                for (key, value), line in zip(expected, lines):
                    self.assertTrue(line.startswith(f"warning: {key}"), line)
                    self.assertIn(value, line)

    def test_a_file_with_every_key_at_a_usable_value_gives_no_warning(self):
        for fmt in ("json", "pretty"):
            with self.subTest(fmt):
                text = self.text(
                    logging=f"level = 'info'\nformat = '{fmt}'",
                    translator=("cursor_flush_secs = 5\nreconnect_min_delay_ms = 500\n"
                                "reconnect_max_delay_ms = 30000\n"
                                "wanted_collections = ['app.bsky.feed.post']\n"
                                "broadcast_buffer = 16\nconnect_timeout_secs = 1\n"
                                "idle_timeout_secs = 1\nmax_message_bytes = 1\n"
                                "drain_timeout_ms = 0\nmax_frame_output_bytes = 1"))
                service = self.start(self.ws.file("quiet.toml", text), wait_listening=False)
                service.wait_for_line("metrics endpoint listening")
                service.stop()
                self.assertEqual(service.stderr_lines, [])


class NewKeyLimits(ServiceTestCase, unittest.TestCase):
    def test_zero_where_at_least_1_is_required_and_negative_values_are_refused(self):
        cases = [
            ("connect_timeout_secs", 0),
            ("idle_timeout_secs", 0),
            ("max_message_bytes", 0),
            ("drain_timeout_ms", -1),
            ("idle_timeout_secs", -1),
            ("max_frame_output_bytes", 0),
            ("max_frame_output_bytes", "'64'"),
        ]
        for key, value in cases:
            with self.subTest(f"{key} = {value}"):
                path = self.ws.config(bind=f"127.0.0.1:{free_port()}", extra=f"{key} = {value}")
                status, out, err = run(["--config", path], timeout=15)
                self.assertEqual(status, 1)
                self.assertEqual(out, "")
                self.assertTrue(err.startswith(f"Error: load config from {path}\n"), err)
                self.assertIn(key, err)


class NatsConfigErrors(ServiceTestCase, unittest.TestCase):
    def test_values_that_cannot_work_stop_the_start_naming_the_key(self):
        missing_creds = os.path.join(self.ws.path, "missing.creds")
        cases = [
            # (name, lines of [translator.nats], the key, what the message must also hold)
            ("malformed URL", "servers = ['nats//127.0.0.1:4222']",
             "translator.nats.servers", '"nats//127.0.0.1:4222" has a scheme other than'),
            ("port out of range", "servers = ['tls://[::1]:65536']",
             "translator.nats.servers", "has a port outside 1-65535"),
            ("unknown duration suffix", "servers = ['nats://127.0.0.1:4222']\nmax_age = '5w'",
             "translator.nats.max_age", '"5w" is not a duration'),
            ("missing credentials file",
             f"servers = ['nats://127.0.0.1:4222']\ncredentials_file = {toml_string(missing_creds)}",
             "translator.nats.credentials_file", "No such file or directory"),
            ("password in the clear", "servers = ['nats://127.0.0.1:4222']\npassword = 'hunter2'",
             "translator.nats.password", "translator.nats.password_env"),
            ("password in a URL", "servers = ['nats://me:hunter2@127.0.0.1:4222']",
             "translator.nats.servers", "password_env"),
            ("no servers", "stream = 'QUILLMERE'", "servers", "missing field `servers`"),
        ]
        for name, nats, key, detail in cases:
            with self.subTest(name):
                path = self.ws.config(extra=f"[translator.nats]\n{nats}")
                status, out, err = run(["--config", path], timeout=15)
                self.assertEqual(status, 1)
                self.assertEqual(out, "")
                self.assertTrue(
                    err.startswith(f"Error: load config from {path}\n\nCaused by:\n"
                                   "    TOML parse error at line "), err)
                last = err.rstrip("\n").rsplit("\n", 1)[1]
                self.assertIn(key, last)
                self.assertIn(detail, last)
                self.assertNotIn("hunter2", err)


if __name__ == "__main__":
    unittest.main()
