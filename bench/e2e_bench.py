"""End-to-end benchmark of the whole bridge, beside JACK's own loopback.

Runs inside a private network namespace with a private /dev/shm and a
private JACK server (tests/e2e/harness.py), starts the optimised bridge of
build/bench, and measures with bench/fixtures/bridge_probe (both ends of
every path in one process, on one clock):

  - latency port -> UDP peer and UDP -> port (p50, p99, max), each beside
    the same events over a direct JACK connection (the floor);
  - the round trip through an OSC echo peer with jack_midi_latency_test,
    beside its round trip through a pass-through JACK client;
  - the highest rate in each direction with nothing lost or reordered;
  - the bridge's CPU time per event to 1, 10 and 100 UDP peers and to 1,
    8 and 32 USB devices (the usbmuxd stand-in), and what each device beyond
    the first adds;
  - resident memory after start and over a million messages;
  - timing, at periods of 128, 256 and 1024 frames, each on a JACK server of
    its own (jackd --no-realtime -d dummy): the spread (p99 - p1, after
    removing the linear drift between JACK's clock and the system's) of UDP
    send -> place in the JACK timeline for notes 2-9 ms apart, beside a
    reference JACK client of the probe's own that stamps each datagram with
    jack_frame_time() on arrival and writes it one period later at the
    matching offset, in the same run and server; repeated (a few tries)
    until the reference spreads under 2.5 ms. For each BMIDI_WRITE_TIMING
    setting asked for (--write-timing). The same from a USB device (the
    usbmuxd stand-in), the spread of port -> UDP peer, and at 64 and 128
    frames under CPU load the lost notes of bridge and reference beside the
    xruns JACK reported;
  - beside the bridge, in the same namespace and JACK server, the gateway a
    Linux user would pick to put MIDI on the network (qmidinet, JACK MIDI,
    raw MIDI over UDP multicast 225.0.0.37:21928 on lo): latency port ->
    network, the highest clean rate and CPU per event, and the bridge's
    figure over the peer's.

    cmake --preset bench && cmake --build --preset bench -j
    python3 bench/e2e_bench.py [--out FILE] [--quick] [--steps timing,...]
        [--write-timing immediate,timed] [--baseline-bridge OTHER/bin/quorvane-bridge]

--baseline-bridge measures the UDP fan-out's cost of another build of the
bridge too, in the same run (for example main's, built in a separate tree).

Writes one JSON file (default build/bench/e2e_bench.json) and prints a table.
Not part of the test run.
"""

import argparse
import json
import os
import platform
import re
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
os.environ.setdefault("QUORVANE_BUILD_DIR", os.path.join(SOURCE, "build", "bench"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "fixtures", "usbmuxd"))
import harness  # noqa: E402
import osc_e2e  # noqa: E402

PROBE = os.path.join(harness.BUILD_DIR, "fixtures", "bridge_probe")
IN_PORT = "Quorvane Bridge:in"
OUT_PORT = "Quorvane Bridge:out"
MIDI_FRAME_BYTES = 20  # 4-byte length and the 16-byte "/midi" packet
STEPS = ("latency", "round_trip", "rates", "costs", "peer", "memory", "timing")
# Each one ends the bench's own bridge and server, so it runs last.
LAST_STEPS = ("timing",)
REFERENCE_GOAL_US = 2500
PEER = "qmidinet"
PEER_IN_PORT = "QmidiNet:in_1"


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(harness.BUILD_DIR, "e2e_bench.json"))
    parser.add_argument("--quick", action="store_true", help="fewer messages, for trying the harness out")
    parser.add_argument("--realtime", action="store_true",
                        help="run the private jackd with realtime scheduling (-R); the bus library's delivery thread "
                             "then runs realtime too unless BMIDI_REALTIME_DELIVERY=0")
    parser.add_argument("--steps", default=",".join(STEPS),
                        help="comma-separated subset of: %s (the full table needs them all)" % ", ".join(STEPS))
    parser.add_argument("--write-timing", default="immediate,timed",
                        help="the bus library's BMIDI_WRITE_TIMING settings the timing step measures, in turn")
    parser.add_argument("--tries", type=int, default=5,
                        help="timing runs per period and setting at most, until the reference spreads under 2.5 ms")
    parser.add_argument("--sync", action="store_true", help="run the timing step's servers in synchronous mode")
    parser.add_argument("--load", action="store_true",
                        help="measure each period quiet and again with one busy loop per core at normal priority, "
                             "on a realtime server (jackd -R)")
    parser.add_argument("--latency-periods", default="1",
                        help="the bus library's BMIDI_LATENCY_PERIODS settings the timing step measures, in turn")
    parser.add_argument("--load-workers", type=int, default=max(1, os.cpu_count() // 2),
                        help="busy processes during the loss runs at 64 and 128 frames")
    parser.add_argument("--periods", default="128,256,1024", help="the timing step's periods, in frames")
    parser.add_argument("--load-periods", default="64,128",
                        help="the periods of the loss runs under load (empty: none)")
    parser.add_argument("--raw", action="store_true", help="keep the timing step's raw samples in the JSON")
    parser.add_argument("--baseline-bridge", help="another bridge executable whose UDP fan-out cost is measured too")
    return parser.parse_args()


def rss_kib(pid, field="VmRSS"):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(field + r":\s+(\d+)", f.read()).group(1))


def rss_parts(pid):
    """Resident memory by kind: the process's own (anonymous), mapped files, shared memory (JACK's segments)."""
    return {kind: rss_kib(pid, field) for kind, field in
            (("total", "VmRSS"), ("anon", "RssAnon"), ("file", "RssFile"), ("shmem", "RssShmem"))}


SINK_DEVICE = "qvpeers"
SINK_NETWORK = "10.88.0"


def make_sink_network():
    """A tun interface that no process reads, with a /24 of peers behind it: what the bridge sends there goes
    through the whole send path and is counted and dropped at the device, as a NIC would take it."""
    subprocess.run(["ip", "tuntap", "add", "dev", SINK_DEVICE, "mode", "tun"], check=True)
    subprocess.run(["ip", "addr", "add", SINK_NETWORK + ".254/24", "dev", SINK_DEVICE], check=True)
    subprocess.run(["ip", "link", "set", SINK_DEVICE, "up"], check=True)


def sink_datagrams():
    """Datagrams the sink device was given: sent, or (with no reader) dropped."""
    with open("/proc/net/dev") as f:
        for line in f:
            name, _, counters = line.partition(":")
            if name.strip() == SINK_DEVICE:
                fields = counters.split()
                return int(fields[9]) + int(fields[11])
    raise AssertionError("no %s in /proc/net/dev" % SINK_DEVICE)


def sink_register(sources, address):
    """An OSC message from each source address, as if from a peer on the dummy network (IP_TRANSPARENT lets a
    socket send from an address that is not the host's)."""
    import socket
    packet = address.encode() + b"\0" * (4 - len(address) % 4) + b",\0\0\0"
    for source in sources:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_IP, 19, 1)  # IP_TRANSPARENT
        s.bind((source, 12102))
        s.sendto(packet, ("127.0.0.1", 12101))
        s.close()


def udp_drops(port):
    """Datagrams the kernel dropped at sockets bound to the port in this namespace."""
    drops = 0
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port:
                drops += int(fields[-1])
    return drops


# -- timing analysis -------------------------------------------------------------
def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def line_fit(xs, ys):
    n = len(xs)
    mx, my = sum(xs) / n, sum(ys) / n
    sxx = sum((x - mx) ** 2 for x in xs)
    slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx if sxx else 0.0
    return my - slope * mx, slope


def timeline_clock(raw):
    """System time (ns) of a frame time: the line through the server's estimates of when each period began, fitted
    again without those more than a period off it (an estimate thrown by an xrun). The line is the linear drift
    between the two clocks; what is left around it is the spread."""
    frames, ns = raw["cycle_frame"], raw["cycle_began_ns"]
    intercept, slope = line_fit(frames, ns)
    period_ns = raw["period"] * 1e9 / raw["rate"]
    kept = [(x, y) for x, y in zip(frames, ns) if abs(y - (intercept + slope * x)) <= period_ns]
    if len(kept) >= 2:
        intercept, slope = line_fit([x for x, _ in kept], [y for _, y in kept])
    # The server's clock may stand apart from CLOCK_MONOTONIC by a constant: the line is moved to where the
    # earliest callbacks ran.
    intercept += percentile([w - (intercept + slope * x) for x, w in zip(frames, raw["cycle_ns"])], 0.01)
    return lambda frame: intercept + slope * frame


def path_timing(sent_ns, frames, order, to_ns):
    """Latency send -> place in the timeline (us) of one path: spread, percentiles, lost and reordered."""
    delivered = [i for i, f in enumerate(frames) if f >= 0]
    latency = [(to_ns(frames[i]) - sent_ns[i]) / 1e3 for i in delivered]
    reordered, highest = 0, -1
    for i in sorted(delivered, key=lambda i: order[i]):
        if i < highest:
            reordered += 1
        highest = max(highest, i)
    row = {"notes": len(frames), "delivered": len(delivered), "lost": len(frames) - len(delivered),
           "reordered": reordered}
    if latency:
        row.update({"spread_us": round(percentile(latency, 0.99) - percentile(latency, 0.01), 1),
                    "p1_us": round(percentile(latency, 0.01), 1), "p50_us": round(percentile(latency, 0.5), 1),
                    "p99_us": round(percentile(latency, 0.99), 1), "max_us": round(max(latency), 1)})
    return row, set(delivered)


def lost_near_xruns(lost, sent_ns, xrun_ns, period_ns):
    """How many of the lost notes were sent within a few periods before an xrun the clients were notified of."""
    return sum(1 for i in lost if any(-period_ns <= x - sent_ns[i] <= 4 * period_ns + 10e6 for x in xrun_ns))


def missed_periods(raw):
    """The frame ranges (start, end) of periods in which the reader's callback never ran."""
    frames, period = raw["cycle_frame"], raw["period"]
    return [(a + period, b) for a, b in zip(frames, frames[1:]) if b - a > period]


def lost_in_missed_periods(lost, frames, missed):
    """How many lost notes lie, between the notes delivered before and after them on the same path, where the
    reader missed a period: lost to the measuring end, not to the path."""
    count = 0
    for i in lost:
        before = next((frames[j] for j in range(i - 1, -1, -1) if frames[j] >= 0), -1)
        after = next((frames[j] for j in range(i + 1, len(frames)) if frames[j] >= 0), float("inf"))
        if any(start < after and end > before for start, end in missed):
            count += 1
    return count


def lost_beside_server(lost, sent_ns, unfinished, period_ns):
    """For each lost note, which clients the server found unfinished within a few periods after it was sent."""
    seen = {}
    for i in lost:
        clients = sorted({c for at, c in unfinished if -period_ns <= at - sent_ns[i] <= 4 * period_ns + 20e6})
        key = "+".join(clients) if clients else "none"
        seen[key] = seen.get(key, 0) + 1
    return seen


def timing_summary(raw, sent_bridge=None, sent_ref=None, unfinished=None):
    to_ns = timeline_clock(raw)
    sent_bridge = sent_bridge or raw["sent_bridge_ns"]
    sent_ref = sent_ref or raw["sent_ref_ns"]
    bridge, bridge_got = path_timing(sent_bridge, raw["bridge_frame"], raw["bridge_order"], to_ns)
    ref, ref_got = path_timing(sent_ref, raw["ref_frame"], raw["ref_order"], to_ns)
    period_ns = raw["period"] * 1e9 / raw["rate"]
    notes = range(raw["count"])
    bridge["lost_that_reference_delivered"] = sum(1 for i in notes if i in ref_got and i not in bridge_got)
    missed = missed_periods(raw)
    for row, got, sent, frames in ((bridge, bridge_got, sent_bridge, raw["bridge_frame"]),
                                   (ref, ref_got, sent_ref, raw["ref_frame"])):
        lost = [i for i in notes if i not in got]
        row["lost_near_xrun"] = lost_near_xruns(lost, sent, raw["xrun_ns"], period_ns)
        row["lost_in_periods_reader_missed"] = lost_in_missed_periods(lost, frames, missed)
        if unfinished is not None:
            row["lost_while_unfinished"] = lost_beside_server(lost, sent, unfinished, period_ns)
    result = {"period": raw["period"], "bridge": bridge, "reference": ref, "xruns_reported_to_clients": raw["xruns"],
              "periods_reader_missed": sum((end - start) // raw["period"] for start, end in missed)}
    if "spread_us" in bridge and "spread_us" in ref:
        result["difference_us"] = round(bridge["spread_us"] - ref["spread_us"], 1)
    return result


def port_to_peer_summary(raw):
    to_ns = timeline_clock(raw)
    latency = [(ns - to_ns(f)) / 1e3 for f, ns in zip(raw["placed_frame"], raw["peer_ns"]) if f >= 0 and ns > 0]
    row = {"period": raw["period"], "notes": raw["count"], "delivered": len(latency),
           "lost": raw["count"] - len(latency), "xruns_reported_to_clients": raw["xruns"]}
    if latency:
        row.update({"spread_us": round(percentile(latency, 0.99) - percentile(latency, 0.01), 1),
                    "p1_us": round(percentile(latency, 0.01), 1), "p50_us": round(percentile(latency, 0.5), 1),
                    "p99_us": round(percentile(latency, 0.99), 1)})
    return row


def midi_packet(seq=None):
    """The probe's note for a sequence number as a "/midi" packet, or the sentinel FE."""
    if seq is None:
        status, data1, data2 = 0xFE, 0, 0
    else:
        seq %= 1 << 18
        status, data1, data2 = 0x90 | (seq >> 14), (seq >> 7) & 0x7F, seq & 0x7F
    return b"/midi\0\0\0,m\0\0" + bytes([0, data2, data1, status])


class RealtimeJackServer(harness.JackServer):
    """The private server with realtime scheduling, as a tuned audio machine runs it."""

    ARGS = ["jackd", "-R", "--sync", "-d", "dummy", "-r", "48000", "-p", "256"]

    def start(self, timeout=20.0):
        self.process = self.processes.start(self.ARGS[:1] + ["-n", self.name] + self.ARGS[1:], env=self.env,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        harness.wait_until(lambda: self.process.poll() is not None or self.answers(), timeout, 0.05,
                           "jackd to answer")
        if self.process.poll() is not None:
            raise AssertionError("jackd -R ended at start with code %d" % self.process.returncode)
        return self


class BridgeAt(harness.Bridge):
    """A bridge from another build."""

    def __init__(self, processes, env, path):
        super().__init__(processes, env)
        self.path = path

    def start(self):
        self.process = self.processes.start(self.prefix + [self.path] + self.args, env=self.env, text=True)
        return self


class TimingServer(harness.JackServer):
    """A private server at the given period, as `jackd --no-realtime -d dummy` runs on a desktop; its messages
    (the xruns it reports) go to a log."""

    def __init__(self, processes, env, period, log, sync=False, realtime=False):
        super().__init__(processes, env)
        self.period = period
        self.log = log
        self.args = ["jackd", "-R" if realtime else "--no-realtime"] + (["--sync"] if sync else []) + [
            "-n", self.name, "-d", "dummy", "-r", "48000", "-p", str(period)]

    def start(self, timeout=20.0):
        self.lines = []  # (CLOCK_MONOTONIC ns, text) of each line the server wrote
        self.process = self.processes.start(self.args, env=self.env, stdout=subprocess.PIPE,
                                            stderr=subprocess.STDOUT, text=True, errors="replace")

        def keep():
            with open(self.log, "w") as log:
                for line in self.process.stdout:
                    self.lines.append((time.monotonic_ns(), line.rstrip("\n")))
                    log.write(line)

        self.reader = threading.Thread(target=keep, daemon=True)
        self.reader.start()
        harness.wait_until(lambda: self.process.poll() is not None or self.answers(), timeout, 0.05,
                           "jackd to answer")
        if self.process.poll() is not None:
            raise AssertionError("%s ended at start with code %d" % (" ".join(self.args), self.process.returncode))
        return self

    def unfinished(self):
        """(ns, client) of each time the server found a client unfinished at the end of a period."""
        found = []
        for at, line in list(self.lines):
            match = re.search(r"client = (.+?) was not finished", line)
            if match:
                found.append((at, match.group(1)))
        return found

    def xrun_report(self):
        """What the server said of xruns: how many lines, and which clients it found unfinished how often."""
        lines = list(self.lines)
        unfinished = {}
        for _, client in self.unfinished():
            unfinished[client] = unfinished.get(client, 0) + 1
        return {"xrun_lines": sum(1 for _, line in lines if re.search(r"xrun|XRun", line)),
                "unfinished_clients": unfinished,
                "first_lines": [line for _, line in lines if re.search(r"xrun|XRun|not finished", line)][:10]}


class Bench:
    def __init__(self, args, steps=STEPS):
        self.args = args
        self.quick = args.quick
        self.realtime = args.realtime
        self.steps = steps
        self.processes = harness.Processes()
        self.temp = harness.TempDir(prefix="quorvane-bench-")
        from usbmuxd_standin import UsbmuxdStandIn
        self.usbmuxd = UsbmuxdStandIn(self.temp.join("usbmuxd.sock"))
        self.base_env = harness.base_environment(self.temp, USBMUXD_SOCKET_ADDRESS=self.usbmuxd.address)
        self.results = {}
        self.jack = self.bridge = None
        make_sink_network()
        if any(step not in LAST_STEPS for step in steps):
            self.jack = (RealtimeJackServer if self.realtime else harness.JackServer)(self.processes,
                                                                                      self.base_env).start()
            self.env = self.jack.env
            self.start_bridge()

    def stop_bridge(self):
        self.bridge.stop()
        # The next bridge's port takes the same name.
        harness.wait_until(lambda: IN_PORT not in self.jack.ports(), timeout=30, what="the old bridge's ports to go")

    def start_bridge(self, path=None):
        self.bridge = (BridgeAt(self.processes, self.env, path) if path else
                       harness.Bridge(self.processes, self.env)).start().wait_running()
        harness.wait_until(lambda: IN_PORT in self.jack.ports() and OUT_PORT in self.jack.ports(), timeout=30,
                           what="the bridge's JACK ports")
        harness.wait_until(lambda: self.bridge.process.poll() is not None or osc_e2e.udp_port_bound(12101),
                           what="the bridge's OSC socket")
        self.pid = self.bridge.process.pid

    def probe(self, *args, timeout=600):
        result = subprocess.run([PROBE] + [str(a) for a in args], env=self.env, capture_output=True, text=True,
                                timeout=timeout)
        if result.returncode != 0:
            raise AssertionError("bridge_probe %s: %s" % (" ".join(map(str, args)), result.stderr.strip()))
        return json.loads(result.stdout.strip().splitlines()[-1])

    # -- latency ---------------------------------------------------------------
    def latency(self):
        count = 2000 if self.quick else 10000
        self.results["latency"] = self.probe("latency", count, 2)

    def round_trip(self):
        samples = 200 if self.quick else 2000
        rows = {}
        echo = self.processes.start([PROBE, "echo"], env=self.env, text=True, stdin=subprocess.PIPE)
        assert echo.stdout.readline() == "ready\n", echo.stderr.read()
        rows["bridge_echo"] = self.latency_test(samples, IN_PORT, OUT_PORT)
        echo.stdin.close()
        harness.Processes.stop(echo)
        thru = self.processes.start([PROBE, "thru"], env=self.env, text=True, stdin=subprocess.PIPE)
        assert thru.stdout.readline() == "ready\n", thru.stderr.read()
        rows["jack_thru_floor"] = self.latency_test(samples, "qv_thru:in", "qv_thru:out")
        thru.stdin.close()
        harness.Processes.stop(thru)
        self.results["round_trip"] = rows

    def latency_test(self, samples, out_port, in_port):
        result = subprocess.run(["jack_midi_latency_test", "-s", str(samples), "-t", "5", out_port, in_port],
                                env=self.env, capture_output=True, text=True, timeout=600)
        text = result.stdout

        def ms(label):
            match = re.search(label + r" latency: ([\d.]+) ms", text)
            return float(match.group(1)) * 1000 if match else None

        def count(label):
            match = re.search(label + r": (\d+)", text)
            return int(match.group(1)) if match else None

        row = {"average_us": ms("Average"), "lowest_us": ms("Lowest"), "highest_us": ms("Highest"),
               "sent": count("Messages sent"), "received": count("Messages received"), "exit": result.returncode}
        if result.returncode != 0:
            row["error"] = (result.stderr.strip() or text.strip())[-300:]
        return row

    # -- rates -----------------------------------------------------------------
    def rates(self):
        for direction in ("out", "in"):
            self.results["rate_" + direction] = self.rate_ladder(direction, self.pid)

    def rate_ladder(self, direction, pid, ladder=(10000, 25000, 50000, 100000, 200000, 400000)):
        seconds = 1 if self.quick else 2
        rows = []
        for rate in ladder:
            count = int(rate * seconds)
            drops, peer_drops = udp_drops(12101), udp_drops(12102)
            multicast_drops = udp_drops(21928)
            threads, started = harness.thread_cpu_ns(pid), time.monotonic()
            row = self.probe("rate-" + direction, rate, count)
            elapsed = time.monotonic() - started
            busy = {tid: (ns - threads.get(tid, 0)) / 1e7 / elapsed for tid, ns in harness.thread_cpu_ns(pid).items()}
            row["bridge_socket_drops"] = udp_drops(12101) - drops
            row["peer_socket_drops"] = udp_drops(12102) - peer_drops + udp_drops(21928) - multicast_drops
            row["sending_thread_cpu_percent"] = round(busy.pop(harness.sending_thread(pid), 0), 1)
            row["busiest_other_thread_cpu_percent"] = round(max(busy.values()), 1) if busy else 0
            row["lossless"] = row["received"] == count
            row["clean"] = row["lossless"] and row["sequence_breaks"] == 0
            rows.append(row)
        clean = [r["rate"] for r in rows if r["clean"]]
        lossless = [r["rate"] for r in rows if r["lossless"]]
        return {"rows": rows, "highest_clean": max(clean) if clean else 0,
                "highest_lossless": max(lossless) if lossless else 0}

    # -- cost per event --------------------------------------------------------
    def fanout(self, peers, rate, count, devices=0, pid=None):
        pid = pid or self.pid
        streams = []
        if devices:
            added = [self.usbmuxd.add_device("bench-%d" % i) for i in range(devices)]
            streams = [self.usbmuxd.wait_stream(d, timeout=15) for d in added]
        probe = self.processes.start([PROBE, "fanout", str(peers), str(rate), str(count)], env=self.env, text=True,
                                     stdin=subprocess.PIPE)
        line = probe.stdout.readline()
        if line != "synced\n":
            raise AssertionError("bridge_probe fanout: %s" % probe.stderr.read())
        # Every device has had the synchronising sentinels by now or soon;
        # count from a quiet moment.
        harness.wait_until(lambda: all(len(s.received()) > 0 for s in streams), what="USB sentinels")
        time.sleep(0.2)  # not a condition: lets stray sentinels settle before the count starts
        base = [len(s.received()) for s in streams]
        # The bridge's CPU time with nothing to carry (JACK periods, device
        # polls, workers), over one second, subtracted below.
        sender = harness.sending_thread(pid)
        idle_start, idle_cpu, idle_sender = time.monotonic(), harness.cpu_ns(pid), harness.cpu_ns(pid, sender)
        time.sleep(1.0)  # a measuring interval, not a wait for a condition
        idle_seconds = time.monotonic() - idle_start
        idle_rate = (harness.cpu_ns(pid) - idle_cpu) / idle_seconds
        idle_sender_rate = (harness.cpu_ns(pid, sender) - idle_sender) / idle_seconds
        before, started, sender_before = harness.cpu_ns(pid), time.monotonic(), harness.cpu_ns(pid, sender)
        probe.stdin.write("go\n")
        probe.stdin.flush()
        row = json.loads(probe.stdout.readline())
        for stream, start in zip(streams, base):
            harness.wait_until(lambda: len(stream.received()) - start >= MIDI_FRAME_BYTES * count, timeout=60,
                               what="the USB frames")
        after, elapsed, sender_after = harness.cpu_ns(pid), time.monotonic() - started, harness.cpu_ns(pid, sender)
        probe.stdin.close()
        if probe.wait(timeout=30) != 0:
            raise AssertionError("bridge_probe fanout: %s" % probe.stderr.read())
        row["devices"] = devices
        row["idle_cpu_percent"] = idle_rate / 1e7
        row["gross_cpu_us_per_event"] = (after - before) / 1e3 / count
        row["cpu_us_per_event"] = (after - before - idle_rate * elapsed) / 1e3 / count
        # The sending thread (the bus library's delivery thread, or else the window thread) sends to every UDP peer.
        row["sending_thread_us_per_event"] = (sender_after - sender_before - idle_sender_rate * elapsed) / 1e3 / count
        for d in range(devices):
            self.usbmuxd.remove_device("bench-%d" % d)
        return row

    def udp_costs(self, rate, count):
        udp = [self.fanout(p, rate, count) for p in (1, 10, 100)]
        slope = lambda key: (udp[2][key] - udp[0][key]) / 99
        sink = [self.sink_fanout(p, rate, count) for p in (1, 10, 100)]
        sink_slope = lambda key: (sink[2][key] - sink[0][key]) / 99
        # The floor: a bare sendmmsg loop to the same peers, on its own thread's CPU time, beside the bridge's
        # sending thread's.
        bare = {"udp": [self.probe("bare-fanout", "loopback", p, rate, count) for p in (1, 10, 100)],
                "udp_network": [self.probe("bare-fanout", SINK_NETWORK, p, rate, count) for p in (1, 10, 100)]}
        for key in ("udp", "udp_network"):
            rows = bare[key]
            bare[key + "_us_per_peer"] = (rows[2]["cpu_us_per_event"] - rows[0]["cpu_us_per_event"]) / 99
            bridge_rows = udp if key == "udp" else sink
            bare[key + "_sending_over_bare"] = [round(b["sending_thread_us_per_event"] / r["cpu_us_per_event"], 3)
                                               for b, r in zip(bridge_rows, rows)]
        return {"udp": udp, "udp_us_per_peer": slope("cpu_us_per_event"), "bare_sendmmsg": bare,
                "udp_sending_thread_us_per_peer": slope("sending_thread_us_per_event"),
                "udp_network": sink, "udp_network_us_per_peer": sink_slope("cpu_us_per_event"),
                "udp_network_sending_thread_us_per_peer": sink_slope("sending_thread_us_per_event")}

    def sink_fanout(self, peers, rate, count):
        """The same fan-out to peers on a network of their own (a tun interface that drops what it is given): the bridge's own cost, without the loopback peers' receiving, which the kernel
        does on the sender's processor."""
        sources = ["%s.%d" % (SINK_NETWORK, 1 + i) for i in range(peers)]

        def registered():
            # The bridge learns of the new interface's network within its refresh interval; every source is a
            # peer once one event reaches them all.
            sink_register(sources, "/ping")
            before = sink_datagrams()
            self.probe("play", 1000, 1)
            return sink_datagrams() - before >= peers

        try:
            harness.wait_until(registered, timeout=20, interval=0.1, what="the peers behind the tun device")
            time.sleep(0.2)  # not a condition: the last test event's datagrams settle
            pid = self.pid
            sender = harness.sending_thread(pid)
            idle_start, idle_cpu, idle_sender = time.monotonic(), harness.cpu_ns(pid), harness.cpu_ns(pid, sender)
            time.sleep(1.0)  # a measuring interval, not a wait for a condition
            idle_seconds = time.monotonic() - idle_start
            idle_rate = (harness.cpu_ns(pid) - idle_cpu) / idle_seconds
            idle_sender_rate = (harness.cpu_ns(pid, sender) - idle_sender) / idle_seconds
            sent, started = sink_datagrams(), time.monotonic()
            before, sender_before = harness.cpu_ns(pid), harness.cpu_ns(pid, sender)
            self.probe("play", rate, count)
            harness.wait_until(lambda: sink_datagrams() - sent >= count * peers, timeout=60,
                               what="the fan-out behind the tun device")
            after, elapsed, sender_after = harness.cpu_ns(pid), time.monotonic() - started, harness.cpu_ns(pid, sender)
            datagrams = sink_datagrams() - sent
        finally:
            sink_register(sources, "/pong")
        return {"peers": peers, "events": count, "datagrams": datagrams,
                "cpu_us_per_event": (after - before - idle_rate * elapsed) / 1e3 / count,
                "sending_thread_us_per_event": (sender_after - sender_before - idle_sender_rate * elapsed) / 1e3 / count}

    def costs(self):
        rate, count = 2000, (2000 if self.quick else 10000)
        own = self.udp_costs(rate, count)
        udp = own["udp"]
        baseline = None
        if self.args.baseline_bridge:
            self.stop_bridge()
            self.start_bridge(self.args.baseline_bridge)
            baseline = dict(self.udp_costs(rate, count), bridge=self.args.baseline_bridge)
            self.stop_bridge()
            self.start_bridge()
        usb = [self.fanout(1, rate, count, devices=d) for d in (1, 8, 32)]
        base = udp[0]["cpu_us_per_event"]
        for row in usb:
            row["usb_cpu_us_per_event"] = row["cpu_us_per_event"] - base
        # What each device beyond the first adds, from 1 to 8 and 1 to 32.
        usb_slopes = {"1_to_%d" % row["devices"]: (row["cpu_us_per_event"] - usb[0]["cpu_us_per_event"]) /
                      (row["devices"] - 1) for row in usb[1:]}
        self.results["cost"] = dict(own, rate=rate, events=count, usb=usb, usb_us_per_extra_device=usb_slopes)
        if baseline:
            self.results["cost"]["baseline"] = baseline

    # -- the peer ----------------------------------------------------------------
    def start_peer(self):
        """qmidinet on lo: its multicast stays in this namespace, and lo gets a multicast route for it."""
        subprocess.run(["ip", "link", "set", "lo", "multicast", "on"], check=True)
        subprocess.run(["ip", "route", "replace", "225.0.0.0/8", "dev", "lo"], check=True)
        home = self.temp.join("peer-home")
        os.makedirs(home, exist_ok=True)
        env = dict(self.env, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_RUNTIME_DIR=home, QT_QPA_PLATFORM="offscreen")
        process = self.processes.start([PEER, "-g", "-a", "0", "-j", "1", "-i", "lo"], env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        harness.wait_until(lambda: process.poll() is not None or PEER_IN_PORT in self.jack.ports(),
                           what="qmidinet's JACK port")
        if process.poll() is not None:
            raise AssertionError("qmidinet ended at start with code %d" % process.returncode)
        return process

    def peer(self):
        process = self.start_peer()
        saved_env = self.env
        self.env = dict(self.env, QV_PROBE_PEER=PEER_IN_PORT)
        try:
            count = 2000 if self.quick else 10000
            latency = self.probe("latency", count, 2)
            # The same events through both at once, beside one floor; quiet, and with --load under one busy loop
            # per core.
            beside = {"quiet": self.probe("latency-beside", count, 2)}
            if self.args.load:
                workers = self.busy_loops()
                try:
                    beside["loaded"] = self.probe("latency-beside", count, 2)
                    beside["loaded_cpu"] = {"peer": self.fanout(1, 2000, count // 2, pid=process.pid)}
                    self.env = saved_env
                    beside["loaded_cpu"]["bridge"] = self.fanout(1, 2000, count // 2)
                    self.env = dict(saved_env, QV_PROBE_PEER=PEER_IN_PORT)
                finally:
                    for worker in workers:
                        harness.Processes.stop(worker, signal.SIGKILL)
            # It reverses the events of each period and loses some from
            # 10 000/s on, so its ladder starts lower.
            rates = self.rate_ladder("out", process.pid, (1000, 2500, 5000, 10000, 25000, 50000, 100000))
            rate, events = 2000, (2000 if self.quick else 10000)
            cost = self.fanout(1, rate, events, pid=process.pid)
            # The bridge's CPU per event measured the same way in the same sitting, quiet.
            self.env = saved_env
            beside["quiet_cpu"] = {"peer": cost, "bridge": self.fanout(1, rate, events)}
        finally:
            self.env = saved_env
            harness.Processes.stop(process)
        self.results["peer"] = {"name": PEER, "transport": "raw MIDI, UDP multicast 225.0.0.37:21928 on lo",
                                "latency": latency, "beside": beside, "rate_out": rates, "cost": cost}
        if not all(k in self.results for k in ("latency", "rate_out", "cost")):
            return
        bridge, peer = self.results["latency"]["port_to_udp"], latency["port_to_udp"]
        ratio = lambda a, b: round(a / b, 3) if b else None
        self.results["bridge_over_peer"] = {
            "port_to_network_p50": ratio(bridge["p50_us"], peer["p50_us"]),
            "port_to_network_p99": ratio(bridge["p99_us"], peer["p99_us"]),
            "port_to_network_max": ratio(bridge["max_us"], peer["max_us"]),
            "highest_clean_rate": ratio(self.results["rate_out"]["highest_clean"], rates["highest_clean"]),
            "highest_lossless_rate": ratio(self.results["rate_out"]["highest_lossless"], rates["highest_lossless"]),
            "cpu_us_per_event": ratio(self.results["cost"]["udp"][0]["cpu_us_per_event"], cost["cpu_us_per_event"]),
        }

    # -- memory ----------------------------------------------------------------
    def memory(self):
        samples = []
        stop = threading.Event()

        def sample():
            while not stop.wait(0.5):
                samples.append(rss_kib(self.pid))

        after_start = self.results["rss_after_start_kib"]["total"]
        count = 100000 if self.quick else 1000000
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        out = self.probe("rate-out", 50000, count)
        rss_after_out = rss_kib(self.pid)
        into = self.probe("rate-in", 50000, count)
        stop.set()
        sampler.join()
        self.results["memory"] = {
            "after_start_kib": after_start, "after_out_kib": rss_after_out, "after_in_kib": rss_kib(self.pid),
            "after_start_parts_kib": self.results["rss_after_start_kib"], "after_parts_kib": rss_parts(self.pid),
            "peak_kib": max(samples + [rss_after_out]), "messages_each_way": count,
            "lost_out": count - out["received"], "lost_in": count - into["received"],
            "samples_kib": samples[::max(1, len(samples) // 20)],
        }

    # -- timing ----------------------------------------------------------------
    def timing_setup(self, period, mode, log_name, latency="1"):
        server = TimingServer(self.processes, self.base_env, period, self.temp.join(log_name), self.args.sync,
                              self.realtime or self.args.load).start()
        self.jack, self.env = server, dict(server.env, BMIDI_WRITE_TIMING=mode, BMIDI_LATENCY_PERIODS=latency)
        self.start_bridge()
        return server

    def timing_teardown(self, server):
        self.bridge.stop()
        server.stop()

    def timing_try(self, count, seed):
        raw = self.probe("timing", count, 2, 9, seed, timeout=120)
        summary = timing_summary(raw, unfinished=self.jack.unfinished())
        if self.args.raw:
            summary["raw"] = raw
        return summary

    def timing_tries(self, count):
        """Runs until the reference spreads under the goal, a few tries at most; the first good one counts,
        else the one whose reference spread least."""
        tries = []
        for n in range(max(1, self.args.tries)):
            row = self.timing_try(count, 1000 + n)
            tries.append(row)
            if row["reference"].get("spread_us", 1e9) < REFERENCE_GOAL_US:
                break
        chosen = next((t for t in tries if t["reference"].get("spread_us", 1e9) < REFERENCE_GOAL_US),
                      min(tries, key=lambda t: t["reference"].get("spread_us", 1e9)))
        return dict(chosen, tries=len(tries), reference_spreads_us=[t["reference"].get("spread_us") for t in tries],
                    reference_under_goal=chosen["reference"].get("spread_us", 1e9) < REFERENCE_GOAL_US,
                    all_tries=tries)

    def usb_timing(self, count):
        """Notes from a USB device (the usbmuxd stand-in) and the same instants to the reference."""
        device = self.usbmuxd.add_device("timing")
        stream = self.usbmuxd.wait_stream(device, timeout=15)
        probe = self.processes.start([PROBE, "timing-external", str(count)], env=self.env, text=True,
                                     stdin=subprocess.PIPE)
        try:
            if harness.read_line(probe, 30, "ready") != "ready\n":
                raise AssertionError("bridge_probe timing-external: " + probe.stderr.read())
            import select
            import socket
            import random
            while not select.select([probe.stdout], [], [], 0.02)[0]:
                stream.send_frame(midi_packet())
            if probe.stdout.readline() != "usb-live\n":
                raise AssertionError("bridge_probe timing-external: " + probe.stderr.read())
            reference = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            gaps = random.Random(7).uniform
            sent_usb, sent_ref = [], []
            due = time.monotonic_ns() + 20e6
            for seq in range(count):
                while time.monotonic_ns() < due:
                    time.sleep(min(0.0005, max(0, (due - time.monotonic_ns()) / 1e9)))
                packet = midi_packet(seq)
                sent_usb.append(time.monotonic_ns())
                stream.send_frame(packet)
                sent_ref.append(time.monotonic_ns())
                reference.sendto(packet, ("127.0.0.1", 12202))
                due += gaps(2, 9) * 1e6
            reference.close()
            probe.stdin.write("done\n")
            probe.stdin.flush()
            raw = json.loads(harness.read_line(probe, 60, "the timing result"))
            if probe.wait(timeout=30) != 0:
                raise AssertionError("bridge_probe timing-external: " + probe.stderr.read())
        finally:
            harness.Processes.stop(probe)
            self.usbmuxd.remove_device("timing")
        return timing_summary(raw, sent_usb, sent_ref, self.jack.unfinished())

    def port_to_peer_timing(self, count):
        return port_to_peer_summary(self.probe("timing-out", count, 2, 9, 99, timeout=120))

    def loss_under_load(self, count):
        """At small periods with every core busy: what each path lost, beside the xruns."""
        rows = []
        for period in [int(p) for p in self.args.load_periods.split(",") if p]:
            for mode in self.modes:
                server = self.timing_setup(period, mode, "jackd-load-%d-%s.log" % (period, mode))
                workers = [self.processes.start([sys.executable, "-c", "while True: pass"],
                                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                           for _ in range(max(0, self.args.load_workers))]
                try:
                    row = self.timing_try(count, 2000 + period)
                finally:
                    for worker in workers:
                        harness.Processes.stop(worker, signal.SIGKILL)
                    self.timing_teardown(server)
                row["write_timing"] = mode
                row["load_workers"] = len(workers)
                row["server"] = server.xrun_report()
                rows.append(row)
        return rows

    def busy_loops(self):
        """One busy loop per core at normal priority."""
        return [self.processes.start([sys.executable, "-c", "while True: pass"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL) for _ in range(os.cpu_count())]

    def timing(self):
        if self.bridge is not None:
            self.results["bridge_alive"] = self.bridge.process.poll() is None
            self.bridge.stop()
            self.jack.stop()
        count = 150 if self.quick else 500
        self.modes = [m for m in self.args.write_timing.split(",") if m]
        latencies = [p for p in self.args.latency_periods.split(",") if p]
        conditions = ["quiet", "loaded"] if self.args.load else ["quiet"]
        result = {"notes": count, "spacing_ms": [2, 9], "reference_goal_us": REFERENCE_GOAL_US,
                  "jack": " ".join(TimingServer(self.processes, self.base_env, 0, "", self.args.sync,
                                                self.realtime or self.args.load).args).replace(" -p 0", " -p PERIOD"),
                  "udp_to_timeline": [], "usb_to_timeline": [], "port_to_peer": []}
        for period in [int(p) for p in self.args.periods.split(",")]:
            for mode in self.modes:
                for latency in latencies:
                    for condition in conditions:
                        server = self.timing_setup(period, mode, "jackd-%d-%s-%s-%s.log" % (
                            period, mode, latency, condition), latency)
                        workers = self.busy_loops() if condition == "loaded" else []
                        first = condition == "quiet" and latency == latencies[0]
                        try:
                            row = self.timing_tries(count)
                            row.update(write_timing=mode, latency_periods=int(latency), condition=condition,
                                       busy_loops=len(workers))
                            if period in (128, 256) and first:
                                usb = self.usb_timing(count)
                                usb.update(write_timing=mode, latency_periods=int(latency), condition=condition)
                                result["usb_to_timeline"].append(usb)
                            if period in (256, 1024) and mode == self.modes[0] and first:
                                result["port_to_peer"].append(self.port_to_peer_timing(count))
                        finally:
                            for worker in workers:
                                harness.Processes.stop(worker, signal.SIGKILL)
                            self.timing_teardown(server)
                        row["server"] = server.xrun_report()
                        result["udp_to_timeline"].append(row)
        result["loss_under_load"] = self.loss_under_load(count)
        self.results["timing"] = result

    def run(self):
        self.results["machine"] = {"cores": os.cpu_count(), "cpu": platform.processor() or platform.machine(),
                                   "kernel": platform.release(),
                                   "jack": " ".join(RealtimeJackServer.ARGS if self.realtime else
                                                    ["jackd", "--no-realtime", "--sync", "-d", "dummy", "-r",
                                                     "48000", "-p", "256"]),
                                   "realtime_delivery": self.realtime and
                                   os.environ.get("BMIDI_REALTIME_DELIVERY") != "0",
                                   "load_average": os.getloadavg()}
        if self.bridge is not None:
            self.results["rss_after_start_kib"] = rss_parts(self.pid)
        for name in self.steps:
            print("... %s" % name, file=sys.stderr, flush=True)
            getattr(self, name)()
        if "bridge_alive" not in self.results:
            self.results["bridge_alive"] = self.bridge.process.poll() is None
        return self.results


def table(r):
    lines = []
    lat = r["latency"]
    lines.append("%-34s %9s %9s %9s" % ("latency (us)", "p50", "p99", "max"))
    for key, label in (("port_to_udp", "port -> UDP peer"), ("port_to_udp_floor", "  JACK direct (floor)"),
                       ("udp_to_port", "UDP -> port"), ("udp_to_port_floor", "  JACK direct (floor)")):
        row = lat[key]
        lines.append("%-34s %9.1f %9.1f %9.1f" % (label + " [%d]" % row["samples"], row["p50_us"], row["p99_us"],
                                                  row["max_us"]))
    for key, label in (("port_to_udp", "bridge adds, port -> UDP"), ("udp_to_port", "bridge adds, UDP -> port")):
        lines.append("%-34s %9.1f %9.1f" % (label, lat[key]["p50_us"] - lat[key + "_floor"]["p50_us"],
                                           lat[key]["p99_us"] - lat[key + "_floor"]["p99_us"]))
    lines.append("")
    lines.append("%-34s %9s %9s %9s %9s" % ("round trip (jack_midi_latency_test)", "avg us", "low us", "high us",
                                           "received"))
    for key, label in (("bridge_echo", "through bridge + OSC echo peer"), ("jack_thru_floor", "  JACK thru client")):
        row = r["round_trip"][key]
        fmt = lambda v: "%9.0f" % v if v is not None else "%9s" % "-"
        lines.append("%-34s %s %s %s %9s" % (label, fmt(row["average_us"]), fmt(row["lowest_us"]),
                                            fmt(row["highest_us"]), row["received"]))
    lines.append("")
    for key, label in (("rate_out", "port -> UDP"), ("rate_in", "UDP -> port")):
        rows = r[key]["rows"]
        lines.append("%-34s highest clean %d msgs/s; %s" % (
            label, r[key]["highest_clean"],
            ", ".join("%dk: %d lost%s" % (row["rate"] // 1000, row["sent"] - row["received"],
                                          " (%d socket drops)" % row["bridge_socket_drops"]
                                          if row["bridge_socket_drops"] else "") for row in rows)))
        lines.append("%-34s %s" % ("  busiest threads (sending/other %)", ", ".join(
            "%dk: %.0f/%.0f" % (row["rate"] // 1000, row["sending_thread_cpu_percent"],
                                row["busiest_other_thread_cpu_percent"]) for row in rows)))
    lines.append("")
    cost = r["cost"]
    lines.append("idle CPU of the bridge: %s" % ", ".join(
        "%d peers/%d USB %.1f%%" % (row["peers"], row["devices"], row["idle_cpu_percent"])
        for row in cost["udp"] + cost["usb"]))
    lines.append("CPU per event at %d events/s (idle subtracted): %s; %s" % (
        cost["rate"], ", ".join("%d UDP peers %.1f us" % (row["peers"], row["cpu_us_per_event"]) for row in cost["udp"]),
        ", ".join("%d USB %.1f us (+%.1f)" % (row["devices"], row["cpu_us_per_event"], row["usb_cpu_us_per_event"])
                  for row in cost["usb"])))
    lines.append("  slope %.2f us per UDP peer; per USB device beyond the first: %s" % (
        cost["udp_us_per_peer"], ", ".join("%s %.2f us" % (k.replace("_", " "), v)
                                           for k, v in cost["usb_us_per_extra_device"].items())))
    if "peer" in r:
        lines.append("")
        peer, over = r["peer"], r["bridge_over_peer"]
        lines.append("%-34s %9s %9s %9s" % ("beside %s (us)" % peer["name"], "p50", "p99", "max"))
        for label, row in (("bridge port -> UDP peer", lat["port_to_udp"]),
                           ("%s port -> multicast" % peer["name"], peer["latency"]["port_to_udp"]),
                           ("  JACK direct (floor)", peer["latency"]["port_to_udp_floor"])):
            lines.append("%-34s %9.1f %9.1f %9.1f" % (label, row["p50_us"], row["p99_us"], row["max_us"]))
        for condition, row in peer.get("beside", {}).items():
            if condition.endswith("_cpu"):
                continue
            lines.append("%-34s %9s %9s %9s" % ("same events, one floor (%s)" % condition, "", "", ""))
            for key, label in (("port_to_udp", "  bridge"), ("peer_port_to_udp", "  " + peer["name"]),
                               ("port_to_udp_floor", "  JACK direct (floor)")):
                lines.append("%-34s %9.1f %9.1f %9.1f" % (label, row[key]["p50_us"], row[key]["p99_us"],
                                                          row[key]["max_us"]))
        for condition in ("quiet", "loaded"):
            cpu = peer.get("beside", {}).get(condition + "_cpu")
            if cpu:
                lines.append("%-34s bridge %.1f us, %s %.1f us" % (
                    "  CPU per event, " + condition, cpu["bridge"]["cpu_us_per_event"], peer["name"],
                    cpu["peer"]["cpu_us_per_event"]))
        lines.append("%-34s %9.2f %9.2f %9.2f" % ("bridge / %s" % peer["name"], over["port_to_network_p50"] or 0,
                                                 over["port_to_network_p99"] or 0, over["port_to_network_max"] or 0))
        lines.append("%-34s bridge %d, %s %d msgs/s" % (
            "highest clean rate, port -> net", r["rate_out"]["highest_clean"], peer["name"],
            peer["rate_out"]["highest_clean"]))
        lines.append("%-34s bridge %d, %s %d msgs/s (ratio %.1f); %s: %s" % (
            "  nothing lost, order aside", r["rate_out"]["highest_lossless"], peer["name"],
            peer["rate_out"]["highest_lossless"], over["highest_lossless_rate"] or 0, peer["name"],
            ", ".join("%gk: %d lost, %d breaks" % (row["rate"] / 1000, row["sent"] - row["received"],
                                                   row["sequence_breaks"]) for row in peer["rate_out"]["rows"])))
        lines.append("%-34s bridge %.1f us, %s %.1f us (ratio %.2f)" % (
            "CPU per event, one receiver", cost["udp"][0]["cpu_us_per_event"], peer["name"],
            peer["cost"]["cpu_us_per_event"], over["cpu_us_per_event"] or 0))
    lines.append(cost_table(cost))
    mem = r["memory"]
    lines.append("RSS by kind after start %s, at the end %s" % (
        ", ".join("%s %d" % kv for kv in mem["after_start_parts_kib"].items()),
        ", ".join("%s %d" % kv for kv in mem["after_parts_kib"].items())))
    lines.append("RSS: after start %d KiB, after %d out %d KiB, after %d in %d KiB, peak %d KiB (lost %d out, %d in)" % (
        mem["after_start_kib"], mem["messages_each_way"], mem["after_out_kib"], mem["messages_each_way"],
        mem["after_in_kib"], mem["peak_kib"], mem["lost_out"], mem["lost_in"]))
    lines.append("")
    lines.append(timing_table(r["timing"]))
    return "\n".join(lines)


def cost_table(cost):
    """Per extra UDP peer, this build beside the baseline bridge when one was measured."""
    builds = [("this build", cost)] + ([("baseline", cost["baseline"])] if "baseline" in cost else [])
    lines = ["%-44s %10s %10s %10s %12s %12s" % ("UDP fan-out, us per event (sending thread)", "1 peer", "10",
                                                "100", "per peer", "sending/peer")]
    for name, c in builds:
        for key, label in (("udp", "loopback peers"), ("udp_network", "peers behind a tun device")):
            rows = c[key]
            lines.append("%-44s %s %12.2f %12.2f" % (
                "%s, %s" % (name, label),
                " ".join("%10s" % ("%.1f (%.1f)" % (r["cpu_us_per_event"], r["sending_thread_us_per_event"]))
                         for r in rows),
                c[key + "_us_per_peer"], c[key + "_sending_thread_us_per_peer"]))
        if "bare_sendmmsg" in c:
            bare = c["bare_sendmmsg"]
            for key, label in (("udp", "loopback peers"), ("udp_network", "peers behind a tun device")):
                lines.append("%-44s %s %12.2f %12s" % (
                    "  bare sendmmsg loop, %s" % label,
                    " ".join("%10.1f" % r["cpu_us_per_event"] for r in bare[key]), bare[key + "_us_per_peer"],
                    "/".join("%.2f" % v for v in bare[key + "_sending_over_bare"])))
    if "baseline" in cost:
        lines.append("  baseline: %s" % cost["baseline"]["bridge"])
    return "\n".join(lines)


def timing_table(t):
    lines = ["timing: %d notes 2-9 ms apart, %s; spread = p99 - p1 of send -> place in the timeline (us)" % (
        t["notes"], t["jack"])]
    header = "%-26s %6s %9s %9s %9s %8s %8s %8s  %s"
    lines.append(header % ("UDP -> timeline", "period", "bridge", "reference", "diff", "lost b/r", "reord b/r",
                           "xruns", "tries (reference spreads)"))

    def row_line(label, row, tries=""):
        b, ref = row["bridge"], row["reference"]
        fmt = lambda v: "%9.0f" % v if v is not None else "%9s" % "-"
        return header % (label, row["period"], fmt(b.get("spread_us")), fmt(ref.get("spread_us")),
                         fmt(row.get("difference_us")), "%d/%d" % (b["lost"], ref["lost"]),
                         "%d/%d" % (b["reordered"], ref["reordered"]), row["xruns_reported_to_clients"], tries)

    for row in t["udp_to_timeline"]:
        label = "  %s%s %s" % (row["write_timing"], "" if row.get("latency_periods", 1) == 1 else
                               " x%d" % row["latency_periods"], row.get("condition", "quiet"))
        lines.append(row_line(label, row, "%d (%s)" % (row["tries"], ", ".join(
            "%.0f" % v for v in row["reference_spreads_us"] if v is not None))))
    lines.append("  latency p50 (us): " + ", ".join("%s@%d%s %s bridge %.0f ref %.0f" % (
        row["write_timing"], row["period"], "" if row.get("latency_periods", 1) == 1 else "x%d" % row["latency_periods"],
        row.get("condition", "quiet"), row["bridge"].get("p50_us", 0), row["reference"].get("p50_us", 0))
        for row in t["udp_to_timeline"]))
    for row in t["usb_to_timeline"]:
        lines.append(row_line("USB " + row["write_timing"], row))
    for row in t["port_to_peer"]:
        lines.append("%-26s %6d spread %.0f us, p50 %.0f us, lost %d" % (
            "port -> UDP peer", row["period"], row.get("spread_us", 0), row.get("p50_us", 0), row["lost"]))
    for row in t["loss_under_load"]:
        lines.append(row_line("load %s" % row["write_timing"], row, "server: %d xrun lines, unfinished %s; lost "
                              "near an xrun b/r %d/%d, bridge lost of ref's %d" % (
                                  row["server"]["xrun_lines"], row["server"]["unfinished_clients"] or "none",
                                  row["bridge"]["lost_near_xrun"], row["reference"]["lost_near_xrun"],
                                  row["bridge"]["lost_that_reference_delivered"])))
        lines.append("%-26s reader missed %d periods; lost there b/r %d/%d; clients unfinished around each lost "
                     "note: bridge %s, reference %s" % (
                         "", row["periods_reader_missed"], row["bridge"]["lost_in_periods_reader_missed"],
                         row["reference"]["lost_in_periods_reader_missed"], row["bridge"].get("lost_while_unfinished"),
                         row["reference"].get("lost_while_unfinished")))
    return "\n".join(lines)


def main():
    args = parse_args()
    for path in (harness.BRIDGE, PROBE):
        if not os.path.exists(path):
            raise SystemExit("%s is missing: cmake --preset bench && cmake --build --preset bench" % path)
    harness.enter_private_network()
    unknown = set(args.steps.split(",")) - set(STEPS)
    if unknown:
        raise SystemExit("unknown steps: %s" % ", ".join(sorted(unknown)))
    steps = tuple(step for step in STEPS if step in args.steps.split(","))
    bench = Bench(args, steps)
    try:
        results = bench.run()
    except BaseException:
        print(json.dumps(bench.results, indent=1), file=sys.stderr)
        raise
    finally:
        bench.usbmuxd.stop()
        bench.processes.stop_all()
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump(results, f, indent=2)
    if set(steps) >= set(STEPS):
        print(table(results))
    elif "timing" in results:
        print(timing_table(results["timing"]))
    else:
        print(json.dumps(results, indent=1))
    print("\nwritten to %s" % args.out)


if __name__ == "__main__":
    main()
