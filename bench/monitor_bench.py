#!/usr/bin/env python3
"""Whether a --monitor keeps up: an app plays notes to the bridge at a steady
rate (1 000 a second by default) for some seconds while a monitor is
attached, and a JACK client plays as many into the port; the monitor must
show every message, both ways, and announce no lost line. Also the bridge's
CPU time for the same run with and without the monitor, as the ratio that
shows what watching costs.

Runs inside a private network namespace (tests/e2e/harness.py), on a private
JACK server, against the build in build/default (QUORVANE_BUILD_DIR to
change it).

    python3 bench/monitor_bench.py [--rate 1000] [--seconds 10]
"""

import argparse
import os
import socket
import subprocess
import sys
import time

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import harness  # noqa: E402
import osc_e2e  # noqa: E402

harness.enter_private_network()

MIDI_PROBE = os.path.join(harness.BUILD_DIR, "fixtures", "midi_probe")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def note(n):
    return 0x90, n % 128, 1 + n // 128 % 127


def run(processes, env, rate, seconds, watch):
    bridge = harness.Bridge(processes, env).start().wait_running()
    harness.wait_until(lambda: osc_e2e.udp_port_bound(12101), what="the bridge's OSC socket")
    app = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    app.bind(("127.0.0.1", 12102))
    player = processes.start([MIDI_PROBE, "stream", "Quorvane Bridge:in"], env=env, stdin=subprocess.PIPE, text=True)
    assert harness.read_line(player, what="ready") == "ready\n"
    monitor = reader = None
    if watch:
        monitor = processes.start([harness.BRIDGE, "--monitor"], env=env, text=True)
        assert "Monitoring" in harness.read_line(monitor, what="the monitor")
        reader = osc_e2e.LineReader(monitor.stdout)
    # The app registers first, so that port MIDI has somewhere to go.
    app.sendto(osc_e2e.osc_message("/ping"), ("127.0.0.1", 12101))
    time.sleep(0.2)
    count = rate * seconds
    start_cpu = cpu_seconds(bridge.process.pid)
    start = time.monotonic()
    for n in range(count):
        status, d1, d2 = note(n)
        app.sendto(osc_e2e.osc_message("/midi", "m", [0, d2, d1, status]), ("127.0.0.1", 12101))
        player.stdin.write("B0%02X%02X\n" % (n % 120, n // 120 % 128))
        if n % 50 == 49:
            player.stdin.flush()
        if reader:
            reader.read()
        delay = start + (n + 1) / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    player.stdin.flush()
    result = {"sent each way": count}
    if reader:
        def counted():
            lines = reader.read(0.05)
            return (sum(1 for line in lines if "network -> port" in line),
                    sum(1 for line in lines if "port -> network" in line))
        harness.wait_until(lambda: counted() >= (count, count), timeout=20.0, what="every line at the monitor")
        lines = reader.read()
        result["monitor: network -> port"], result["monitor: port -> network"] = counted()
        result["lines announced as lost"] = sum(1 for line in lines if "not shown" in line)
    result["bridge CPU s"] = round(cpu_seconds(bridge.process.pid) - start_cpu, 3)
    app.close()
    harness.Processes.stop(player)
    if monitor:
        harness.Processes.stop(monitor)
    bridge.stop()
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rate", type=int, default=1000)
    parser.add_argument("--seconds", type=int, default=10)
    args = parser.parse_args()
    processes = harness.Processes()
    temp = harness.TempDir()
    try:
        jack = harness.JackServer(processes, harness.base_environment(temp)).start()
        without = run(processes, jack.env, args.rate, args.seconds, watch=False)
        watched = run(processes, jack.env, args.rate, args.seconds, watch=True)
    finally:
        processes.stop_all()
    print("rate %d/s each way for %d s" % (args.rate, args.seconds))
    print("without a monitor:", without)
    print("with a monitor:   ", watched)
    lost = 2 * watched["sent each way"] - watched["monitor: network -> port"] - watched["monitor: port -> network"]
    print("lines lost: %d; announced as lost: %d" % (lost, watched["lines announced as lost"]))
    if without["bridge CPU s"] > 0:
        print("bridge CPU with / without a monitor: %.2f" % (watched["bridge CPU s"] / without["bridge CPU s"]))
    return 0 if lost == 0 and watched["lines announced as lost"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
