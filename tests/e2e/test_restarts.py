"""The whole bridge while the services under it restart: its private JACK server killed and
started again with the same name; its private avahi-daemon restarted, or started only after
the bridge."""

import os
import select
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import avahi_e2e  # noqa: E402
import harness  # noqa: E402
import osc_e2e  # noqa: E402
from osc_e2e import osc_message  # noqa: E402

harness.enter_private_network()

MIDI_PROBE = os.path.join(harness.BUILD_DIR, "fixtures", "midi_probe")
IN_PORT = "Quorvane Bridge:in"
OUT_PORT = "Quorvane Bridge:out"
GONE_LINE = "the MIDI server went away"
BACK_LINE = "connected to the MIDI server again"


class Controller:
    """A remote app on loopback: sends to the bridge from its own socket, receives on 12102."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 12102))

    def send(self, packet):
        self.sock.sendto(packet, ("127.0.0.1", 12101))

    def expect(self, packet, timeout=20.0):
        """True once `packet` has arrived; what came before it is dropped."""
        end = time.monotonic() + timeout
        # The deadline holds even while other datagrams keep coming.
        while time.monotonic() < end and select.select([self.sock], [], [], max(0, end - time.monotonic()))[0]:
            if self.sock.recv(70000) == packet:
                return True
        return False

    def close(self):
        self.sock.close()


class JackRestartTest(unittest.TestCase):
    def setUp(self):
        self.processes = harness.Processes()
        self.temp = harness.TempDir()
        self.jack = harness.JackServer(self.processes, harness.base_environment(self.temp))
        self.env = self.jack.env
        self.controller = Controller()
        self.recorded = []

    def tearDown(self):
        self.controller.close()
        self.processes.stop_all()

    def recorder(self):
        recorder = osc_e2e.PortRecorder(self.processes, self.env, MIDI_PROBE)
        recorder.sync(lambda: self.controller.send(osc_message("/midi", "m", [0, 0, 0, 0xFE])))
        return recorder

    def both_ways(self, note):
        """A note from the controller comes out of the port, and one played into the port reaches it."""
        recorder = self.recorder()
        self.controller.send(osc_message("/midi", "m", [0, 0x40, note, 0x90]))
        self.assertEqual(recorder.take(1), ["90%02X40" % note])
        harness.Processes.stop(recorder.process)
        self.recorded.extend(recorder.history)
        played = subprocess.run([MIDI_PROBE, "play", IN_PORT, "80%02X40" % note], env=self.env, capture_output=True,
                                text=True, timeout=30)
        self.assertEqual(played.returncode, 0, played.stderr)
        self.assertTrue(self.controller.expect(osc_message("/midi", "m", [0, 0x40, note, 0x80])))

    @staticmethod
    def told(log, text):
        return sum(text in line for line in log.read())

    def test_the_port_comes_back_after_the_server_restarts(self):
        self.jack.start()
        bridge = harness.Bridge(self.processes, self.env).start().wait_running()
        log = osc_e2e.LineReader(bridge.process.stderr)
        harness.wait_until(lambda: OUT_PORT in self.jack.ports(), what="the bridge's JACK ports")
        self.both_ways(0x30)

        for n, how in enumerate((signal.SIGTERM, signal.SIGKILL)):
            with self.subTest(signal=how.name):
                harness.Processes.stop(self.jack.process, how)
                self.jack.process = None
                harness.wait_until(lambda: self.told(log, GONE_LINE) == n + 1,
                                   what="the bridge to tell the server went away")
                # What arrives meanwhile is dropped, never played into the new port.
                self.controller.send(osc_message("/midi", "m", [0, 0x11, 0x22, 0x91]))
                # A second start finds the running bridge, names it and leaves it alone.
                second = harness.run_bridge(self.env)
                self.assertEqual((second.returncode, second.stderr),
                                 (0, harness.ALREADY_RUNNING % bridge.process.pid))
                self.assertIsNone(bridge.process.poll())

                started = time.monotonic()
                self.jack.start()
                harness.wait_until(lambda: OUT_PORT in self.jack.ports() and IN_PORT in self.jack.ports(), timeout=10,
                                   interval=0.05, what="the bridge's port on the new server")
                print("port back %.2f s after the new server's start" % (time.monotonic() - started), file=sys.stderr)
                self.both_ways(0x31 + n)
                harness.wait_until(lambda: self.told(log, BACK_LINE) == n + 1, what="the bridge to tell it is back")

        # Each outage and each return told once, in turn.
        told = [line for line in log.read() if GONE_LINE in line or BACK_LINE in line]
        self.assertEqual([BACK_LINE in line for line in told], [False, True, False, True], log.lines)
        self.assertNotIn("912211", self.recorded)
        self.assertEqual(bridge.stop(), 0)


class AvahiRestartTest(unittest.TestCase):
    def setUp(self):
        self.processes = harness.Processes()
        self.temp = harness.TempDir()
        self.jack = harness.JackServer(self.processes, harness.base_environment(self.temp)).start()
        self.env = dict(self.jack.env)
        self.avahi = avahi_e2e.PrivateAvahi(self.processes, self.temp, self.env)

    def tearDown(self):
        self.processes.stop_all()

    def found(self, what):
        started = time.monotonic()
        resolved = harness.wait_until(self.avahi.browse, timeout=30, interval=0.2, what=what)
        print("%s after %.2f s" % (what, time.monotonic() - started), file=sys.stderr)
        self.assertEqual([(fields[4], fields[8]) for fields in resolved], [(avahi_e2e.SERVICE_TYPE, "12101")])

    def test_advertised_again_after_the_daemon_restarts(self):
        self.avahi.start()
        bridge = harness.Bridge(self.processes, self.env).start().wait_running()
        log = osc_e2e.LineReader(bridge.process.stderr)
        self.found("the service")
        for restart in range(2):
            with self.subTest(restart=restart):
                self.avahi.stop_avahi()
                harness.wait_until(lambda: log.has("the DNS-SD service went away"), what="the bridge to notice")
                self.avahi.start_avahi()
                self.found("the service on the restarted daemon")
        self.assertIsNone(bridge.process.poll())
        self.assertEqual(bridge.stop(), 0)

    def test_registered_once_the_daemon_appears(self):
        # Neither the system bus nor the daemon is there when the bridge starts.
        bridge = harness.Bridge(self.processes, self.env).start().wait_running()
        self.avahi.start()
        self.found("the service of a bridge that started first")
        self.assertEqual(bridge.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
