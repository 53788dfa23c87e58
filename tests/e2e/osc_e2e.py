"""Helpers of the OSC whole-process tests."""

import os


def udp_port_bound(port):
    """True when some socket of this network namespace is bound to the UDP port."""
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table) as f:
                for line in f.readlines()[1:]:
                    if int(line.split()[1].rsplit(":", 1)[1], 16) == port:
                        return True
        except FileNotFoundError:
            pass
    return False


SENTINEL = "FE"  # active sensing: a message the tests never send otherwise


class PortRecorder:
    """midi_probe recording what the bridge plays into "Quorvane Bridge:out".

    A JACK connection is live only from some later cycle on, and a bridge whose
    ports are listed may not be running its client yet, so the test first sends
    the sentinel until one comes out (`sync`), and `take` skips sentinels.
    """

    def __init__(self, processes, env, probe, port="Quorvane Bridge:out", seconds=120):
        self.process = processes.start([probe, "record", port, "0", str(seconds)], env=env, text=True)
        if self.process.stdout.readline() != "ready\n":
            raise AssertionError("midi_probe record did not connect: " + self.process.stderr.read())
        self.lines = []
        self._buffer = ""

    def _read(self, timeout):
        import select
        if select.select([self.process.stdout], [], [], timeout)[0]:
            chunk = os.read(self.process.stdout.fileno(), 65536).decode()
            if not chunk:
                raise AssertionError("midi_probe record ended: " + self.process.stderr.read())
            self._buffer += chunk
            *complete, self._buffer = self._buffer.split("\n")
            self.lines.extend(complete)

    def sync(self, send_sentinel, timeout=20.0):
        import time
        deadline = time.monotonic() + timeout
        while SENTINEL not in self.lines:
            if time.monotonic() >= deadline:
                raise AssertionError("no sentinel came out of the port")
            send_sentinel()
            self._read(0.2)
        self.lines.clear()

    def take(self, count, timeout=20.0):
        import time
        deadline = time.monotonic() + timeout
        while len([line for line in self.lines if line != SENTINEL]) < count:
            if time.monotonic() >= deadline:
                break
            self._read(deadline - time.monotonic())
        taken = [line for line in self.lines if line != SENTINEL]
        self.lines.clear()
        return taken
