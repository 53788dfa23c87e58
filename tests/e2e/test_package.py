"""The .deb that cpack makes: its contents, its dependencies, lintian without
errors, and the packaged bridge answering from an unpacked copy."""

import glob
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

harness.enter_private_network()


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = harness.TempDir()
        result = subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(harness.BUILD_DIR, "CPackConfig.cmake"),
                                 "-B", cls.temp.path], cwd=cls.temp.path, capture_output=True, text=True, timeout=300)
        if result.returncode != 0:
            raise AssertionError("cpack failed: " + result.stdout + result.stderr)
        packages = glob.glob(cls.temp.join("quorvane-bridge_*.deb"))
        if len(packages) != 1:
            raise AssertionError("cpack made %r" % packages)
        cls.deb = packages[0]

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], capture_output=True, text=True,
                              check=True).stdout.strip()

    def test_contents(self):
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], capture_output=True, text=True, check=True).stdout
        paths = {line.split()[-1] for line in listing.splitlines()}
        arch = subprocess.run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], capture_output=True,
                              text=True).stdout.strip()
        for path in ("./usr/bin/quorvane-bridge", "./usr/lib/%s/quorvane-bridge/libbmidilib2.so" % arch,
                     "./usr/lib/systemd/user/quorvane-bridge.service", "./usr/share/applications/quorvane-bridge.desktop",
                     "./usr/share/icons/hicolor/48x48/apps/quorvane-bridge.png",
                     "./usr/share/man/man1/quorvane-bridge.1.gz", "./usr/share/doc/quorvane-bridge/copyright"):
            with self.subTest(path=path):
                self.assertIn(path, paths)
        # Nothing of the tests or the build tree.
        self.assertEqual([p for p in paths if "fixture" in p or "test" in p or "/include/" in p], [])

    def test_dependencies(self):
        depends = self.field("Depends")
        # From the linked libraries, and the DNS-SD library the bridge loads at run time.
        for package in ("libjack", "libusbmuxd", "libcurl", "liboscpack", "libxtst6", "libavahi-compat-libdnssd1"):
            with self.subTest(package=package):
                self.assertIn(package, depends)
        self.assertIn("jackd2 | pipewire-jack", self.field("Recommends"))
        self.assertEqual(self.field("Package"), "quorvane-bridge")

    def test_lintian_finds_no_error(self):
        result = subprocess.run(["lintian", "--fail-on", "error", self.deb], capture_output=True, text=True,
                                timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotRegex(result.stdout, r"(?m)^E: ")

    def test_the_packaged_bridge_answers(self):
        root = self.temp.join("root")
        subprocess.run(["dpkg-deb", "-x", self.deb, root], check=True)
        with open(os.path.join(root, "usr/lib/systemd/user/quorvane-bridge.service")) as f:
            self.assertIn("ExecStart=/usr/libexec/quorvane-bridge/quorvane-bridge-start\n", f.read())
        start = os.path.join(root, "usr/libexec/quorvane-bridge/quorvane-bridge-start")
        self.assertTrue(os.access(start, os.X_OK))
        with open(start) as f:
            self.assertIn("\nbridge=/usr/bin/quorvane-bridge\n", f.read())
        bridge = os.path.join(root, "usr", "bin", "quorvane-bridge")
        result = subprocess.run([bridge, "--version"], capture_output=True, text=True, timeout=10)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertTrue(result.stdout.startswith("Quorvane Bridge "))
        # Without a JACK server it names the cause: the library was found beside it.
        env = harness.base_environment(harness.TempDir(), JACK_DEFAULT_SERVER="quorvane-nobody")
        result = subprocess.run([bridge], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 1)
        self.assertIn("no JACK server answers", result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
