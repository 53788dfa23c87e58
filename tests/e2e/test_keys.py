"""Keys of "/key" messages reach an X server (Xvfb) through XTest, seen by an X
client that records key events; without a display nothing happens and the bridge
goes on. Only sources the peer policy accepts press keys or play (a forged source
is written onto the namespace's veth as raw frames), QUORVANE_KEYS=off turns
keys off, and long chords never hold up MIDI from the port on its way to the
apps."""

import ctypes
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time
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
IN_PORT = "Quorvane Bridge:in"
# The keys a chord takes; the rest of it is dropped and counted.
MAX_CHORD_KEYS = 16
# A chord of 30 000 keys, a 60 kB datagram.
LONG_CHORD = "+".join(["a"] * 30000)
# What a note from the port may lag behind its playing while chords arrive: a
# period or two of JACK and a scheduler's hiccup fit many times over, a chord
# carried out under the fan-out's lock (about 200 ms for this one) does not.
MAX_NOTE_LAG = 0.1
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
        harness.wait_until(lambda: ("KeyRelease", "c") in recorder.events()[seen:], what="the loopback source's key")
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

    def test_long_chords_never_hold_up_midi_from_the_port(self):
        display = self.start_xvfb()
        env = dict(self.jack.env, DISPLAY=display)
        bridge = self.start_bridge(env)
        app = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        chords = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(app.close)
        self.addCleanup(chords.close)
        app.bind(("127.0.0.1", 12102))
        app.sendto(osc_message("/ping"), ("127.0.0.1", 12101))
        player = self.processes.start([MIDI_PROBE, "stream", IN_PORT], env=env, stdin=subprocess.PIPE,
                                      text=True)
        self.assertEqual(harness.read_line(player, what="ready"), "ready\n")

        def play(message):
            player.stdin.write(message + "\n")
            player.stdin.flush()

        sentinel = osc_message("/midi", "m", [0, 0, 0, 0xFE])
        app.settimeout(0.2)

        def sentinel_arrived():
            play("FE")
            try:
                return app.recv(100) == sentinel
            except socket.timeout:
                return False

        harness.wait_until(sentinel_arrived, interval=0, what="the sentinel at the app")

        notes = [(n % 128, 1 + n // 128) for n in range(500)]  # 2.5 s, a note each 5 ms
        arrivals = {}
        played_all = threading.Event()

        def receive():
            # Until every note is in, or a stall of seconds has shown once all were played.
            deadline = None
            while len(arrivals) < len(notes):
                if deadline is None and played_all.is_set():
                    deadline = time.monotonic() + 10
                if deadline is not None and time.monotonic() >= deadline:
                    return
                try:
                    packet = app.recv(100)
                except socket.timeout:
                    continue
                if packet[-1] == 0x90:
                    arrivals[(packet[-2], packet[-3])] = time.monotonic()

        receiver = threading.Thread(target=receive)
        receiver.start()
        chord = osc_message("/key", "si", LONG_CHORD, 3)
        stop = threading.Event()
        sent_chords = []

        def send_chords():
            # Faster than the old handling of one such chord took, so that it was busy throughout.
            while not stop.wait(0.02):
                chords.sendto(chord, ("127.0.0.1", 12101))
                sent_chords.append(time.monotonic())

        sender = threading.Thread(target=send_chords)
        sender.start()
        played = {}
        try:
            start = time.monotonic()
            for n, note in enumerate(notes):
                time.sleep(max(0.0, start + 0.005 * n - time.monotonic()))
                played[note] = time.monotonic()
                play("90%02X%02X" % note)
        finally:
            played_all.set()
            stop.set()
            sender.join()
            receiver.join()
        lags = sorted(arrivals[note] - played[note] for note in played if note in arrivals)
        summary = "%d chords; %d of %d notes arrived; lag p50 %.1f ms, p99 %.1f ms, max %.1f ms" % (
            len(sent_chords), len(lags), len(played), 1000 * lags[len(lags) // 2],
            1000 * lags[len(lags) * 99 // 100], 1000 * lags[-1]) if lags else "no note arrived"
        print(summary, file=sys.stderr)
        self.assertEqual(len(lags), len(played), summary)
        self.assertLess(lags[-1], MAX_NOTE_LAG, summary)

        # Every chord handled took its first keys only, and the status counts the rest.
        result = subprocess.run([harness.BRIDGE, "--status", "--json"], env=env, capture_output=True,
                                text=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        dropped = json.loads(result.stdout)["keysDropped"]
        keys_beyond = len(LONG_CHORD.split("+")) - MAX_CHORD_KEYS
        self.assertGreater(dropped["chordKeys"], 0, dropped)
        self.assertEqual(dropped["chordKeys"] % keys_beyond, 0, dropped)
        self.assertLessEqual(dropped["chordKeys"] // keys_beyond + dropped["messages"], len(sent_chords), dropped)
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
