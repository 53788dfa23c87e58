"""The bridge's virtual port on a private JACK server: start-up, install, uninstall, restarts."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

harness.enter_private_network()

MIDI_PROBE = os.path.join(harness.BUILD_DIR, "fixtures", "midi_probe")
PORTS = ["Quorvane Bridge:in", "Quorvane Bridge:out"]
# What the maintenance runs and the bridge they close say they did.
REGISTERED = ('Quorvane Bridge: the port "Quorvane Bridge" is registered on the MIDI bus; music software sees it '
              "while a bridge runs\n")
CLOSED = "Quorvane Bridge: closed the running bridge (process %d)\n"
CLOSED_FROM_OUTSIDE = ("Quorvane Bridge: closed at the request of another process of this user "
                       "(quorvane-bridge --install or --uninstall)\n")


class MidiPortTest(unittest.TestCase):
    def setUp(self):
        self.processes = harness.Processes()
        self.temp = harness.TempDir()
        self.jack = harness.JackServer(self.processes, harness.base_environment(self.temp))
        self.env = self.jack.env

    def tearDown(self):
        self.jack.stop()
        self.processes.stop_all()

    def registered(self):
        """The port identifiers in the bus's registry, in order."""
        try:
            with open(os.path.join(self.env["XDG_STATE_HOME"], "bmidi", "ports")) as registry:
                return [line.split("\t")[0] for line in registry.read().splitlines()]
        except FileNotFoundError:
            return []

    def bridge_ports(self):
        return [port for port in self.jack.ports() if port.startswith("Quorvane Bridge:")]

    def start_bridge(self):
        return harness.Bridge(self.processes, self.env).start().wait_running()

    def test_install_leaves_the_port_registered(self):
        self.jack.start()
        for run in range(2):  # the second finds the port already there
            with self.subTest(run=run):
                result = harness.run_bridge(self.env, ["--install"])
                self.assertEqual((result.returncode, result.stderr), (0, REGISTERED))
                self.assertEqual(self.registered(), ["QuorvaneBridge"])
        # Installing opens no JACK client.
        self.assertEqual(self.bridge_ports(), [])

    def test_a_running_bridge_shows_its_client_with_two_ports(self):
        self.jack.start()
        bridge = self.start_bridge()
        self.assertEqual(harness.wait_until(lambda: sorted(self.bridge_ports()) == PORTS and self.bridge_ports(),
                                            what="the bridge's JACK ports"), PORTS)
        self.assertEqual(self.registered(), ["QuorvaneBridge"])
        self.assertEqual(bridge.stop(), 0)
        # The port stays on the bus after the bridge has ended; its client goes.
        self.assertEqual(self.registered(), ["QuorvaneBridge"])
        harness.wait_until(lambda: self.bridge_ports() == [], what="the client to go")

    def test_uninstall_closes_the_running_bridge_and_removes_the_port(self):
        self.jack.start()
        bridge = self.start_bridge()
        harness.wait_until(lambda: len(self.bridge_ports()) == 2, what="the bridge's JACK ports")
        result = harness.run_bridge(self.env, ["--uninstall"])
        # Each side says what was done, in one line.
        self.assertEqual((result.returncode, result.stderr),
                         (0, CLOSED % bridge.process.pid + "Quorvane Bridge: the port \"Quorvane Bridge\" is removed "
                          "from the MIDI bus\n"))
        self.assertFalse(harness.window_exists())
        self.assertEqual(bridge.wait(), 0)
        stderr = harness.without_tray_line(bridge.stderr())
        self.assertTrue(stderr.endswith(CLOSED_FROM_OUTSIDE), stderr)
        result = harness.run_bridge(self.env, ["--uninstall"])
        self.assertEqual((result.returncode, result.stderr),
                         (0, "Quorvane Bridge: the port \"Quorvane Bridge\" was not registered on the MIDI bus: "
                          "nothing to remove\n"))
        self.assertEqual(self.registered(), [])
        harness.wait_until(lambda: self.bridge_ports() == [], what="the client to go")

    def test_without_a_jack_server(self):
        # Reinstalling would not help: one line names the cause and what to start instead.
        cause = ('Quorvane Bridge: %sno JACK server answers (server "' + self.env["JACK_DEFAULT_SERVER"] +
                 '"): start one (jackd, or QjackCtl), or run the bridge under PipeWire\'s JACK: '
                 "pw-jack quorvane-bridge\n")
        # Under pw-jack with PipeWire down, advising pw-jack would send the user round in a circle.
        pipewire = ("Quorvane Bridge: %sPipeWire is not running: the bridge runs with PipeWire's JACK library "
                    "(under pw-jack, or where it is the system's), and PipeWire does not answer: start it "
                    "(systemctl --user start pipewire wireplumber) and start the bridge again\n")
        pw_env = dict(self.env, LD_LIBRARY_PATH=harness.pipewire_jack_directory())
        rows = [
            # arguments, environment, exit code, what stderr holds
            ([], self.env, 1, cause % ""),
            (["--install"], self.env, 1, cause % ""),
            (["--uninstall"], self.env, 1, cause % "the port cannot be removed: "),
            ([], pw_env, 1, pipewire % ""),
            (["--install"], pw_env, 1, pipewire % ""),
            (["--uninstall"], pw_env, 1, pipewire % "the port cannot be removed: "),
        ]
        for args, env, code, expected in rows:
            with self.subTest(args=args, pipewire=env is pw_env):
                result = harness.run_bridge(env, args)
                self.assertEqual(result.returncode, code)
                self.assertEqual(harness.without_tray_line(result.stderr), expected)
                self.assertFalse(harness.window_exists())

    def test_an_unwritable_registry_is_no_reason_to_reinstall(self):
        self.jack.start()
        env = dict(self.env, XDG_STATE_HOME="/dev/null/state")
        for args in ([], ["--install"]):
            with self.subTest(args=args):
                result = harness.run_bridge(env, args)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(harness.without_tray_line(result.stderr),
                                 'Quorvane Bridge: the bus refused to add the port "Quorvane Bridge": its registry '
                                 "(bmidi/ports under $XDG_STATE_HOME, by default ~/.local/state) cannot be written\n")

    def test_uninstall_fails_with_the_cause_when_the_registry_cannot_be_written(self):
        self.jack.start()
        cause = ("Quorvane Bridge: the port cannot be removed: its registry (bmidi/ports under $XDG_STATE_HOME, by "
                 "default ~/.local/state) cannot be written\n")
        # A registry that cannot even be read might hold the port.
        result = harness.run_bridge(dict(self.env, XDG_STATE_HOME="/dev/null/state"), ["--uninstall"])
        self.assertEqual((result.returncode, result.stderr), (1, cause))
        # The port registered, then its registry read-only: a mount, which binds root too.
        self.assertEqual(harness.run_bridge(self.env, ["--install"]).returncode, 0)
        directory = os.path.join(self.env["XDG_STATE_HOME"], "bmidi")
        subprocess.run(["mount", "--bind", "-o", "ro", directory, directory], check=True)
        self.addCleanup(subprocess.run, ["umount", directory])
        result = harness.run_bridge(self.env, ["--uninstall"])
        self.assertEqual((result.returncode, result.stderr), (1, cause))
        self.assertEqual(self.registered(), ["QuorvaneBridge"])

    def test_quick_restarts_each_connect(self):
        self.jack.start()
        for run in range(10):
            with self.subTest(run=run):
                # The previous bridge's client may still be closing: the
                # bridge retries until the server lets the name go.
                bridge = self.start_bridge()
                harness.wait_until(lambda: sorted(self.bridge_ports()) == PORTS, what="the bridge's JACK ports")
                self.assertEqual(bridge.stop(), 0)
                self.assertNotIn(harness.FATAL_ERROR_TEXT, bridge.process.stderr.read())
                self.assertEqual(self.registered(), ["QuorvaneBridge"])

    def test_a_name_held_throughout_leaves_the_bridge_unconnected(self):
        self.jack.start()
        holder = self.processes.start([MIDI_PROBE, "hold", "Quorvane Bridge"], env=self.env, text=True,
                                      stdin=subprocess.PIPE)
        self.assertEqual(harness.read_line(holder, what="ready"), "ready\n")
        bridge = self.start_bridge()
        # After sixty busy answers the port is removed and the bridge runs on.
        harness.wait_until(lambda: self.registered() == [], timeout=20, what="the port to be removed")
        self.assertIsNone(bridge.process.poll())
        self.assertEqual(self.bridge_ports(), [])
        self.assertEqual(bridge.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
