"""The process shell: command line, single instance, closing from outside."""

import os
import shutil
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

harness.enter_private_network()


class ShellTest(unittest.TestCase):
    def setUp(self):
        self.processes = harness.Processes()
        self.temp = harness.TempDir()
        self.env = harness.with_fake_bus(harness.base_environment(self.temp))

    def tearDown(self):
        self.processes.stop_all()

    def start_bridge(self, args=()):
        return harness.Bridge(self.processes, self.env, args).start().wait_running()

    def test_second_instance_exits_at_once_and_leaves_the_first_running(self):
        first = self.start_bridge()
        second = harness.run_bridge(self.env, timeout=10)
        self.assertEqual(second.returncode, 0)
        self.assertEqual(second.stderr, "")
        self.assertIsNone(first.process.poll())
        self.assertTrue(harness.window_exists())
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

    def test_options_are_case_sensitive_substrings(self):
        bridge = self.start_bridge(["--INSTALL"])
        self.assertEqual(bridge.stop(), 0)

    def test_without_the_bus_library(self):
        # A copy of the executable in a directory without the library beside it.
        lonely = self.temp.join("bin")
        os.makedirs(lonely)
        shutil.copy(harness.BRIDGE, lonely)
        executable = os.path.join(lonely, "quorvane-bridge")
        env = harness.base_environment(self.temp)
        rows = [
            # arguments, exit code, shows the error text
            ([], 1, True),
            (["--install"], 1, True),
            (["--uninstall"], 1, False),
            (["foo--uninstallbar"], 1, False),
            (["--install", "--uninstall"], 1, False),
        ]
        for args, code, shows_error in rows:
            with self.subTest(args=args):
                result = harness.subprocess.run([executable] + args, env=env, capture_output=True, text=True,
                                                timeout=30)
                self.assertEqual(result.returncode, code)
                expected = harness.FATAL_ERROR_TEXT + "\n" if shows_error else ""
                self.assertEqual(result.stderr, expected)
                self.assertFalse(harness.window_exists())


if __name__ == "__main__":
    unittest.main(verbosity=2)
