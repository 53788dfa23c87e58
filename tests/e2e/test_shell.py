"""The process shell: command line, single instance, closing from outside."""

import json
import os
import shutil
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import osc_e2e  # noqa: E402

harness.enter_private_network()


NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
# Another user's process on this user's window name: it listens and accepts
# (answering nothing), listens and never accepts, never accepts with its
# queue full (a blocking connect waits for ever), or only binds the name.
SQUATTER = r"""
import socket, sys
name, how = "\0" + sys.argv[1], sys.argv[2]
squat = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
squat.bind(name)
held = []
if how != "binds":
    squat.listen(0 if how == "fills its queue" else 16)
if how == "fills its queue":
    while True:
        filler = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        filler.setblocking(False)
        try:
            filler.connect(name)
        except BlockingIOError:
            break
        held.append(filler)
print("ready", flush=True)
if how == "accepts":
    while True:
        held.append(squat.accept()[0])
sys.stdin.read()
"""


class ShellTest(unittest.TestCase):
    def setUp(self):
        self.processes = harness.Processes()
        self.temp = harness.TempDir()
        self.env = harness.with_fake_bus(harness.base_environment(self.temp))

    def tearDown(self):
        self.processes.stop_all()

    def start_bridge(self, args=()):
        return harness.Bridge(self.processes, self.env, args).start().wait_running()

    def test_second_instance_names_the_running_one_changes_nothing_and_exits_0(self):
        # On a real JACK server, so that a second client or a rewritten registry would show.
        jack = harness.JackServer(self.processes, harness.base_environment(self.temp)).start()
        self.addCleanup(jack.stop)
        first = harness.Bridge(self.processes, jack.env).start().wait_running()
        ports = ["Quorvane Bridge:in", "Quorvane Bridge:out"]
        # The two ports are registered one after the other: wait for both.
        harness.wait_until(lambda: sorted(p for p in jack.ports() if p.startswith("Quorvane Bridge:")) == ports,
                           what="the first bridge's JACK ports")
        registry = os.path.join(jack.env["XDG_STATE_HOME"], "bmidi", "ports")
        written = os.stat(registry).st_mtime_ns
        for level in ("", "info"):
            with self.subTest(QUORVANE_LOG=level):
                second = harness.run_bridge(dict(jack.env, QUORVANE_LOG=level), timeout=10)
                self.assertEqual((second.returncode, second.stderr, second.stdout),
                                 (0, harness.ALREADY_RUNNING % first.process.pid, ""))
                self.assertEqual(sorted(p for p in jack.ports() if p.startswith("Quorvane Bridge:")), ports)
                self.assertEqual(os.stat(registry).st_mtime_ns, written)
                self.assertIsNone(first.process.poll())
                self.assertTrue(harness.window_exists())
        self.assertEqual(first.stop(), 0)
        self.assertNotIn("already running", first.stderr())

    def test_a_name_held_by_another_user_is_said_in_one_line_and_the_start_fails(self):
        name = "\0quorvane-window/%d/%s/%s" % (os.getuid(), harness.WINDOW_CLASS, harness.DISPLAY_NAME)
        shown = "@" + name[1:]
        other_user = "a process of another user (uid 65534, process %d)"
        silent = "a process that does not answer"
        rows = [
            # how the squatter holds the name, what the line says of it, --status --json's exit code and state
            ("accepts", other_user, 3, "notRunning"),
            ("never accepts", other_user, 3, "notRunning"),
            ("fills its queue", silent, 1, "noAnswer"),
            ("binds", silent, 3, "notRunning"),
        ]
        for how, holder, status_code, state in rows:
            with self.subTest(squatter=how):
                squatter = self.processes.start(NOBODY + [sys.executable, "-c", SQUATTER, name[1:], how],
                                                stdin=harness.subprocess.PIPE, text=True)
                try:
                    self.assertEqual(harness.read_line(squatter, what="the squatter's ready"), "ready\n")
                    if "%d" in holder:
                        holder %= squatter.pid
                    # A generous deadline: what failed here waited in connect() for ever.
                    result = harness.run_bridge(self.env, timeout=20)
                    self.assertEqual((result.returncode, result.stdout), (1, ""))
                    self.assertEqual(result.stderr, "Quorvane Bridge: cannot start: %s holds the name by which this user's "
                                     "bridge is found (%s); the bridge can start once it has let the name go\n"
                                     % (holder, shown))
                    # Asking finds no bridge of this user's either.
                    asked = harness.run_bridge(self.env, ["--status", "--json"], timeout=20)
                    self.assertEqual((asked.returncode, json.loads(asked.stdout)), (status_code, {"state": state}),
                                     asked.stderr)
                finally:
                    harness.Processes.stop(squatter)
        # Once the name is free, the bridge starts.
        self.assertEqual(self.start_bridge().stop(), 0)

    def test_a_second_bridge_in_another_network_namespace_is_told_who_holds_the_port(self):
        # The instance check stops at the namespace; the JACK server does not.
        jack = harness.JackServer(self.processes, harness.base_environment(self.temp)).start()
        self.addCleanup(jack.stop)
        first = harness.Bridge(self.processes, jack.env).start().wait_running()
        harness.wait_until(lambda: "Quorvane Bridge:out" in jack.ports(), what="the first bridge's JACK ports")
        second = harness.Bridge(self.processes, jack.env, prefix=["unshare", "-n"]).start()
        said = ('Quorvane Bridge: the MIDI port "Quorvane Bridge" is held on the JACK server by another client of '
                "that name, for example a bridge started in another network namespace or container, or by another "
                "user: the bridge runs without MIDI; end that one and start this bridge again")
        log = osc_e2e.LineReader(second.process.stderr)
        harness.wait_until(lambda: log.has(said), timeout=30, what="the second bridge's line about the port")
        self.assertFalse(log.has("status 3"), log.lines)
        self.assertEqual(second.stop(), 0)
        self.assertIsNone(first.process.poll())
        self.assertEqual(first.stop(), 0)

    def test_close_from_another_process_ends_it_with_exit_code_0(self):
        bridge = self.start_bridge()
        self.assertEqual(harness.close_window_from_outside(), b"\x01")
        self.assertEqual(bridge.wait(), 0)
        self.assertFalse(harness.window_exists())

    def test_termination_signals_close_the_window(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                bridge = self.start_bridge()
                self.assertEqual(bridge.stop(sig), 0)

    def test_maintenance_modes_close_a_running_bridge_first(self):
        for mode in ("--install", "--uninstall"):
            with self.subTest(mode=mode):
                bridge = self.start_bridge()
                result = harness.run_bridge(self.env, [mode])
                self.assertEqual(result.returncode, 0, result.stderr)
                # The mode returns only after the bridge has handled WM_CLOSE.
                self.assertFalse(harness.window_exists())
                self.assertEqual(bridge.wait(), 0)

    def test_a_command_line_not_understood_prints_the_usage_exits_2_and_starts_nothing(self):
        rows = [
            # arguments, the word named
            (["--staus"], "--staus"),
            (["status"], "status"),
            (["--INSTALL"], "--INSTALL"),
            (["foo--uninstallbar"], "foo--uninstallbar"),
            (["--uninstall", "now"], "now"),
            (["--helpme"], "--helpme"),
            (["--help", "--bogus"], "--bogus"),
            (["--json"], "--json"),
            (["-v"], "-v"),
        ]

        def check_all(running):
            for args, word in rows:
                with self.subTest(args=args, running=running is not None):
                    result = harness.run_bridge(self.env, args, timeout=10)
                    self.assertEqual(result.returncode, 2)
                    self.assertEqual(result.stdout, "")
                    first, _, usage = result.stderr.partition("\n\n")
                    self.assertEqual(first, 'quorvane-bridge: "%s" is not understood; nothing was started.' % word)
                    self.assertTrue(usage.startswith("Usage: quorvane-bridge"), usage)
                    if running is None:
                        self.assertFalse(harness.window_exists())
                    else:
                        self.assertIsNone(running.process.poll())

        check_all(None)
        # Nor does it close or disturb a running bridge.
        bridge = self.start_bridge()
        check_all(bridge)
        self.assertEqual(bridge.stop(), 0)

    def test_without_the_bus_library(self):
        # A copy of the executable in a directory without the library beside it.
        lonely = self.temp.join("bin")
        os.makedirs(lonely)
        shutil.copy(harness.BRIDGE, lonely)
        executable = os.path.join(lonely, "quorvane-bridge")
        env = harness.base_environment(self.temp)
        cause = ("Quorvane Bridge: %sthe MIDI bus library libbmidilib2.so cannot be loaded; it is looked for through "
                 "the executable's RUNPATH, beside the executable (" + lonely + "/) and on the system's library "
                 "path: reinstall the bridge together with its library\n")
        rows = [
            # arguments, exit code, shows the error text
            ([], 1, True),
            (["--install"], 1, True),
            (["--uninstall"], 1, False),
            (["--install", "--uninstall"], 1, False),
        ]
        for args, code, shows_error in rows:
            with self.subTest(args=args):
                result = harness.subprocess.run([executable] + args, env=env, capture_output=True, text=True,
                                                timeout=30)
                self.assertEqual(result.returncode, code)
                if shows_error:
                    expected = harness.FATAL_ERROR_TEXT + "\n" + cause % ""
                else:
                    expected = cause % "the port cannot be removed: "
                self.assertEqual(harness.without_tray_line(result.stderr), expected)
                self.assertFalse(harness.window_exists())

    def test_help_and_version_start_nothing(self):
        bridge = self.start_bridge()
        rows = [
            # arguments, what stdout starts with
            (["--help"], "Usage: quorvane-bridge"),
            (["-h"], "Usage: quorvane-bridge"),
            (["--version"], "Quorvane Bridge 1."),
            (["-V"], "Quorvane Bridge 1."),
            # Asking never closes a running bridge, whatever else is asked.
            (["--uninstall", "--help"], "Usage: quorvane-bridge"),
            (["--install", "--version"], "Quorvane Bridge 1."),
        ]
        for args, output in rows:
            with self.subTest(args=args):
                result = harness.run_bridge(self.env, args)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertTrue(result.stdout.startswith(output), result.stdout)
                self.assertIsNone(bridge.process.poll())
        self.assertEqual(bridge.stop(), 0)

    def test_a_bridge_with_usage_reports_off_says_nothing_of_them(self):
        self.env.pop("AVAHI_COMPAT_NOWARN")
        bridge = self.start_bridge()
        self.assertEqual(bridge.stop(), 0)
        self.assertNotIn("Analytics", bridge.stderr())
        # Avahi's compatibility layer is told by the bridge itself that its use is deliberate.
        self.assertNotIn("compatibility layer", bridge.stderr())


if __name__ == "__main__":
    unittest.main(verbosity=2)
