"""The documented examples, run as written against the real bridge: the OSC
protocol's oscsend lines reach the port as their comments say, its oscdump lines
are what oscdump shows for the MIDI they describe, and the README's log lines are
what the bridge says."""

import os
import re
import select
import shlex
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import osc_e2e  # noqa: E402

harness.enter_private_network()

README = os.path.join(harness.SOURCE_DIR, "README.md")
PROTOCOL = os.path.join(harness.SOURCE_DIR, "docs", "osc-protocol.md")
MIDI_PROBE = os.path.join(harness.BUILD_DIR, "fixtures", "midi_probe")
IN_PORT = "Quorvane Bridge:in"
OUT_PORT = "Quorvane Bridge:out"


def lines_of(path):
    with open(path) as f:
        return f.read().splitlines()


def oscsend_examples():
    """(command, port bytes in upper-case hex or None) for every oscsend line."""
    examples = []
    for line in lines_of(PROTOCOL):
        if not line.startswith("oscsend "):
            continue
        command, _, comment = line.partition("#")
        expected = None
        if ":" in comment:
            expected = comment.rsplit(":", 1)[1].replace(" ", "").upper()
        examples.append((shlex.split(command), expected))
    return examples


def oscdump_examples():
    """The oscdump lines without their time tag."""
    pattern = re.compile(r"^[0-9a-f]{8}\.[0-9a-f]{8} (/midi|/sysex) ")
    return [line.split(" ", 1)[1] for line in lines_of(PROTOCOL) if pattern.match(line)]


def played_bytes(dump_line):
    """What music software plays into the port for the bridge to send this line."""
    address, _, rest = dump_line.partition(" ")
    if address == "/sysex":
        return re.search(r'"([0-9A-F]+)"', rest).group(1)
    zero, data2, data1, status = [int(b, 16) for b in re.findall(r"0x([0-9a-f]{2})", rest)]
    length = 2 if status & 0xF0 in (0xC0, 0xD0) else 3
    return "".join("%02X" % b for b in (status, data1, data2)[:length])


def log_examples():
    """The lines of the README's QUORVANE_LOG=info session."""
    lines = lines_of(README)
    start = lines.index("$ QUORVANE_LOG=info quorvane-bridge")
    session = []
    for line in lines[start + 1:]:
        if not line.startswith("Quorvane Bridge: "):
            break
        session.append(line)
    return session


class QuickStartTest(unittest.TestCase):
    def test_the_quick_start_is_two_commands(self):
        text = "\n".join(lines_of(README))
        start = text.index("## Quick start")
        section = text[start:text.index("\n## ", start + 1)]
        blocks = re.findall(r"```sh\n(.*?)```", section, re.S)
        self.assertEqual(blocks, ["bash scripts/run.sh\n", "bash scripts/test.sh\n"])


class ReadmeExamplesTest(unittest.TestCase):
    def setUp(self):
        self.processes = harness.Processes()
        self.temp = harness.TempDir()
        self.jack = harness.JackServer(self.processes, harness.base_environment(self.temp)).start()
        self.env = dict(self.jack.env, QUORVANE_LOG="info")
        self.bridge = harness.Bridge(self.processes, self.env).start().wait_running()
        harness.wait_until(lambda: IN_PORT in self.jack.ports() and OUT_PORT in self.jack.ports(),
                           timeout=30, what="the bridge's JACK ports")
        harness.wait_until(lambda: osc_e2e.udp_port_bound(12101), what="the bridge's OSC socket")

    def tearDown(self):
        self.processes.stop_all()

    def oscsend(self, args):
        result = subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=10)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_examples_work_as_written(self):
        sends = oscsend_examples()
        dumps = oscdump_examples()
        session = log_examples()
        self.assertTrue(sends and dumps and session, "the documents lost their examples")

        # App to port: each oscsend line, in order, and what reached the port.
        recorder = osc_e2e.PortRecorder(self.processes, self.env, MIDI_PROBE, OUT_PORT)
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sentinel = b"/midi\0\0\0,m\0\0\0\0\0\xfe"
        recorder.sync(lambda: sender.sendto(sentinel, ("127.0.0.1", 12101)))
        sender.close()
        for args, _ in sends:
            self.oscsend(args)
        expected = [bytes_ for _, bytes_ in sends if bytes_]
        self.assertEqual(recorder.take(len(expected)), expected)

        # Port to app: oscdump as a registered peer, the README's MIDI played into the port.
        dump = self.processes.start(["oscdump", "-L", "12102"], env=self.env, text=True)
        harness.wait_until(lambda: osc_e2e.udp_port_bound(12102), what="oscdump's socket")
        self.oscsend(["oscsend", "localhost", "12101", "/ping"])
        harness.wait_until(lambda: self.stderr_so_far().count("peer 127.0.0.1 registered") == 2,
                           what="the registration again after /pong")
        play = subprocess.run([MIDI_PROBE, "play", IN_PORT] + [played_bytes(line) for line in dumps],
                              env=self.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(play.returncode, 0, play.stderr)
        text = ""
        while text.count("\n") < len(dumps):
            ready, _, _ = select.select([dump.stdout], [], [], 10)
            self.assertTrue(ready, "oscdump showed only %r" % text)
            text += os.read(dump.stdout.fileno(), 65536).decode()
        self.assertEqual([line.split(" ", 1)[1] for line in text.splitlines()], dumps)

        # The log session's lines, each as the bridge said it.
        self.assertEqual(self.bridge.stop(), 0)
        said = (self.stderr_so_far() + self.bridge.stderr()).splitlines()
        for line in session:
            if line.endswith(" ..."):
                # What follows depends on the computer (how its services are started).
                self.assertTrue(any(seen.startswith(line[:-3]) for seen in said), (line, said))
            else:
                self.assertIn(line, said)

    _stderr = ""

    def stderr_so_far(self):
        stream = self.bridge.process.stderr
        while select.select([stream], [], [], 0)[0]:
            chunk = os.read(stream.fileno(), 65536).decode()
            if not chunk:
                break
            self._stderr += chunk
        return self._stderr


if __name__ == "__main__":
    unittest.main(verbosity=2)
