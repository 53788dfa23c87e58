"""`cmake --install` into a staging directory, and the installed bridge run from
there: it finds its bus library through its own RUNPATH and makes its port. The
installed start step of the desktop entry and the user unit joins jackd where
one answers and PipeWire through its JACK library where only PipeWire runs."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

harness.enter_private_network()


def library_architecture():
    result = subprocess.run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], capture_output=True, text=True)
    return result.stdout.strip()


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = harness.TempDir()
        cls.stage = cls.temp.join("stage")
        result = subprocess.run(["cmake", "--install", harness.BUILD_DIR, "--prefix", "/usr"],
                                env=dict(os.environ, DESTDIR=cls.stage), capture_output=True, text=True, timeout=120)
        if result.returncode != 0:
            raise AssertionError("cmake --install failed: " + result.stdout + result.stderr)
        cls.usr = os.path.join(cls.stage, "usr")
        cls.bridge = os.path.join(cls.usr, "bin", "quorvane-bridge")

    def setUp(self):
        self.processes = harness.Processes()

    def tearDown(self):
        self.processes.stop_all()

    def test_every_file_is_where_the_system_looks(self):
        arch = library_architecture()
        rows = [
            "bin/quorvane-bridge",
            "libexec/quorvane-bridge/quorvane-bridge-start",
            "lib/%s/quorvane-bridge/libbmidilib2.so" % arch,
            "lib/systemd/user/quorvane-bridge.service",
            "share/applications/quorvane-bridge.desktop",
            "share/man/man1/quorvane-bridge.1.gz",
            "share/doc/quorvane-bridge/LICENSE",
            "share/doc/quorvane-bridge/copyright",
        ] + ["share/icons/hicolor/%dx%d/apps/quorvane-bridge.png" % (n, n) for n in (16, 32, 48, 64, 128, 256)]
        for path in rows:
            with self.subTest(path=path):
                self.assertTrue(os.path.isfile(os.path.join(self.usr, path)))
        with open(os.path.join(self.usr, "lib/systemd/user/quorvane-bridge.service")) as f:
            self.assertIn("ExecStart=/usr/libexec/quorvane-bridge/quorvane-bridge-start\n", f.read())
        with open(os.path.join(self.usr, "share/applications/quorvane-bridge.desktop")) as f:
            entry = f.read()
        for line in ("Exec=/usr/libexec/quorvane-bridge/quorvane-bridge-start\n", "Icon=quorvane-bridge\n", "Terminal=false\n"):
            self.assertIn(line, entry)
        with open(os.path.join(self.usr, "share/doc/quorvane-bridge/LICENSE")) as f:
            licence = f.read()
        self.assertTrue(licence.startswith("MIT License\n\nCopyright (c) Quorvane\n"), licence[:80])
        man = subprocess.run(["sh", "-c", "zcat '%s' | grep -c OSC" % os.path.join(
            self.usr, "share/man/man1/quorvane-bridge.1.gz")], capture_output=True, text=True)
        self.assertGreater(int(man.stdout or 0), 0)

    def test_the_installed_bridge_runs_with_its_own_library(self):
        temp = harness.TempDir()
        jack = harness.JackServer(self.processes, harness.base_environment(temp)).start()
        version = subprocess.run([self.bridge, "--version"], env=jack.env, capture_output=True, text=True, timeout=10)
        self.assertEqual(version.returncode, 0)
        self.assertRegex(version.stdout, r"^Quorvane Bridge \d+\.\d+\.\d+\.\d+\n$")

        process = self.processes.start([self.bridge], env=jack.env, text=True)
        harness.wait_until(lambda: process.poll() is not None or "Quorvane Bridge:in" in jack.ports(),
                           timeout=30, what="the installed bridge's JACK ports")
        self.assertIsNone(process.poll(), process.stderr.read() if process.poll() is not None else "")
        with open("/proc/%d/maps" % process.pid) as f:
            loaded = {line.split()[-1] for line in f if line.rstrip().endswith("libbmidilib2.so")}
        self.assertEqual(len(loaded), 1)
        self.assertTrue(next(iter(loaded)).startswith(self.usr + "/lib/"), loaded)
        self.assertEqual(harness.Processes.stop(process), 0)


class OwnInstallTest(unittest.TestCase):
    def test_an_install_into_the_users_own_prefix_puts_the_unit_where_systemd_looks(self):
        home = harness.TempDir().path
        prefix = os.path.join(home, ".local")
        result = subprocess.run(["cmake", "--install", harness.BUILD_DIR, "--prefix", prefix],
                                env=dict(os.environ, HOME=home), capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # systemd --user reads $XDG_DATA_HOME/systemd/user, by default ~/.local/share/systemd/user.
        unit = os.path.join(prefix, "share/systemd/user/quorvane-bridge.service")
        self.assertTrue(os.path.isfile(unit))
        self.assertFalse(os.path.exists(os.path.join(prefix, "lib/systemd")))
        with open(unit) as f:
            self.assertIn("ExecStart=%s/libexec/quorvane-bridge/quorvane-bridge-start\n" % prefix, f.read())


class StartStepTest(unittest.TestCase):
    """The installed start step, installed to a real prefix so that the paths it names exist."""

    @classmethod
    def setUpClass(cls):
        cls.temp = harness.TempDir()
        cls.usr = cls.temp.join("usr")
        result = subprocess.run(["cmake", "--install", harness.BUILD_DIR, "--prefix", cls.usr], capture_output=True,
                                text=True, timeout=120)
        if result.returncode != 0:
            raise AssertionError("cmake --install failed: " + result.stdout + result.stderr)

        def line(path, key):
            with open(os.path.join(cls.usr, path)) as f:
                return next(text[len(key):] for text in f.read().splitlines() if text.startswith(key))

        cls.unit_command = line("lib/systemd/user/quorvane-bridge.service", "ExecStart=")
        cls.entry_command = line("share/applications/quorvane-bridge.desktop", "Exec=")

    def setUp(self):
        self.processes = harness.Processes()

    def tearDown(self):
        self.processes.stop_all()

    def test_the_desktop_entry_and_the_unit_start_the_same_step(self):
        self.assertEqual(self.entry_command, self.unit_command)
        self.assertEqual(self.unit_command, os.path.join(self.usr, "libexec/quorvane-bridge/quorvane-bridge-start"))

    def test_it_joins_the_server_that_answers(self):
        rows = [
            # servers running, PipeWire's JACK library already first on the library path, where the port appears
            (("pipewire",), False, "pipewire"),
            (("pipewire",), True, "pipewire"),
            (("jackd", "pipewire"), False, "jackd"),
            (("jackd",), False, "jackd"),
        ]
        for servers, under_pw_jack, where in rows:
            with self.subTest(servers=servers, under_pw_jack=under_pw_jack):
                temp = harness.TempDir()
                pipewire = harness.PipeWireServer(self.processes, temp, harness.base_environment(temp))
                env = pipewire.env if under_pw_jack else pipewire.base_env
                jack = None
                if "pipewire" in servers:
                    pipewire.start()
                if "jackd" in servers:
                    jack = harness.JackServer(self.processes, env).start()
                    env = jack.env
                listed = {"pipewire": pipewire.ports, "jackd": jack.ports if jack else list}
                process = self.processes.start([self.unit_command], env=env, text=True)
                harness.wait_until(lambda: process.poll() is not None or "Quorvane Bridge:in" in listed[where](),
                                   timeout=30, what="the bridge's port on " + where)
                self.assertIsNone(process.poll(), process.stderr.read() if process.poll() is not None else "")
                with open("/proc/%d/maps" % process.pid) as f:
                    jack_libraries = {line.split()[-1] for line in f if "/libjack.so" in line}
                self.assertEqual(len(jack_libraries), 1, jack_libraries)
                self.assertEqual("/pipewire-0.3/jack/" in next(iter(jack_libraries)), where == "pipewire",
                                 jack_libraries)
                for other, ports in listed.items():
                    if other != where and other in servers:
                        self.assertNotIn("Quorvane Bridge:in", ports())
                self.assertEqual(harness.Processes.stop(process), 0)
                if jack:
                    jack.stop()
                pipewire.stop()

    def test_without_any_server_the_bridge_says_so(self):
        temp = harness.TempDir()
        env = harness.PipeWireServer(self.processes, temp, harness.base_environment(temp)).base_env
        result = subprocess.run([self.unit_command], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 1)
        self.assertIn("no JACK server answers", result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
