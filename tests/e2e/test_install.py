"""cmake --install of the build: the binaries, the example configuration, the systemd unit
pointing at the installed binary, the man page, and, for a system install, the configuration
the unit reads, which a later install leaves alone."""

import filecmp
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import BIN_DIR

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../..")
BINARIES = ("quillmere-translator", "quillmere-tail", "quillmere-replay")
UNIT = "lib/systemd/system/quillmere-translator.service"
TEMPLATE = "lib/systemd/system/quillmere-translator@.service"
OPTIONAL = ("packaging/grafana/quillmere.json", "packaging/prometheus/alerts.yml")


def install(prefix, destdir=None):
    """Runs the install; returns its output."""
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir is not None:
        env["DESTDIR"] = destdir
    done = subprocess.run([shutil.which("cmake") or "cmake", "--install", BIN_DIR, "--prefix", prefix],
                          env=env, capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError(f"install failed: {done.stdout}{done.stderr}")
    return done.stdout


def read(path):
    with open(path) as f:
        return f.read()


def unit_exec_lines(unit_text):
    return [line for line in unit_text.splitlines() if line.startswith(("ExecStart=", "ExecStartPre="))]


class Install(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quillmere-install-")
        self.addCleanup(shutil.rmtree, self.dir)

    def test_tree_under_a_prefix(self):
        prefix = os.path.join(self.dir, "opt", "quillmere")
        install(prefix)
        for name in BINARIES:
            path = os.path.join(prefix, "bin", name)
            self.assertTrue(os.access(path, os.X_OK), path)
        self.assertEqual(
            subprocess.run([os.path.join(prefix, "bin", "quillmere-translator"), "--version"],
                           capture_output=True, text=True, timeout=30).stdout,
            "quillmere-translator 0.1.0\n")
        for installed, source in [
            ("share/quillmere/quillmere.toml", "config/quillmere.toml"),
            ("share/man/man8/quillmere-translator.8", "packaging/man/quillmere-translator.8"),
        ]:
            self.assertTrue(filecmp.cmp(os.path.join(prefix, installed),
                                        os.path.join(SOURCE, source), shallow=False), installed)
        # Installed when another part of the project provides them, left out otherwise.
        for source in OPTIONAL:
            installed = os.path.join(prefix, "share/quillmere", os.path.basename(source))
            self.assertEqual(os.path.exists(installed), os.path.exists(os.path.join(SOURCE, source)))

        binary = os.path.join(prefix, "bin", "quillmere-translator")
        for installed, config in ((UNIT, "quillmere.toml"), (TEMPLATE, "%i.toml")):
            unit = read(os.path.join(prefix, installed))
            self.assertEqual(unit_exec_lines(unit), [
                f"ExecStartPre={binary} --check --config /etc/quillmere/{config}",
                f"ExecStart={binary} --config /etc/quillmere/{config}",
            ])
            self.assertEqual(unit.replace(binary, "/usr/bin/quillmere-translator"),
                             read(os.path.join(SOURCE, "packaging/systemd",
                                               os.path.basename(installed))))
        # Only a system install writes to /etc.
        self.assertFalse(os.path.exists(os.path.join(prefix, "etc")))

    def test_system_install_writes_the_unit_configuration_once(self):
        example = read(os.path.join(SOURCE, "config/quillmere.toml"))
        for prefix, bindir in (("/usr", "/usr/bin"), ("/", "/bin")):
            with self.subTest(prefix=prefix):
                root = tempfile.mkdtemp(dir=self.dir)
                install(prefix, destdir=root)
                unit = read(os.path.join(root, prefix.lstrip("/"), UNIT))
                self.assertIn(f"ExecStart={bindir}/quillmere-translator --config "
                              "/etc/quillmere/quillmere.toml\n", unit)
                self.assertIn(f"ExecStart={bindir}/quillmere-translator --config "
                              "/etc/quillmere/%i.toml\n",
                              read(os.path.join(root, prefix.lstrip("/"), TEMPLATE)))
                config_path = os.path.join(root, "etc/quillmere/quillmere.toml")
                config = read(config_path)
                # The example, with the cursor and the socket where the unit's directories are,
                # and no relay until the operator names one.
                self.assertIn('cursor_path = "/var/lib/quillmere/cursor"\n', config)
                self.assertIn('ipc_socket_path = "/run/quillmere/quillmere.sock"\n', config)
                self.assertIn('upstream_url = ""\n', config)
                expected = example.replace('"var/cursor"', '"/var/lib/quillmere/cursor"').replace(
                    '"var/quillmere.sock"', '"/run/quillmere/quillmere.sock"').replace(
                    '"ws://127.0.0.1:9002/xrpc/com.atproto.sync.subscribeRepos"', '""')
                self.assertTrue(config.endswith(expected), config)
                self.assertTrue(config.startswith("# For quillmere-translator.service"), config)

                # The operator's edits survive the next install.
                edited = config.replace('level = "info"', 'level = "debug"')
                with open(config_path, "w") as f:
                    f.write(edited)
                output = install(prefix, destdir=root)
                self.assertIn("Keeping: ", output)
                self.assertEqual(read(config_path), edited)


if __name__ == "__main__":
    unittest.main()
