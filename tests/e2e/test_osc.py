"""The OSC network service of the whole bridge: MIDI both ways between a private JACK
server and real OSC tools (oscsend, oscdump), the start-up broadcast, peers that leave,
a port that is taken and later freed, the largest datagram."""

import os
import select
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
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)


class Capture:
    """A UDP socket that also reports each datagram's destination address."""

    def __init__(self, address="0.0.0.0", port=12102):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        # A wildcard capture and captures on single addresses share the port.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        self.sock.bind((address, port))

    def receive(self, timeout=10.0):
        """(bytes, source (address, port), destination address) or None at the deadline."""
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return None
        data, ancillary, _, source = self.sock.recvmsg(70000, 256)
        destination = None
        for level, kind, value in ancillary:
            if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                destination = socket.inet_ntoa(value[8:12])
        return data, source, destination

    def pending(self):
        """What has already arrived, without waiting."""
        received = []
        while True:
            item = self.receive(timeout=0)
            if item is None:
                return received
            received.append(item)

    def send(self, packet, port=12101, address="127.0.0.1"):
        self.sock.sendto(packet, (address, port))

    def close(self):
        self.sock.close()


class OscServiceTest(unittest.TestCase):
    def setUp(self):
        self.processes = harness.Processes()
        self.temp = harness.TempDir()
        self.jack = harness.JackServer(self.processes, harness.base_environment(self.temp)).start()
        self.env = self.jack.env
        self.captures = []

    def tearDown(self):
        for capture in self.captures:
            capture.close()
        self.processes.stop_all()

    def capture(self, *args):
        capture = Capture(*args)
        self.captures.append(capture)
        return capture

    def start_bridge(self):
        bridge = harness.Bridge(self.processes, self.env).start().wait_running()
        harness.wait_until(lambda: IN_PORT in self.jack.ports() and OUT_PORT in self.jack.ports(),
                           timeout=30, what="the bridge's JACK ports")
        harness.wait_until(lambda: bridge.process.poll() is not None or osc_e2e.udp_port_bound(12101),
                           what="the bridge's OSC socket")
        return bridge

    def recorder(self):
        """A recorder on the bridge's output, synchronised through UDP."""
        recorder = osc_e2e.PortRecorder(self.processes, self.env, MIDI_PROBE)
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            recorder.sync(lambda: sender.sendto(osc_message("/midi", "m", [0, 0, 0, 0xFE]), ("127.0.0.1", 12101)))
        finally:
            sender.close()
        return recorder

    def play_and_expect(self, messages, arrived, timeout=20.0):
        """Plays `messages` into the port once; `arrived(wait)` must see them.

        The probe plays only once its connection is in the graph, so nothing
        may be lost: there is no second try.
        """
        self.play(*messages)
        found = arrived(timeout)
        if not found:
            raise AssertionError("played %s, nothing arrived" % (messages,))
        return found

    def play(self, *messages):
        result = subprocess.run([MIDI_PROBE, "play", IN_PORT] + list(messages), env=self.env,
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_oscsend_midi_reaches_the_jack_port(self):
        bridge = self.start_bridge()
        recorder = self.recorder()
        for value in ("00403C90", "00007FC0"):
            result = subprocess.run(["oscsend", "127.0.0.1", "12101", "/midi", "m", value],
                                    capture_output=True, text=True, timeout=10)
            self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(recorder.take(2), ["903C40", "C07F"])
        self.assertIsNone(bridge.process.poll())

    def register(self, *senders):
        """Each sender sends a "/midi" note; once the notes are out of the port, all are peers."""
        recorder = self.recorder()
        for n, send in enumerate(senders):
            send(osc_message("/midi", "m", [0, 0, 0x10 + n, 0x80]))
        self.assertEqual(sorted(recorder.take(len(senders))), ["80%02X00" % (0x10 + n) for n in range(len(senders))])

    def test_port_midi_reaches_oscdump_as_midi_and_sysex(self):
        self.start_bridge()
        dump = self.processes.start(["oscdump", "-L", "12102"], text=True)
        harness.wait_until(lambda: osc_e2e.udp_port_bound(12102), what="oscdump to listen")

        def oscsend(packet):
            del packet  # oscsend builds its own
            subprocess.run(["oscsend", "127.0.0.1", "12101", "/midi", "m", "00001080"], check=True, timeout=10)

        self.register(oscsend)
        lines = []
        pending = [""]

        def dumped(wait):
            # Read the descriptor itself: a buffered readline can hold a second
            # line where select() no longer sees it.
            end = time.monotonic() + wait
            while len(lines) < 2 and select.select([dump.stdout], [], [], max(0, end - time.monotonic()))[0]:
                chunk = os.read(dump.stdout.fileno(), 65536).decode()
                if not chunk:
                    break
                *complete, pending[0] = (pending[0] + chunk).split("\n")
                lines.extend(line.split(None, 1)[1].strip() for line in complete if line.strip())
            return len(lines) >= 2

        self.play_and_expect(["903C40", "F07E7F06010AF7"], dumped)
        self.assertEqual(lines[:2], ['/midi m MIDI [0x00 0x40 0x3c 0x90]', '/sysex s "F07E7F06010AF7"'])

    def test_startup_ping_once_to_the_broadcast_address_and_pong_ends_the_fan_out(self):
        capture = self.capture("0.0.0.0", 12102)
        self.start_bridge()
        data, source, destination = capture.receive()
        self.assertEqual(data, b"/ping\0\0\0,\0\0\0")
        self.assertEqual(destination, "255.255.255.255")
        self.assertNotEqual(source[1], 12101)

        # Two peers: `leaving` (10.231.0.1, served first) sends "/pong", `staying` stays.
        leaving = self.capture(harness.NAMESPACE_ADDRESS, 12102)
        staying = self.capture("127.0.0.1", 12102)
        self.register(lambda p: leaving.send(p, address=harness.NAMESPACE_ADDRESS), staying.send)
        note = osc_message("/midi", "m", [0, 0x40, 0x3C, 0x90])
        self.play_and_expect(["903C40"], lambda wait: self.received(staying, note, wait))
        # `leaving` is served first.
        self.assertTrue(self.received(leaving, note, 0))

        recorder = self.recorder()
        leaving.send(osc_message("/pong"), address=harness.NAMESPACE_ADDRESS)
        # In order on the one receive thread: once this note is out, the "/pong" was handled.
        staying.send(osc_message("/midi", "m", [0, 0x40, 0x3C, 0x80]))
        self.assertEqual(recorder.take(1), ["803C40"])
        later = osc_message("/midi", "m", [0, 0x40, 0x3E, 0x90])
        self.play_and_expect(["903E40"], lambda wait: self.received(staying, later, wait))
        # `leaving` would have been sent to first: it has nothing.
        self.assertEqual(leaving.pending(), [])
        # And the start-up ping was the only broadcast.
        self.assertEqual(capture.pending(), [])

    @staticmethod
    def received(capture, packet, wait):
        """True once `packet` has arrived at `capture`; what came before it is dropped."""
        end = time.monotonic() + wait
        while True:
            item = capture.receive(timeout=max(0, end - time.monotonic()))
            if item is None:
                return False
            if item[0] == packet:
                return True

    def test_with_12101_taken_the_bridge_waits_for_it_then_hears_and_pings(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        holder.bind(("0.0.0.0", 12101))
        try:
            capture = self.capture("0.0.0.0", 12102)
            bridge = harness.Bridge(self.processes, self.env).start().wait_running()
            log = osc_e2e.LineReader(bridge.process.stderr)
            harness.wait_until(lambda: log.has("cannot listen on UDP port 12101 ("), what="the bridge to say so")
            logged = [line for line in log.read() if "cannot listen on UDP port 12101" in line][0]
            self.assertIn("apps on the network cannot reach the bridge until it is free; USB and the MIDI port work;"
                          " trying again every 2 s", logged)
            harness.wait_until(lambda: OUT_PORT in self.jack.ports(), what="the bridge's JACK ports")
            # No ping while apps could not answer it.
            self.assertIsNone(capture.receive(timeout=0.5))
        finally:
            holder.close()
        data, _, destination = capture.receive(timeout=10)
        self.assertEqual((data, destination), (b"/ping\0\0\0,\0\0\0", "255.255.255.255"))
        harness.wait_until(lambda: log.has("listening on UDP port 12101 now"), what="the bridge to say it listens")
        recorder = self.recorder()
        subprocess.run(["oscsend", "127.0.0.1", "12101", "/midi", "m", "00403C90"], check=True, timeout=10)
        self.assertEqual(recorder.take(1), ["903C40"])
        self.assertEqual(capture.pending(), [])
        self.assertIsNone(bridge.process.poll())
        self.assertEqual(bridge.stop(), 0)

    def test_largest_datagram_is_handled_whole(self):
        self.start_bridge()
        recorder = self.recorder()
        # A bundle that fills the datagram, its one note last: a cut datagram would be
        # malformed and dropped whole.
        note = osc_message("/midi", "m", [0, 0x40, 0x3C, 0x90])
        header = b"#bundle\0" + b"\0" * 7 + b"\1"
        filler_size = 65504 - len(header) - 4 - 4 - len(note)
        filler_blob = b"\x55" * (filler_size - len(osc_message("/x", "b", b"")))
        filler = osc_message("/x", "b", filler_blob)
        packet = header + struct.pack(">i", len(filler)) + filler + struct.pack(">i", len(note)) + note
        self.assertEqual(len(packet), 65504)
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            sender.sendto(packet, ("127.0.0.1", 12101))
        finally:
            sender.close()
        self.assertEqual(recorder.take(1), ["903C40"])


if __name__ == "__main__":
    unittest.main()
