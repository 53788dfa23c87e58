"""The soak step of bench/robust_bench.py: the bridge under steady MIDI both ways while faults come.

Traffic, all through the real bridge on a private JACK server in the benchmark's private network:
  - 500 note pairs a second each way: UDP -> port as single messages, flat bundles and nested
    bundles in turn, port -> UDP through midi_probe stream; each note carries its sequence
    number in its channel (0-7), key and velocity;
  - a system-exclusive message of 2-6 kB each way every 3-6 s, checked byte for byte.
A fault every 20-60 s, in turn: jackd killed (KILL, then TERM) and started again, the bridge
stopped (SIGSTOP) for 1-3 s, 10 000 malformed datagrams, 2 000 forged registrations from the
host's own network in 5 s (raw frames onto the namespace's veth), and a 3 s flood of valid notes
at the highest rate two sending processes reach (channels 8-15, not counted as traffic).

Per fault: the outage (first to last message, by the time it was sent, not delivered once, in
order and on time) and the recovery (from the end of the fault's making -- the new server
answering, SIGCONT, the last datagram sent, the forged sources' "/pong" -- to the start of the
first second in which every message both ways was delivered once, in order, within LATE_S; after
a JACK restart that includes the benchmark's own probes joining the new server). Outside the fault windows: losses, duplicates
and reorders per direction, those within XRUN_S of a JACK xrun counted apart. Under the forged
registrations: the distinct destinations and datagrams per second that leave towards the forged
addresses (captured on the veth's far end). Over time: the bridge's RSS, private memory, file
descriptors and threads; its idle CPU after the traffic stops.
"""

import bisect
import json
import os
import random
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "e2e"))
import harness  # noqa: E402
import osc_e2e  # noqa: E402
from osc_e2e import osc_message, osc_string  # noqa: E402

IN_PORT = "Quorvane Bridge:in"
OUT_PORT = "Quorvane Bridge:out"
TICK_S = 0.01
PAIRS_PER_TICK = 5  # 500 pairs a second
SEQ_SPACE = 1 << 18  # 2 x 2^17 pairs: channels 0-7, key, velocity
LATE_S = 0.25  # a note delivered later than this counts as not delivered on time
XRUN_S = 0.5
FAULT_WINDOW_BEFORE_S = 0.2
FLOOD_NETWORK = "10.232.0.1/16"
FORGED = 2000
FAULTS = ("forged", "jackd-kill", "bridge-stop", "malformed", "flood", "jackd-term")



def note_bytes(seq):
    """The MIDI message that carries sequence number `seq` (mod SEQ_SPACE): a note-on, then its note-off."""
    pair, off = divmod(seq % SEQ_SPACE, 2)
    status = (0x80 if off else 0x90) | (pair >> 14)
    return bytes([status, (pair >> 7) & 0x7F, pair & 0x7F])


def note_seq(status, key, velocity):
    """The sequence number (mod SEQ_SPACE) a message carries, or None for one that is not traffic."""
    kind = status & 0xF0
    if kind not in (0x80, 0x90) or status & 0x0F >= 8:
        return None
    return 2 * (((status & 0x07) << 14) | (key << 7) | velocity) + (1 if kind == 0x80 else 0)


def midi_packet(message):
    return osc_message("/midi", "m", [0, message[2], message[1], message[0]])


def bundle(elements):
    out = b"#bundle\0" + struct.pack(">Q", 1)
    for element in elements:
        out += struct.pack(">i", len(element)) + element
    return out


def sysex(ident, size):
    body = bytes(((ident * 7 + i * 13) & 0x7F) for i in range(size - 5))
    return bytes([0xF0, 0x7D, (ident >> 7) & 0x7F, ident & 0x7F]) + body + b"\xF7"


def malformed(rng, count):
    """`count` datagrams that are no valid "/midi", "/sysex" or "/key": many kinds, up to 65 507 bytes."""
    def pad(b):
        return b + b"\0" * (-len(b) % 4)

    kinds = [
        lambda: b"",
        lambda: os.urandom(rng.randint(1, 64)),
        lambda: os.urandom(rng.choice((65507, rng.randint(1000, 65507)))),
        lambda: b"#bundle\0" + struct.pack(">Qi", 1, rng.choice((0x7FFFFFFF, -4, 1 << 20, 3))) + b"/x\0\0",
        lambda: b"#bundle\0" + struct.pack(">Q", 1),  # no elements
        lambda: nested_bomb(rng.randint(10, 4000)),
        lambda: b"/midi",  # unterminated address
        lambda: pad(b"/midi\0") + b"m\0\0\0" + b"\0\0\0\0",  # no comma
        lambda: osc_string("/midi") + osc_string(",m"),  # argument missing
        lambda: osc_string("/midi") + osc_string(",mmmm") + b"\x00\x40",  # truncated arguments
        lambda: osc_string("/midi") + osc_string(",i") + struct.pack(">i", 7),  # wrong argument type
        lambda: osc_string("/sysex") + osc_string(",s") + b"F07E" * rng.randint(1, 16000),  # unterminated
        lambda: osc_message("/sysex", "s", "ZZ" * rng.randint(1, 30000)),  # not hex
        lambda: osc_message("/sysex", "s", "F07"),  # odd length
        lambda: osc_string("/sysex") + osc_string(",b") + struct.pack(">i", 0x7FFFFFF0) + b"\0" * 8,
        lambda: osc_message("/x" * rng.randint(1, 30000)),  # a long address that means nothing
        lambda: osc_string("/midi") + b"," + b"m" * 60000,  # unterminated type tags
        lambda: bundle([osc_string("/midi") + osc_string(",m"), os.urandom(40), b"#bundle\0"]),
        lambda: osc_string("/key") + osc_string(",s") + b"\xff" * 9,
        lambda: b"\0" * rng.randint(1, 65507),
    ]
    return [kinds[n % len(kinds)]() for n in range(count)]


def nested_bomb(depth):
    inner = osc_string("/ping") + osc_string(",")
    for _ in range(depth):
        inner = bundle([inner])
        if len(inner) > 65000:
            break
    return inner


CAPTURE = r"""
import json, socket, struct, sys, time
network, seconds = socket.inet_aton(sys.argv[1])[:2], float(sys.argv[2])
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
s.setsockopt(socket.SOL_SOCKET, 33, 1 << 26)  # SO_RCVBUFFORCE
s.bind(("qv1", 0))
s.settimeout(0.2)
start = time.monotonic()
seconds_seen = {}
print("ready", flush=True)
while time.monotonic() - start < seconds:
    try:
        frame, address = s.recvfrom(64)
    except socket.timeout:
        continue
    if address[2] == 4 or frame[30:32] != network or frame[23] != 17 or frame[36:38] != b"\x2f\x46":
        continue
    slot = seconds_seen.setdefault(int(time.monotonic() - start), [set(), 0])
    slot[0].add(frame[30:34])
    slot[1] += 1
packets, drops = struct.unpack("II", s.getsockopt(263, 6, 8))  # PACKET_STATISTICS
print(json.dumps({"seconds": [[k, len(v[0]), v[1]] for k, v in sorted(seconds_seen.items())], "drops": drops}))
"""

FLOOD = r"""
import socket, sys, time
end = time.monotonic() + float(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
packets = [b"/midi\0\0\0,m\0\0" + bytes([0, 0x40, k, 0x98 + c]) for c in range(8) for k in range(128)]
sent = 0
while time.monotonic() < end:
    for p in packets:
        try:
            s.sendto(p, ("127.0.0.1", 12101))
        except OSError:
            pass
    sent += len(packets)
print(sent)
"""


class Direction:
    """One way of the traffic: what was sent when, and what arrived how often, in which order."""

    def __init__(self, name):
        self.name = name
        self.sent = []  # send time by sequence number
        self.count = []
        self.first = []  # first arrival time
        self.reordered = []
        self.highest = -1
        self.foreign = 0
        self.lock = threading.Lock()

    def send(self, now):
        with self.lock:
            self.sent.append(now)
            self.count.append(0)
            self.first.append(0.0)
            self.reordered.append(False)
            return len(self.sent) - 1

    def arrive(self, seq_mod, now):
        with self.lock:
            base = max(self.highest, 0)
            # The sequence number nearest the highest one so far.
            seq = seq_mod + ((base - seq_mod + SEQ_SPACE // 2) // SEQ_SPACE) * SEQ_SPACE
            if seq < 0 or seq >= len(self.sent):
                self.foreign += 1
                return
            self.count[seq] += 1
            if self.count[seq] == 1:
                self.first[seq] = now
            if seq < self.highest:
                self.reordered[seq] = True
            self.highest = max(self.highest, seq)

    def bad(self, seq):
        return (self.count[seq] != 1 or self.reordered[seq] or self.first[seq] - self.sent[seq] > LATE_S)


class Soak:
    def __init__(self, minutes, seed, fault_every=(20, 60), bridge_env_extra=None):
        self.seconds = minutes * 60.0
        self.fault_every = fault_every
        self.rng = random.Random(seed)
        self.processes = harness.Processes()
        self.temp = harness.TempDir(prefix="quorvane-soak-")
        # The bridge never destroys its long-lived objects: no leak report at its end.
        self.env = harness.base_environment(
            self.temp, ASAN_OPTIONS="detect_leaks=0:" + os.environ.get("ASAN_OPTIONS", ""), **(bridge_env_extra or {}))
        self.jack_name = "quorvane-soak-%d" % os.getpid()
        self.env.update(JACK_DEFAULT_SERVER=self.jack_name, JACK_NO_START_SERVER="1")
        self.probe = os.path.join(harness.BUILD_DIR, "fixtures", "midi_probe")
        self.to_port = Direction("udp_to_port")
        self.to_udp = Direction("port_to_udp")
        self.xruns = []  # (time, line)
        self.faults = []
        self.samples = []
        self.sysex = {"udp_to_port": {"sent": {}, "exact": 0, "wrong": 0, "fault": 0},
                      "port_to_udp": {"sent": {}, "exact": 0, "wrong": 0, "fault": 0}}
        self.sysex_sent_at = {}
        self.stream = None
        self.recorder = None
        self.running = True
        self.stopped_bridge = False
        self.t0 = time.monotonic()

    # -- processes -------------------------------------------------------------
    def start_jack(self):
        self.jack = self.processes.start(
            ["jackd", "--no-realtime", "--sync", "-n", self.jack_name, "-d", "dummy", "-r", "48000", "-p", "256"],
            env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=self.watch_jack, args=(self.jack,), daemon=True).start()
        harness.wait_until(lambda: subprocess.run(["jack_lsp"], env=self.env, capture_output=True).returncode == 0,
                           timeout=20, interval=0.02, what="jackd to answer")

    def watch_jack(self, process):
        for line in process.stdout:
            low = line.lower()
            if "xrun" in low or "not finished" in low or "delayed" in low:
                self.xruns.append((time.monotonic(), line.strip()[:160]))

    def port_back(self):
        listed = subprocess.run(["jack_lsp"], env=self.env, capture_output=True, text=True)
        return OUT_PORT in listed.stdout and IN_PORT in listed.stdout

    def start_probes(self):
        harness.wait_until(self.port_back, timeout=30, interval=0.02, what="the bridge's port")
        recorder = self.processes.start([self.probe, "record", OUT_PORT, "0", str(int(self.seconds + 3600))],
                                        env=self.env, text=True)
        if harness.read_line(recorder, what="ready") != "ready\n":
            raise AssertionError("midi_probe record: " + recorder.stderr.read())
        threading.Thread(target=self.read_port, args=(recorder,), daemon=True).start()
        stream = self.processes.start([self.probe, "stream", IN_PORT], env=self.env, text=True,
                                      stdin=subprocess.PIPE)
        if harness.read_line(stream, what="ready") != "ready\n":
            raise AssertionError("midi_probe stream: " + stream.stderr.read())
        self.recorder, self.stream = recorder, stream

    def stop_probes(self):
        for process in (self.stream, self.recorder):
            if process and process.poll() is None:
                process.kill()
                process.wait()
            if process and process.stdin:
                try:
                    process.stdin.close()  # what a dead probe did not read is dropped
                except OSError:
                    pass
        self.stream = self.recorder = None

    def start(self):
        subprocess.run(["ip", "addr", "add", FLOOD_NETWORK, "dev", "qv0"], check=True)
        mac = osc_e2e.Wire.mac("qv1").hex(":")
        # The forged addresses answer ARP as a host on the wire would, so the fan-out's datagrams leave.
        batch = "".join("neigh replace %s lladdr %s dev qv0 nud permanent\n"
                        % (osc_e2e.numbered_address("10.232", n), mac) for n in range(FORGED))
        subprocess.run(["ip", "-batch", "-"], input=batch, text=True, check=True)
        self.start_jack()
        self.bridge_log = open(self.temp.join("bridge.log"), "w+")
        self.bridge = self.processes.start([harness.BRIDGE], env=self.env, stdout=subprocess.DEVNULL,
                                           stderr=self.bridge_log)
        harness.wait_until(lambda: osc_e2e.udp_port_bound(12101), what="the bridge's OSC socket")
        self.controller = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.controller.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        self.controller.bind(("127.0.0.1", 12102))
        self.start_probes()
        self.wire = osc_e2e.Wire()
        threading.Thread(target=self.read_udp, daemon=True).start()

    # -- traffic ---------------------------------------------------------------
    def read_port(self, recorder):
        for line in recorder.stdout:
            now = time.monotonic()
            message = bytes.fromhex(line.strip()) if line.strip() not in ("", "ready") else b""
            if len(message) == 3:
                seq = note_seq(*message)
                if seq is not None:
                    self.to_port.arrive(seq, now)
            elif len(message) > 3 and message[0] == 0xF0:
                self.check_sysex("udp_to_port", message)

    def read_udp(self):
        while self.running:
            try:
                self.controller.settimeout(0.2)
                packet = self.controller.recv(70000)
            except socket.timeout:
                continue
            except OSError:
                return
            now = time.monotonic()
            if packet.startswith(b"/midi\0") and len(packet) == 16:
                seq = note_seq(packet[15], packet[14], packet[13])
                if seq is not None:
                    self.to_udp.arrive(seq, now)
            elif packet.startswith(b"/sysex\0"):
                text = packet[12:].split(b"\0", 1)[0]
                try:
                    self.check_sysex("port_to_udp", bytes.fromhex(text.decode()))
                except ValueError:
                    self.sysex["port_to_udp"]["wrong"] += 1

    def check_sysex(self, direction, message):
        record = self.sysex[direction]
        ident = (message[2] << 7) | message[3] if len(message) > 4 else -1
        expected = record["sent"].pop(ident, None)
        record["exact" if expected == message else "wrong"] += 1

    def send_tick(self, tick):
        now = time.monotonic()
        packets = []
        for _ in range(PAIRS_PER_TICK * 2):
            packets.append(midi_packet(note_bytes(self.to_port.send(now))))
        form = tick % 3
        try:
            if form == 0:
                for packet in packets:
                    self.controller.sendto(packet, ("127.0.0.1", 12101))
            elif form == 1:
                self.controller.sendto(bundle(packets), ("127.0.0.1", 12101))
            else:
                self.controller.sendto(bundle([bundle(packets[:4]), packets[4], bundle([bundle(packets[5:])])]),
                                       ("127.0.0.1", 12101))
        except OSError:
            pass
        lines = "".join(note_bytes(self.to_udp.send(now)).hex() + "\n" for _ in range(PAIRS_PER_TICK * 2))
        self.write_stream(lines)

    def write_stream(self, lines):
        stream = self.stream
        if stream is None:
            return False
        try:
            stream.stdin.write(lines)
            stream.stdin.flush()
            return True
        except (BrokenPipeError, OSError, ValueError):
            return False

    def send_sysex(self, ident):
        size = self.rng.randint(2000, 6000)
        message = sysex(ident, size)
        self.sysex["udp_to_port"]["sent"][ident] = message
        self.sysex_sent_at[ident] = time.monotonic()
        try:
            self.controller.sendto(osc_message("/sysex", "s", message.hex().upper()), ("127.0.0.1", 12101))
        except OSError:
            pass
        back = sysex(ident, size)
        self.sysex["port_to_udp"]["sent"][ident] = back
        self.write_stream(back.hex() + "\n")

    def traffic(self, until):
        tick = 0
        next_sysex = time.monotonic() + self.rng.uniform(3, 6)
        ident = 0
        start = time.monotonic()
        while self.running and time.monotonic() < until:
            self.send_tick(tick)
            tick += 1
            if time.monotonic() >= next_sysex:
                ident += 1
                self.send_sysex(ident % 16384)
                next_sysex += self.rng.uniform(3, 6)
            delay = start + tick * TICK_S - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    # -- faults ----------------------------------------------------------------
    def logged(self, text):
        self.bridge_log.flush()
        with open(self.bridge_log.name) as f:
            return sum(text in line for line in f)

    def jack_restart(self, how):
        gone = self.logged("MIDI server went away")
        self.jack.send_signal(how)
        self.jack.wait(timeout=20)
        self.stop_probes()
        # The bridge notices within its watcher's interval (a build that logs only the first outage
        # is given a second instead).
        noticed = time.monotonic() + 1.0
        while self.logged("MIDI server went away") == gone and time.monotonic() < noticed:
            time.sleep(0.02)
        self.start_jack()
        answered = time.monotonic()
        self.start_probes()
        return {"end": answered}

    def bridge_stop(self):
        seconds = self.rng.uniform(1, 3)
        os.kill(self.bridge.pid, signal.SIGSTOP)
        time.sleep(seconds)
        os.kill(self.bridge.pid, signal.SIGCONT)
        return {"stopped_s": round(seconds, 2)}

    def send_malformed(self):
        # In a process of its own: making 10 000 datagrams must not hold up the traffic's threads.
        sender = self.processes.start([sys.executable, os.path.abspath(__file__), "malformed",
                                       str(self.rng.randrange(1 << 30))], text=True)
        out, err = sender.communicate(timeout=120)
        if sender.returncode != 0:
            raise AssertionError("malformed sender: " + err)
        return {"datagrams": int(out.strip())}

    def forged(self):
        capture = self.processes.start([sys.executable, "-c", CAPTURE, FLOOD_NETWORK.split("/")[0], "12"], text=True)
        harness.read_line(capture, what="ready")
        started = time.monotonic()
        for n in range(FORGED):
            self.wire.send(osc_e2e.numbered_address("10.232", n), osc_message("/ping"))
            delay = started + (n + 1) * 5.0 / FORGED - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        time.sleep(4)  # the fan-out to whoever is registered now, still under capture
        # The forged sources leave again, so that later faults meet the same registry.
        for n in range(FORGED):
            self.wire.send(osc_e2e.numbered_address("10.232", n), osc_message("/pong"))
            if n % 200 == 199:
                time.sleep(0.02)
        out, _ = capture.communicate(timeout=30)
        captured = json.loads(out.strip().splitlines()[-1])
        per_second = captured["seconds"]
        return {"distinct_destinations_per_s_max": max((row[1] for row in per_second), default=0),
                "datagrams_per_s_max": max((row[2] for row in per_second), default=0),
                "per_second": per_second, "capture_drops": captured["drops"]}

    def flood(self):
        floods = [self.processes.start([sys.executable, "-c", FLOOD, "3"], text=True) for _ in range(2)]
        sent = sum(int(process.communicate(timeout=30)[0].strip() or 0) for process in floods)
        return {"notes": sent, "per_s": round(sent / 3.0)}

    def inject(self, kind):
        started = time.monotonic()
        if kind == "jackd-kill":
            detail = self.jack_restart(signal.SIGKILL)
        elif kind == "jackd-term":
            detail = self.jack_restart(signal.SIGTERM)
        elif kind == "bridge-stop":
            detail = self.bridge_stop()
        elif kind == "malformed":
            detail = self.send_malformed()
        elif kind == "forged":
            detail = self.forged()
        else:
            detail = self.flood()
        detail.setdefault("end", time.monotonic())
        self.faults.append(dict(kind=kind, start=started, **detail))

    def fault_loop(self, until):
        n = 0
        while self.running:
            wait = self.rng.uniform(*self.fault_every)
            if time.monotonic() + wait + 10 > until:
                return
            time.sleep(wait)
            if self.bridge.poll() is not None:
                return
            self.inject(FAULTS[n % len(FAULTS)])
            n += 1

    # -- the process over time -------------------------------------------------
    def sample(self):
        pid = self.bridge.pid
        try:
            with open("/proc/%d/status" % pid) as f:
                status = dict(line.split(":", 1) for line in f)
            with open("/proc/%d/smaps_rollup" % pid) as f:
                rollup = {line.split(":")[0]: line.split()[1] for line in f if line.endswith("kB\n")}
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            self.samples.append({
                "t": round(time.monotonic() - self.t0, 1),
                "rss_kb": int(status["VmRSS"].split()[0]),
                "private_kb": int(rollup.get("Private_Clean", 0)) + int(rollup.get("Private_Dirty", 0)),
                "fds": len(os.listdir("/proc/%d/fd" % pid)),
                "threads": int(status["Threads"]),
                "cpu_s": (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK"),
            })
        except (FileNotFoundError, ProcessLookupError, KeyError):
            pass

    def sampler(self):
        while self.running:
            self.sample()
            time.sleep(5)

    def idle_cpu(self, seconds=10.0):
        self.sample()
        before, started = self.samples[-1]["cpu_s"], time.monotonic()
        time.sleep(seconds)
        self.sample()
        return (self.samples[-1]["cpu_s"] - before) / (time.monotonic() - started) * 100

    # -- analysis --------------------------------------------------------------
    def clean_second_after(self, start):
        """The start of the first second from `start` on in which every message both ways was delivered
        once, in order and on time (None when none comes before the traffic ends)."""
        candidate = start
        for t in self.bad_times[bisect.bisect_left(self.bad_times, start):]:
            if t >= candidate + 1.0:
                break
            candidate = t + 1e-6
        return candidate if candidate + 1.0 <= self.traffic_end else None

    def analyse(self):
        for d in (self.to_port, self.to_udp):
            d.bad_flags = [d.bad(s) for s in range(len(d.sent))]
        self.bad_times = sorted(d.sent[s] for d in (self.to_port, self.to_udp) for s in range(len(d.sent))
                                if d.bad_flags[s])
        result = {"faults": [], "outside": {}, "xruns": len(self.xruns)}
        windows = []
        for n, fault in enumerate(self.faults):
            clean = self.clean_second_after(fault["end"])
            if clean is not None:
                end = clean + 1.0
            elif n + 1 < len(self.faults):
                end = self.faults[n + 1]["start"] - FAULT_WINDOW_BEFORE_S
            else:
                end = self.traffic_end
            windows.append((fault["start"] - FAULT_WINDOW_BEFORE_S, end))
            row = {k: v for k, v in fault.items() if k not in ("start", "end", "per_second")}
            row["at_s"] = round(fault["start"] - self.t0, 1)
            row["duration_s"] = round(fault["end"] - fault["start"], 2)
            row["recovery_s"] = round(clean - fault["end"], 2) if clean is not None else None
            for d in (self.to_port, self.to_udp):
                first = bisect.bisect_left(d.sent, windows[-1][0])
                last = bisect.bisect_left(d.sent, end)
                bad = [s for s in range(first, last) if d.bad_flags[s]]
                row[d.name] = {
                    "outage_s": round(d.sent[bad[-1]] - d.sent[bad[0]], 3) if bad else 0.0,
                    "lost": sum(d.count[s] == 0 for s in bad),
                    "duplicated": sum(d.count[s] > 1 for s in bad),
                    "reordered": sum(d.reordered[s] for s in bad),
                    "late": sum(d.count[s] == 1 and not d.reordered[s] for s in bad),
                }
            if "per_second" in fault:
                row["per_second"] = fault["per_second"]
            result["faults"].append(row)

        def in_fault(t):
            return any(a <= t < b for a, b in windows)

        def at_xrun(t):
            for when, line in self.xruns:
                if abs(when - t) <= XRUN_S:
                    return when, line
            return None

        for d in (self.to_port, self.to_udp):
            counted = {"messages": 0, "lost": 0, "duplicated": 0, "reordered": 0, "late": 0,
                       "at_xrun": 0, "xruns_named": [], "foreign": d.foreign}
            for s in range(len(d.sent)):
                t = d.sent[s]
                if t < self.warm or t > self.traffic_end - 1.0 or in_fault(t):
                    continue
                counted["messages"] += 1
                if not d.bad_flags[s]:
                    continue
                xrun = at_xrun(t)
                if xrun:
                    counted["at_xrun"] += 1
                    name = "%.1f s: %s" % (xrun[0] - self.t0, xrun[1])
                    if name not in counted["xruns_named"]:
                        counted["xruns_named"].append(name)
                elif d.count[s] == 0:
                    counted["lost"] += 1
                elif d.count[s] > 1:
                    counted["duplicated"] += 1
                elif d.reordered[s]:
                    counted["reordered"] += 1
                else:
                    counted["late"] += 1
            result["outside"][d.name] = counted
        for direction, record in self.sysex.items():
            missing = [ident for ident in record["sent"]]
            in_faults = sum(in_fault(self.sysex_sent_at[ident]) for ident in missing)
            result.setdefault("sysex", {})[direction] = {"exact": record["exact"], "wrong": record["wrong"],
                                                         "not_arrived": len(missing),
                                                         "not_arrived_in_faults": in_faults}
        kept = self.samples[1:] or self.samples
        result["process"] = {
            key: {"first": kept[0][key], "max": max(s[key] for s in kept), "last": kept[-1][key]}
            for key in ("rss_kb", "private_kb", "fds", "threads")} if kept else {}
        result["samples"] = self.samples
        return result

    # -- the whole step --------------------------------------------------------
    def run(self):
        self.start()
        self.t0 = time.monotonic()
        self.warm = self.t0 + 3.0
        until = self.t0 + self.seconds
        threading.Thread(target=self.sampler, daemon=True).start()
        faults = threading.Thread(target=self.fault_loop, args=(until,), daemon=True)
        faults.start()
        self.traffic(until)
        self.traffic_end = time.monotonic()
        faults.join()
        time.sleep(2)  # the last messages on their way; the arrival counts below are final after it
        idle = self.idle_cpu()
        self.running = False
        alive = self.bridge.poll() is None
        result = self.analyse()
        result.update(minutes=round((self.traffic_end - self.t0) / 60, 2), bridge=harness.BRIDGE,
                      bridge_alive=alive, idle_cpu_percent=round(idle, 3))
        self.bridge_log.seek(0)
        log = self.bridge_log.read().splitlines()
        result["bridge_log"] = {
            "server_gone": sum("MIDI server went away" in line for line in log),
            "server_back": sum("connected to the MIDI server again" in line for line in log),
            "registry_full": sum("peer registry is full" in line for line in log),
            "sanitizer": [line for line in log if "Sanitizer" in line or "runtime error" in line][:20],
            "lines": len(log),
        }
        if alive:
            self.bridge.send_signal(signal.SIGTERM)
            try:
                result["bridge_exit"] = self.bridge.wait(timeout=20)
            except subprocess.TimeoutExpired:
                result["bridge_exit"] = "did not end in 20 s"
        self.stop_probes()
        self.controller.close()
        self.wire.close()
        self.processes.stop_all()
        return result


def table(r):
    lines = ["soak: %.1f min, bridge %s, alive at the end: %s, exit %s" % (
        r["minutes"], r["bridge"], r["bridge_alive"], r.get("bridge_exit"))]
    lines.append("  %-12s %6s %9s %10s  %-36s %-36s %s" % (
        "fault", "at s", "recovery", "lasted s", "UDP->port outage s lost/dup/reord/late",
        "port->UDP outage s lost/dup/reord/late", "detail"))
    for f in r["faults"]:
        detail = ""
        if f["kind"] == "forged":
            detail = "max %d distinct destinations/s, %d datagrams/s (capture dropped %d)" % (
                f["distinct_destinations_per_s_max"], f["datagrams_per_s_max"], f["capture_drops"])
        elif f["kind"] == "flood":
            detail = "%d notes/s" % f["per_s"]
        elif f["kind"] == "bridge-stop":
            detail = "stopped %.1f s" % f["stopped_s"]
        cells = []
        for name in ("udp_to_port", "port_to_udp"):
            d = f[name]
            cells.append("%6.2f  %d/%d/%d/%d" % (d["outage_s"], d["lost"], d["duplicated"], d["reordered"], d["late"]))
        recovery = "%.2f" % f["recovery_s"] if f["recovery_s"] is not None else "none"
        lines.append("  %-12s %6.1f %9s %10.2f  %-36s %-36s %s" % (f["kind"], f["at_s"], recovery, f["duration_s"],
                                                                 cells[0], cells[1], detail))
    for name, o in r["outside"].items():
        lines.append("  outside faults, %s: %d messages, lost %d, duplicated %d, reordered %d, late %d; at an xrun %d"
                     % (name, o["messages"], o["lost"], o["duplicated"], o["reordered"], o["late"], o["at_xrun"]))
        for xrun in o["xruns_named"][:5]:
            lines.append("    xrun %s" % xrun)
    for name, s in r["sysex"].items():
        lines.append("  sysex %s: %d byte-exact, %d wrong, %d not arrived (%d of them sent in a fault window)" % (
            name, s["exact"], s["wrong"], s["not_arrived"], s["not_arrived_in_faults"]))
    p = r["process"]
    if p:
        lines.append("  bridge over time (first / max / last): RSS %d/%d/%d kB, private %d/%d/%d kB, fds %d/%d/%d, "
                     "threads %d/%d/%d" % tuple(p[k][w] for k in ("rss_kb", "private_kb", "fds", "threads")
                                                 for w in ("first", "max", "last")))
    lines.append("  idle CPU after: %.2f %% of a core; log: %d outages, %d returns, sanitizer lines %d" % (
        r["idle_cpu_percent"], r["bridge_log"]["server_gone"], r["bridge_log"]["server_back"],
        len(r["bridge_log"]["sanitizer"])))
    return "\n".join(lines)


def send_malformed_main(seed):
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sent = 0
    rng = random.Random(seed)
    for batch in range(50):
        for datagram in malformed(rng, 200):
            try:
                sender.sendto(datagram, ("127.0.0.1", 12101))
                sent += 1
            except OSError:
                pass
        time.sleep(0.02)  # paced to what the bridge's socket holds, not a wait for a condition
    print(sent)


if __name__ == "__main__":
    # robust_bench.py runs this file as a helper process: "malformed SEED".
    send_malformed_main(int(sys.argv[2]))
