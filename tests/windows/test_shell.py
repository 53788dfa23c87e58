"""The command line, the single instance, closing from another process and
the fatal error box of the real quorvane-bridge.exe under Wine, with the
bmidilib2.dll stand-in and its probe as the virtual MIDI bus."""

import json
import os
import shutil
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import winharness  # noqa: E402

winharness.enter_private_wine()

from bmidi_probe import BmidiProbe  # noqa: E402

PORT = ("QuorvaneBridge", "Quorvane Bridge")
# Wine makes a box topmost only for MB_SYSTEMMODAL, never for MB_TOPMOST, so
# box_tool's "topmost" line cannot be held to anything here.
FATAL_BOX = ["text=Error. Please reinstall the application", "ok=yes", "cancel=no"]


class ShellUnderWineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.processes = winharness.Processes()
        cls.temp = winharness.TempDir("quorvane-win-shell-")
        cls.wine = winharness.Wine(cls.processes, cls.temp)

    @classmethod
    def tearDownClass(cls):
        cls.wine.stop()
        cls.processes.stop_all()

    def setUp(self):
        self.bus_library = os.path.join(self.wine.system32, "bmidilib2.dll")
        self.wine.install_system_library(winharness.tool("bmidilib2.dll"), "bmidilib2.dll")

    def tearDown(self):
        # Nothing of one test may run into the next.
        winharness.wait_until(lambda: not winharness.window_exists(self.wine), 15, 0.2, "no bridge window")

    def probe(self, **options):
        probe = BmidiProbe(**options)
        self.addCleanup(probe.stop)
        return probe

    def env(self, probe):
        return winharness.bridge_environment(self.wine, probe)

    def run_bridge(self, probe, *args):
        return self.wine.run(winharness.BRIDGE_EXE, list(args), env=self.env(probe))

    def start_bridge(self, probe):
        bridge = self.wine.start(winharness.BRIDGE_EXE, env=self.env(probe), text=True)
        winharness.wait_until(lambda: bridge.poll() is not None or (winharness.udp_port_bound(12101) and probe.connected()),
                              30, what="the bridge to run")
        self.assertIsNone(bridge.poll(), "the bridge ended at start")
        self.assertTrue(winharness.window_exists(self.wine))
        return bridge

    def close_bridge(self, bridge):
        result = self.wine.run(winharness.tool("window_tool.exe"), ["close"])
        self.assertEqual((result.returncode, result.stdout.strip()), (0, "closed"))
        self.assertEqual(self.wine.finish(bridge), 0)

    def test_status_and_monitor_ask_the_running_bridge_through_its_window(self):
        probe = self.probe()
        not_running = self.run_bridge(probe, "--status")
        self.assertEqual((not_running.returncode, not_running.stdout), (3, "Quorvane Bridge is not running\n"))
        bridge = self.start_bridge(probe)
        monitor = self.wine.start(winharness.BRIDGE_EXE, ["--monitor"], env=self.env(probe), text=True)
        watched = winharness.LineReader(monitor)
        watched.wait_for(lambda lines: any("Monitoring Quorvane Bridge" in line for line in lines), 30,
                         what="the monitor's first line")

        subprocess.run(["oscsend", "127.0.0.1", "12101", "/midi", "m", "00403C90"], check=True, timeout=10)
        expected = ["network -> port  from 127.0.0.1  90 3C 40  note-on ch 1 C4 vel 64",
                    "port -> network  B0 07 64  control-change ch 1 cc 7 value 100"]
        # The app is a peer once its note has reached the port: only then is what the port plays sent to it.
        watched.wait_for(lambda lines: any(expected[0] in line for line in lines), 30,
                         what="the app's note at the monitor")
        probe.play(bytes([0xB0, 0x07, 0x64]))
        watched.wait_for(lambda lines: all(any(e in line for line in lines) for e in expected), 30,
                         what="both directions at the monitor")

        text = self.run_bridge(probe, "--status")
        self.assertEqual(text.returncode, 0, text.stdout + text.stderr)
        lines = text.stdout.replace("\r", "").splitlines()
        for line in ["  UDP: listening on port 12101", "Remote keys: on",
                     "  connected; the bus library does not report its server, connections or timing",
                     "  dropped, late, full periods, xruns: not known (the bus library does not report them)"]:
            self.assertIn(line, lines, text.stdout)
        self.assertTrue(any(line.startswith("  127.0.0.1: since ") and "1 message from it, 1 to it" in line
                            for line in lines), text.stdout)
        result = self.run_bridge(probe, "--status", "--json")
        self.assertEqual(result.returncode, 0, result.stderr)
        status = json.loads(result.stdout)
        self.assertEqual((status["port"]["connected"], status["port"]["known"]), (True, False))
        self.assertIsNone(status["counters"]["xruns"])
        self.assertEqual([a["address"] for a in status["apps"]], ["127.0.0.1"])
        self.assertEqual((status["counters"]["midiToPort"], status["counters"]["midiFromPort"]), (1, 1))

        winharness.Processes.stop(monitor)
        self.assertIsNone(bridge.poll())
        self.close_bridge(bridge)

    def test_the_channel_believes_no_window_a_message_names(self):
        probe = self.probe()
        bridge = self.start_bridge(probe)
        # A request in the name of a window that did not make it: that window
        # is asked whether it did, and it cannot show that it knows the
        # request's secret, so no answer goes to it.
        window = self.wine.start(winharness.tool("copydata_tool.exe"), ["window"], stdin=subprocess.PIPE, text=True)
        taken = winharness.LineReader(window)
        handle = taken.wait_for(lambda lines: lines, 30, "the window's handle")[0].split("=")[1]
        asked = self.wine.run(winharness.tool("copydata_tool.exe"), ["ask", handle])
        self.assertEqual(asked.stdout.strip(), "accepted=0,1")
        confirm, reply, end = "tag=51565243", "tag=51565250", "tag=51565245"
        taken.wait_for(lambda lines: confirm in lines or end in lines, 30, "the bridge's question or its answer")
        window.stdin.write("\n")
        window.stdin.close()
        self.assertEqual(self.wine.finish(window), 0)
        self.assertNotIn(reply, taken.lines)
        self.assertNotIn(end, taken.lines)

        # Reply pieces from a process that names the bridge's window: the asker
        # takes none.
        monitor = self.wine.start(winharness.BRIDGE_EXE, ["--monitor"], env=self.env(probe), text=True)
        watched = winharness.LineReader(monitor)
        watched.wait_for(lambda lines: any("Monitoring Quorvane Bridge" in line for line in lines), 30,
                         what="the monitor's first line")
        forged = self.wine.run(winharness.tool("copydata_tool.exe"), ["reply"])
        self.assertEqual(forged.stdout.strip(), "askers=1 taken=0")
        subprocess.run(["oscsend", "127.0.0.1", "12101", "/midi", "m", "00403C90"], check=True, timeout=10)
        watched.wait_for(lambda lines: any("90 3C 40" in line for line in lines), 30, what="the note at the monitor")
        self.assertFalse(any("forged" in line for line in watched.lines), watched.lines)
        winharness.Processes.stop(monitor)
        # The bridge answers its own user as before.
        self.assertEqual(self.run_bridge(probe, "--status").returncode, 0)
        self.close_bridge(bridge)

    def test_install_adds_the_port_once_and_uninstall_removes_it(self):
        probe = self.probe()
        for attempt in ("first", "again"):
            with self.subTest(install=attempt):
                self.assertEqual(self.run_bridge(probe, "--install").returncode, 0)
                self.assertEqual(probe.ports, [PORT])
        adds = [r for r in probe.requests if r[0] == "add"]
        self.assertEqual(adds, [("add",) + PORT + ("Quorvane Bridge",)])
        self.assertEqual(self.run_bridge(probe, "--uninstall").returncode, 0)
        self.assertEqual(probe.ports, [])
        self.assertEqual([r for r in probe.requests if r[0] == "remove"], [("remove", "QuorvaneBridge", "-1")])

    def test_maintenance_modes_close_a_running_bridge_first(self):
        for mode, ports_after in (("--install", [PORT]), ("--uninstall", [])):
            with self.subTest(mode):
                probe = self.probe()
                bridge = self.start_bridge(probe)
                self.assertEqual(self.run_bridge(probe, mode).returncode, 0)
                self.assertEqual(self.wine.finish(bridge), 0)
                self.assertEqual(probe.ports, ports_after)

    def test_uninstall_without_the_bus_exits_1_without_a_box(self):
        probe = self.probe(installed=False)
        result = self.run_bridge(probe, "--uninstall")
        self.assertEqual(result.returncode, 1)
        self.assertNotIn("remove", [r[0] for r in probe.requests])

    def test_a_second_instance_exits_0_and_the_first_runs_on(self):
        probe = self.probe()
        first = self.start_bridge(probe)
        requests = len(probe.requests)
        self.assertEqual(self.run_bridge(probe).returncode, 0)
        # The second one left before touching the bus.
        self.assertEqual(probe.requests[requests:], [])
        self.assertIsNone(first.poll())
        self.assertTrue(winharness.window_exists(self.wine))
        self.close_bridge(first)

    def test_wm_close_from_another_process_ends_the_bridge_with_0(self):
        probe = self.probe()
        bridge = self.start_bridge(probe)
        self.close_bridge(bridge)
        self.assertFalse(winharness.window_exists(self.wine))
        # The port stays on the bus after the bridge ended.
        self.assertEqual(probe.ports, [PORT])

    def test_connect_retries_while_the_bus_says_try_again_and_gives_the_port_up_on_failure(self):
        cases = [
            ("not yet, twice", [9, 3], True, [PORT]),
            ("failed", [5], False, []),
        ]
        for what, results, connects, ports_after in cases:
            with self.subTest(what):
                probe = self.probe(connect_results=results, ports=[PORT])
                bridge = self.wine.start(winharness.BRIDGE_EXE, env=self.env(probe), text=True)
                winharness.wait_until(lambda: bridge.poll() is not None or winharness.udp_port_bound(12101), 30,
                                      what="the bridge's OSC socket")
                self.assertIsNone(bridge.poll(), "the bridge must run with or without its port")
                connects_asked = [r for r in probe.requests if r[0] == "connect"]
                self.assertEqual(len(connects_asked), len(results) + (1 if connects else 0))
                self.assertEqual(bool(probe.connected()), connects)
                self.assertEqual(probe.ports, ports_after)
                self.close_bridge(bridge)

    def test_a_dns_sd_library_beside_the_executable_is_not_used(self):
        app = self.temp.join("app")
        os.makedirs(app, exist_ok=True)
        shutil.copyfile(winharness.BRIDGE_EXE, os.path.join(app, "quorvane-bridge.exe"))
        shutil.copyfile(winharness.tool("dnssd.dll"), os.path.join(app, "dnssd.dll"))
        record = self.temp.join("dnssd-beside.txt")
        ping = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(ping.close)
        ping.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ping.bind(("0.0.0.0", 12102))
        ping.settimeout(30)
        probe = self.probe()
        env = dict(self.env(probe), QUORVANE_DNSSD_RECORD=winharness.windows_path(record))
        bridge = self.wine.start(os.path.join(app, "quorvane-bridge.exe"), env=env, text=True)
        # The registration is tried before the start-up "/ping" goes out.
        self.assertEqual(ping.recvfrom(65536)[0], b"/ping\0\0\0,\0\0\0")
        self.assertFalse(os.path.exists(record), "the copy beside the executable was loaded")
        self.assertIsNone(bridge.poll(), "the bridge must run on without DNS-SD")
        self.close_bridge(bridge)

    def test_fatal_error_box_stays_until_closed_then_exit_1(self):
        cases = [
            ("the bus library is missing", lambda: os.unlink(self.bus_library), [], {}),
            ("the bus is not installed", lambda: None, [], {"installed": False}),
            ("install without the bus library", lambda: os.unlink(self.bus_library), ["--install"], {}),
        ]
        for what, prepare, args, options in cases:
            with self.subTest(what):
                prepare()
                probe = self.probe(**options)
                bridge = self.wine.start(winharness.BRIDGE_EXE, args, env=self.env(probe), text=True)
                closer = self.wine.start(winharness.tool("box_tool.exe"), ["30", "hold"], stdin=subprocess.PIPE,
                                         text=True)
                try:
                    shown = winharness.LineReader(closer).wait_for(lambda lines: len(lines) >= 4, 40, "the error box")
                    self.assertEqual(shown[:3], FATAL_BOX)
                    self.assertIsNone(bridge.poll(), "the bridge must wait for the box to be closed")
                finally:
                    closer.stdin.write("\n")
                    closer.stdin.close()
                    closed = self.wine.finish(closer)
                    code = self.wine.finish(bridge)
                    self.wine.install_system_library(winharness.tool("bmidilib2.dll"), "bmidilib2.dll")
                self.assertEqual(closed, 0)
                self.assertEqual(code, 1)
                self.assertFalse(winharness.window_exists(self.wine))


if __name__ == "__main__":
    unittest.main()
