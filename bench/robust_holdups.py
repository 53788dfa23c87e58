"""The holdups step of bench/robust_bench.py: port -> network latency of an app that stays while another holds it up.

The app that stays is bench/fixtures/bridge_probe's peer on 127.0.0.1:12102; the probe plays one note each
period into the bridge's port and times each to that peer and over JACK's direct loopback (the floor). Each
fault is measured beside the same run without it, one after the other with the same bridge, JACK server
(jackd --no-realtime, so not realtime) and Xvfb:
  - vanished: another app (10.77.0.2, on the far end of a veth pair qvh0/qvh1 in this namespace) is a peer
    and receives the notes, then its address is removed while the bridge goes on sending to it: nothing
    answers ARP for it any more;
  - forged 1, forged 255: sources on qvh0's network (10.77.1.x, where no host answers ARP) send one "/midi"
    datagram each (IP_TRANSPARENT) and so become peers that never answer;
  - chord: a "/key" chord of 30 000 keys (60 kB) every second, pressed into Xvfb through XTest;
  - flood: 515 000 "/midi" a second for 3 s from 127.0.0.1, the notes measured from 0.25 s into it.
Between cases the fault's peers leave ("/pong" from each) and the neighbour table is flushed.

Per run: p50, p99 and max of the notes that arrived (microseconds), beside JACK's direct loopback of the
same notes (the floor, which shows what the fault does to the JACK graph itself), the notes that had not arrived
10 s (WAIT_S) after the run's last one was played, and a p99 that counts those as later than any; the goal is each
fault's p99 within 1 ms of its fault-free run's.
"""

import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "e2e"))
import harness  # noqa: E402
import osc_e2e  # noqa: E402
from osc_e2e import osc_message  # noqa: E402

PROBE = os.path.join(harness.BUILD_DIR, "fixtures", "bridge_probe")
IN_PORT = "Quorvane Bridge:in"
OUT_PORT = "Quorvane Bridge:out"
NEAR, FAR = "qvh0", "qvh1"
NETWORK = "10.77.0.1/16"
VANISHING = "10.77.0.2"
WAIT_S = 10.0
GOAL_US = 1000.0
SETTLED_US = 50000.0
FLOOD_RATE = 515000
FLOOD_S = 3.0
CHORD_KEYS = 30000
IP_TRANSPARENT = 19
# A note-off on channel 16: what a forged source plays, read by no measurement.
SILENT_MIDI = osc_message("/midi", "m", [0, 0, 0, 0x8F])
PONG = osc_message("/pong")
CASES = ("vanished", "forged", "chord", "flood")


def forged_address(n):
    return "10.77.1.%d" % (1 + n)


def send_from(sources, packet):
    """One datagram to the bridge from each source address, as from a host on the network; paced to what the
    bridge's receive buffer holds."""
    for n, source in enumerate(sources):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_IP, IP_TRANSPARENT, 1)
        s.bind((source, 12102))
        s.sendto(packet, ("127.0.0.1", 12101))
        s.close()
        if n % 32 == 31:
            time.sleep(0.005)  # pacing, not a wait for a condition


def percentile(ordered, q):
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def summary(latencies):
    delivered = sorted(v for v in latencies if v >= 0)
    lost = len(latencies) - len(delivered)
    row = {"notes": len(latencies), "lost": lost}
    if delivered:
        row.update(p50_us=percentile(delivered, 0.5), p99_delivered_us=percentile(delivered, 0.99),
                   max_us=delivered[-1])
    # The lost notes count as later than every delivered one.
    everything = delivered + [float("inf")] * lost
    row["p99_us"] = percentile(everything, 0.99) if everything else None
    return row


def thread_policies(pid):
    """Scheduling policy and realtime priority of each thread, by name."""
    found = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            name, number, priority = harness.thread_scheduling(pid, task)
        except (FileNotFoundError, ProcessLookupError):
            continue
        policy = {0: "other", 1: "fifo", 2: "rr", 3: "batch", 5: "idle"}.get(number, str(number))
        found.setdefault(name, []).append("%s %d" % (policy, priority) if policy in ("fifo", "rr") else policy)
    return found


class Holdups:
    def __init__(self, quick, cases=CASES):
        self.quick = quick
        self.cases = cases
        self.seconds = 3.0 if quick else 10.0
        self.processes = harness.Processes()
        self.temp = harness.TempDir(prefix="quorvane-holdups-")

    def setup(self):
        for command in (["ip", "link", "add", NEAR, "type", "veth", "peer", "name", FAR],
                        ["ip", "addr", "add", NETWORK, "dev", NEAR],
                        ["ip", "link", "set", NEAR, "up"], ["ip", "link", "set", FAR, "up"]):
            subprocess.run(command, check=True)
        self.xvfb, display = harness.start_xvfb(self.processes, self.temp.join("xvfb.log"))
        self.jack = harness.JackServer(self.processes, harness.base_environment(self.temp)).start()
        self.env = dict(self.jack.env, DISPLAY=display)
        self.bridge = harness.Bridge(self.processes, self.env).start().wait_running()
        harness.wait_until(lambda: OUT_PORT in self.jack.ports() and IN_PORT in self.jack.ports(), timeout=30,
                           what="the bridge's JACK ports")
        harness.wait_until(lambda: osc_e2e.udp_port_bound(12101), what="the bridge's OSC socket")
        self.pid = self.bridge.process.pid
        self.probe = self.processes.start([PROBE, "hold", "1"], env=self.env, text=True,
                                          stdin=subprocess.PIPE)
        if harness.read_line(self.probe, 60, "synced") != "synced\n":
            raise AssertionError("bridge_probe hold: " + self.probe.stderr.read())

    def measure(self, seconds=None, wait=WAIT_S):
        import json
        seconds = seconds or self.seconds
        before = harness.cpu_ns(self.pid)
        self.probe.stdin.write("%g %g\n" % (seconds, wait))
        self.probe.stdin.flush()
        raw = json.loads(harness.read_line(self.probe, seconds + wait + 60, "a run's result"))
        row = summary(raw["port_to_udp_us"])
        row["floor"] = summary(raw["port_to_udp_floor_us"])
        row["bridge_cpu_s"] = round((harness.cpu_ns(self.pid) - before) / 1e9, 3)
        row["seconds"] = seconds
        return row

    def settle(self, sources):
        """The fault's peers leave, whatever the kernel still holds for them is dropped, and short runs go on
        until one is on time again (what the bridge still held back has gone)."""
        send_from(sources, PONG)

        def on_time():
            subprocess.run(["ip", "neigh", "flush", "dev", NEAR], check=True)
            row = self.measure(0.5, wait=2.0)
            return row["lost"] == 0 and row["p99_us"] < SETTLED_US

        harness.wait_until(on_time, timeout=300, interval=0, what="the bridge to be on time after the fault")

    def pair(self, name, case, seconds=None):
        """`case` measures a run without its fault and one with it, in that order."""
        print("... holdups: %s" % name, file=sys.stderr, flush=True)
        clean, faulted, detail = case(seconds or self.seconds)
        row = {"fault_free": clean, "fault": faulted, "detail": detail}
        if clean.get("p99_us") is not None and faulted.get("p99_us") is not None:
            row["p99_over_fault_free_us"] = faulted["p99_us"] - clean["p99_us"]
            row["within_goal"] = row["p99_over_fault_free_us"] <= GOAL_US
        return row

    # -- the faults ----------------------------------------------------------------
    def vanished(self, seconds):
        subprocess.run(["ip", "addr", "add", VANISHING + "/16", "dev", FAR], check=True)
        app = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        app.bind((VANISHING, 12102))
        app.setblocking(False)
        received = [0]

        def drain():
            while True:
                try:
                    app.recv(2048)
                    received[0] += 1
                except BlockingIOError:
                    return received[0]

        def registered():
            app.sendto(osc_message("/ping"), ("127.0.0.1", 12101))
            self.measure(0.2)
            return drain() > 0

        harness.wait_until(registered, timeout=30, what="the vanishing app to be a peer")
        clean = self.measure(seconds)
        while_there = drain()
        app.close()
        subprocess.run(["ip", "addr", "del", VANISHING + "/16", "dev", FAR], check=True)
        faulted = self.measure(seconds)
        self.settle([VANISHING])
        return clean, faulted, {"app_received_while_there": while_there}

    def forged(self, count):
        def case(seconds):
            clean = self.measure(seconds)
            sources = [forged_address(n) for n in range(count)]
            send_from(sources, SILENT_MIDI)
            time.sleep(0.2)  # lets the registrations be handled; the neighbour table below shows what happened
            row = self.measure(seconds)
            shown = subprocess.run(["ip", "neigh", "show", "dev", NEAR], check=True, capture_output=True,
                                   text=True).stdout
            asked = sum(1 for line in shown.splitlines() if line.split()[0] in set(sources))
            self.settle(sources)
            return clean, row, {"forged": count, "forged_addresses_asked_for": asked}
        return case

    def chord(self, seconds):
        clean = self.measure(seconds)
        text = "+".join(["a"] * CHORD_KEYS)
        packet = osc_message("/key", "si", text, 3)
        stop = threading.Event()
        sent = [0]

        def play():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            while not stop.is_set():
                s.sendto(packet, ("127.0.0.1", 12101))
                sent[0] += 1
                stop.wait(1.0)
            s.close()

        player = threading.Thread(target=play)
        player.start()
        try:
            row = self.measure(seconds)
        finally:
            stop.set()
            player.join()
        time.sleep(1.0)  # the last chord's keys are pressed before the next run
        return clean, row, {"chord_bytes": len(packet), "chords": sent[0]}

    def flood(self, seconds):
        clean = self.measure(seconds)
        # On processors of its own where the benchmark was given fewer than the machine has (--cpus), so that the
        # flood's rate does not depend on what it floods.
        spare = set(range(os.cpu_count())) - os.sched_getaffinity(0)
        flood = self.processes.start([PROBE, "flood", str(FLOOD_RATE), str(FLOOD_S)], env=self.env, text=True,
                                     preexec_fn=(lambda: os.sched_setaffinity(0, spare)) if spare else None)
        time.sleep(0.25)
        try:
            row = self.measure(seconds)
            policies = thread_policies(self.pid)
        finally:
            out, err = flood.communicate(timeout=60)
        import json
        if flood.returncode != 0:
            raise AssertionError("bridge_probe flood: " + err)
        return clean, row, {"flood": json.loads(out.strip().splitlines()[-1]), "bridge_threads": policies}

    def run(self):
        try:
            self.setup()
            result = {"notes_per_second": round(48000 / 256), "jack": "jackd --no-realtime --sync -d dummy -r 48000 "
                      "-p 256", "cores": len(os.sched_getaffinity(0)), "wait_s": WAIT_S, "goal_us": GOAL_US,
                      "bridge_threads": thread_policies(self.pid), "cases": {}}
            cases = result["cases"]
            if "vanished" in self.cases:
                cases["vanished"] = self.pair("vanished", self.vanished)
            if "forged" in self.cases:
                cases["forged_1"] = self.pair("forged 1", self.forged(1))
                cases["forged_255"] = self.pair("forged 255", self.forged(255))
            if "chord" in self.cases:
                cases["chord"] = self.pair("chord", self.chord)
            if "flood" in self.cases:
                cases["flood"] = self.pair("flood", self.flood, FLOOD_S - 0.5)
            result["bridge_alive"] = self.bridge.process.poll() is None
            return result
        finally:
            if getattr(self, "probe", None) is not None:
                self.probe.stdin.close()
                harness.Processes.stop(self.probe)
            if getattr(self, "bridge", None) is not None:
                self.bridge.stop()
            if getattr(self, "xvfb", None) is not None:
                harness.Processes.stop(self.xvfb)  # SIGTERM, so it removes its lock file
            self.processes.stop_all()
            subprocess.run(["ip", "link", "del", NEAR], stderr=subprocess.DEVNULL)


def us(value):
    if value is None:
        return "-"
    return "lost" if value == float("inf") else "%.0f" % value


def table(r):
    lines = ["holdups: port -> network of the app that stays, %d notes/s, %s, %d cores; us (lost: not within %.0f s)"
             % (r["notes_per_second"], r["jack"], r["cores"], r["wait_s"]),
             "  %-11s %9s %9s %9s %6s   %9s %9s %9s %6s %9s   %10s" % (
                 "case", "p50", "p99", "max", "lost", "fault p50", "p99", "max", "lost", "floor p99", "p99 over")]
    for name, row in r["cases"].items():
        clean, fault = row["fault_free"], row["fault"]
        over = row.get("p99_over_fault_free_us")
        lines.append("  %-11s %9s %9s %9s %6d   %9s %9s %9s %6d %9s   %10s%s" % (
            name, us(clean.get("p50_us")), us(clean.get("p99_us")), us(clean.get("max_us")), clean["lost"],
            us(fault.get("p50_us")), us(fault.get("p99_us")), us(fault.get("max_us")), fault["lost"],
            us(fault["floor"].get("p99_us")), us(over),
            "" if row.get("within_goal", False) else "  (goal: %.0f)" % r["goal_us"]))
    return "\n".join(lines)
