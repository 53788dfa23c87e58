"""No app holds up another: MIDI from the port keeps reaching an app that stays while another
app's address stops answering, or while forged sources whose addresses nobody answers are
registered as peers. The app that stays is on loopback; the others are on the namespace's
networks, where the system resolves each address before it sends and queues the datagrams
meanwhile."""

import os
import select
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import osc_e2e  # noqa: E402
from osc_e2e import Wire, osc_message  # noqa: E402

harness.enter_private_network()

MIDI_PROBE = os.path.join(harness.BUILD_DIR, "fixtures", "midi_probe")
IN_PORT = "Quorvane Bridge:in"
PING = osc_message("/ping")
# A second network on the namespace's interface for the forged sources.
FORGED_NETWORK = "10.233.0.1/16"
# A link of its own to a second namespace that plays the app whose address goes away.
APP_LINK, APP_LINK_PEER = "qv2", "qv3"
BRIDGE_SIDE, APP_ADDRESS = "10.234.0.1", "10.234.0.2"
# Notes from the port while the fault lasts: one every 5 ms. With a send that blocks,
# the datagrams queued for an address that does not answer fill the socket's buffer within
# a second or two, and from then on each note waits seconds for the system to give up on it.
NOTE_INTERVAL = 0.005
# Far above what a note takes through JACK's period and the bridge (milliseconds), far
# below the stall of a blocked send (about 3 s each time the system gives up on an address).
LATE = 0.5



class HoldupTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run(["ip", "addr", "add", FORGED_NETWORK, "dev", "qv0"], check=True)

    def setUp(self):
        self.processes = harness.Processes()
        self.temp = harness.TempDir()
        self.jack, self.bridge, self.log = osc_e2e.start_logging_bridge(self.processes, self.temp)
        self.env = self.jack.env
        self.stayer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.stayer.bind(("127.0.0.1", 12102))
        self.register(self.stayer, "127.0.0.1")
        self.player = self.processes.start([MIDI_PROBE, "stream", IN_PORT], env=self.env, text=True,
                                           stdin=subprocess.PIPE)
        self.assertEqual(harness.read_line(self.player, what="ready"), "ready\n")

    def tearDown(self):
        self.stayer.close()
        self.processes.stop_all()

    def register(self, app, address):
        app.sendto(PING, ("127.0.0.1", 12101))
        harness.wait_until(lambda: self.log.has("peer %s registered" % address), what="%s to register" % address)

    def play_and_time(self, seconds):
        """Plays notes from the port for `seconds`, one every NOTE_INTERVAL, and returns how late
        each reached the app that stays, in the order played (None: it never came)."""
        count = int(seconds / NOTE_INTERVAL)
        notes = [bytes([0x90, i % 128, 1 + (i // 128) % 127]) for i in range(count)]
        played = [None] * count

        def play():
            start = time.monotonic()
            for i, note in enumerate(notes):
                delay = start + i * NOTE_INTERVAL - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                played[i] = time.monotonic()
                self.player.stdin.write(note.hex() + "\n")
                self.player.stdin.flush()

        player = threading.Thread(target=play)
        player.start()
        arrived = []
        end = time.monotonic() + seconds + 10 * LATE
        while len(arrived) < count and time.monotonic() < end:
            if select.select([self.stayer], [], [], max(0.0, end - time.monotonic()))[0]:
                data = self.stayer.recv(100)
                note = notes[len(arrived)]
                self.assertEqual(data, osc_message("/midi", "m", [0, note[2], note[1], note[0]]),
                                 "note %d out of order or changed" % len(arrived))
                arrived.append(time.monotonic())
        player.join()
        return [arrived[i] - played[i] if i < len(arrived) else None for i in range(count)]

    def assert_in_time(self, lateness, what):
        missing = sum(1 for late in lateness if late is None)
        worst = max(late for late in lateness if late is not None) if missing < len(lateness) else None
        self.assertEqual(missing, 0, "%s: %d of %d notes never reached the app that stays" %
                         (what, missing, len(lateness)))
        self.assertLess(worst, LATE, "%s: a note reached the app that stays %.3f s late" % (what, worst))

    def status(self):
        done = subprocess.run([harness.BRIDGE, "--status", "--json"], env=self.env, capture_output=True, text=True,
                              timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        import json
        return {app["address"]: app for app in json.loads(done.stdout)["apps"]}

    def test_an_app_whose_address_goes_away_holds_up_nobody(self):
        # The app lives in a namespace of its own, behind a link of its own.
        app_ns = self.processes.start(["unshare", "-n", "sleep", "600"])
        harness.wait_until(lambda: os.readlink("/proc/%d/ns/net" % app_ns.pid) != os.readlink("/proc/self/ns/net"),
                           what="the app's namespace")
        in_app = ["nsenter", "-t", str(app_ns.pid), "-n"]
        subprocess.run(["ip", "link", "add", APP_LINK, "type", "veth", "peer", "name", APP_LINK_PEER], check=True)
        subprocess.run(["ip", "link", "set", APP_LINK_PEER, "netns", str(app_ns.pid)], check=True)
        subprocess.run(["ip", "addr", "add", BRIDGE_SIDE + "/24", "dev", APP_LINK], check=True)
        subprocess.run(["ip", "link", "set", APP_LINK, "up"], check=True)
        for command in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", APP_ADDRESS + "/24", "dev",
                                                              APP_LINK_PEER], ["ip", "link", "set", APP_LINK_PEER,
                                                                               "up"]):
            subprocess.run(in_app + command, check=True)
        # The app: registers with "/ping" and receives what the bridge sends.
        app = self.processes.start(in_app + [sys.executable, "-c", (
            "import socket, sys\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "s.bind(('%s', 12102))\n"
            "s.sendto(b'/ping\\0\\0\\0,\\0\\0\\0', ('%s', 12101))\n"
            "print('ready', flush=True)\n"
            "while True:\n"
            "    s.recv(100)\n"
            "    print('note', flush=True)\n") % (APP_ADDRESS, BRIDGE_SIDE)], text=True)
        self.assertEqual(harness.read_line(app, what="the app"), "ready\n")
        harness.wait_until(lambda: self.log.has("peer %s registered" % APP_ADDRESS), what="the app to register")
        self.assert_in_time(self.play_and_time(0.5), "with the app there")
        self.assertEqual(harness.read_line(app, what="a note at the app"), "note\n")

        # Its address goes, as a tablet's does when its Wi-Fi drops: nobody answers for it.
        subprocess.run(in_app + ["ip", "addr", "del", APP_ADDRESS + "/24", "dev", APP_LINK_PEER], check=True)
        # The system would go on using the app's link address for 15-45 s before it asks again;
        # forgetting it now makes it ask at once, and nobody answers.
        subprocess.run(["ip", "neigh", "flush", "dev", APP_LINK], check=True)
        self.assert_in_time(self.play_and_time(8), "after the app's address went away")
        gone = self.status()[APP_ADDRESS]
        self.assertGreater(gone["notSent"]["full"] + gone["notSent"]["unreachable"], 0, gone)
        self.assertEqual(self.bridge.stop(), 0)

    def test_forged_peers_that_never_answer_hold_up_nobody(self):
        wire = Wire()
        self.addCleanup(wire.close)
        forged = [osc_e2e.numbered_address("10.233", n) for n in range(255)]
        for address in forged[:1]:
            wire.send(address, PING)
        harness.wait_until(lambda: self.log.has("peer %s registered" % forged[0]), what="one forged peer")
        self.assert_in_time(self.play_and_time(4), "with one forged peer")
        for address in forged[1:]:
            wire.send(address, PING)
        harness.wait_until(lambda: self.log.has("peer %s registered" % forged[-1]), what="255 forged peers")
        self.assert_in_time(self.play_and_time(8), "with 255 forged peers")

        # Their sends have failed for more than ten seconds: each is set aside, logged once, and
        # shown so; the first one to send again is sent to again.
        harness.wait_until(lambda: self.log.has("peer %s has not been reachable for 10 s" % forged[0]), timeout=15,
                           what="the first forged peer to be set aside")
        apps = self.status()
        self.assertTrue(apps[forged[0]]["setAside"], apps[forged[0]])
        self.assertFalse(apps["127.0.0.1"]["setAside"])
        self.assertEqual(apps["127.0.0.1"]["notSent"], {"full": 0, "unreachable": 0, "refused": 0, "failed": 0})
        wire.send(forged[0], PING)
        self.assert_in_time(self.play_and_time(0.2), "after a forged peer sent again")
        harness.wait_until(lambda: self.log.has("peer %s sends again" % forged[0]), what="the return to be logged")
        self.assertFalse(self.status()[forged[0]]["setAside"])
        self.assertEqual(self.bridge.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
