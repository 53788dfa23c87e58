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
  - beside the bridge, in the same namespace and JACK server, the gateway a
    Linux user would pick to put MIDI on the network (qmidinet, JACK MIDI,
    raw MIDI over UDP multicast 225.0.0.37:21928 on lo): latency port ->
    network, the highest clean rate and CPU per event, and the bridge's
    figure over the peer's.

    cmake --preset bench && cmake --build --preset bench -j
    python3 bench/e2e_bench.py [--out FILE] [--quick]

Writes one JSON file (default build/bench/e2e_bench.json) and prints a table.
Not part of the test run.
"""

import argparse
import json
import os
import platform
import re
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
STEPS = ("latency", "round_trip", "rates", "costs", "peer", "memory")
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
                        help="comma-separated subset of: %s (the table needs them all)" % ", ".join(STEPS))
    return parser.parse_args()


def cpu_ns(pid):
    """On-CPU time of every thread of the process, in nanoseconds."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def thread_cpu_ns(pid):
    """On-CPU time of each thread of the process, by thread id."""
    times = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                times[int(task)] = int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return times


def rss_kib(pid, field="VmRSS"):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(field + r":\s+(\d+)", f.read()).group(1))


def rss_parts(pid):
    """Resident memory by kind: the process's own (anonymous), mapped files, shared memory (JACK's segments)."""
    return {kind: rss_kib(pid, field) for kind, field in
            (("total", "VmRSS"), ("anon", "RssAnon"), ("file", "RssFile"), ("shmem", "RssShmem"))}


def udp_drops(port):
    """Datagrams the kernel dropped at sockets bound to the port in this namespace."""
    drops = 0
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port:
                drops += int(fields[-1])
    return drops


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


class Bench:
    def __init__(self, quick, steps=STEPS, realtime=False):
        self.quick = quick
        self.realtime = realtime
        self.steps = steps
        self.processes = harness.Processes()
        self.temp = harness.TempDir(prefix="quorvane-bench-")
        from usbmuxd_standin import UsbmuxdStandIn
        self.usbmuxd = UsbmuxdStandIn(self.temp.join("usbmuxd.sock"))
        env = harness.base_environment(self.temp, USBMUXD_SOCKET_ADDRESS=self.usbmuxd.address)
        self.jack = (RealtimeJackServer if realtime else harness.JackServer)(self.processes, env).start()
        self.env = self.jack.env
        self.bridge = harness.Bridge(self.processes, self.env).start().wait_running()
        harness.wait_until(lambda: IN_PORT in self.jack.ports() and OUT_PORT in self.jack.ports(),
                           what="the bridge's JACK ports")
        harness.wait_until(lambda: self.bridge.process.poll() is not None or osc_e2e.udp_port_bound(12101),
                           what="the bridge's OSC socket")
        self.pid = self.bridge.process.pid
        self.results = {}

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
            threads, started = thread_cpu_ns(pid), time.monotonic()
            row = self.probe("rate-" + direction, rate, count)
            elapsed = time.monotonic() - started
            busy = {tid: (ns - threads.get(tid, 0)) / 1e7 / elapsed for tid, ns in thread_cpu_ns(pid).items()}
            row["bridge_socket_drops"] = udp_drops(12101) - drops
            row["peer_socket_drops"] = udp_drops(12102) - peer_drops + udp_drops(21928) - multicast_drops
            # The window thread is the process's first thread.
            row["window_thread_cpu_percent"] = round(busy.pop(pid, 0), 1)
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
        idle_start, idle_cpu = time.monotonic(), cpu_ns(pid)
        time.sleep(1.0)  # a measuring interval, not a wait for a condition
        idle_rate = (cpu_ns(pid) - idle_cpu) / (time.monotonic() - idle_start)
        before, started = cpu_ns(pid), time.monotonic()
        probe.stdin.write("go\n")
        probe.stdin.flush()
        row = json.loads(probe.stdout.readline())
        for stream, start in zip(streams, base):
            harness.wait_until(lambda: len(stream.received()) - start >= MIDI_FRAME_BYTES * count, timeout=60,
                               what="the USB frames")
        after, elapsed = cpu_ns(pid), time.monotonic() - started
        probe.stdin.close()
        if probe.wait(timeout=30) != 0:
            raise AssertionError("bridge_probe fanout: %s" % probe.stderr.read())
        row["devices"] = devices
        row["idle_cpu_percent"] = idle_rate / 1e7
        row["gross_cpu_us_per_event"] = (after - before) / 1e3 / count
        row["cpu_us_per_event"] = (after - before - idle_rate * elapsed) / 1e3 / count
        for d in range(devices):
            self.usbmuxd.remove_device("bench-%d" % d)
        return row

    def costs(self):
        rate, count = 2000, (2000 if self.quick else 10000)
        udp = [self.fanout(p, rate, count) for p in (1, 10, 100)]
        usb = [self.fanout(1, rate, count, devices=d) for d in (1, 8, 32)]
        base = udp[0]["cpu_us_per_event"]
        for row in usb:
            row["usb_cpu_us_per_event"] = row["cpu_us_per_event"] - base
        slope = (udp[2]["cpu_us_per_event"] - udp[0]["cpu_us_per_event"]) / 99
        # What each device beyond the first adds, from 1 to 8 and 1 to 32.
        usb_slopes = {"1_to_%d" % row["devices"]: (row["cpu_us_per_event"] - usb[0]["cpu_us_per_event"]) /
                      (row["devices"] - 1) for row in usb[1:]}
        self.results["cost"] = {"rate": rate, "events": count, "udp": udp, "usb": usb,
                                "udp_us_per_peer": slope, "usb_us_per_extra_device": usb_slopes}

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
            # It reverses the events of each period and loses some from
            # 10 000/s on, so its ladder starts lower.
            rates = self.rate_ladder("out", process.pid, (1000, 2500, 5000, 10000, 25000, 50000, 100000))
            rate, events = 2000, (2000 if self.quick else 10000)
            cost = self.fanout(1, rate, events, pid=process.pid)
        finally:
            self.env = saved_env
            harness.Processes.stop(process)
        self.results["peer"] = {"name": PEER, "transport": "raw MIDI, UDP multicast 225.0.0.37:21928 on lo",
                                "latency": latency, "rate_out": rates, "cost": cost}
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

    def run(self):
        self.results["machine"] = {"cores": os.cpu_count(), "cpu": platform.processor() or platform.machine(),
                                   "kernel": platform.release(),
                                   "jack": " ".join(RealtimeJackServer.ARGS if self.realtime else
                                                    ["jackd", "--no-realtime", "--sync", "-d", "dummy", "-r",
                                                     "48000", "-p", "256"]),
                                   "realtime_delivery": self.realtime and
                                   os.environ.get("BMIDI_REALTIME_DELIVERY") != "0",
                                   "load_average": os.getloadavg()}
        self.results["rss_after_start_kib"] = rss_parts(self.pid)
        for name in self.steps:
            print("... %s" % name, file=sys.stderr, flush=True)
            getattr(self, name)()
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
        lines.append("%-34s %s" % ("  busiest threads (window/other %)", ", ".join(
            "%dk: %.0f/%.0f" % (row["rate"] // 1000, row["window_thread_cpu_percent"],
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
    mem = r["memory"]
    lines.append("RSS by kind after start %s, at the end %s" % (
        ", ".join("%s %d" % kv for kv in mem["after_start_parts_kib"].items()),
        ", ".join("%s %d" % kv for kv in mem["after_parts_kib"].items())))
    lines.append("RSS: after start %d KiB, after %d out %d KiB, after %d in %d KiB, peak %d KiB (lost %d out, %d in)" % (
        mem["after_start_kib"], mem["messages_each_way"], mem["after_out_kib"], mem["messages_each_way"],
        mem["after_in_kib"], mem["peak_kib"], mem["lost_out"], mem["lost_in"]))
    return "\n".join(lines)


def main():
    args = parse_args()
    for path in (harness.BRIDGE, PROBE):
        if not os.path.exists(path):
            raise SystemExit("%s is missing: cmake --preset bench && cmake --build --preset bench" % path)
    harness.enter_private_network()
    steps = tuple(args.steps.split(","))
    unknown = set(steps) - set(STEPS)
    if unknown:
        raise SystemExit("unknown steps: %s" % ", ".join(sorted(unknown)))
    bench = Bench(args.quick, steps, args.realtime)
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
    else:
        print(json.dumps(results, indent=1))
    print("\nwritten to %s" % args.out)


if __name__ == "__main__":
    main()
