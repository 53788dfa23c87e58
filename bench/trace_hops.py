"""Where the time goes between the port and a UDP peer: a scheduler trace.

Runs the optimised bridge as bench/e2e_bench.py does (private network
namespace, private JACK server), records every wake-up and context switch of
the machine with `perf sched record -a` while bench/fixtures/bridge_probe
plays events into the port, and follows each period's chain of wake-ups:

  the bridge's JACK thread wakes the bus library's delivery thread
  ("bmidi-deliver"), which parses and sends the datagram and so wakes the
  peer's receiving thread; with a bus library that gives no thread of its
  own, the delivery thread posts to the window thread, which sends.

For each hop it prints p50, p99 and max in microseconds: the scheduling
delay of each wake-up and the work between them. Needs perf (Debian package
linux-perf) and root.

    python3 bench/trace_hops.py [--realtime] [--events N] [--out FILE]
"""

import argparse
import collections
import json
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import e2e_bench  # noqa: E402
from e2e_bench import harness  # noqa: E402

HOPS = (
    ("delivery_wake", "JACK thread wakes delivery -> delivery runs"),
    ("parse_and_post", "delivery runs -> wakes window thread"),
    ("window_wake", "wakes window thread -> window runs"),
    ("fan_out", "sending thread runs -> sendto wakes the peer"),
    ("peer_wake", "peer woken -> peer runs"),
    ("total", "JACK thread wakes delivery -> peer runs"),
)


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--realtime", action="store_true", help="run jackd with realtime scheduling")
    parser.add_argument("--events", type=int, default=2000, help="events played, two per period")
    parser.add_argument("--out", default=os.path.join(harness.BUILD_DIR, "trace_hops.json"))
    return parser.parse_args()


def events(data):
    text = subprocess.run(["perf", "script", "-i", data, "-F", "tid,time,event,trace"], capture_output=True,
                          text=True, check=True).stdout
    for line in text.splitlines():
        m = re.match(r"\s*(\d+)\s+([\d.]+):\s+sched:(sched_waking|sched_switch):\s+(.*)", line)
        if not m:
            continue
        tid, at, kind, rest = int(m.group(1)), float(m.group(2)) * 1e6, m.group(3), m.group(4)
        if kind == "sched_waking":
            yield at, "wake", tid, int(re.search(r" pid=(\d+)", rest).group(1))
        else:
            yield at, "run", tid, int(re.search(r"next_pid=(\d+)", rest).group(1))


def chains(trace, window, deliver):
    jack = collections.Counter(e[2] for e in trace if e[1] == "wake" and e[3] == deliver).most_common(1)[0][0]
    hops = {key: [] for key, _ in HOPS}
    for index, first in enumerate(trace):
        if not (first[1] == "wake" and first[2] == jack and first[3] == deliver):
            continue
        step, at = 0, {}
        for e in trace[index + 1:index + 20000]:
            if step == 0 and e[1] == "run" and e[3] == deliver:
                at["deliver"], step = e[0], 1
            elif step == 1 and e[1] == "wake" and e[2] == deliver and e[3] == window:
                at["post"], step = e[0], 2
            elif step == 1 and e[1] == "wake" and e[2] == deliver and e[3] not in (jack, deliver):
                at["send"], at["peer_tid"], step = e[0], e[3], 4  # sent by the delivery thread itself
            elif step == 2 and e[1] == "run" and e[3] == window:
                at["window"], step = e[0], 3
            elif step == 3 and e[1] == "wake" and e[2] == window and e[3] not in (jack, deliver, window):
                at["send"], at["peer_tid"], step = e[0], e[3], 4
            elif step == 4 and e[1] == "run" and e[3] == at["peer_tid"]:
                at["peer"] = e[0]
                break
        if "peer" not in at:
            continue
        hops["delivery_wake"].append(at["deliver"] - first[0])
        if "window" in at:
            hops["parse_and_post"].append(at["post"] - at["deliver"])
            hops["window_wake"].append(at["window"] - at["post"])
        hops["fan_out"].append(at["send"] - at[("window" if "window" in at else "deliver")])
        hops["peer_wake"].append(at["peer"] - at["send"])
        hops["total"].append(at["peer"] - first[0])
    return hops


def summary(values):
    values = sorted(values)
    at = lambda q: values[min(len(values) - 1, int(q * len(values)))] if values else None
    return {"p50_us": at(0.5), "p99_us": at(0.99), "max_us": values[-1] if values else None, "samples": len(values)}


def main():
    args = parse_args()
    harness.enter_private_network()
    bench = e2e_bench.Bench(argparse.Namespace(quick=True, realtime=args.realtime, load=False), ("latency",))
    data = bench.temp.join("sched.data")
    try:
        deliver = next(int(t) for t in os.listdir("/proc/%d/task" % bench.pid)
                       if open("/proc/%d/task/%s/comm" % (bench.pid, t)).read().strip() == "bmidi-deliver")
        perf = subprocess.Popen(["perf", "sched", "record", "-a", "-o", data], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        time.sleep(1.0)  # perf is recording once it has mapped its buffers
        latency = bench.probe("latency", args.events, 2)
        perf.send_signal(signal.SIGINT)
        perf.wait()
        hops = chains(list(events(data)), bench.pid, deliver)
    finally:
        bench.usbmuxd.stop()
        bench.processes.stop_all()
    result = {"jack": "realtime" if args.realtime else "no realtime",
              "realtime_delivery": args.realtime and os.environ.get("BMIDI_REALTIME_DELIVERY") != "0",
              "load_average": os.getloadavg(), "probe_latency": latency,
              "hops": {key: summary(hops[key]) for key, _ in HOPS}}
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump(result, f, indent=2)
    print("%-44s %8s %8s %8s %6s" % ("hop (us, perf sched)", "p50", "p99", "max", "n"))
    for key, label in HOPS:
        row = result["hops"][key]
        if row["samples"]:
            print("%-44s %8.1f %8.1f %8.1f %6d" % (label, row["p50_us"], row["p99_us"], row["max_us"],
                                                   row["samples"]))
    lat = latency["port_to_udp"], latency["port_to_udp_floor"]
    print("probe: port -> UDP p50 %.1f p99 %.1f, floor p50 %.1f p99 %.1f" % (
        lat[0]["p50_us"], lat[0]["p99_us"], lat[1]["p50_us"], lat[1]["p99_us"]))
    print("written to %s" % args.out)


if __name__ == "__main__":
    main()
