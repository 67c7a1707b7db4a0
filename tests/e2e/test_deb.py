"""The Debian package, made by cpack from this build as `make deb` makes it from the Release
build: named after the project's version, holding the binaries, the units, the gzipped man page,
the monitoring files, the examples and the system configuration as a conffile. Installed with
dpkg on this machine (root only), the installed units verify, the installed configuration fails
--check until a relay is named, and a purge leaves nothing behind."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import BIN_DIR, BINARY

PACKAGE = "quillmere-translator"
CONFIG = "/etc/quillmere/quillmere.toml"
UNIT_DIR = "/usr/lib/systemd/system"
# Where each part goes, as the package lists it.
EXPECTED_FILES = (
    "/usr/bin/quillmere-translator",
    "/usr/bin/quillmere-tail",
    "/usr/bin/quillmere-replay",
    f"{UNIT_DIR}/quillmere-translator.service",
    f"{UNIT_DIR}/quillmere-translator@.service",
    "/usr/share/man/man8/quillmere-translator.8.gz",
    "/usr/share/quillmere/quillmere.toml",
    "/usr/share/quillmere/quillmere.json",
    "/usr/share/quillmere/alerts.yml",
    "/usr/share/doc/quillmere-translator/examples/python/quillmere_consumer.py",
    "/usr/share/doc/quillmere-translator/examples/node/quillmere-consumer.js",
    "/usr/share/doc/quillmere-translator/copyright",
    "/usr/share/doc/quillmere-translator/changelog.gz",
    CONFIG,
)
# How long dpkg may wait for another dpkg run on this machine to finish.
DPKG_LOCK_WAIT = 120


def run(*args, timeout=300):
    done = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    return done.returncode, done.stdout + done.stderr


def dpkg(*args):
    """Runs dpkg, waiting while another dpkg run holds its lock."""
    deadline = time.monotonic() + DPKG_LOCK_WAIT
    while True:
        status, output = run("dpkg", *args)
        if status == 0 or "lock" not in output or time.monotonic() > deadline:
            return status, output
        time.sleep(2)


def installed():
    status, output = run("dpkg-query", "-W", "-f=${Status}", PACKAGE)
    return status == 0 and "installed" in output.split()


@unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0, "dpkg -i needs root")
@unittest.skipUnless(shutil.which("dpkg-deb") and shutil.which("cpack"), "dpkg-deb or cpack missing")
class DebianPackage(unittest.TestCase):
    def build(self, out_dir):
        """The package cpack makes from this build directory, in `out_dir`."""
        status, output = run("cpack", "-G", "DEB", "--config",
                             os.path.join(BIN_DIR, "CPackConfig.cmake"), "-B", out_dir)
        self.assertEqual(status, 0, output)
        debs = [name for name in os.listdir(out_dir) if name.endswith(".deb")]
        self.assertEqual(len(debs), 1, debs)
        return os.path.join(out_dir, debs[0])

    def test_build_install_check_and_purge(self):
        if installed():
            self.skipTest(f"{PACKAGE} is installed on this machine; leaving it alone")
        out_dir = tempfile.mkdtemp(prefix="quillmere-deb-")
        self.addCleanup(shutil.rmtree, out_dir)
        deb = self.build(out_dir)

        # The name and the version are the project's, as --version has it.
        version = subprocess.run([BINARY, "--version"], capture_output=True, text=True,
                                 timeout=30).stdout.split()[-1]
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                              text=True).stdout.strip()
        self.assertEqual(os.path.basename(deb), f"{PACKAGE}_{version}_{arch}.deb")
        for field, value in (("Package", PACKAGE), ("Version", version), ("Architecture", arch)):
            self.assertEqual(run("dpkg-deb", "-f", deb, field)[1].strip(), value)

        status, listing = run("dpkg-deb", "-c", deb)
        self.assertEqual(status, 0, listing)
        files = [re.sub(r"^\.", "", line.split()[-1]) for line in listing.splitlines()
                 if line.startswith("-")]
        for path in EXPECTED_FILES:
            self.assertIn(path, files)
        self.assertNotIn("/usr/share/man/man8/quillmere-translator.8", files)
        self.assertEqual(run("dpkg-deb", "-I", deb, "conffiles")[1].split(), [CONFIG])
        for line in listing.splitlines():
            self.assertIn(" root/root ", line)  # owned by root whoever built it

        taken = [path for path in files if os.path.lexists(path)]
        if taken:
            self.skipTest(f"files of the package already exist here: {taken[:3]}")
        self.addCleanup(dpkg, "--purge", PACKAGE)
        status, output = dpkg("-i", deb)
        self.assertEqual(status, 0, output)
        for path in files:
            self.assertTrue(os.path.exists(path), path)

        self.verify_installed_units()
        # The system configuration names no relay: --check, and so the unit, refuses it.
        status, output = run("/usr/bin/quillmere-translator", "--check", "--config", CONFIG,
                             timeout=60)
        self.assertEqual(status, 1, output)
        self.assertIn("error: translator.upstream_url is empty; set it to the relay to read",
                      output)
        self.assertNotIn("configuration ok", output)

        status, output = dpkg("--purge", PACKAGE)
        self.assertEqual(status, 0, output)
        self.assertFalse(installed())
        left = [path for path in files if os.path.lexists(path)]
        self.assertEqual(left, [])
        for directory in ("/etc/quillmere", "/usr/share/quillmere",
                          "/usr/share/doc/quillmere-translator"):
            self.assertFalse(os.path.lexists(directory), directory)

    def verify_installed_units(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            return
        with tempfile.TemporaryDirectory(prefix="quillmere-deb-unit-") as d:
            # A template is verified as one of its instances.
            instance = os.path.join(d, "quillmere-translator@relay-a.service")
            shutil.copy(f"{UNIT_DIR}/quillmere-translator@.service", instance)
            for unit in (f"{UNIT_DIR}/quillmere-translator.service", instance):
                with self.subTest(unit):
                    status, output = run(analyze, "verify", unit)
                    if status != 0 and re.search(r"Failed to (initialize|setup|allocate) manager",
                                                 output):
                        self.skipTest(f"systemd-analyze cannot run here: {output[:300]}")
                    self.assertEqual(status, 0, output)
                    self.assertNotIn(os.path.basename(unit) + ":", output)


if __name__ == "__main__":
    unittest.main()
