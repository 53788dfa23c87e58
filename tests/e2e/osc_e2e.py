"""Helpers of the OSC whole-process tests."""

import os
import select
import socket
import struct
import subprocess
import time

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


def numbered_address(network, n):
    """The n-th host of the /16 `network` ("10.232"), never one ending in .0 or .255, so that thousands of
    distinct sources fit."""
    return "%s.%d.%d" % (network, 1 + n // 250, 1 + n % 250)


def start_logging_bridge(processes, temp):
    """A private JACK server and a bridge on it that logs what it connects to (QUORVANE_LOG=info), once its OSC
    socket is bound: (jack, bridge, a reader of the bridge's log)."""
    jack = harness.JackServer(processes, harness.base_environment(temp, QUORVANE_LOG="info"))
    jack.start()
    bridge = harness.Bridge(processes, jack.env).start().wait_running()
    log = LineReader(bridge.process.stderr)
    harness.wait_until(lambda: udp_port_bound(12101), what="the bridge's OSC socket")
    return jack, bridge, log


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


def checksum(header):
    total = sum(struct.unpack("!%dH" % (len(header) // 2), header))
    while total >> 16:
        total = (total >> 16) + (total & 0xFFFF)
    return ~total & 0xFFFF


class Wire:
    """The far end of the namespace's veth: writes IPv4/UDP frames to the bridge as any source, as a
    routed or forged datagram would arrive, and watches the ARP requests."""

    def __init__(self):
        self.to_mac = self.mac("qv0")
        self.from_mac = self.mac("qv1")
        self.out = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
        self.out.bind(("qv1", 0))
        self.arp = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0806))
        self.arp.bind(("qv1", 0))

    @staticmethod
    def mac(interface):
        # /sys shows the machine's interfaces, not this namespace's.
        shown = subprocess.run(["ip", "-o", "link", "show", interface], check=True, capture_output=True, text=True)
        words = shown.stdout.split()
        return bytes.fromhex(words[words.index("link/ether") + 1].replace(":", ""))

    def send(self, source, payload, port=40000):
        udp = struct.pack("!HHHH", port, 12101, 8 + len(payload), 0) + payload
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0, socket.inet_aton(source),
                         socket.inet_aton(harness.NAMESPACE_ADDRESS))
        ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
        self.out.send(self.to_mac + self.from_mac + b"\x08\x00" + ip + udp)

    def asked_for(self, timeout):
        """The addresses ARP requests asked for within `timeout` seconds."""
        targets = []
        end = time.monotonic() + timeout
        while time.monotonic() < end and select.select([self.arp], [], [], max(0, end - time.monotonic()))[0]:
            frame = self.arp.recv(2048)
            if len(frame) >= 42 and frame[20:22] == b"\x00\x01":  # a request
                targets.append(socket.inet_ntoa(frame[38:42]))
        return targets

    def close(self):
        self.out.close()
        self.arp.close()
