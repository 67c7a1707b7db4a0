"""The command line: help, version, the exit status 2 of every usage error, and the man page."""

import os
import re
import shutil
import subprocess
import unittest

from harness import base_env, run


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
