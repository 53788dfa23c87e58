"""Helpers of the OSC whole-process tests."""

import os

import harness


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
        if harness.read_line(self.process, what="ready") != "ready\n":
            raise AssertionError("midi_probe record did not connect: " + self.process.stderr.read())
        self.lines = []
        self.history = []  # every line ever recorded, sentinels included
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
            self.history.extend(complete)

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


def osc_string(text):
    data = text.encode() + b"\0"
    return data + b"\0" * (-len(data) % 4)


def osc_message(address, tags="", *args):
    """An OSC message with 'm' (four bytes), 's', 'i' and 'b' arguments."""
    import struct
    packet = osc_string(address) + osc_string("," + tags)
    for tag, value in zip(tags, args):
        if tag == "m":
            packet += bytes(value)
        elif tag == "s":
            packet += osc_string(value)
        elif tag == "i":
            packet += struct.pack(">i", value)
        elif tag == "b":
            packet += struct.pack(">i", len(value)) + value + b"\0" * (-len(value) % 4)
    return packet


class LineReader:
    """Reads a running process's pipe as it comes, without blocking."""

    def __init__(self, stream):
        self.stream = stream
        self.lines = []
        self._buffer = ""

    def read(self, timeout=0.0):
        import select
        while select.select([self.stream], [], [], timeout)[0]:
            chunk = os.read(self.stream.fileno(), 65536).decode()
            if not chunk:
                break
            *complete, self._buffer = (self._buffer + chunk).split("\n")
            self.lines.extend(complete)
            timeout = 0
        return self.lines

    def has(self, text):
        return any(text in line for line in self.read())
