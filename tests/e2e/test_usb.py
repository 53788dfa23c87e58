"""The USB device link against the real libusbmuxd and our usbmuxd stand-in."""

import os
import socket
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures", "usbmuxd"))
import harness  # noqa: E402
from usbmuxd_standin import UsbmuxdStandIn  # noqa: E402

harness.enter_private_network()

POLL_SECONDS = 3.0
# One poll period, plus room for the poll itself on a loaded machine.
WITHIN_ONE_POLL = POLL_SECONDS + 2.0


def length(value):
    return struct.pack("<I", value & 0xFFFFFFFF)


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


if __name__ == "__main__":
    unittest.main(verbosity=2)
