"""Benchmark of the bridge against what a running system does to it.

Runs inside a private network namespace (tests/e2e/harness.py) with the
optimised bridge of build/bench and measures:

  - JACK restarts: from the start of a new server of the same name to the
    server answering, to the bridge's port being back, and to the first note
    from a UDP controller delivered through the port;
  - the cost of the fan-out to 1, 16 and 256 UDP peers, and after 1000
    sources (beyond the bound of 256): the bridge's CPU time and its window
    thread's CPU time per event, and the datagrams sent per event;
  - avahi-daemon restarts: from the start of the new daemon to the service
    being resolvable again;
  - a soak (bench/robust_soak.py): MIDI both ways for minutes to hours while
    faults come every 20-60 s, with each fault's outage and recovery, what
    is lost outside them, and the bridge's memory, descriptors and threads;
  - holdups (bench/robust_holdups.py): port -> network p99 of an app that
    stays while another app's address vanishes, while 1 and 255 forged
    peers never answer, under a 60 kB "/key" chord a second and under a
    3 s flood from the network with JACK not realtime, each beside the same
    run without the fault.

    cmake --preset bench && cmake --build --preset bench -j
    python3 bench/robust_bench.py [--out FILE] [--quick] [--steps restarts,costs,dnssd,soak,holdups]
                                  [--soak-minutes M] [--bridge PATH] [--seed N] [--cpus N]
                                  [--holdups vanished,forged,chord,flood]

Writes one JSON file (default build/bench/robust_bench.json) and prints a
table. Not part of the test run.
"""

import argparse
import json
import os
import select
import signal
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
os.environ.setdefault("QUORVANE_BUILD_DIR", os.path.join(SOURCE, "build", "bench"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import avahi_e2e  # noqa: E402
import harness  # noqa: E402
import robust_holdups  # noqa: E402
import robust_soak  # noqa: E402
import osc_e2e  # noqa: E402
from osc_e2e import osc_message  # noqa: E402

MIDI_PROBE = os.path.join(harness.BUILD_DIR, "fixtures", "midi_probe")
IN_PORT = "Quorvane Bridge:in"
OUT_PORT = "Quorvane Bridge:out"


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(harness.BUILD_DIR, "robust_bench.json"))
    parser.add_argument("--quick", action="store_true", help="fewer rounds, for trying the harness out")
    parser.add_argument("--steps", default="restarts,costs,dnssd,soak",
                        help="which steps, comma-separated (restarts, costs, dnssd, soak, holdups)")
    parser.add_argument("--soak-minutes", type=float, default=5.0, help="the soak's length (1.5 with --quick)")
    parser.add_argument("--bridge", help="the bridge to measure (default: the one of the build directory); its bus "
                        "library is the one beside it")
    parser.add_argument("--seed", type=int, default=1, help="the soak's choice of faults and sizes")
    parser.add_argument("--holdups", default=",".join(robust_holdups.CASES),
                        help="the holdups step's cases, comma-separated (%s)" % ", ".join(robust_holdups.CASES))
    parser.add_argument("--cpus", type=int, help="run everything on the first N processors, as a smaller machine")
    return parser.parse_args()


def udp_out_datagrams():
    """Datagrams sent by this network namespace so far."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("OutDatagrams")])


def summary(values):
    return {"median": statistics.median(values), "max": max(values), "samples": values}


class Bench:
    def __init__(self, quick):
        self.quick = quick
        self.processes = harness.Processes()
        self.temp = harness.TempDir(prefix="quorvane-robust-bench-")
        self.jack = harness.JackServer(self.processes, harness.base_environment(self.temp))
        self.env = dict(self.jack.env)
        self.avahi = avahi_e2e.PrivateAvahi(self.processes, self.temp, self.env)
        self.jack.env = self.env
        self.results = {}

    def start(self):
        self.jack.start()
        self.avahi.start()
        self.bridge = harness.Bridge(self.processes, self.env).start().wait_running()
        self.log = osc_e2e.LineReader(self.bridge.process.stderr)
        harness.wait_until(lambda: OUT_PORT in self.jack.ports(), what="the bridge's JACK ports")
        harness.wait_until(lambda: osc_e2e.udp_port_bound(12101), what="the bridge's OSC socket")
        self.pid = self.bridge.process.pid
        # Bound to every address: the fan-out's datagrams to the other loopback
        # peers land here too (and are dropped when it is full), as on a network
        # where every peer listens, instead of each one raising an ICMP error.
        self.controller = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.controller.bind(("0.0.0.0", 12102))

    # -- JACK restarts ---------------------------------------------------------
    def jack_restart(self, how):
        harness.Processes.stop(self.jack.process, how)
        self.jack.process = None
        gone = sum("the MIDI server went away" in line for line in self.log.read())
        harness.wait_until(lambda: self.bridge.process.poll() is not None or self.connection_dropped(gone),
                           what="the bridge to drop its connection")
        started = time.monotonic()
        self.jack.process = self.processes.start(
            ["jackd", "--no-realtime", "--sync", "-n", self.jack.name, "-d", "dummy", "-r", "48000", "-p", "256"],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        harness.wait_until(self.jack.answers, timeout=20, interval=0.005, what="jackd to answer")
        answered = time.monotonic() - started
        harness.wait_until(lambda: OUT_PORT in self.jack.ports(), timeout=20, interval=0.005, what="the port")
        port = time.monotonic() - started
        recorder = self.processes.start([MIDI_PROBE, "record", OUT_PORT, "1", "20"], env=self.env, text=True)
        note = osc_message("/midi", "m", [0, 0x40, 0x3C, 0x90])
        while not select.select([recorder.stdout], [], [], 0.002)[0]:
            self.controller.sendto(note, ("127.0.0.1", 12101))
        # "ready" comes once a period has run with the connection in place;
        # from then on the next note sent is the first one delivered.
        if recorder.stdout.readline() != "ready\n":
            raise AssertionError("midi_probe record: " + recorder.stderr.read())
        while not select.select([recorder.stdout], [], [], 0.002)[0]:
            self.controller.sendto(note, ("127.0.0.1", 12101))
        delivered = time.monotonic() - started
        recorder.wait(timeout=20)
        return {"answers_s": answered, "port_back_s": port, "first_note_s": delivered}

    def connection_dropped(self, logged_before):
        # Each outage is logged on stderr.
        return sum("the MIDI server went away" in line for line in self.log.read()) > logged_before

    def restarts(self):
        rounds = 3 if self.quick else 8
        rows = [self.jack_restart(signal.SIGTERM if n % 2 == 0 else signal.SIGKILL) for n in range(rounds)]
        self.results["jack_restart"] = {key: summary([row[key] for row in rows]) for key in rows[0]}

    # -- fan-out ---------------------------------------------------------------
    def register(self, count, base):
        """`count` sources on loopback (always accepted), each received once."""
        senders = []
        for n in range(count):
            sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sender.bind(("127.%d.%d.%d" % (base, 1 + n // 250, 1 + n % 250), 0))
            sender.sendto(osc_message("/ping"), ("127.0.0.1", 12101))
            senders.append(sender)
            if n % 100 == 99:
                time.sleep(0.05)  # paced to what the bridge's socket queue holds, not a wait for a condition
        for sender in senders:
            sender.close()

    def fanout(self, sources, base, events):
        self.register(sources, base)
        time.sleep(0.3)  # lets the last registrations be handled; the datagram count below shows the outcome
        notes = ["90%02X40" % (n % 100) for n in range(events)]
        sender = harness.sending_thread(self.pid)
        sent, total, window = udp_out_datagrams(), harness.cpu_ns(self.pid), harness.cpu_ns(self.pid, sender)
        idle_start = time.monotonic()
        time.sleep(1.0)  # a measuring interval of the idle cost
        idle_seconds = time.monotonic() - idle_start
        idle_total, idle_window = harness.cpu_ns(self.pid) - total, harness.cpu_ns(self.pid, sender) - window
        sent, total, window = udp_out_datagrams(), harness.cpu_ns(self.pid), harness.cpu_ns(self.pid, sender)
        started = time.monotonic()
        player = subprocess.run([MIDI_PROBE, "play", IN_PORT, "-"], input="\n".join(notes) + "\n", env=self.env,
                                capture_output=True, text=True, timeout=300)
        if player.returncode != 0:
            raise AssertionError("midi_probe play: " + player.stderr)
        per_event = harness.wait_until(lambda: self.settled(sent, events), timeout=120, interval=0.2,
                                       what="the fan-out to settle")
        elapsed = time.monotonic() - started
        used = harness.cpu_ns(self.pid) - total - idle_total * elapsed / idle_seconds
        used_window = harness.cpu_ns(self.pid, sender) - window - idle_window * elapsed / idle_seconds
        return {"sources": sources, "datagrams_per_event": per_event, "cpu_us_per_event": used / 1e3 / events,
                "sending_thread_us_per_event": used_window / 1e3 / events}

    def settled(self, before, events):
        first = udp_out_datagrams()
        time.sleep(0.2)  # nothing more sent over this interval: the fan-out is done
        if udp_out_datagrams() != first or first == before:
            return False
        return (first - before) / events

    def costs(self):
        events = 1000 if self.quick else 5000
        rows = []
        # Each row's sources come on top of the earlier ones: the registry
        # keeps the most recent 256.
        for n, sources in enumerate((1, 15, 240, 1000)):
            row = self.fanout(sources, 1 + n, events)
            row["sources"] = sum((1, 15, 240, 1000)[:n + 1])
            rows.append(row)
        self.results["fanout"] = {"events": events, "rows": rows}

    # -- DNS-SD ----------------------------------------------------------------
    def avahi_restart(self):
        self.avahi.stop_avahi()
        harness.wait_until(lambda: self.log.has("the DNS-SD service went away"), what="the bridge to notice")
        started = time.monotonic()
        self.avahi.start_avahi()
        running = time.monotonic() - started
        browse = self.processes.start(["avahi-browse", "-r", "-p", avahi_e2e.SERVICE_TYPE], env=self.env, text=True,
                                      stderr=subprocess.DEVNULL)
        lines = osc_e2e.LineReader(browse.stdout)
        harness.wait_until(lambda: any(line.startswith("=") for line in lines.read(0.01)), timeout=30, interval=0,
                           what="the service to be resolved")
        found = time.monotonic() - started
        harness.Processes.stop(browse)
        return {"daemon_running_s": running, "resolvable_s": found}

    def dnssd(self):
        rows = [self.avahi_restart() for _ in range(2 if self.quick else 5)]
        self.results["avahi_restart"] = {key: summary([row[key] for row in rows]) for key in rows[0]}

    def run(self, steps):
        if not steps & {"restarts", "costs", "dnssd"}:
            return self.results
        self.start()
        if "restarts" in steps:
            self.restarts()
        if "costs" in steps:
            self.costs()
        if "dnssd" in steps:
            self.dnssd()
        self.bridge.stop()
        self.controller.close()
        self.processes.stop_all()
        return self.results


def table(r):
    lines = []
    if "jack_restart" in r:
        lines.extend(restart_lines(r))
    for row in r.get("fanout", {}).get("rows", []):
        lines.append("fan-out after %4d sources: %5.1f datagrams/event, bridge %6.1f us/event, sending thread %6.1f "
                     "us/event" % (row["sources"], row["datagrams_per_event"], row["cpu_us_per_event"],
                                   row["sending_thread_us_per_event"]))
    if "avahi_restart" in r:
        a = r["avahi_restart"]
        lines.append("avahi-daemon restart, median (max) s from the new daemon's start: running %.2f (%.2f), service "
                     "resolvable %.2f (%.2f)" % (a["daemon_running_s"]["median"], a["daemon_running_s"]["max"],
                                                 a["resolvable_s"]["median"], a["resolvable_s"]["max"]))
    if "soak" in r:
        lines.append(robust_soak.table(r["soak"]))
    if "holdups" in r:
        lines.append(robust_holdups.table(r["holdups"]))
    return "\n".join(lines)


def restart_lines(r):
    lines = []
    j = r["jack_restart"]
    lines.append("JACK restart, median (max) s from the new server's start: answers %.2f (%.2f), port back %.2f "
                 "(%.2f), first note through the port %.2f (%.2f)" % (
                     j["answers_s"]["median"], j["answers_s"]["max"], j["port_back_s"]["median"],
                     j["port_back_s"]["max"], j["first_note_s"]["median"], j["first_note_s"]["max"]))
    return lines


def main():
    args = parse_args()
    if args.cpus:
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:args.cpus])
    harness.enter_private_network()
    if args.bridge:
        harness.BRIDGE = os.path.abspath(args.bridge)
    steps = set(args.steps.split(","))
    results = Bench(args.quick).run(steps)
    if "soak" in steps:
        # --quick: a minute with a fault every 5-10 s, each kind once, for trying the harness out.
        soak = robust_soak.Soak(1.5, args.seed, (5, 10)) if args.quick else robust_soak.Soak(args.soak_minutes, args.seed)
        results["soak"] = soak.run()
    if "holdups" in steps:
        results["holdups"] = robust_holdups.Holdups(args.quick, args.holdups.split(",")).run()
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump(results, f, indent=2)
    print(table(results))


if __name__ == "__main__":
    main()
