"""The command line: help, version, and the exit status 2 of every usage error."""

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
                             "-V,--version", "-h,--help"):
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


if __name__ == "__main__":
    unittest.main()
