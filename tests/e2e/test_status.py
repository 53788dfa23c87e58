"""--status and --monitor against a running bridge: two apps on the network
(loopback and the namespace's own address), a refused source, a USB device
through the usbmuxd stand-in, JACK clients on both of the port's sides, and
another user who is refused."""

import json
import os
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures", "usbmuxd"))
import harness  # noqa: E402
import osc_e2e  # noqa: E402
from usbmuxd_standin import UsbmuxdStandIn  # noqa: E402

harness.enter_private_network()

MIDI_PROBE = os.path.join(harness.BUILD_DIR, "fixtures", "midi_probe")
IN_PORT = "Quorvane Bridge:in"
OUT_PORT = "Quorvane Bridge:out"
UDID = "00008101-000A1B2C3D4E5F01"
# Accepted at all only from these networks (loopback always), so that a source
# on another address of this namespace is refused.
PEER_NETWORKS = "10.231.0.0/24"
REFUSED_SOURCE = "10.77.0.1"
CHANNEL = "\0quorvane-window/%d/%s/%s" % (os.getuid(), harness.WINDOW_CLASS, harness.DISPLAY_NAME)
NOT_RUNNING = "Quorvane Bridge is not running\n"


def midi(status, data1, data2):
    return osc_e2e.osc_message("/midi", "m", [0, data2, data1, status])


def ask_raw(request, timeout=10.0):
    """What the bridge answers to the bytes `request` on its channel."""
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    client.settimeout(timeout)
    try:
        client.connect(CHANNEL)
        client.sendall(request)
        received = b""
        while True:
            try:
                part = client.recv(65536)
            except ConnectionResetError:  # closed with the rest of a refused request unread
                return received
            if not part:
                return received
            received += part
    finally:
        client.close()


class StatusTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run(["ip", "addr", "add", REFUSED_SOURCE + "/32", "dev", "lo"], check=True)

    def setUp(self):
        self.processes = harness.Processes()
        self.temp = harness.TempDir()
        self.usbmuxd = UsbmuxdStandIn(self.temp.join("usbmuxd.sock"))
        self.addCleanup(self.usbmuxd.stop)
        self.jack = harness.JackServer(self.processes, harness.base_environment(
            self.temp, USBMUXD_SOCKET_ADDRESS=self.usbmuxd.address, QUORVANE_PEER_NETWORKS=PEER_NETWORKS,
            QUORVANE_KEYS="off"))
        self.env = self.jack.env
        self.jack.start()
        self.sockets = []

    def tearDown(self):
        for s in self.sockets:
            s.close()
        self.processes.stop_all()

    def app(self, address):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((address, 12102))
        s.settimeout(10.0)
        self.sockets.append(s)
        return s

    def run_client(self, *args, prefix=()):
        return subprocess.run(list(prefix) + [harness.BRIDGE] + list(args), env=self.env, capture_output=True,
                              text=True, timeout=30)

    def test_without_a_bridge_it_says_so_and_starts_nothing(self):
        for args in (["--status"], ["--status", "--json"], ["--monitor"]):
            with self.subTest(args=args):
                result = self.run_client(*args)
                self.assertEqual(result.returncode, 3, result.stderr)
                if "--json" in args:
                    self.assertEqual(json.loads(result.stdout), {"state": "notRunning"})
                else:
                    self.assertEqual(result.stdout, NOT_RUNNING)
                self.assertFalse(harness.window_exists())
        self.assertNotIn(IN_PORT, self.jack.ports())

    def test_status_and_monitor_of_a_bridge_with_apps_a_device_and_jack_clients(self):
        device = self.usbmuxd.add_device(UDID)
        bridge = harness.Bridge(self.processes, self.env).start().wait_running()
        harness.wait_until(lambda: IN_PORT in self.jack.ports() and OUT_PORT in self.jack.ports(),
                           what="the bridge's JACK ports")
        harness.wait_until(lambda: osc_e2e.udp_port_bound(12101), what="the bridge's OSC socket")
        stream = self.usbmuxd.wait_stream(device, timeout=6.0)
        recorder = osc_e2e.PortRecorder(self.processes, self.env, MIDI_PROBE, port=OUT_PORT)
        loopback = self.app("127.0.0.1")
        lan = self.app(harness.NAMESPACE_ADDRESS)
        refused = self.app(REFUSED_SOURCE)
        recorder.sync(lambda: loopback.sendto(midi(0xFE, 0, 0), ("127.0.0.1", 12101)))
        player = self.processes.start([MIDI_PROBE, "stream", IN_PORT], env=self.env, stdin=subprocess.PIPE, text=True)
        self.assertEqual(harness.read_line(player, what="ready"), "ready\n")

        monitor = self.processes.start([harness.BRIDGE, "--monitor"], env=self.env, text=True)
        self.assertIn("Monitoring Quorvane Bridge", harness.read_line(monitor, what="the monitor's first line"))
        watched = osc_e2e.LineReader(monitor.stdout)

        loopback.sendto(midi(0x90, 0x3C, 0x64), ("127.0.0.1", 12101))
        lan.sendto(midi(0x80, 0x3C, 0x00), (harness.NAMESPACE_ADDRESS, 12101))
        stream.send_frame(midi(0x90, 0x40, 0x7F))
        stream.send_frame(osc_e2e.osc_message("/sysex", "s", "F07E7F0601F7"))
        refused.sendto(midi(0x90, 0x01, 0x01), (harness.NAMESPACE_ADDRESS, 12101))
        self.assertEqual(sorted(recorder.take(4)), sorted(["903C64", "803C00", "90407F", "F07E7F0601F7"]))
        # Into the port from a JACK client: out to both apps and the device.
        player.stdin.write("B00764\n")
        player.stdin.flush()
        cc = midi(0xB0, 0x07, 0x64)
        for app in (loopback, lan):
            harness.wait_until(lambda: app.recv(64) == cc, what="the control change at an app")
        harness.wait_until(lambda: cc in stream.frames(), what="the control change at the device")

        expected_lines = [
            "network -> port  from 127.0.0.1  90 3C 64  note-on ch 1 C4 vel 100",
            "network -> port  from 10.231.0.1  80 3C 00  note-off ch 1 C4 vel 0",
            "network -> port  from USB %s  90 40 7F  note-on ch 1 E4 vel 127" % UDID,
            "network -> port  from USB %s  F0 7E 7F 06 01 F7  sysex 6 bytes" % UDID,
            "port -> network  B0 07 64  control-change ch 1 cc 7 value 100",
        ]
        harness.wait_until(lambda: all(watched.has(line) for line in expected_lines), what="the monitor's lines")
        self.assertFalse(watched.has("01 01"), "a refused source's message was relayed")
        self.assertFalse(watched.has("not shown"))
        # One monitor at a time; the first goes on.
        second = self.run_client("--monitor")
        self.assertIn("Another monitor is attached", second.stdout)
        self.assertEqual(second.returncode, 1)

        text = self.run_client("--status")
        self.assertEqual(text.returncode, 0, text.stderr)
        lines = text.stdout.splitlines()
        jack_connections = subprocess.run(["jack_lsp", "-c", OUT_PORT], env=self.env, capture_output=True,
                                          text=True).stdout.splitlines()
        recorder_port = [name.strip() for name in jack_connections if name.strip() != OUT_PORT]
        self.assertEqual(len(recorder_port), 1, jack_connections)
        for expected in [
            "  JACK server \"%s\", 48000 Hz, period 256 frames" % self.jack.name,
            "  write timing: timed",
            "  UDP: listening on port 12101",
            "Remote keys: off",
            "Usage reports: off",
            "Refused sources: 1 message",
            "  10.77.0.0/24: 1 message",
            "  MIDI messages to the port: %d, from the port: 1" % (4 + 1),  # and the sentinel
        ]:
            self.assertIn(expected, lines, text.stdout)
        self.assertIn("  Quorvane Bridge:out (the bridge plays to music software) -> " + recorder_port[0], lines)
        self.assertTrue(any(line.startswith("  Quorvane Bridge:in (music software plays into the bridge) <- ")
                            and "nothing" not in line for line in lines), text.stdout)
        self.assertTrue(any(line.startswith("  127.0.0.1: since ") and "2 messages from it, 1 to it" in line
                            for line in lines), text.stdout)
        self.assertTrue(any(line.startswith("  10.231.0.1: since ") and "1 message from it, 1 to it" in line
                            for line in lines), text.stdout)
        self.assertTrue(any(line.startswith("  %s: connected since " % UDID) and "2 messages from it, 1 to it" in line
                            for line in lines), text.stdout)
        self.assertIn("DNS-SD: not advertised: ", text.stdout)

        result = self.run_client("--status", "--json")
        self.assertEqual(result.returncode, 0, result.stderr)
        status = json.loads(result.stdout)
        self.assertEqual(status["state"], "running")
        self.assertEqual(set(status), {"state", "version", "processId", "now", "runningForMs", "port", "udp", "dnssd",
                                       "apps", "usb", "refused", "keys", "keysDropped", "usageReports", "settingsFile",
                                       "settings", "addresses", "counters"})
        self.assertEqual(status["processId"], bridge.process.pid)
        self.assertEqual(set(status["port"]), {"connected", "known", "server", "pipewire", "sampleRate", "period",
                                               "writeTiming", "in", "out"})
        self.assertEqual((status["port"]["server"], status["port"]["sampleRate"], status["port"]["period"]),
                         (self.jack.name, 48000, 256))
        self.assertEqual(status["port"]["out"], {"name": OUT_PORT, "connections": recorder_port})
        self.assertEqual(len(status["port"]["in"]["connections"]), 1)
        self.assertEqual(status["udp"], {"listening": True, "port": 12101})
        # This computer's addresses, to type into an app: the loopback is no use there.
        self.assertIn(harness.NAMESPACE_ADDRESS, status["addresses"])
        self.assertNotIn("127.0.0.1", status["addresses"])
        self.assertIn("  addresses: " + ", ".join(status["addresses"]), text.stdout.splitlines())
        self.assertFalse(status["dnssd"]["advertised"])
        self.assertEqual([(a["address"], a["messagesFrom"], a["messagesTo"]) for a in status["apps"]],
                         [("10.231.0.1", 1, 1), ("127.0.0.1", 2, 1)])
        self.assertEqual(set(status["apps"][0]), {"address", "since", "lastReceivedAgoMs", "messagesFrom", "messagesTo",
                                                  "notSent", "setAside"})
        self.assertEqual([(d["id"], d["messagesFrom"], d["messagesTo"]) for d in status["usb"]["devices"]],
                         [(UDID, 2, 1)])
        self.assertTrue(status["usb"]["enabled"])
        self.assertEqual(status["refused"], {"messages": 1, "networks": [{"network": "10.77.0.0/24", "messages": 1}]})
        self.assertEqual((status["keys"], status["usageReports"]), (False, False))
        self.assertEqual(status["keysDropped"], {"chordKeys": 0, "messages": 0})
        self.assertEqual(set(status["counters"]), {"midiToPort", "midiFromPort", "droppedFromPort", "droppedToPort",
                                                   "late", "fullPeriods", "xruns"})
        self.assertEqual((status["counters"]["midiToPort"], status["counters"]["midiFromPort"]), (5, 1))

        # Ending the monitor leaves the bridge as it was, and a new one may attach.
        harness.Processes.stop(monitor, timeout=5.0)
        harness.wait_until(lambda: "Monitoring" in self.monitor_first_line(), what="a second monitor to attach")
        self.assertIsNone(bridge.process.poll())
        self.assertEqual(bridge.stop(), 0)

    def monitor_first_line(self):
        monitor = self.processes.start([harness.BRIDGE, "--monitor"], env=self.env, text=True)
        line = harness.read_line(monitor, what="the monitor's first line")
        harness.Processes.stop(monitor, timeout=5.0)
        return line

    def test_a_starting_bridge_says_so_in_the_form_asked_for(self):
        # The bus check of this bus library waits for the file: the bridge's
        # window answers, and its start-up has not ended.
        go_on = self.temp.join("go-on")
        env = dict(harness.with_fake_bus(self.env), FAKEBUS_HOLD_UNTIL=go_on)
        bridge = harness.Bridge(self.processes, env).start().wait_running()
        text = self.run_client("--status")
        self.assertEqual((text.returncode, text.stdout), (0, "Quorvane Bridge is starting; ask again in a moment\n"))
        result = self.run_client("--status", "--json")
        self.assertEqual((result.returncode, json.loads(result.stdout)),
                         (0, {"state": "starting", "processId": bridge.process.pid}), result.stderr)
        open(go_on, "w").close()
        harness.wait_until(lambda: json.loads(self.run_client("--status", "--json").stdout)["state"] == "running",
                           what="the bridge to run")
        self.assertEqual(bridge.stop(), 0)

    def test_other_users_and_bad_requests_are_refused_and_change_nothing(self):
        bridge = harness.Bridge(self.processes, self.env).start().wait_running()
        harness.wait_until(lambda: "Counters" in self.run_client("--status").stdout, what="the bridge to answer")

        # Another user finds no bridge of its own, and this user's channel
        # closes on it without an answer.
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
        as_nobody = self.run_client("--status", prefix=nobody)
        self.assertEqual((as_nobody.returncode, as_nobody.stdout), (3, NOT_RUNNING), as_nobody.stderr)
        as_nobody = self.run_client("--status", "--json", prefix=nobody)
        self.assertEqual((as_nobody.returncode, json.loads(as_nobody.stdout)), (3, {"state": "notRunning"}),
                         as_nobody.stderr)
        # The channel may close before the request is written: a broken pipe
        # is a refusal too.
        probe = ("import socket\ns = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\ns.settimeout(10)\n"
                 "s.connect(%r)\ntry:\n  s.sendall(b'Qstatus\\n')\nexcept OSError:\n  pass\n"
                 "try:\n  print(repr(s.recv(65536)))\nexcept ConnectionResetError:\n  print(repr(b''))\n" % CHANNEL)
        other = subprocess.run(nobody + [sys.executable, "-c", probe], capture_output=True, text=True, timeout=30)
        self.assertEqual(other.stdout.strip(), "b''", other.stderr)

        for request in [b"Qstatus", b"Qstatus\r\n", b"Qbogus\n", b"QSTATUS\n", b"Q" + b"x" * 300 + b"\n",
                        b"Qstatus json please\n", b"Q\n", b"Q\0status\n"]:
            with self.subTest(request=request[:20]):
                self.assertEqual(ask_raw(request), b"")
        self.assertIn(b'"processId":%d' % bridge.process.pid, ask_raw(b"Qstatus json\n"))
        self.assertIsNone(bridge.process.poll())
        self.assertTrue(harness.window_exists())
        self.assertEqual(bridge.stop(), 0)


if __name__ == "__main__":
    unittest.main()
