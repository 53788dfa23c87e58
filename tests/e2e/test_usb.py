"""The USB device link against the real libusbmuxd and our usbmuxd stand-in; MIDI
both ways between a private JACK server (the real bus library) and scripted devices."""

import os
import random
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures", "usbmuxd"))
import harness  # noqa: E402
import osc_e2e  # noqa: E402
from usbmuxd_standin import UsbmuxdStandIn, frame  # noqa: E402

harness.enter_private_network()

POLL_SECONDS = 3.0
# One poll period, plus room for the poll itself on a loaded machine.
WITHIN_ONE_POLL = POLL_SECONDS + 2.0

MIDI_PROBE = os.path.join(harness.BUILD_DIR, "fixtures", "midi_probe")
IN_PORT = "Quorvane Bridge:in"
OUT_PORT = "Quorvane Bridge:out"
UDID_1 = "00008101-000A1B2C3D4E5F01"
UDID_2 = "00008101-000A1B2C3D4E5F02"


def length(value):
    return struct.pack("<I", value & 0xFFFFFFFF)


def osc_string(text):
    data = text.encode() + b"\0"
    return data + b"\0" * (-len(data) % 4)


def midi_packet(*message):
    """The 16-byte "/midi" packet; its 'm' bytes hold 0, data 2, data 1, status."""
    status, data1, data2 = (list(message) + [0, 0])[:3]
    return osc_string("/midi") + osc_string(",m") + bytes([0, data2, data1, status])


def sysex_packet(text):
    return osc_string("/sysex") + osc_string(",s") + osc_string(text)


def packet_for(hex_message):
    """The packet the bridge sends for one MIDI message played into its port."""
    data = bytes.fromhex(hex_message)
    return sysex_packet(hex_message.upper()) if data[0] == 0xF0 else midi_packet(*data)


SENTINEL = osc_e2e.SENTINEL
SENTINEL_PACKET = packet_for(SENTINEL)


def events(stream):
    """The packets a device has received, without the synchronisation sentinels."""
    return [p for p in stream.frames() if p != SENTINEL_PACKET]


def wait_events(stream, count, timeout=20.0):
    harness.wait_until(lambda: len(events(stream)) >= count or stream.closed_by_bridge(), timeout,
                       what="%d events at %s (have %d)" % (count, stream.udid, len(events(stream))))
    return events(stream)


def notes(count, first=0):
    """`count` note-on messages, each distinct from the 16 255 before it."""
    return ["90%02X%02X" % (n % 128, 1 + n // 128 % 127) for n in range(first, first + count)]


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


class PortPlayer:
    """One long-lived midi_probe playing into "Quorvane Bridge:in", a message per line."""

    def __init__(self, processes, env):
        self.process = processes.start([MIDI_PROBE, "stream", IN_PORT], env=env, stdin=subprocess.PIPE, text=True)
        if harness.read_line(self.process, what="ready") != "ready\n":
            raise AssertionError("midi_probe stream did not connect: " + self.process.stderr.read())

    def play(self, *messages):
        self.process.stdin.write("".join(m + "\n" for m in messages))
        self.process.stdin.flush()

    def sync(self, *streams, timeout=20.0):
        """Plays the sentinel until every stream has received it; from then on nothing may be lost."""
        def arrived():
            return all(SENTINEL_PACKET in s.frames() for s in streams)

        deadline = time.monotonic() + timeout
        while not arrived():
            if time.monotonic() >= deadline:
                raise AssertionError("no sentinel reached %s" % [s.udid for s in streams])
            self.play(SENTINEL)
            repeat = min(deadline, time.monotonic() + 0.5)
            while not arrived() and time.monotonic() < repeat:
                time.sleep(0.02)


class UsbLinkTest(unittest.TestCase):
    def setUp(self):
        self.processes = harness.Processes()
        self.temp = harness.TempDir()
        self.usbmuxd = UsbmuxdStandIn(self.temp.join("usbmuxd.sock"))
        self.addCleanup(self.usbmuxd.stop)
        self.env = harness.with_fake_bus(
            harness.base_environment(self.temp, USBMUXD_SOCKET_ADDRESS=self.usbmuxd.address))

    def tearDown(self):
        self.processes.stop_all()

    def start_bridge(self):
        self.bridge = harness.Bridge(self.processes, self.env).start().wait_running()
        return self.bridge

    def assert_running(self):
        self.assertIsNone(self.bridge.process.poll(), self.bridge.stderr())

    def list_requests(self):
        return sum(1 for r in self.usbmuxd.requests() if r.get("MessageType") == "ListDevices")

    def test_listed_device_is_connected_to_port_8888_within_one_poll(self):
        early = self.usbmuxd.add_device("00008101-000A1B2C3D4E5F01")
        self.start_bridge()
        self.usbmuxd.wait_stream(early, timeout=WITHIN_ONE_POLL)

        late = self.usbmuxd.add_device("00008101-000A1B2C3D4E5F02")
        self.usbmuxd.wait_stream(late, timeout=WITHIN_ONE_POLL)
        connects = [r for r in self.usbmuxd.requests() if r.get("MessageType") == "Connect"]
        self.assertEqual([socket.ntohs(r["PortNumber"]) for r in connects], [8888, 8888])
        self.assertEqual([r["DeviceID"] for r in connects], [early.device_id, late.device_id])
        self.assert_running()
        self.assertEqual(self.bridge.stop(), 0)

    def test_unplugged_device_is_connected_again_when_listed_again(self):
        udid = "00008101-000A1B2C3D4E5F01"
        device = self.usbmuxd.add_device(udid)
        self.start_bridge()
        first = self.usbmuxd.wait_stream(device, timeout=WITHIN_ONE_POLL)

        self.usbmuxd.remove_device(udid)
        polls = self.list_requests()
        harness.wait_until(lambda: self.list_requests() >= polls + 2, 3 * WITHIN_ONE_POLL,
                           what="two polls without the device")
        self.assertEqual(len(device.streams), 1)

        again = self.usbmuxd.add_device(udid)
        second = self.usbmuxd.wait_stream(again, timeout=WITHIN_ONE_POLL)
        self.assertIsNot(first, second)
        self.assertFalse(second.closed_by_bridge())
        self.assert_running()

    def test_device_refusing_the_stream_is_tried_again_at_every_poll(self):
        device = self.usbmuxd.add_device("00008101-000A1B2C3D4E5F01", accepts=False)
        self.start_bridge()
        self.usbmuxd.wait_requests(
            lambda requests: sum(1 for r in requests if r.get("MessageType") == "Connect") >= 2,
            timeout=2 * WITHIN_ONE_POLL)
        self.assertEqual(device.streams, [])
        self.assert_running()

    def test_broken_frames_end_the_stream_and_the_device_is_connected_again(self):
        rows = [
            ("length 0", length(0) + b"abcd"),
            ("length -2147483648", length(0x80000000) + b"abcd"),
            ("length -1", length(0xFFFFFFFF) + b"abcd"),
            ("longer than 1 MiB", length(1048577) + b"abcd"),
            ("2 GiB announced", length(0x7FFFFFFF) + b"abcd" * 1024),
        ]
        device = self.usbmuxd.add_device("00008101-000A1B2C3D4E5F01")
        self.start_bridge()
        for index, (name, data) in enumerate(rows):
            with self.subTest(row=name):
                stream = self.usbmuxd.wait_stream(device, index, timeout=WITHIN_ONE_POLL)
                stream.send(data)
                stream.wait_closed_by_bridge(timeout=5.0)
                self.assert_running()
        self.usbmuxd.wait_stream(device, len(rows), timeout=WITHIN_ONE_POLL)
        self.assert_running()
        self.assertEqual(self.bridge.stop(), 0)


class UsbMidiTest(unittest.TestCase):
    """The real bridge with the real bus library on a private JACK server."""

    def setUp(self):
        self.processes = harness.Processes()
        self.temp = harness.TempDir()
        self.usbmuxd = UsbmuxdStandIn(self.temp.join("usbmuxd.sock"))
        self.addCleanup(self.usbmuxd.stop)
        self.jack = harness.JackServer(self.processes, harness.base_environment(
            self.temp, USBMUXD_SOCKET_ADDRESS=self.usbmuxd.address)).start()
        self.env = self.jack.env
        self.bridge = None

    def tearDown(self):
        # Checked here as well, so that it counts even for an expected failure.
        try:
            if self.bridge is not None:
                self.assert_running()
        finally:
            self.processes.stop_all()

    def start_bridge(self, *devices):
        self.bridge = harness.Bridge(self.processes, self.env).start().wait_running()
        harness.wait_until(lambda: IN_PORT in self.jack.ports() and OUT_PORT in self.jack.ports(),
                           what="the bridge's JACK ports")
        return [self.usbmuxd.wait_stream(device, timeout=WITHIN_ONE_POLL) for device in devices]

    def assert_running(self):
        self.assertIsNone(self.bridge.process.poll(), self.bridge.stderr())

    def test_port_midi_reaches_the_device_as_midi_and_sysex_frames(self):
        (stream,) = self.start_bridge(self.usbmuxd.add_device(UDID_1))
        player = PortPlayer(self.processes, self.env)
        player.sync(stream)

        player.play("903C40", "F07E7F0601F7")
        self.assertEqual(wait_events(stream, 2), [packet_for("903C40"), packet_for("F07E7F0601F7")])
        note = bytes.fromhex("10000000") + b"/midi\0\0\0,m\0\0" + bytes.fromhex("00403C90")
        sysex = bytes.fromhex("1C000000") + b"/sysex\0\0,s\0\0F07E7F0601F7\0\0\0\0"
        self.assertEqual((len(note), len(sysex)), (20, 32))
        self.assertEqual(stream.received()[-52:], note + sysex)
        self.assert_running()

    def test_device_midi_reaches_the_port(self):
        (stream,) = self.start_bridge(self.usbmuxd.add_device(UDID_1))
        recorder = osc_e2e.PortRecorder(self.processes, self.env, MIDI_PROBE)
        recorder.sync(lambda: stream.send_frame(midi_packet(0xFE)))

        stream.send_frame(b"/midi\0\0\0,m\0\0" + bytes.fromhex("00403C90"))
        stream.send_frame(sysex_packet("F07E7F0601F7"))
        # Two frames in one write, and one split across writes.
        stream.send(frame(midi_packet(0xC0, 0x05)) + frame(midi_packet(0x80, 0x3C)))
        split = frame(midi_packet(0xB0, 0x07, 0x64))
        stream.send(split[:3])
        stream.send(split[3:])
        self.assertEqual(recorder.take(5), ["903C40", "F07E7F0601F7", "C005", "803C00", "B00764"])

        # A burst in one write arrives whole and in order.
        burst = notes(1000)
        stream.send(b"".join(frame(packet_for(m)) for m in burst))
        self.assertEqual(recorder.take(len(burst)), burst)
        self.assert_running()

    def test_two_devices_whose_udids_differ_in_the_last_character_receive_every_event(self):
        # Listed out of UDID order.
        second = self.usbmuxd.add_device(UDID_2)
        first = self.usbmuxd.add_device(UDID_1)
        streams = self.start_bridge(first, second)
        player = PortPlayer(self.processes, self.env)
        player.sync(*streams)

        messages = notes(200)
        messages[100:100] = ["F07E7F0601F7"]
        player.play(*messages)
        expected = [packet_for(m) for m in messages]
        for stream in streams:
            self.assertEqual(wait_events(stream, len(expected)), expected, stream.udid)
        self.assert_running()

    def test_device_that_stops_reading_is_dropped_and_the_other_keeps_receiving(self):
        healthy_device = self.usbmuxd.add_device(UDID_1)
        stuck_device = self.usbmuxd.add_device(UDID_2)
        healthy, stuck = self.start_bridge(healthy_device, stuck_device)
        player = PortPlayer(self.processes, self.env)
        player.sync(healthy, stuck)

        stuck.stop_reading()
        # Batches that the healthy device takes one at a time, until the
        # stuck device's socket and then its queue (1024 frames) have filled
        # and the bridge has dropped it.
        played = []
        while not stuck.closed_by_bridge() and len(played) < 65536:
            messages = notes(256, len(played))
            player.play(*messages)
            played += messages
            wait_events(healthy, len(played))
        stuck.wait_closed_by_bridge(timeout=5.0)
        print("the stuck device dropped after %d events" % len(played), file=sys.stderr)
        expected = [packet_for(m) for m in played]
        self.assertEqual(wait_events(healthy, len(expected)), expected)
        self.assertFalse(healthy.closed_by_bridge())
        # What the stuck device still finds in its socket is whole frames, in order, from the start.
        stuck.read_rest()
        got = events(stuck)
        self.assertEqual(got, expected[:len(got)])

        # Still listed: connected again at a later poll, and served again.
        again = self.usbmuxd.wait_stream(stuck_device, 1, timeout=2 * WITHIN_ONE_POLL)
        player.sync(again)
        player.play("803C00")
        self.assertEqual(wait_events(again, 1), [packet_for("803C00")])
        self.assertEqual(wait_events(healthy, len(expected) + 1)[-1], packet_for("803C00"))
        self.assertEqual(len(healthy_device.streams), 1)
        self.assert_running()

    def test_flood_from_a_device_neither_crashes_the_bridge_nor_grows_its_memory(self):
        # Under AddressSanitizer freed blocks wait in a quarantine (256 MiB by
        # default) that would count as growth; other builds ignore the setting.
        self.env["ASAN_OPTIONS"] = ":".join(filter(None, [self.env.get("ASAN_OPTIONS"), "quarantine_size_mb=16"]))
        (stream,) = self.start_bridge(self.usbmuxd.add_device(UDID_1))
        rng = random.Random(5)
        valid = b"".join(frame(midi_packet(0x90, n, 0x40)) for n in range(128))
        garbage = b"".join(frame(bytes(rng.getrandbits(8) for _ in range(rng.randrange(1, 200)))) for _ in range(64))
        big = [
            frame(b"/x\0\0,b\0\0" + struct.pack(">i", 1048564) + b"\x55" * 1048564),   # a 1 MiB frame, the largest
            frame(sysex_packet("F0" + "7E" * 500000 + "F7")),                       # a 1 MB text no port takes
            frame(osc_string("/sysex") + osc_string(",s") + b"F0" * 4000),           # an unterminated string
            frame(b"#bundle\0" + b"\0" * 8 + struct.pack(">i", 2147483647) + b"junk"),
        ]
        chunks = [valid, garbage] + big
        baseline = rss_kib(self.bridge.process.pid)
        samples = []
        end = time.monotonic() + 3.0
        while time.monotonic() < end:
            stream.send(rng.choice(chunks))
            samples.append(rss_kib(self.bridge.process.pid))
            if stream.closed_by_bridge():
                self.assert_running()
                self.fail("the bridge closed the stream during the flood")
        self.assert_running()
        half = len(samples) // 2
        print("flood: RSS %d KiB at the start, peak %d KiB in the first half, %d KiB in the second"
              % (baseline, max(samples[:half]), max(samples[half:])), file=sys.stderr)
        self.assertLess(max(samples) - baseline, 96 * 1024)
        self.assertLess(max(samples[half:]), max(samples[:half]) + 16 * 1024)

        # Still serving the device, both ways.
        recorder = osc_e2e.PortRecorder(self.processes, self.env, MIDI_PROBE)
        recorder.sync(lambda: stream.send_frame(midi_packet(0xFE)))
        stream.send_frame(midi_packet(0x80, 0x3C))
        self.assertEqual(recorder.take(1), ["803C00"])
        self.assert_running()

    def test_flood_of_long_sysex_from_a_device_stays_within_a_memory_bound(self):
        """The port drains one 32 000-byte system-exclusive message per period.

        A device that sends them faster must not pile their texts up in the
        window queue (10 000 messages of up to 1 MiB each): what waits for the
        port is bounded in bytes, and a text longer than the port takes is
        dropped at arrival. The flood stops at 256 MiB of growth.
        """
        self.env["ASAN_OPTIONS"] = ":".join(filter(None, [self.env.get("ASAN_OPTIONS"), "quarantine_size_mb=16"]))
        (stream,) = self.start_bridge(self.usbmuxd.add_device(UDID_1))
        longest = frame(sysex_packet("F0" + "11" * 31998 + "F7"))
        refused = frame(sysex_packet("F0" + "7E" * 520000 + "F7"))
        chunk = longest * 32 + refused * 4
        baseline = peak = rss_kib(self.bridge.process.pid)
        end = time.monotonic() + 3.0
        while time.monotonic() < end and peak - baseline < 256 * 1024:
            stream.send(chunk)
            peak = max(peak, rss_kib(self.bridge.process.pid))
        self.assertLess(peak - baseline, 96 * 1024)


if __name__ == "__main__":
    unittest.main(verbosity=2)
