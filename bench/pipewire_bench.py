"""End-to-end latency and rates of the whole bridge on jackd and on PipeWire, in one run.

The measuring steps are e2e_bench's own (bridge_probe's latency port -> UDP and
UDP -> port beside a direct JACK connection, jack_midi_latency_test's round trip
through an OSC echo peer beside a pass-through client, and the rate ladders in
both directions), run once against `jackd --no-realtime --sync -d dummy -p 256`
and once against PipeWire (its Dummy-Driver, WirePlumber, the quantum forced to
256 frames) with the bridge started under pw-jack, in the same private network
namespace, one server after the other.

    cmake --preset bench && cmake --build --preset bench -j
    python3 bench/pipewire_bench.py [--out FILE] [--quick] [--servers jackd,pipewire]

Writes one JSON file (default build/bench/pipewire_bench.json) and prints a table;
[n] is how many of the latency step's events came back.
Not part of the test run.
"""

import argparse
import json
import os
import platform
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import e2e_bench  # noqa: E402  (sets the build directory and the harness up)
from e2e_bench import IN_PORT, OUT_PORT, PROBE, harness, osc_e2e  # noqa: E402

SERVERS = ("jackd", "pipewire")
QUANTUM = 256


class ServerRun:
    """One bridge on one server, measured with e2e_bench's steps."""

    probe = e2e_bench.Bench.probe
    latency = e2e_bench.Bench.latency
    round_trip = e2e_bench.Bench.round_trip
    latency_test = e2e_bench.Bench.latency_test
    rates = e2e_bench.Bench.rates
    rate_ladder = e2e_bench.Bench.rate_ladder

    def __init__(self, server, quick):
        self.quick = quick
        self.results = {}
        self.processes = harness.Processes()
        self.temp = harness.TempDir(prefix="quorvane-bench-")
        env = harness.base_environment(self.temp)
        if server == "jackd":
            self.server = harness.JackServer(self.processes, env).start()
            self.env, bridge_env, prefix = self.server.env, self.server.env, []
            self.results["server"] = "jackd --no-realtime --sync -d dummy -r 48000 -p 256"
        else:
            self.server = harness.PipeWireServer(self.processes, self.temp, env).start()
            self.server.force_quantum(QUANTUM)
            self.env, bridge_env, prefix = self.server.client_env, self.server.base_env, self.server.jack([])
            self.results["server"] = "pipewire (Dummy-Driver) + wireplumber, clock.force-quantum %d" % QUANTUM
        self.bridge = harness.Bridge(self.processes, bridge_env, prefix=prefix).start().wait_running()
        harness.wait_until(lambda: IN_PORT in self.server.ports() and OUT_PORT in self.server.ports(), timeout=30,
                           what="the bridge's JACK ports")
        harness.wait_until(lambda: self.bridge.process.poll() is not None or osc_e2e.udp_port_bound(12101),
                           what="the bridge's OSC socket")
        self.pid = self.bridge.process.pid

    def run(self):
        for name in ("latency", "round_trip", "rates"):
            print("... %s" % name, file=sys.stderr, flush=True)
            getattr(self, name)()
        self.results["bridge_alive"] = self.bridge.process.poll() is None
        return self.results

    def stop(self):
        self.bridge.stop()
        self.server.stop()
        self.processes.stop_all()
        # The next server's bridge listens on the same port.
        harness.wait_until(lambda: not osc_e2e.udp_port_bound(12101), what="12101 to be free")


def table(results):
    servers = [s for s in SERVERS if s in results]
    lines = ["%-52s" % "" + "".join("%28s" % s for s in servers)]

    def row(label, cell):
        lines.append("%-52s" % label + "".join("%28s" % cell(results[s]) for s in servers))

    for key, label in (("port_to_udp", "port -> UDP peer"), ("port_to_udp_floor", "  JACK direct (floor)"),
                       ("udp_to_port", "UDP -> port"), ("udp_to_port_floor", "  JACK direct (floor)")):
        row(label + " p50/p99/max us [n]", lambda r, key=key: "%.0f / %.0f / %.0f [%d]" % tuple(
            r["latency"][key][k] for k in ("p50_us", "p99_us", "max_us", "samples")))
    # jack_midi_latency_test stops at its first lost message: then it has no average.
    for key, label in (("bridge_echo", "round trip via bridge + echo peer"), ("jack_thru_floor", "  JACK thru client")):
        row(label + " avg us (back/sent)", lambda r, key=key: "%s (%s/%s)" % (
            "%.0f" % r["round_trip"][key]["average_us"] if r["round_trip"][key]["average_us"] is not None else "-",
            r["round_trip"][key]["received"], r["round_trip"][key]["sent"]))
    for key, label in (("rate_out", "port -> UDP"), ("rate_in", "UDP -> port")):
        row(label + " highest clean msgs/s", lambda r, key=key: "%d" % r[key]["highest_clean"])
        for n in range(len(results[servers[0]][key]["rows"])):
            rate = results[servers[0]][key]["rows"][n]["rate"]
            row("  at %dk/s lost" % (rate // 1000), lambda r, key=key, n=n: "%d of %d" % (
                r[key]["rows"][n]["sent"] - r[key]["rows"][n]["received"], r[key]["rows"][n]["sent"]))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(harness.BUILD_DIR, "pipewire_bench.json"))
    parser.add_argument("--quick", action="store_true", help="fewer messages, for trying the harness out")
    parser.add_argument("--servers", default=",".join(SERVERS), help="comma-separated, in the order run")
    args = parser.parse_args()
    servers = args.servers.split(",")
    if set(servers) - set(SERVERS):
        raise SystemExit("unknown servers: %s" % ", ".join(sorted(set(servers) - set(SERVERS))))
    for path in (harness.BRIDGE, PROBE):
        if not os.path.exists(path):
            raise SystemExit("%s is missing: cmake --preset bench && cmake --build --preset bench" % path)
    harness.enter_private_network()
    results = {"machine": {"cores": os.cpu_count(), "cpu": platform.processor() or platform.machine(),
                           "kernel": platform.release(), "load_average_at_start": os.getloadavg()}}
    for server in servers:
        print("%s:" % server, file=sys.stderr, flush=True)
        run = ServerRun(server, args.quick)
        try:
            results[server] = run.run()
        finally:
            run.stop()
    results["machine"]["load_average_at_end"] = os.getloadavg()
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump(results, f, indent=2)
    print(table(results))
    print("\nload average %s at the start, %s at the end; written to %s" % (
        " ".join("%.1f" % v for v in results["machine"]["load_average_at_start"]),
        " ".join("%.1f" % v for v in results["machine"]["load_average_at_end"]), args.out))


if __name__ == "__main__":
    main()
