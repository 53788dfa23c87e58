"""Keys of "/key" messages reach an X server (Xvfb) through XTest, seen by an X
client that records key events; without a display nothing happens and the bridge
goes on. Only sources the peer policy accepts press keys or play (a forged source
is written onto the namespace's veth as raw frames), and QUORVANE_KEYS=off turns
keys off."""

import ctypes
import os
import re
import select
import signal
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import osc_e2e  # noqa: E402
from osc_e2e import osc_message  # noqa: E402

harness.enter_private_network()

FORGED = "192.0.2.1"  # on none of the namespace's networks
LAN_SOURCE = "10.231.0.7"  # on the veth's network
XK_F12 = 0xFFC9

MIDI_PROBE = os.path.join(harness.BUILD_DIR, "fixtures", "midi_probe")
EVENT = re.compile(r"(KeyPress|KeyRelease) event.*?keycode \d+ \(keysym 0x[0-9a-f]+, (\w+)\)", re.S)


class Injector:
    """The test's own XTest client, for the recorder's ready signal."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(display.encode())
        if not self.display:
            raise AssertionError("cannot open display " + display)

    def tap(self, keysym):
        keycode = self.x11.XKeysymToKeycode(self.display, keysym)
        self.xtst.XTestFakeKeyEvent(self.display, keycode, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.display, keycode, 0, 0)
        self.x11.XFlush(self.display)

    def close(self):
        self.x11.XCloseDisplay(self.display)


class KeyRecorder:
    """xev on the root window; the key events it printed, as (kind, keysym name)."""

    def __init__(self, processes, display):
        self.process = processes.start(["stdbuf", "-oL", "xev", "-root", "-event", "keyboard"],
                                       env=dict(os.environ, DISPLAY=display), text=True)
        self.text = ""

    def events(self):
        while select.select([self.process.stdout], [], [], 0)[0]:
            chunk = os.read(self.process.stdout.fileno(), 65536).decode()
            if not chunk:
                break
            self.text += chunk
        return EVENT.findall(self.text)


class KeysTest(unittest.TestCase):
    def setUp(self):
        self.processes = harness.Processes()
        self.temp = harness.TempDir()
        self.jack = harness.JackServer(self.processes, harness.base_environment(self.temp)).start()
        self.xvfb = None

    def tearDown(self):
        if self.xvfb is not None:
            harness.Processes.stop(self.xvfb)  # SIGTERM, so it removes its lock file
        self.processes.stop_all()

    def start_xvfb(self):
        self.xvfb, display = harness.start_xvfb(self.processes, self.temp.join("xvfb.log"))
        return display

    def start_bridge(self, env):
        bridge = harness.Bridge(self.processes, env).start().wait_running()
        harness.wait_until(lambda: "Quorvane Bridge:out" in self.jack.ports(), what="the bridge's JACK port")
        harness.wait_until(lambda: osc_e2e.udp_port_bound(12101), what="the bridge's OSC socket")
        return bridge

    def send_key(self, text, action):
        subprocess.run(["oscsend", "127.0.0.1", "12101", "/key", "si", text, str(action)], check=True, timeout=10)

    def ready_recorder(self):
        """Xvfb, a key recorder that has seen a key, and the test's own injector."""
        display = self.start_xvfb()
        recorder = KeyRecorder(self.processes, display)
        try:
            injector = Injector(display)
        except AssertionError as error:
            with open(self.temp.join("xvfb.log")) as log:
                raise AssertionError("%s; Xvfb %s; its log: %s" % (error, self.xvfb.poll(), log.read())) from error

        def recorder_ready():
            if any(name == "F12" for _, name in recorder.events()):
                return True
            injector.tap(XK_F12)
            return False

        harness.wait_until(recorder_ready, interval=0.1, what="xev to record keys")
        return display, recorder, injector

    @staticmethod
    def keys_until_marker(recorder, injector, seen):
        """The key events after `seen` up to an F12 the test taps now: what the bridge pressed before."""
        injector.tap(XK_F12)
        harness.wait_until(lambda: ("KeyRelease", "F12") in recorder.events()[seen:], what="the marker key")
        events = recorder.events()[seen:]
        return events[:events.index(("KeyPress", "F12"))]

    def test_combination_presses_in_order_and_releases_in_reverse(self):
        display, recorder, injector = self.ready_recorder()
        injector.close()
        bridge = self.start_bridge(dict(self.jack.env, DISPLAY=display))
        seen = len(recorder.events())
        self.send_key("CONTROL+SHIFT+ESC", 3)
        harness.wait_until(lambda: len(recorder.events()) >= seen + 6, what="six key events")
        self.assertEqual(recorder.events()[seen:], [
            ("KeyPress", "Control_L"), ("KeyPress", "Shift_L"), ("KeyPress", "Escape"),
            ("KeyRelease", "Escape"), ("KeyRelease", "Shift_L"), ("KeyRelease", "Control_L")])
        self.assertIsNone(bridge.process.poll())

    def test_a_forged_source_neither_presses_keys_nor_plays(self):
        display, recorder, injector = self.ready_recorder()
        bridge = self.start_bridge(dict(self.jack.env, DISPLAY=display))
        log = osc_e2e.LineReader(bridge.process.stderr)
        port = osc_e2e.PortRecorder(self.processes, self.jack.env, MIDI_PROBE)
        port.sync(lambda: subprocess.run(["oscsend", "127.0.0.1", "12101", "/midi", "m", "000000FE"], check=True,
                                         timeout=10))
        wire = osc_e2e.Wire()
        try:
            seen = len(recorder.events())
            # In order on one wire: the LAN source's key and note come after the forged ones.
            wire.send(FORGED, osc_message("/key", "si", "a", 3))
            wire.send(FORGED, osc_message("/midi", "m", [0, 0x40, 0x3C, 0x91]))
            wire.send(LAN_SOURCE, osc_message("/key", "si", "b", 3))
            wire.send(LAN_SOURCE, osc_message("/midi", "m", [0, 0x41, 0x3D, 0x92]))
            harness.wait_until(lambda: ("KeyRelease", "b") in recorder.events()[seen:], what="the LAN source's key")
            self.assertEqual(recorder.events()[seen:], [("KeyPress", "b"), ("KeyRelease", "b")])
            self.assertEqual(port.take(1), ["923D41"])
        finally:
            wire.close()
        harness.wait_until(lambda: log.has("ignoring messages from %s: its network (192.0.2.0/24)" % FORGED),
                           what="the refusal to be logged")
        logged = [line for line in log.read() if "ignoring messages" in line]
        self.assertEqual(len(logged), 1, logged)
        self.assertIn("QUORVANE_PEER_NETWORKS", logged[0])
        self.assertIn("QUORVANE_PEERS=any", logged[0])

        # Loopback is always accepted.
        seen = len(recorder.events())
        local = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            local.sendto(osc_message("/key", "si", "c", 3), ("127.0.0.1", 12101))
            local.sendto(osc_message("/midi", "m", [0, 0x42, 0x3E, 0x93]), ("127.0.0.1", 12101))
        finally:
            local.close()
        self.assertEqual(port.take(1), ["933E42"])
        self.assertEqual(self.keys_until_marker(recorder, injector, seen), [("KeyPress", "c"), ("KeyRelease", "c")])
        injector.close()
        self.assertIsNone(bridge.process.poll())
        self.assertEqual(bridge.stop(), 0)

    def test_keys_off_ignores_key_and_keeps_the_rest(self):
        display, recorder, injector = self.ready_recorder()
        bridge = self.start_bridge(dict(self.jack.env, DISPLAY=display, QUORVANE_KEYS="Off", QUORVANE_LOG="info"))
        log = osc_e2e.LineReader(bridge.process.stderr)
        port = osc_e2e.PortRecorder(self.processes, self.jack.env, MIDI_PROBE)
        port.sync(lambda: subprocess.run(["oscsend", "127.0.0.1", "12101", "/midi", "m", "000000FE"], check=True,
                                         timeout=10))
        seen = len(recorder.events())
        app = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            app.bind(("127.0.0.2", 0))
            app.sendto(osc_message("/key", "si", "CONTROL+SHIFT+ESC", 3), ("127.0.0.1", 12101))
            app.sendto(osc_message("/key", "si", "a", 0), ("127.0.0.1", 12101))
            # Handled in order on the one receive thread: the keys came before this note.
            app.sendto(osc_message("/midi", "m", [0, 0x40, 0x3C, 0x90]), ("127.0.0.1", 12101))
        finally:
            app.close()
        self.assertEqual(port.take(1), ["903C40"])
        self.assertEqual(self.keys_until_marker(recorder, injector, seen), [])
        injector.close()
        # The sender still registers, and the log says keys are off.
        harness.wait_until(lambda: log.has("peer 127.0.0.2 registered"), what="the sender to register")
        self.assertTrue(log.has("remote keys are off (QUORVANE_KEYS)"))
        self.assertIsNone(bridge.process.poll())
        self.assertEqual(bridge.stop(), 0)

    def test_without_a_display_nothing_happens_and_the_bridge_goes_on(self):
        bridge = self.start_bridge(self.jack.env)
        recorder = osc_e2e.PortRecorder(self.processes, self.jack.env, MIDI_PROBE)
        recorder.sync(lambda: subprocess.run(["oscsend", "127.0.0.1", "12101", "/midi", "m", "000000FE"], check=True,
                                             timeout=10))
        self.send_key("CONTROL+SHIFT+ESC", 3)
        self.send_key("a", 0)
        # Handled in order on the one receive thread: the note comes out after the keys.
        subprocess.run(["oscsend", "127.0.0.1", "12101", "/midi", "m", "00403C90"], check=True, timeout=10)
        self.assertEqual(recorder.take(1), ["903C40"])
        self.assertIsNone(bridge.process.poll())
        self.assertEqual(bridge.stop(signal.SIGTERM), 0)


if __name__ == "__main__":
    unittest.main()
