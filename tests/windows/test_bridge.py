"""The real quorvane-bridge.exe under Wine, with what a Windows machine
provides played by stand-ins: the virtual MIDI bus (bmidilib2.dll and its
probe), DNS-SD (a recording dnssd.dll in the system directory), usbmuxd on
TCP 127.0.0.1:27015 (the project's stand-in) and an analytics service (the
capture server). One bridge serves the whole class; each test checks one
road through it."""

import json
import os
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import winharness  # noqa: E402

winharness.enter_private_wine()

from bmidi_probe import BmidiProbe  # noqa: E402

sys.path.insert(0, os.path.join(winharness.FIXTURES_DIR, "usbmuxd"))
sys.path.insert(0, winharness.FIXTURES_DIR)
from usbmuxd_standin import UsbmuxdStandIn  # noqa: E402
from http_capture_server import CaptureServer  # noqa: E402

PING = b"/ping\0\0\0,\0\0\0"
VK_SHIFT, VK_X, VK_F12 = 16, 0x58, 123


def osc_midi(message):
    """A "/midi" message with one 'm' argument: the packed message, most significant byte first."""
    return b"/midi\0\0\0,m\0\0" + struct.pack(">I", message)


class BridgeUnderWineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.processes = winharness.Processes()
        cls.temp = winharness.TempDir("quorvane-win-bridge-")
        cls.wine = winharness.Wine(cls.processes, cls.temp)
        cls.wine.install_system_library(winharness.tool("bmidilib2.dll"), "bmidilib2.dll")
        cls.wine.install_system_library(winharness.tool("dnssd.dll"), "dnssd.dll")
        cls.probe = BmidiProbe()
        # Listens where the Windows service does; the namespace is the test's own.
        cls.usbmuxd = UsbmuxdStandIn(tcp=("127.0.0.1", 27015))
        cls.device = cls.usbmuxd.add_device("00008030-quorvane-e2e")
        cls.capture = CaptureServer().start()
        cls.dnssd_record = cls.temp.join("dnssd.txt")

        # Bound before the bridge starts: its one "/ping" goes out at start-up.
        cls.ping_socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        cls.ping_socket.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        cls.ping_socket.bind(("0.0.0.0", 12102))
        cls.started_at = int(time.time())

        env = cls.wine.environment(
            QUORVANE_BMIDI_PROBE=cls.probe.address,
            QUORVANE_DNSSD_RECORD=winharness.windows_path(cls.dnssd_record),
            QUORVANE_ANALYTICS_APP_KEY="A-SH-e2e",
            QUORVANE_ANALYTICS_HOST="http://127.0.0.1:%d/" % cls.capture.port,
            LC_ALL="fr_FR.UTF-8")
        cls.bridge = cls.wine.start(winharness.BRIDGE_EXE, env=env, text=True)
        cls.pings = []
        deadline = time.monotonic() + 30
        cls.ping_socket.settimeout(0.2)
        # The broadcast goes out after the OSC socket is bound; a second one would show up too.
        while time.monotonic() < deadline and cls.bridge.poll() is None and not (cls.pings and winharness.udp_port_bound(12101)):
            cls._collect_pings()
        cls._collect_pings()
        cls.ping_socket.close()
        if cls.bridge.poll() is not None:
            raise AssertionError("the bridge ended at start with %d: %s" % (cls.bridge.returncode,
                                                                            cls.bridge.stderr.read()))
        cls.oscdump = cls.processes.start(["stdbuf", "-oL", "oscdump", "12102"], text=True)
        winharness.wait_until(lambda: winharness.udp_port_bound(12102), what="oscdump's socket")
        cls.peer = winharness.LineReader(cls.oscdump)

    @classmethod
    def _collect_pings(cls):
        try:
            while True:
                cls.pings.append(cls.ping_socket.recvfrom(65536))
        except (socket.timeout, BlockingIOError):
            pass

    @classmethod
    def tearDownClass(cls):
        cls.wine.stop()
        # Ended by the wineserver; whatever it said before must not be a crash.
        winharness.assert_no_crash(cls.bridge.stderr.read(), "the bridge")
        cls.processes.stop_all()
        cls.usbmuxd.stop()
        cls.probe.stop()
        cls.capture.stop()

    def tearDown(self):
        self.assertIsNone(self.bridge.poll(), "the bridge ended")

    def send_udp(self, *args):
        subprocess.run(["oscsend", "127.0.0.1", "12101"] + list(args), check=True, timeout=10)

    def test_start_up_broadcasts_one_ping_from_the_sending_socket(self):
        self.assertEqual([data for data, _ in self.pings], [PING])
        # The sending socket is never bound: the system gives it a port of its own.
        self.assertNotEqual(self.pings[0][1][1], 12101)

    def test_dns_sd_registration_gets_the_service_arguments(self):
        winharness.wait_until(lambda: os.path.exists(self.dnssd_record), what="the DNS-SD registration")
        with open(self.dnssd_record) as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 1, lines)
        fields = dict(field.split("=", 1) for field in lines[0].split(" "))
        self.assertEqual(fields.pop("module").lower(), "c:\\windows\\system32\\dnssd.dll")
        self.assertEqual(fields, {
            "ref": "set", "flags": "0", "interface": "0", "name": "null", "regtype": '"_quorvanebridge._udp."',
            "domain": "null", "host": "null", "port": "2f45", "txtLen": "0", "txtRecord": "null",
            # The reply callback notifies the bridge when the service is lost, so it can register again.
            "callBack": "set", "context": "null"})

    def test_midi_goes_both_ways_between_the_port_and_a_udp_peer(self):
        self.probe.wait_connected()
        before = len(self.probe.written())
        self.send_udp("/midi", "m", "00403C90")
        written = self.probe.wait_written(lambda w: len(w) > before, what="the note in the port")
        self.assertEqual(written[before:], [bytes([0x90, 0x3C, 0x40])])

        # The sender is a peer now: what music software plays reaches it.
        # Other tests' MIDI may reach the peer too; this controller change is sent only here.
        expected = "/midi m MIDI [0x00 0x64 0x07 0xb0]"
        self.probe.play(bytes([0xB0, 0x07, 0x64]))
        lines = self.peer.wait_for(lambda lines: any(line.endswith(expected) for line in lines), what="/midi at the peer")
        self.assertEqual(len([line for line in lines if line.endswith(expected)]), 1)

    def test_a_usb_device_gets_port_midi_and_its_midi_reaches_the_port(self):
        self.probe.wait_connected()
        stream = self.usbmuxd.wait_stream(self.device, timeout=20)
        self.probe.play(bytes([0x90, 0x40, 0x7F]))
        frames = stream.wait_frames(1, timeout=20)
        self.assertEqual(frames[-1], osc_midi(0x007F4090))

        before = len(self.probe.written())
        stream.send_frame(osc_midi(0x00003C80))
        written = self.probe.wait_written(lambda w: len(w) > before, what="the USB note in the port")
        self.assertEqual(written[before:], [bytes([0x80, 0x3C, 0x00])])

    def test_a_bus_of_seven_functions_gets_nothing_but_midi(self):
        # The stand-in, like another maker's bus library, has no state query:
        # over several rounds of a periodic check the port must see no empty
        # write, and the bus no request beyond the seven functions.
        self.probe.wait_connected()
        with self.assertRaises(AssertionError):
            self.probe.wait_written(lambda w: b"" in w, timeout=3.0, what="an empty write")
        before = len(self.probe.written())
        self.send_udp("/midi", "m", "00427F90")
        # Frames arrive in order: once the note is there, so is all that came before it.
        self.probe.wait_written(lambda w: bytes([0x90, 0x7F, 0x42]) in w[before:], what="the note in the port")
        self.assertNotIn(b"", self.probe.written())
        with self.probe.changed:
            kinds = {request[0] for request in self.probe.requests}
        self.assertLessEqual(kinds, {"installed", "version", "index", "add", "remove", "connect"})

    def test_a_key_reaches_the_focused_wine_window(self):
        receiver = self.wine.start(winharness.tool("key_receiver.exe"), text=True)
        keys = winharness.LineReader(receiver)
        keys.wait_for(lambda lines: "ready" in lines, what="the key receiver to have the focus")
        seen = len(keys.lines)
        self.send_udp("/key", "si", "SHIFT+x", "3")
        events = keys.wait_for(lambda lines: ("up %d" % VK_SHIFT) in lines[seen:], what="the keys")[seen:]
        own_f12 = ("down %d" % VK_F12, "up %d" % VK_F12)
        self.assertEqual([e for e in events if not e.startswith("char") and e not in own_f12],
                         ["down %d" % VK_SHIFT, "down %d" % VK_X, "up %d" % VK_X, "up %d" % VK_SHIFT])
        self.assertIn("char %d" % ord("X"), events)
        winharness.Processes.stop(receiver)
        winharness.assert_no_crash(receiver.stderr.read(), "the key receiver")

    def test_start_posts_app_started_to_the_analytics_service(self):
        self.assertTrue(self.capture.wait_for(lambda c: len(c.requests) >= 1, 20), "no request arrived")
        request = self.capture.requests[0]
        self.assertEqual((request["method"], request["path"]), ("POST", "/api/v0/events"))
        headers = {name.lower(): value for name, value in request["headers"]}
        self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(headers["app-key"], "A-SH-e2e")
        events = json.loads(request["body"].decode(), object_pairs_hook=lambda pairs: pairs)
        self.assertEqual(len(events), 1)
        event = dict(events[0])
        self.assertEqual(event["eventName"], "app_started")
        self.assertEqual(event["props"], [("arch", "x86_64")])
        self.assertLessEqual(abs(int(event["sessionId"][:10]) - self.started_at), 60)
        system = dict(event["systemProps"])
        self.assertEqual(system["osName"], "Windows")
        self.assertRegex(system["osVersion"], r"^\d+\.\d+\.\d+$")
        self.assertEqual(system["locale"], "fr")
        self.assertEqual(system["appVersion"], "1.8.0.155")


if __name__ == "__main__":
    unittest.main()
