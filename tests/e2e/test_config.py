"""Loading the configuration file: where the path comes from, the error exit for files that
cannot be read or parsed, and the defaults of a minimal file seen through the service."""

import os
import socket
import unittest

from harness import ServiceTestCase, base_env, free_port, run


def load_error(path, cause):
    return f"Error: load config from {path}\n\nCaused by:\n    {cause}\n"


class ConfigErrors(ServiceTestCase, unittest.TestCase):
    def assert_error_exit(self, args, expected_stderr, env=None):
        status, out, err = run(args, env=env)
        self.assertEqual(status, 1)
        self.assertEqual(out, "")  # no log line: logging does not exist yet
        self.assertEqual(err, expected_stderr)

    def test_files_that_cannot_be_read(self):
        missing = os.path.join(self.ws.path, "missing.toml")
        not_utf8 = self.ws.file("latin1.toml", b"[translator]\nupstream_url = \"caf\xe9\"\n")
        cases = [
            ("missing", missing, "No such file or directory"),
            ("directory", self.ws.path, "Is a directory"),
            ("invalid UTF-8", not_utf8, "stream did not contain valid UTF-8"),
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


if __name__ == "__main__":
    unittest.main()
