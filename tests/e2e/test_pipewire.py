"""The whole bridge on PipeWire's JACK server, run as a desktop user runs it: `pw-jack
quorvane-bridge` beside PipeWire and WirePlumber on a session bus of the test's own.
MIDI both ways byte for byte (velocity-0 note-ons too), sysex whole, bursts larger than
what PipeWire carries in one period, and the port back after PipeWire is killed."""

import os
import select
import signal
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import osc_e2e  # noqa: E402
from osc_e2e import osc_message  # noqa: E402

harness.enter_private_network()

MIDI_PROBE = os.path.join(harness.BUILD_DIR, "fixtures", "midi_probe")
IN_PORT = "Quorvane Bridge:in"
OUT_PORT = "Quorvane Bridge:out"
PORTS = [IN_PORT, OUT_PORT]
GONE_LINE = "the MIDI server went away"


def sysex(size):
    """A system-exclusive message of `size` bytes, F0 to F7, its data counting up."""
    return "F0" + "".join("%02X" % (n % 128) for n in range(size - 2)) + "F7"


def packet_for(message):
    """The datagram the bridge sends for one MIDI message (hex), and takes for it."""
    data = bytes.fromhex(message)
    if data[0] == 0xF0:
        return osc_message("/sysex", "s", message)
    status, data1, data2 = data[0], data[1] if len(data) > 1 else 0, data[2] if len(data) > 2 else 0
    return osc_message("/midi", "m", [0, data2, data1, status])


def bundle(packets):
    elements = b"".join(struct.pack(">i", len(p)) + p for p in packets)
    return b"#bundle\0" + b"\0" * 7 + b"\1" + elements


# Played into the port until it comes out at the controller: a note-off the tests never play otherwise.
PORT_SENTINEL = "8F0000"

# Every kind of short message, and the note-on of velocity 0 that is not a note-off.
MESSAGES = ["903C00", "903C40", "803C40", "A03C10", "B0077F", "C07F", "D020", "E00040", "9F7F7F", "903C00"]


class Controller:
    """A remote app on loopback: sends from its own socket (so it is a peer), receives on 12102."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # Room for a whole burst while the test is busy elsewhere.
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_RCVBUFFORCE", 33), 32 << 20)
        except OSError:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 << 20)
        self.sock.bind(("127.0.0.1", 12102))

    def send(self, packet):
        self.sock.sendto(packet, ("127.0.0.1", 12101))

    def receive(self, count, timeout=20.0):
        """Up to `count` datagrams, in arrival order, by the deadline."""
        received = []
        end = time.monotonic() + timeout
        while len(received) < count and select.select([self.sock], [], [], max(0, end - time.monotonic()))[0]:
            received.append(self.sock.recv(70000))
        return received

    def drain(self):
        while select.select([self.sock], [], [], 0)[0]:
            self.sock.recv(70000)

    def close(self):
        self.sock.close()


class PipeWireTest(unittest.TestCase):
    def setUp(self):
        self.processes = harness.Processes()
        self.temp = harness.TempDir()
        self.pipewire = harness.PipeWireServer(self.processes, self.temp, harness.base_environment(self.temp)).start()
        self.controller = Controller()
        self.bridge = harness.Bridge(self.processes, self.pipewire.base_env,
                                     prefix=self.pipewire.jack([])).start().wait_running()
        self.log = osc_e2e.LineReader(self.bridge.process.stderr)
        self.wait_for_port()
        harness.wait_until(lambda: osc_e2e.udp_port_bound(12101), what="the bridge's OSC socket")

    def tearDown(self):
        self.controller.close()
        self.processes.stop_all()

    def wait_for_port(self):
        harness.wait_until(lambda: self.bridge.process.poll() is not None or set(PORTS) <= set(self.pipewire.ports()),
                           timeout=20, interval=0.05, what="the bridge's JACK ports on PipeWire")
        self.assertIsNone(self.bridge.process.poll(), self.bridge.stderr())

    def recorder(self):
        """A reader of the bridge's output, synchronised through UDP; the controller is a peer after it."""
        recorder = osc_e2e.PortRecorder(self.processes, self.pipewire.client_env, MIDI_PROBE, OUT_PORT)
        recorder.sync(lambda: self.controller.send(osc_message("/midi", "m", [0, 0, 0, 0xFE])))
        self.controller.drain()
        return recorder

    def sync_port_to_controller(self, timeout=20.0):
        """Plays the sentinel into the port until it reaches the controller (a peer by then).

        On PipeWire a new link may carry nothing for its first periods
        although the player already sees it connected; once the sentinel has
        come through, the link is live."""
        sentinel = packet_for(PORT_SENTINEL)
        end = time.monotonic() + timeout
        while sentinel not in self.controller.receive(1, timeout=0.2):
            if time.monotonic() >= end:
                raise AssertionError("no sentinel played into the port reached the controller")
            self.play([PORT_SENTINEL], synced=False)
        self.controller.drain()

    def play(self, messages, per_period=None, synced=True):
        if synced:
            self.sync_port_to_controller()
        args = [MIDI_PROBE, "play"] + (["-n", str(per_period)] if per_period else []) + [IN_PORT]
        result = subprocess.run(args + list(messages), env=self.pipewire.client_env, capture_output=True, text=True,
                                timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)

    def assert_arrive_in_order(self, sent, received):
        """The datagrams, compared by index so that a failure names the first difference and the count."""
        self.assertEqual(len(received), len(sent), "%d of %d arrived" % (len(received), len(sent)))
        for n, (want, got) in enumerate(zip(sent, received)):
            if want != got:
                self.fail("datagram %d of %d: %r, expected %r" % (n, len(sent), got[:40], want[:40]))

    def test_ports_are_in_the_graph_for_jack_clients_and_pipewire_alike(self):
        self.assertLessEqual(set(PORTS), set(self.pipewire.ports()))
        links = {}
        for flag in ("-o", "-i"):
            links[flag] = subprocess.run(["pw-link", flag], env=self.pipewire.base_env, capture_output=True,
                                         text=True, timeout=10).stdout.splitlines()
        self.assertIn(OUT_PORT, links["-o"])
        self.assertIn(IN_PORT, links["-i"])

    def test_midi_both_ways_byte_for_byte(self):
        rows = MESSAGES + [sysex(10000), sysex(32000)]
        recorder = self.recorder()
        # App to port: one datagram each, the sysex last (the largest a "/sysex" carries).
        for message in rows:
            self.controller.send(packet_for(message))
        self.assertEqual(recorder.take(len(rows)), rows)
        # Port to app: every row played into the port, in one run.
        self.play(rows)
        self.assert_arrive_in_order([packet_for(m) for m in rows], self.controller.receive(len(rows)))

    def test_bundled_burst_of_5000_arrives_whole_both_ways(self):
        notes = ["9%X%02X%02X" % (n % 16, n % 128, 1 + n % 127) for n in range(5000)]
        recorder = self.recorder()
        packets = [packet_for(m) for m in notes]
        for first in range(0, len(packets), 100):
            self.controller.send(bundle(packets[first:first + 100]))
        self.assertEqual(recorder.take(len(notes), timeout=30), notes)
        # The other way the player keeps to 100 a period: PipeWire drops a period of more than 1 364
        # short events whole, on any writer.
        self.play(notes, per_period=100)
        self.assert_arrive_in_order(packets, self.controller.receive(len(packets), timeout=30))

    def test_largest_sysex_then_100_notes_at_once(self):
        recorder = self.recorder()
        large = sysex(32000)
        notes = ["90%02X%02X" % (n, 1 + n) for n in range(100)]
        self.controller.send(packet_for(large))
        for note in notes:
            self.controller.send(packet_for(note))
        self.assertEqual(recorder.take(101, timeout=30), [large] + notes)

    def test_the_port_comes_back_after_pipewire_is_killed_and_started_again(self):
        for n, how in enumerate((signal.SIGTERM, signal.SIGKILL)):
            with self.subTest(signal=how.name):
                self.pipewire.stop(how)
                harness.wait_until(lambda: self.log.has(GONE_LINE) or self.bridge.process.poll() is not None,
                                   what="the bridge to report that the server went away")
                started = time.monotonic()
                self.pipewire.start()
                self.wait_for_port()
                print("port back %.2f s after PipeWire's start" % (time.monotonic() - started), file=sys.stderr)
                note = "90%02X40" % (0x30 + n)
                recorder = self.recorder()
                self.controller.send(packet_for(note))
                self.assertEqual(recorder.take(1), [note])
                harness.Processes.stop(recorder.process)
                self.play([note])
                self.assert_arrive_in_order([packet_for(note)], self.controller.receive(1))
        self.assertIsNone(self.bridge.process.poll())
        self.assertEqual(self.bridge.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
