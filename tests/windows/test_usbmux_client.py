"""The Windows usbmuxd client (the six calls of the USB link) against the
project's usbmuxd stand-in over TCP, driven through usbmux_client_check.exe
under Wine."""

import os
import select
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import winharness  # noqa: E402

winharness.enter_private_wine()

sys.path.insert(0, os.path.join(winharness.FIXTURES_DIR, "usbmuxd"))
from usbmuxd_standin import UsbmuxdStandIn, DEVICE_PORT  # noqa: E402

ETIMEDOUT = 138  # mingw-w64's errno values; the USB link compares with ETIMEDOUT
EAGAIN = 11


class Client:
    """usbmux_client_check.exe: one command in, one answer line out."""

    def __init__(self, wine, address):
        env = wine.environment(USBMUXD_SOCKET_ADDRESS=address)
        self.process = wine.start(winharness.tool("usbmux_client_check.exe"), env=env,
                                  stdin=subprocess.PIPE, text=True)
        self._buffer = ""

    def close(self):
        """Ends the client by closing its input; a crash on the way fails the test."""
        self.process.stdin.close()
        winharness.Wine.finish(self.process)

    def ask(self, line, timeout=20.0):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        deadline = time.monotonic() + timeout
        while "\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                raise AssertionError("no answer to %r within %.0f s" % (line, timeout))
            chunk = os.read(self.process.stdout.fileno(), 65536).decode()
            if not chunk:
                raise AssertionError("the client ended: %s" % self.process.stderr.read())
            self._buffer += chunk
        answer, self._buffer = self._buffer.split("\n", 1)
        words = answer.split()
        if words[0] != line.split()[0]:
            raise AssertionError("answer %r to %r" % (answer, line))
        return words[1:]


class UsbmuxClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.processes = winharness.Processes()
        cls.temp = winharness.TempDir("quorvane-win-usbmux-")
        cls.wine = winharness.Wine(cls.processes, cls.temp, display=False)

    @classmethod
    def tearDownClass(cls):
        cls.wine.stop()
        cls.processes.stop_all()

    def start(self, **devices):
        standin = UsbmuxdStandIn(tcp=("127.0.0.1", 0))
        self.addCleanup(standin.stop)
        listed = {udid: standin.add_device(udid, accepts=accepts) for udid, accepts in devices.items()}
        client = Client(self.wine, standin.address)
        self.addCleanup(client.close)
        return standin, listed, client

    def connect(self, client, standin, device):
        (result,) = client.ask("connect %d %d" % (device.device_id, DEVICE_PORT))
        self.assertGreaterEqual(int(result), 0, "connect failed")
        return int(result), standin.wait_stream(device)

    def test_lists_every_device_with_its_handle_product_and_udid(self):
        standin, devices, client = self.start(**{"udid-one": True, "udid-two": True})
        answer = client.ask("list")
        self.assertEqual(answer[:2], ["2", "list"])
        self.assertCountEqual(answer[2:], ["%d,%d,%s,usb" % (d.device_id, 0x12A8, d.udid) for d in devices.values()])
        self.assertEqual(standin.requests()[-1]["MessageType"], "ListDevices")

    def test_an_empty_list_is_a_list_with_no_device(self):
        _, _, client = self.start()
        self.assertEqual(client.ask("list"), ["0", "list"])

    def test_without_the_service_listing_and_connecting_fail_with_a_null_list(self):
        unused = socket.socket()
        unused.bind(("127.0.0.1", 0))
        address = "127.0.0.1:%d" % unused.getsockname()[1]
        unused.close()
        client = Client(self.wine, address)
        self.addCleanup(client.close)
        result, list_state = client.ask("list")
        self.assertLess(int(result), 0)
        self.assertEqual(list_state, "null")
        self.assertLess(int(client.ask("connect 1 8888")[0]), 0)

    def test_a_service_that_never_answers_does_not_hold_the_caller(self):
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(4)
        self.addCleanup(silent.close)
        client = Client(self.wine, "127.0.0.1:%d" % silent.getsockname()[1])
        self.addCleanup(client.close)
        result, list_state = client.ask("list", timeout=15)
        self.assertLess(int(result), 0)
        self.assertEqual(list_state, "null")

    def test_connect_asks_for_the_device_port_in_network_byte_order(self):
        standin, devices, client = self.start(**{"udid-one": True})
        device = devices["udid-one"]
        self.connect(client, standin, device)
        request = [r for r in standin.requests() if r["MessageType"] == "Connect"][-1]
        self.assertEqual(request["DeviceID"], device.device_id)
        self.assertEqual(request["PortNumber"], socket.htons(DEVICE_PORT))

    def test_refused_and_unknown_devices_give_no_socket(self):
        standin, devices, client = self.start(**{"refuses": False})
        cases = [
            ("a device that refuses the port", "connect %d %d" % (devices["refuses"].device_id, DEVICE_PORT)),
            ("an unknown device", "connect 99 %d" % DEVICE_PORT),
            ("another port", "connect %d 8889" % devices["refuses"].device_id),
        ]
        for what, command in cases:
            with self.subTest(what):
                self.assertLess(int(client.ask(command)[0]), 0)
        self.assertEqual(devices["refuses"].streams, [])

    def test_the_stream_carries_bytes_both_ways_and_reports_timeouts_and_the_end(self):
        standin, devices, client = self.start(**{"udid-one": True})
        sfd, stream = self.connect(client, standin, devices["udid-one"])
        self.assertEqual(client.ask("send %d 0c0000002f6d6964690000002c6d0000" % sfd), ["0", "16"])
        self.assertEqual(stream.wait_bytes(16), bytes.fromhex("0c0000002f6d6964690000002c6d0000"))

        self.assertEqual(client.ask("recv %d 64 50" % sfd), [str(-ETIMEDOUT), "-"])
        stream.send(bytes.fromhex("0400000001020304"))
        received = ""
        deadline = time.monotonic() + 10
        while len(received) < 16 and time.monotonic() < deadline:
            result, data = client.ask("recv %d 64 1000" % sfd)
            if result == "0":
                received += data
        self.assertEqual(received, "0400000001020304")

        stream.close()
        result, _ = client.ask("recv %d 64 5000" % sfd)
        self.assertLess(int(result), 0)
        self.assertNotEqual(int(result), -ETIMEDOUT, "an ended stream must not look like a quiet one")

    def test_a_device_that_stops_reading_makes_sends_answer_at_once(self):
        standin, devices, client = self.start(**{"udid-one": True})
        sfd, stream = self.connect(client, standin, devices["udid-one"])
        stream.stop_reading()
        chunk = "00" * 65536
        results = []
        # A blocking send would never answer once the socket buffers are full.
        deadline = time.monotonic() + 30
        while -EAGAIN not in results and time.monotonic() < deadline:
            results.append(int(client.ask("send %d %s" % (sfd, chunk), timeout=10)[0]))
        self.assertIn(-EAGAIN, results)
        self.assertEqual(set(results), {0, -EAGAIN})

    def test_disconnect_closes_the_stream(self):
        standin, devices, client = self.start(**{"udid-one": True})
        sfd, stream = self.connect(client, standin, devices["udid-one"])
        self.assertEqual(client.ask("close %d" % sfd), ["0"])
        stream.wait_closed_by_bridge()


if __name__ == "__main__":
    unittest.main()
