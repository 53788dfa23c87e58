"""A flood of "/midi" from the network while JACK runs without realtime scheduling: the notes that music
software plays into the port still reach the app that stays, all of them and on time, because the thread that
sends them from the port runs with the same realtime standing as the threads that carry the flood in; and where
the system refuses realtime priority, that is said once for each way."""

import os
import re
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

MIDI_PROBE = os.path.join(harness.BUILD_DIR, "fixtures", "midi_probe")
IN_PORT = "Quorvane Bridge:in"
FLOOD_SENDERS = 2
FLOOD_S = 3.0
NOTE_GAP_S = 0.01
# Generous for a loaded machine (on two busy cores the latest note of a run took 12-26 ms, and 56 ms at most
# in any run seen), yet below the delays of hundreds of milliseconds that a delivery thread at normal priority
# can meet under such a flood. Whether it does depends on how many cores the flood leaves, so the thread's
# standing is checked too.
LATE_S = 0.15
# A note-off on channel 16, as fast as one process sends, until the time is up.
FLOOD = """
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
packet = b"/midi\\0\\0\\0,m\\0\\0\\0\\0\\0\\x8f"
end = time.monotonic() + float(sys.argv[1])
while time.monotonic() < end:
    for _ in range(1000):
        s.sendto(packet, ("127.0.0.1", 12101))
"""


def note(seq):
    return (0x90, seq & 0x7F, 1 + (seq >> 7))


def realtime(pid, tid):
    """Whether the thread runs SCHED_FIFO or SCHED_RR."""
    return harness.thread_scheduling(pid, tid)[1] in (os.SCHED_FIFO, os.SCHED_RR)


class FloodTest(unittest.TestCase):
    def setUp(self):
        self.processes = harness.Processes()
        self.addCleanup(self.processes.stop_all)
        self.temp = harness.TempDir()
        # Not realtime, as jackd runs on a desktop unless asked.
        self.jack = harness.JackServer(self.processes, harness.base_environment(self.temp)).start()
        self.bridge = harness.Bridge(self.processes, self.jack.env).start().wait_running()
        harness.wait_until(lambda: IN_PORT in self.jack.ports(), what="the bridge's JACK port")
        harness.wait_until(lambda: osc_e2e.udp_port_bound(12101), what="the bridge's OSC socket")
        self.app = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(self.app.close)
        self.app.bind(("127.0.0.1", 12102))
        self.app.settimeout(0.05)

    def test_notes_from_the_port_keep_their_time_under_a_flood_from_the_network(self):
        player = self.processes.start([MIDI_PROBE, "stream", IN_PORT], env=self.jack.env, text=True,
                                      stdin=subprocess.PIPE)
        if harness.read_line(player, what="ready") != "ready\n":
            raise AssertionError("midi_probe stream: " + player.stderr.read())

        def play(seq):
            player.stdin.write("%02X%02X%02X\n" % note(seq))
            player.stdin.flush()

        def registered():
            self.app.sendto(osc_message("/ping"), ("127.0.0.1", 12101))
            play(0)
            try:
                return self.app.recv(64)
            except socket.timeout:
                return None

        harness.wait_until(registered, timeout=20, interval=0, what="a note through the bridge to the app")
        while True:  # what the synchronisation left on its way
            try:
                self.app.recv(64)
            except socket.timeout:
                break

        arrived = {}
        listening = True

        def listen():
            while listening:
                try:
                    data = self.app.recv(64)
                except socket.timeout:
                    continue
                if len(data) == 16 and data.startswith(b"/midi\0\0\0,m"):
                    arrived.setdefault((data[15], data[14], data[13]), time.monotonic())

        listener = threading.Thread(target=listen)
        listener.start()
        floods = [self.processes.start([sys.executable, "-c", FLOOD, str(FLOOD_S)], stdout=subprocess.DEVNULL)
                  for _ in range(FLOOD_SENDERS)]
        sent = []
        policies = None
        try:
            started = time.monotonic()
            while time.monotonic() - started < FLOOD_S:
                sent.append(time.monotonic())
                play(len(sent))
                if policies is None and time.monotonic() - started > FLOOD_S / 2:
                    pid = self.bridge.process.pid
                    delivery = harness.sending_thread(pid)
                    others = [int(task) for task in os.listdir("/proc/%d/task" % pid) if int(task) != delivery]
                    policies = (realtime(pid, delivery), any(realtime(pid, tid) for tid in others))
                time.sleep(NOTE_GAP_S)
            for flood in floods:
                self.assertEqual(flood.wait(timeout=30), 0)
            harness.wait_until(lambda: len(arrived) >= len(sent), timeout=10, interval=0.05,
                               what="every note at the app (%d of %d)" % (len(arrived), len(sent)))
        finally:
            listening = False
            listener.join()
        player.stdin.close()
        self.assertEqual(player.wait(timeout=30), 0, player.stderr.read())

        # The thread that sends the port's notes on runs realtime where the bridge's other MIDI threads do.
        self.assertEqual(policies[0], policies[1], "delivery thread realtime, other threads realtime")
        late = sorted((arrived[note(seq)] - at, seq) for seq, at in enumerate(sent, 1))[-5:]
        self.assertLess(late[-1][0], LATE_S, "the latest notes (s, number): %s" % late)

    def test_a_system_that_refuses_realtime_priority_is_named_once_for_each_direction(self):
        """Without the right to realtime priority (no CAP_SYS_NICE, RLIMIT_RTPRIO 0) the bridge runs on and says
        so once for the threads that carry notes in and once for the one that sends them from the port."""
        self.bridge.stop()
        harness.wait_until(lambda: IN_PORT not in self.jack.ports(), timeout=30, what="the first bridge's port to go")
        bridge = harness.Bridge(self.processes, self.jack.env,
                                prefix=["setpriv", "--bounding-set", "-sys_nice", "prlimit", "--rtprio=0"])
        bridge.start().wait_running()
        log = osc_e2e.LineReader(bridge.process.stderr)
        harness.wait_until(lambda: log.has("what the bridge sends from the port"), timeout=10,
                           what="the line about what the port sends")
        player = self.processes.start([MIDI_PROBE, "play", IN_PORT, "903C40", "803C00"], env=self.jack.env,
                                      text=True)
        self.assertEqual(player.wait(timeout=30), 0, player.stderr.read())
        self.assertEqual(bridge.stop(), 0)
        refused = [line for line in log.read(0.5) if "refuses" in line and "realtime priority" in line]
        into = re.compile(r"Quorvane Bridge: the system refuses the bridge realtime priority, so on a busy computer "
                          r"notes from the network may be late; ")
        self.assertEqual(len(refused), 2, log.lines)
        self.assertEqual(sum(1 for line in refused if into.match(line)), 1, refused)
        self.assertIn('Quorvane Bridge: the system refuses realtime priority to what the bridge sends from the port, '
                      'so on a busy computer notes to the apps and USB devices may be late; on Linux be in the '
                      '"audio" group (then log in again)', refused)


if __name__ == "__main__":
    unittest.main(verbosity=2)
