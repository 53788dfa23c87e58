"""What the whole bridge says to a newcomer on stderr: each setting value it does not
understand named once with the values it does, which sources a bad network list
leaves accepted, a refusal hint that extends the user's own list, how to start a
DNS-SD daemon that is not running, and that a USB search without usbmuxd finds
nothing; and that a plain start says nothing more while all is well."""

import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import osc_e2e  # noqa: E402

harness.enter_private_network()

PREFIX = "Quorvane Bridge: "
# sudo only where it is needed: root has no use for it, and a root machine often has none.
START_AVAHI = ("" if os.geteuid() == 0 else "sudo ") + (
    "systemctl enable --now avahi-daemon" if os.path.isdir("/run/systemd/system") else "service avahi-daemon start")
NOT_ADVERTISED = ("avahi-daemon is not running: the bridge is not advertised; apps can still reach it by address "
                  "(this computer's address and UDP port 12101); the bridge keeps trying; start it with: "
                  + START_AVAHI)
ONLY_LOOPBACK = ("only loopback is accepted, not even this computer's own networks (unset QUORVANE_PEER_NETWORKS to "
                 "accept them)")
NO_USBMUXD = ("usbmuxd does not answer (not installed or not running; on Debian the package usbmuxd): no USB "
              "devices are looked for until it does; the bridge asks it again every 3 s")
# A source outside the listed network, on the loopback interface of this namespace.
OUTSIDER = "10.77.0.2"


class MessagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.subprocess.run(["ip", "addr", "add", OUTSIDER + "/32", "dev", "lo"], check=True)

    def setUp(self):
        self.processes = harness.Processes()
        self.temp = harness.TempDir()
        self.jack = harness.JackServer(self.processes, harness.base_environment(self.temp)).start()

    def tearDown(self):
        self.processes.stop_all()

    def run_bridge(self, settings, while_running=None):
        """The bridge's stderr lines (without the prefix) from start to stop, with `settings`."""
        env = dict(self.jack.env, **settings)
        bridge = harness.Bridge(self.processes, env).start().wait_running()
        harness.wait_until(lambda: osc_e2e.udp_port_bound(12101), what="the bridge's OSC socket")
        log = osc_e2e.LineReader(bridge.process.stderr)
        if while_running:
            while_running(log)
        self.assertEqual(bridge.stop(), 0)
        log.read(1.0)
        return [line[len(PREFIX):] if line.startswith(PREFIX) else line
                for line in harness.without_tray_line("\n".join(log.lines)).splitlines()]

    def test_values_not_understood_are_named_once_with_those_that_are(self):
        rows = [
            # settings, the line that names them
            ({"QUORVANE_LOG": "verbose"},
             "QUORVANE_LOG=verbose is not understood (info, debug, or unset): only what keeps the bridge from "
             "working fully is logged"),
            ({"QUORVANE_PEERS": "all"},
             "QUORVANE_PEERS=all is not understood (any, or unset) and is ignored: loopback and this computer's own "
             "networks are accepted"),
            ({"QUORVANE_PEERS": "all", "QUORVANE_PEER_NETWORKS": "10.88.0.0/24"},
             "QUORVANE_PEERS=all is not understood (any, or unset) and is ignored: loopback and 10.88.0.0/24 are "
             "accepted"),
            ({"BMIDI_WRITE_TIMING": "fast"},
             "BMIDI_WRITE_TIMING=fast is not understood (timed, immediate): timed is used"),
            ({"BMIDI_REALTIME_DELIVERY": "maybe"},
             "BMIDI_REALTIME_DELIVERY=maybe is not understood (on, off, 1, 0, yes, no, true, false): delivery stays "
             "realtime"),
            ({"QUORVANE_PEER_NETWORKS": "garbage"},
             "QUORVANE_PEER_NETWORKS: 'garbage' is not a network such as 192.168.1.0/24; it is left out: "
             + ONLY_LOOPBACK),
            ({"QUORVANE_PEER_NETWORKS": "10.88.0.0/24,garbage"},
             "QUORVANE_PEER_NETWORKS: 'garbage' is not a network such as 192.168.1.0/24; it is left out: loopback "
             "and 10.88.0.0/24 are accepted"),
        ]
        for settings, line in rows:
            with self.subTest(**settings):
                lines = self.run_bridge(settings)
                self.assertEqual(lines.count(line), 1, lines)
                self.assertEqual([seen for seen in lines if seen != line], [NOT_ADVERTISED])

    def test_values_understood_and_a_plain_start_say_nothing_more(self):
        for settings in ({}, {"QUORVANE_PEERS": "any"}, {"QUORVANE_PEERS": "ANY"}, {"BMIDI_WRITE_TIMING": "immediate"},
                         {"BMIDI_WRITE_TIMING": "Immediate"}, {"QUORVANE_KEYS": "OFF"},
                         {"BMIDI_REALTIME_DELIVERY": "off"}, {"BMIDI_REALTIME_DELIVERY": "1"},
                         {"QUORVANE_LOG": ""}, {"QUORVANE_PEER_NETWORKS": "10.88.0.0/24"}):
            with self.subTest(**settings):
                self.assertEqual(self.run_bridge(settings), [NOT_ADVERTISED])

    def test_the_refusal_hint_extends_the_users_own_list(self):
        def send_from_outside(log):
            sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sender.bind((OUTSIDER, 0))
            sender.sendto(osc_e2e.osc_message("/ping"), ("127.0.0.1", 12101))
            sender.close()
            harness.wait_until(lambda: log.has("ignoring messages from " + OUTSIDER), what="the refusal")

        lines = self.run_bridge({"QUORVANE_PEER_NETWORKS": "10.88.0.0/24"}, send_from_outside)
        self.assertIn("ignoring messages from 10.77.0.2: its network (10.77.0.0/24) is neither loopback nor in "
                      "QUORVANE_PEER_NETWORKS; QUORVANE_PEER_NETWORKS=10.88.0.0/24,10.77.0.0/24 (your list with its "
                      "network added) or QUORVANE_PEERS=any lets it in", lines)

    def test_without_usbmuxd_the_info_level_says_once_that_no_device_is_looked_for(self):
        def outlast_a_second_poll(log):
            harness.wait_until(lambda: log.has(NO_USBMUXD), what="the usbmuxd line")
            # The link thread asks usbmuxd every 3 s: a second poll must not say it again.
            time.sleep(3.5)

        lines = self.run_bridge({"QUORVANE_LOG": "info"}, outlast_a_second_poll)
        self.assertEqual(lines.count(NO_USBMUXD), 1, lines)


if __name__ == "__main__":
    unittest.main(verbosity=2)
