"""The Windows installer under Wine: a silent install with the bmidilib2.dll
stand-in as the virtual MIDI bus, the files, the entries and the port it
leaves, the bridge it starts at log-on, an update and an uninstall while the
bridge runs, and an uninstall that leaves nothing behind; a failure to add
the port fails the install and leaves nothing installed; a failure to
remove it is reported by the uninstaller. A recording stand-in for netsh.exe
in the prefix's system directory sees the firewall rule added for the
installed program and removed again; a firewall that refuses the rule does
not stop the install.

The uninstaller, run with /S, copies itself away, returns at once and
finishes in the background: the test waits for its result, not its process.
Run in place (_?=<folder>) it waits, and its exit code can be read.
"""

import glob
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import winharness  # noqa: E402

winharness.enter_private_wine()

from bmidi_probe import BmidiProbe  # noqa: E402

PORT = ("QuorvaneBridge", "Quorvane Bridge")
INSTALL_DIR = "C:\\Program Files\\Quorvane Bridge"
EXE = INSTALL_DIR + "\\quorvane-bridge.exe"
UNINSTALLER = INSTALL_DIR + "\\uninstall.exe"
UNINSTALL_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QuorvaneBridge"
RUN_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"
START_MENU_ENTRY = "ProgramData/Microsoft/Windows/Start Menu/Programs/Quorvane Bridge.lnk"
FATAL_BOX_TEXT = "text=Error. Please reinstall the application"
FIREWALL = ["advfirewall", "firewall"]
DELETE_RULE = FIREWALL + ["delete", "rule", "name=Quorvane Bridge"]


def add_rule(exe=EXE):
    return FIREWALL + ["add", "rule", "name=Quorvane Bridge", "dir=in", "action=allow", "program=" + exe,
                       "protocol=UDP", "localport=12101", "profile=private"]
# Scratch space of Windows and of the programs that ran (the uninstaller runs
# from a copy there); not part of what is installed.
SCRATCH = re.compile(r"^(windows/temp|users/[^/]+/(appdata/local/)?temp)(/|$)")


def installer_path():
    found = glob.glob(os.path.join(winharness.BUILD_DIR, "installer", "quorvane-bridge-*-win64.exe"))
    if len(found) != 1:
        raise AssertionError("expected one installer in %s/installer, found %r" % (winharness.BUILD_DIR, found))
    return found[0]


class InstallerUnderWineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.installer = installer_path()
        cls.processes = winharness.Processes()
        cls.temp = winharness.TempDir("quorvane-win-installer-")
        cls.wine = winharness.Wine(cls.processes, cls.temp)
        cls.drive = os.path.join(cls.wine.prefix, "drive_c")
        cls.probe = BmidiProbe()

    @classmethod
    def tearDownClass(cls):
        cls.wine.stop()
        cls.processes.stop_all()
        cls.probe.stop()

    def setUp(self):
        self.wine.install_system_library(winharness.tool("bmidilib2.dll"), "bmidilib2.dll")
        self.wine.install_system_library(winharness.tool("netsh_recorder.exe"), "netsh.exe")
        self.probe.ports.clear()
        self.netsh_record = self.temp.join("netsh-calls")
        if os.path.exists(self.netsh_record):
            os.unlink(self.netsh_record)
        # Shortcuts must not reach the machine's own desktop menus; the
        # stand-in, not Wine's own netsh, answers the installer.
        self.env = winharness.bridge_environment(self.wine, self.probe,
                                                 WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;netsh.exe=n",
                                                 QUORVANE_NETSH_RECORD=winharness.windows_path(self.netsh_record))

    # -- the machine
    def linux_path(self, windows_path):
        return os.path.join(self.drive, windows_path[3:].replace("\\", "/"))

    def files(self):
        """Every file and folder of drive C: outside the scratch folders."""
        found = set()
        for root, dirs, names in os.walk(self.drive):
            for name in dirs + names:
                path = os.path.relpath(os.path.join(root, name), self.drive).lower()
                if not SCRATCH.match(path):
                    found.add(path)
        return found

    def registry(self, key, value=None):
        """The key's values as {name: data}, or None when there is no such key."""
        args = ["query", key] + (["/v", value] if value else [])
        result = self.wine.run("reg", args, env=self.env)
        if result.returncode != 0:
            return None
        values = {}
        for line in result.stdout.replace("\r", "").splitlines():
            fields = line.strip().split("    ")
            if len(fields) == 3:
                values[fields[0]] = fields[2]
        return values

    def registry_mentions_bridge(self):
        """Keys or values naming the bridge anywhere in the machine's or the user's software."""
        found = []
        for root in ("HKLM\\Software", "HKCU\\Software"):
            export = self.temp.join("export.reg")
            if os.path.exists(export):
                os.unlink(export)
            result = self.wine.run("reg", ["export", root, winharness.windows_path(export)], env=self.env)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            with open(export, encoding="utf-16") as f:
                found += [line for line in f.read().splitlines() if "quorvane" in line.lower()]
        return found

    def netsh_calls(self):
        """Each netsh call since the last look, as its list of arguments."""
        if not os.path.exists(self.netsh_record):
            return []
        with open(self.netsh_record) as f:
            calls = [line.rstrip("\r\n").split("\t") for line in f]
        os.unlink(self.netsh_record)
        return calls

    # -- the programs
    def run_installer(self, *args, env=None):
        return self.wine.run(self.installer, ["/S"] + list(args), env=env or self.env, timeout=120).returncode

    def start_installed_bridge(self):
        bridge = self.wine.start(self.linux_path(EXE), env=self.env)
        winharness.wait_until(lambda: bridge.poll() is not None or winharness.window_exists(self.wine), 30, 0.1,
                              "the installed bridge's window")
        self.assertIsNone(bridge.poll(), "the installed bridge ended at start")
        return bridge

    def uninstall_and_wait(self):
        """The silent uninstaller returns at once: wait until the program is gone."""
        self.assertEqual(self.wine.run(self.linux_path(UNINSTALLER), ["/S"], env=self.env).returncode, 0)
        winharness.wait_until(lambda: not os.path.exists(self.linux_path(INSTALL_DIR)), 30, 0.1,
                              "the uninstaller to remove the program")
        winharness.wait_until(lambda: self.registry(UNINSTALL_KEY) is None, 30, 0.1,
                              "the uninstaller to remove its entry")

    def assert_installed(self):
        with open(self.linux_path(EXE), "rb") as installed, \
                open(os.path.join(os.path.dirname(self.installer), "quorvane-bridge.exe"), "rb") as built:
            self.assertEqual(installed.read(), built.read(), "the installed program is not the one built")
        self.assertTrue(os.path.isfile(self.linux_path(UNINSTALLER)))
        with open(os.path.join(self.drive, START_MENU_ENTRY), "rb") as f:
            self.assertIn(EXE.encode("utf-16-le"), f.read(), "the Start-menu entry does not start the bridge")
        self.assertEqual(self.registry(RUN_KEY, "Quorvane Bridge"), {"Quorvane Bridge": '"%s"' % EXE})
        entry = self.registry(UNINSTALL_KEY)
        self.assertIsNotNone(entry, "no entry in Add/Remove Programs")
        for name, expected in (("DisplayName", "Quorvane Bridge"), ("DisplayVersion", "1.8.0.155"),
                               ("InstallLocation", INSTALL_DIR), ("UninstallString", '"%s"' % UNINSTALLER),
                               ("QuietUninstallString", '"%s" /S' % UNINSTALLER)):
            self.assertEqual(entry.get(name), expected, name)
        self.assertEqual(self.probe.ports, [PORT])

    def test_install_log_on_update_and_uninstall_leave_nothing_behind(self):
        files_before = self.files()
        self.assertEqual(self.registry_mentions_bridge(), [])

        self.assertEqual(self.run_installer(), 0)
        self.assert_installed()
        self.assertEqual([r for r in self.probe.requests if r[0] == "add"][-1:],
                         [("add",) + PORT + ("Quorvane Bridge",)])
        self.assertEqual(self.netsh_calls(), [DELETE_RULE, add_rule()])

        # A log-on starts what the machine's Run key names.
        # (The bridge it starts would hold any pipe of wineboot's for its whole run.)
        subprocess.run([winharness.WINE, "wineboot"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=60)
        winharness.wait_until(lambda: winharness.window_exists(self.wine) and self.probe.connected(), 30, 0.1,
                              "the bridge to start at log-on and connect to its port")
        self.assertEqual(self.wine.run(winharness.tool("window_tool.exe"), ["close"]).returncode, 0)
        winharness.wait_until(lambda: not winharness.window_exists(self.wine), 20, 0.1, "the bridge to close")

        # An update while the bridge runs: it is closed, replaced, and the port is kept.
        bridge = self.start_installed_bridge()
        self.assertEqual(self.run_installer(), 0)
        self.assertEqual(bridge.wait(timeout=20), 0)
        self.assert_installed()
        self.assertEqual(self.netsh_calls(), [DELETE_RULE, add_rule()], "the update keeps one rule")

        # Uninstalling while the bridge runs closes it, then removes the port.
        bridge = self.start_installed_bridge()
        self.uninstall_and_wait()
        self.assertEqual(bridge.wait(timeout=20), 0)
        winharness.wait_until(lambda: self.probe.ports == [], 20, 0.1, "the port to be removed")
        self.assertEqual([r for r in self.probe.requests if r[0] == "remove"][-1:], [("remove", PORT[0], "-1")])
        self.assertEqual(self.netsh_calls(), [DELETE_RULE])

        self.assertEqual(sorted(self.files() - files_before), [])
        self.assertEqual(self.registry_mentions_bridge(), [])

    def test_a_port_that_cannot_be_added_fails_the_install_and_leaves_nothing(self):
        files_before = self.files()
        os.unlink(os.path.join(self.wine.system32, "bmidilib2.dll"))
        installer = self.wine.start(self.installer, ["/S"], env=self.env)
        # The program's own error box comes first; the user closes it.
        box = self.wine.run(winharness.tool("box_tool.exe"), ["30"])
        self.assertEqual(box.returncode, 0, "no error box")
        self.assertIn(FATAL_BOX_TEXT, box.stdout.replace("\r", "").splitlines())
        self.assertEqual(installer.wait(timeout=60), 2)
        self.assertNotIn(add_rule(), self.netsh_calls())
        self.assertEqual(sorted(self.files() - files_before), [])
        self.assertIsNone(self.registry(UNINSTALL_KEY))
        self.assertEqual(self.registry_mentions_bridge(), [])
        self.assertEqual(self.probe.ports, [])

    def test_a_port_that_cannot_be_removed_is_reported_by_the_uninstaller(self):
        # Where the uninstaller runs in place (_?=<folder>, which it reads unquoted,
        # so a folder without blanks), it waits, and its exit code says.
        folder = "C:\\QuorvaneBridge"
        files_before = self.files()
        env = dict(self.env, QUORVANE_NETSH_EXIT="1")  # a firewall that refuses the rule
        self.assertEqual(self.run_installer("/D=" + folder, env=env), 0)
        self.assertTrue(os.path.isfile(self.linux_path(folder + "\\quorvane-bridge.exe")))
        self.assertEqual(self.netsh_calls(), [DELETE_RULE, add_rule(folder + "\\quorvane-bridge.exe")])
        os.unlink(os.path.join(self.wine.system32, "bmidilib2.dll"))
        result = self.wine.run(self.linux_path(folder + "\\uninstall.exe"), ["/S", "_?=" + folder], env=self.env)
        self.assertEqual(result.returncode, 2)
        # The program goes anyway: without the bus there is no port left to reach.
        self.assertFalse(os.path.exists(self.linux_path(folder + "\\quorvane-bridge.exe")))
        self.assertIsNone(self.registry(UNINSTALL_KEY))
        self.assertIsNone(self.registry(RUN_KEY, "Quorvane Bridge"))
        # In place it cannot delete itself.
        os.unlink(self.linux_path(folder + "\\uninstall.exe"))
        os.rmdir(self.linux_path(folder))
        self.assertEqual(sorted(self.files() - files_before), [])
        self.assertEqual(self.registry_mentions_bridge(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
