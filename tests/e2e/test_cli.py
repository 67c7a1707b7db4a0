"""The command line: help, version, the exit status 2 of every usage error, and the man page."""

import os
import re
import shlex
import shutil
import subprocess
import unittest

from harness import base_env, run

README = os.path.join(os.path.dirname(__file__), "../../README.md")


def readme_table_names(section, prefixes):
    """The names in backquotes in the first cell of each table row of README's `## section` whose
    first name starts with one of prefixes."""
    with open(README) as f:
        text = f.read()
    start = text.index(f"\n## {section}\n")
    end = text.find("\n## ", start + 1)
    names = []
    for line in text[start:end if end != -1 else len(text)].splitlines():
        if line.startswith(tuple("| `" + prefix for prefix in prefixes)):
            names += re.findall(r"`([^`]+)`", line.split("|")[1])
    return names


class CommandLine(unittest.TestCase):
    def test_help_and_version_print_on_stdout_and_succeed(self):
        for flag in ("-h", "--help"):
            with self.subTest(flag=flag):
                status, out, err = run([flag])
                self.assertEqual(status, 0)
                self.assertEqual(err, "")
                self.assertTrue(out.startswith("quillmere translator\n"), out)
                for part in ("Usage: quillmere-translator", "--config CONFIG", "QUILLMERE_CONFIG",
                             "-V,--version", "-h,--help", "--check", "configuration ok",
                             # the environment, the signals and the exit statuses
                             "QUILLMERE_LOG", "NO_COLOR", "SIGINT, SIGTERM", "SIGHUP",
                             "logging.level", "Exit status:", "  0  stopped by SIGINT or SIGTERM",
                             "  1  a start-up error", "  2  a command-line error"):
                    self.assertIn(part, out)
        for flag in ("-V", "--version"):
            with self.subTest(flag=flag):
                self.assertEqual(run([flag]), (0, "quillmere-translator 0.1.0\n", ""))

    def test_usage_errors_exit_with_status_2(self):
        cases = [
            ("no config at all", [], base_env()),
            ("empty variable", [], base_env(QUILLMERE_CONFIG="")),
            ("option without its value", ["--config"], base_env()),
            ("unknown option", ["--config", "x.toml", "--verbose"], base_env()),
            ("positional argument", ["--config", "x.toml", "extra"], base_env()),
            ("short form does not exist", ["-c", "x.toml"], base_env()),
        ]
        for name, args, env in cases:
            with self.subTest(name):
                status, out, err = run(args, env=env)
                self.assertEqual(status, 2)
                self.assertEqual(out, "")
                self.assertNotEqual(err, "")
                self.assertNotIn("Error: load config", err)


class ManPage(unittest.TestCase):
    PAGE = os.path.join(os.path.dirname(__file__), "../../packaging/man/quillmere-translator.8")

    def read_page(self):
        with open(self.PAGE) as f:
            return f.read()

    def test_header_carries_the_version_the_binary_prints(self):
        header = next(line for line in self.read_page().splitlines() if line.startswith(".TH "))
        fields = shlex.split(header[len(".TH "):])
        self.assertEqual(len(fields), 5, header)
        title, section, date, source, _manual = fields
        self.assertEqual((title, section), ("QUILLMERE-TRANSLATOR", "8"))
        self.assertRegex(date, r"^\d{4}-\d{2}-\d{2}$")
        status, out, err = run(["--version"])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(source, out.strip())

    def test_page_names_every_key_and_metric_readme_lists(self):
        text = self.read_page()
        cases = [
            ("Configuration", ("translator.", "logging."),
             {"logging.level", "translator.upstream_url", "translator.ipc_socket_group",
              "translator.seq_jump_threshold", "translator.emit_sync_events",
              "translator.nats.servers", "translator.nats.password_env"}),
            ("Metrics and health", ("quillmere_", "process_"),
             {"quillmere_translator_upstream_connected", "quillmere_nats_connected",
              "quillmere_build_info", "process_start_time_seconds"}),
        ]
        for section, prefixes, known in cases:
            names = readme_table_names(section, prefixes)
            # A README layout the parse no longer reads must fail, not pass with nothing to look for.
            self.assertLessEqual(known, set(names), section)
            for name in names:
                with self.subTest(section=section, name=name):
                    found = re.search(r"(?<![\w.])" + re.escape(name) + r"(?![\w.])", text)
                    self.assertIsNotNone(found, f"{name} is not in {self.PAGE}")

    def test_page_documents_what_help_shows(self):
        with open(self.PAGE) as f:
            page = f.read()
        # roff escapes the minus signs of options.
        text = page.replace("\\-", "-")
        help_text = run(["--help"])[1]
        options = set(re.findall(r"(?<![\w-])(--?[a-zA-Z][\w-]*)", help_text))
        self.assertTrue({"--config", "--check", "--help", "--version", "-h", "-V"} <= options)
        for name in sorted(options | {"QUILLMERE_CONFIG", "QUILLMERE_LOG", "NO_COLOR", "SIGINT",
                                      "SIGTERM", "SIGHUP"}):
            with self.subTest(name):
                self.assertRegex(text, r"(?<![\w-])" + re.escape(name) + r"(?![\w-])")
        for section in ("NAME", "SYNOPSIS", "OPTIONS", "ENVIRONMENT", "SIGNALS", "EXIT STATUS",
                        "FILES", "SEE ALSO"):
            self.assertIn(f".SH {section}\n", page)

    def test_page_formats_without_warnings(self):
        groff = shutil.which("groff")
        if groff is None:
            self.skipTest("groff is not installed")
        done = subprocess.run([groff, "-man", "-Tutf8", "-ww", "-z", self.PAGE],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual((done.returncode, done.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main()
