"""The .deb that cpack makes: its contents, its dependencies, lintian without
errors or hardening tags, hardening-check on its binaries, its firewall files
as ufw and firewalld read them, and the packaged bridge answering from an
unpacked copy."""

import glob
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

harness.enter_private_network()

UFW_PROFILE = "./etc/ufw/applications.d/quorvane-bridge"
FIREWALLD_SERVICE = "./usr/lib/firewalld/services/quorvane-bridge.xml"
# ufw and firewalld's own readers are Python modules of Debian's python3.
SYSTEM_PYTHON = "/usr/bin/python3"
SOURCE = os.path.realpath(harness.SOURCE_DIR)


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
        cls.root = cls.temp.join("root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)
        subprocess.run(["dpkg-deb", "-e", cls.deb, cls.temp.join("control")], check=True)
        cls.arch = subprocess.run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], capture_output=True,
                                  text=True).stdout.strip()

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], capture_output=True, text=True,
                              check=True).stdout.strip()

    def test_contents(self):
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], capture_output=True, text=True, check=True).stdout
        paths = {line.split()[-1] for line in listing.splitlines()}
        for path in ("./usr/bin/quorvane-bridge", "./usr/lib/%s/quorvane-bridge/libbmidilib2.so" % self.arch,
                     "./usr/lib/systemd/user/quorvane-bridge.service", "./usr/share/applications/quorvane-bridge.desktop",
                     "./usr/share/icons/hicolor/48x48/apps/quorvane-bridge.png",
                     "./usr/share/man/man1/quorvane-bridge.1.gz", "./usr/share/doc/quorvane-bridge/copyright",
                     "./usr/share/doc/quorvane-bridge/changelog.gz", UFW_PROFILE, FIREWALLD_SERVICE):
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

    def test_lintian_finds_no_error_and_no_hardening_gap(self):
        result = subprocess.run(["lintian", "--fail-on", "error", "--display-info", self.deb], capture_output=True,
                                text=True, timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotRegex(result.stdout, r"(?m)^E: ")
        # Not even at the info level (the package overrides the one false alarm, explained below).
        self.assertEqual([line for line in result.stdout.splitlines() if " hardening-" in line], [])

    def test_binaries_are_hardened(self):
        # Debian 12's C start files carry no control-flow protection, so no
        # executable built there can: that check is left out.
        bridge = os.path.join(self.root, "usr/bin/quorvane-bridge")
        library = os.path.join(self.root, "usr/lib", self.arch, "quorvane-bridge/libbmidilib2.so")
        for path, extra in ((bridge, []),
                            # The library's libc calls either have a size the compiler proves safe (a read of
                            # exactly its buffer) or copy into heap rings whose size it cannot see, so
                            # _FORTIFY_SOURCE=2 leaves no call to check; the build's commands show the flag.
                            (library, ["--nofortify"])):
            with self.subTest(path=os.path.basename(path)):
                result = subprocess.run(["hardening-check", "--nocfprotection"] + extra + [path],
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(os.path.join(harness.BUILD_DIR, "compile_commands.json")) as f:
            commands = [entry for entry in json.load(f)
                        if entry["file"].startswith((os.path.join(SOURCE, "src") + os.sep,
                                                     os.path.join(SOURCE, "bmidi", "src") + os.sep))]
        self.assertTrue(commands)
        for entry in commands:
            for flag in ("-fstack-protector-strong", "-D_FORTIFY_SOURCE=2", "-O2"):
                self.assertIn(flag, entry["command"].split(), entry["file"])

    def test_ufw_reads_the_profile(self):
        # The real ufw, in a mount namespace of its own whose applications.d
        # holds only the packaged profile: the machine's ufw is not touched.
        profiles = self.temp.join("ufw-applications")
        os.mkdir(profiles)
        shutil.copy(os.path.join(self.root, UFW_PROFILE), profiles)
        script = ("mount --make-rprivate / && mount --bind \"$1\" /etc/ufw/applications.d && "
                  "ufw app info quorvane-bridge")
        result = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", profiles], capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Profile: quorvane-bridge", result.stdout)
        ports = result.stdout.split("Ports:", 1)[1].split()
        self.assertEqual(ports, ["12101/udp", "5353/udp"])
        self.assertNotIn("WARN", result.stderr)
        with open(os.path.join(self.temp.join("control"), "conffiles")) as f:
            self.assertEqual(f.read().split(), [UFW_PROFILE[1:]])

    def test_firewalld_reads_the_service(self):
        check = ("import sys\n"
                 "from firewall.core.io.service import service_reader\n"
                 "service = service_reader('quorvane-bridge.xml', sys.argv[1])\n"
                 "print(service.short, sorted(service.ports))\n")
        result = subprocess.run([SYSTEM_PYTHON, "-c", check, os.path.dirname(os.path.join(self.root, FIREWALLD_SERVICE))],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout, "Quorvane Bridge [('12101', 'udp'), ('5353', 'udp')]\n")

    def test_the_packaged_bridge_answers(self):
        root = self.root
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
