"""scripts/run.sh as a newcomer runs it: what it says while it builds, that it says
"running" only for its own bridge once that bridge listens, and what it says instead
when UDP 12101 is taken, when a bridge is already running, and under pw-jack with
PipeWire up and down."""

import os
import signal
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import osc_e2e  # noqa: E402

harness.enter_private_network()

RUN_SCRIPT = os.path.join(harness.SOURCE_DIR, "scripts", "run.sh")
RUNNING = "Quorvane Bridge is running:"
WITHOUT_NETWORK = "Quorvane Bridge is running without the network for now:"
PORTS = ["Quorvane Bridge:in", "Quorvane Bridge:out"]


class RunScriptTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The first run builds build/run/; a newcomer sees each step.
        temp = harness.TempDir()
        result = subprocess.run(["bash", RUN_SCRIPT, "--version"], env=harness.base_environment(temp),
                                capture_output=True, text=True, timeout=900)
        if result.returncode != 0:
            raise AssertionError("run.sh --version: " + result.stdout + result.stderr)
        cls.version_output = result.stdout

    def setUp(self):
        self.processes = harness.Processes()
        self.temp = harness.TempDir()
        self.env = harness.base_environment(self.temp)
        self.scripts = []

    def tearDown(self):
        # A script that is killed leaves its bridge running: each is asked to stop as a user would.
        for script in self.scripts:
            harness.Processes.stop(script, signal.SIGINT, timeout=20)
        self.processes.stop_all()

    def start(self, env, prefix=()):
        script = self.processes.start(list(prefix) + ["bash", RUN_SCRIPT], env=env, text=True)
        self.scripts.append(script)
        return script

    def lines_until(self, script, wanted, timeout=60):
        """run.sh's stdout lines up to the first that starts with one of `wanted`."""
        lines = []
        while not lines or not lines[-1].startswith(wanted):
            line = harness.read_line(script, timeout=timeout, what="a line")
            if not line:
                raise AssertionError("run.sh ended after %r: %s" % (lines, script.stderr.read()))
            lines.append(line.rstrip("\n"))
        return lines

    def stop(self, script):
        self.assertEqual(harness.Processes.stop(script, signal.SIGINT, timeout=20), 0)

    def test_the_build_says_what_it_does(self):
        lines = self.version_output.splitlines()
        self.assertRegex(lines[0], r"^Building the bridge in build/run/ ")
        # Each step of a build has its line; a build with nothing to do says so.
        self.assertTrue(any(line.startswith("[") or "no work to do" in line for line in lines[1:]), lines)
        self.assertTrue(lines[-1].startswith("Quorvane Bridge 1."), lines)

    def test_running_is_said_once_its_own_bridge_listens(self):
        script = self.start(self.env)
        lines = self.lines_until(script, RUNNING)
        self.assertIn('No JACK server answers: starting a private jackd (JACK server "default", dummy driver, no sound '
                      "card) for this session.", lines)
        # How to reach it: this computer's address, and why the apps' lists do not show it.
        self.assertEqual(lines[-1], 'Quorvane Bridge is running: JACK ports "Quorvane Bridge:in" and "Quorvane '
                         'Bridge:out", OSC on UDP port 12101 (this computer: %s; DNS-SD: not advertised: avahi-daemon '
                         "is not running). Ctrl-C stops it." % harness.NAMESPACE_ADDRESS)
        self.assertTrue(osc_e2e.udp_port_bound(12101))
        listed = subprocess.run(["jack_lsp"], env=self.env, capture_output=True, text=True, timeout=10).stdout
        self.assertLessEqual(set(PORTS), set(listed.splitlines()))
        self.stop(script)
        # Its private server has gone with it.
        self.assertNotEqual(subprocess.run(["jack_lsp"], env=self.env, capture_output=True, timeout=10).returncode, 0)

    def test_with_12101_taken_it_says_what_works(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        holder.bind(("0.0.0.0", 12101))
        try:
            script = self.start(self.env)
            lines = self.lines_until(script, (WITHOUT_NETWORK, RUNNING))
            self.assertTrue(lines[-1].startswith(WITHOUT_NETWORK), lines)
            self.assertIn("JACK ports", lines[-1])
            self.stop(script)
            self.assertIn("cannot listen on UDP port 12101", script.stderr.read())
        finally:
            holder.close()

    def test_a_second_bridge_is_reported_in_its_own_words(self):
        jack = harness.JackServer(self.processes, self.env).start()
        first = harness.Bridge(self.processes, jack.env).start().wait_running()
        harness.wait_until(lambda: set(PORTS) <= set(jack.ports()), what="the first bridge's ports")
        result = subprocess.run(["bash", RUN_SCRIPT], env=jack.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotIn("Quorvane Bridge is running", result.stdout)
        self.assertEqual(harness.without_tray_line(result.stderr), harness.ALREADY_RUNNING % first.process.pid)
        self.assertIsNone(first.process.poll())
        self.assertEqual(first.stop(), 0)

    def run_script(self, env, args, timeout=60):
        result = subprocess.run(["bash", RUN_SCRIPT] + args, env=env, capture_output=True, text=True,
                                timeout=timeout)
        # What is left after the lines of the (empty) build: the bridge's own answer.
        answer = [line for line in result.stdout.splitlines()
                  if not line.startswith(("Building the bridge", "[", "ninja: no work to do"))]
        return result, answer

    def test_questions_reach_the_bridge_untouched(self):
        # No bridge runs: no private jackd, and no word of the script's own.
        for args, code, answer in [(["--status"], 3, ["Quorvane Bridge is not running"]),
                                   (["--monitor"], 3, ["Quorvane Bridge is not running"]),
                                   (["-V"], 0, [self.version_output.splitlines()[-1]]),
                                   (["--staus"], 2, [])]:
            with self.subTest(args=args, running=False):
                result, said = self.run_script(self.env, args)
                self.assertEqual((result.returncode, said), (code, answer), result.stderr)
                self.assertNotIn("jackd", result.stdout + result.stderr)
                self.assertNotIn("ended at once", result.stdout + result.stderr)
        jack = harness.JackServer(self.processes, self.env).start()
        bridge = harness.Bridge(self.processes, jack.env).start().wait_running()
        harness.wait_until(lambda: set(PORTS) <= set(jack.ports()), what="the bridge's ports")
        result, said = self.run_script(jack.env, ["--status"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(said[0].startswith("Quorvane Bridge"), said)
        self.assertNotIn("ended at once", result.stdout + result.stderr)
        self.assertNotIn("closed by another process", result.stdout + result.stderr)
        # The monitor ends on Ctrl-C as the bridge's own command does, without a line of the script's.
        monitor = self.processes.start(["bash", RUN_SCRIPT, "--monitor"], env=jack.env, text=True)
        self.assertEqual(self.lines_until(monitor, "Monitoring")[-1],
                         "Monitoring Quorvane Bridge (times in UTC); Ctrl-C ends")
        monitor.send_signal(signal.SIGINT)
        out, err = monitor.communicate(timeout=20)
        self.assertNotIn("ended at once", out + err)
        self.assertIsNone(bridge.process.poll())
        self.assertEqual(bridge.stop(), 0)

    def test_with_pipewire_running_it_joins_pipewire(self):
        pipewire = harness.PipeWireServer(self.processes, self.temp, self.env).start()
        default_period = ("Joining PipeWire's JACK server. Its JACK clients get 1024 frames a period; for less "
                          "latency: pw-metadata -n settings 0 clock.force-quantum 256")
        rows = [
            # started through, forced quantum (0: PipeWire's default for JACK clients), what run.sh says
            (["pw-jack"], 0, [default_period]),
            (["pw-jack"], 256, ["Joining PipeWire's JACK server."]),
            # The system's libjack is jackd's and no jackd answers: a stock desktop.
            ([], 0, ["No jackd answers, PipeWire does: the bridge uses PipeWire's JACK library (as under pw-jack).",
                     default_period]),
        ]
        for prefix, quantum, joining in rows:
            with self.subTest(prefix=prefix, quantum=quantum):
                pipewire.force_quantum(quantum)
                script = self.start(pipewire.base_env, prefix=prefix)
                lines = self.lines_until(script, RUNNING)
                self.assertEqual([line for line in lines if "PipeWire" in line], joining)
                self.assertLessEqual(set(PORTS), set(pipewire.ports()))
                self.stop(script)
                harness.wait_until(lambda: not set(PORTS) & set(pipewire.ports()), what="the bridge's ports to go")

    def test_under_pw_jack_with_pipewire_down_it_says_so(self):
        env = harness.PipeWireServer(self.processes, self.temp, self.env).base_env
        result = subprocess.run(["pw-jack", "bash", RUN_SCRIPT], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.startswith("PipeWire is not running"), result.stderr)
        self.assertIn("systemctl --user start pipewire wireplumber", result.stderr)
        self.assertNotIn("private jackd", result.stdout)
        self.assertNotIn("jackctl", result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
