"""The whole bridge's peer registry against forged sources: datagrams written as raw frames
onto the namespace's veth, from many addresses on the host's networks and from one outside
them. The bridge runs with QUORVANE_LOG=info, which logs every change of its registry."""

import os
import select
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import osc_e2e  # noqa: E402
from osc_e2e import Wire, osc_message  # noqa: E402

harness.enter_private_network()

MIDI_PROBE = os.path.join(harness.BUILD_DIR, "fixtures", "midi_probe")
IN_PORT = "Quorvane Bridge:in"
BOUND = 256
# A second network on the namespace's interface, wide enough for a flood beyond the bound.
FLOOD_NETWORK = "10.232.0.1/16"
OUTSIDE = "100.64.0.7"  # on none of the host's networks; below 127.0.0.1, so served before the controller
PING = osc_message("/ping")



class PeerFloodTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run(["ip", "addr", "add", FLOOD_NETWORK, "dev", "qv0"], check=True)

    def setUp(self):
        self.processes = harness.Processes()
        self.temp = harness.TempDir()
        self.jack, self.bridge, self.log = osc_e2e.start_logging_bridge(self.processes, self.temp)
        self.env = self.jack.env
        self.controller = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.controller.bind(("127.0.0.1", 12102))
        self.wire = Wire()

    def tearDown(self):
        self.wire.close()
        self.controller.close()
        self.processes.stop_all()

    def registry_lines(self):
        return [line.split("Quorvane Bridge: ", 1)[1] for line in self.log.read(0.05)
                if "Quorvane Bridge: peer " in line]

    def wait_for_lines(self, count, what):
        return harness.wait_until(lambda: len(self.registry_lines()) >= count and self.registry_lines(), timeout=20,
                                  interval=0, what=what)

    def test_a_flood_stays_at_the_bound_and_the_controller_is_still_served(self):
        self.controller.sendto(PING, ("127.0.0.1", 12101))
        self.wait_for_lines(1, "the controller to register")
        # A controller received again a second later counts as established; a flood of
        # sources that each speak once makes room among themselves.
        time.sleep(1.1)
        self.controller.sendto(PING, ("127.0.0.1", 12101))

        sources = [osc_e2e.numbered_address("10.232", n) for n in range(1000)]
        started = time.monotonic()
        for start in range(0, len(sources), 100):
            for source in sources[start:start + 100]:
                self.wire.send(source, PING)
            time.sleep(0.05)  # paced to what the socket's queue holds, not a wait for a condition
        self.wait_for_lines(BOUND, "the flood to fill the registry")
        elapsed = time.monotonic() - started
        lines = self.registry_lines()
        added = [line for line in lines if line.endswith(" registered")]
        replaced = [line for line in lines if " registered in place of " in line]
        self.assertEqual(len(added), BOUND)
        # While the registry is full, newcomers take places at most 16 a second.
        self.assertGreaterEqual(len(replaced), 1)
        self.assertLessEqual(len(replaced), 16 * elapsed + 1)
        self.assertFalse([line for line in replaced if line.endswith("in place of 127.0.0.1")])
        self.assertTrue(self.log.has("the peer registry is full (256 peers)"))
        registered = set(line.split()[1] for line in added) - {"127.0.0.1"}
        for line in replaced:
            words = line.split()
            registered.discard(words[-1])
            registered.add(words[1])
        self.assertEqual(len(registered), BOUND - 1)
        peer = max(registered, key=socket.inet_aton)

        # A source outside the host's networks is neither played nor registered: the
        # note of a registered source, sent after it on the same wire, comes out alone.
        recorder = osc_e2e.PortRecorder(self.processes, self.env, MIDI_PROBE)
        recorder.sync(lambda: self.controller.sendto(osc_message("/midi", "m", [0, 0, 0, 0xFE]), ("127.0.0.1", 12101)))
        self.wire.send(OUTSIDE, osc_message("/midi", "m", [0, 0x40, 0x45, 0x91]))
        self.wire.send(peer, osc_message("/midi", "m", [0, 0x41, 0x46, 0x92]))
        self.assertEqual(recorder.take(1), ["924641"])
        harness.wait_until(lambda: self.log.has("ignoring messages from %s: its network (100.64.0.0/24)" % OUTSIDE),
                           what="the refusal to be logged")
        self.assertEqual(self.registry_lines(), lines)

        # A note from the port reaches the controller, and every registered forged peer
        # is asked for on the wire (the fan-out, in ascending order, serves the controller
        # last), but never the outside source.
        self.assertEqual(self.wire.asked_for(0), [])
        played = subprocess.run([MIDI_PROBE, "play", IN_PORT, "903C40"], env=self.env, capture_output=True, text=True,
                                timeout=30)
        self.assertEqual(played.returncode, 0, played.stderr)
        ready, _, _ = select.select([self.controller], [], [], 20)
        self.assertTrue(ready, "the controller got nothing")
        self.assertEqual(self.controller.recv(100), osc_message("/midi", "m", [0, 0x40, 0x3C, 0x90]))
        asked = set()
        harness.wait_until(lambda: asked.update(self.wire.asked_for(0.1)) or len(asked) >= BOUND - 1,
                           what="ARP requests for the registered peers")
        asked.update(self.wire.asked_for(0.2))
        self.assertEqual(asked, registered)

        # "/pong" frees a slot: the next newcomer takes it without pushing anyone out.
        self.wire.send(peer, osc_message("/pong"))
        self.wait_for_lines(len(lines) + 1, "the peer to leave")
        self.wire.send("10.232.200.1", PING)
        self.wait_for_lines(len(lines) + 2, "the newcomer")
        self.assertEqual(self.registry_lines()[len(lines):],
                         ["peer %s left" % peer, "peer 10.232.200.1 registered"])
        self.assertIsNone(self.bridge.process.poll())
        self.assertEqual(self.bridge.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
