"""Usage reports of the whole bridge, sent to a capture server on 127.0.0.1: what
is sent, that DO_NOT_TRACK and an empty key turn them off, and that the client's
lines reach the user only at QUORVANE_LOG=debug."""

import json
import os
import re
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))
import harness  # noqa: E402
from http_capture_server import CaptureServer  # noqa: E402

harness.enter_private_network()


def start_silent_name_server(temp):
    """A name server on this namespace's address that reads every query and never answers, as on a
    network that drops packets; /etc/resolv.conf points at it for this test's mount namespace, and
    /etc/nsswitch.conf asks nothing but it and /etc/hosts, so that no query can reach a resolver
    service of the machine (systemd-resolved's NSS module would ask the host's daemon)."""
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind((harness.NAMESPACE_ADDRESS, 53))
    queries = []

    def drop():
        while True:
            try:
                queries.append(server.recv(512))
            except OSError:
                return

    threading.Thread(target=drop, daemon=True).start()
    resolv = temp.join("resolv.conf")
    with open(resolv, "w") as f:
        f.write("nameserver %s\n" % harness.NAMESPACE_ADDRESS)
    nsswitch = temp.join("nsswitch.conf")
    with open(nsswitch, "w") as f:
        f.write("hosts: files dns\n")
    subprocess.run(["mount", "--bind", resolv, "/etc/resolv.conf"], check=True)
    subprocess.run(["mount", "--bind", nsswitch, "/etc/nsswitch.conf"], check=True)
    return server, queries

MACHINE_TO_ARCH = {"x86_64": "x86_64", "aarch64": "arm64", "i686": "x86", "i386": "x86"}


class AnalyticsTest(unittest.TestCase):
    def setUp(self):
        self.processes = harness.Processes()
        self.temp = harness.TempDir()

    def tearDown(self):
        self.processes.stop_all()

    def start_capture(self, **options):
        capture = CaptureServer(**options).start()
        self.addCleanup(capture.stop)
        return capture

    def environment(self, capture, **overrides):
        settings = {
            "QUORVANE_ANALYTICS_APP_KEY": "A-SH-e2e",
            "QUORVANE_ANALYTICS_HOST": "http://127.0.0.1:%d/" % capture.port if capture else "",
            "LANG": "de_DE.UTF-8",
            "no_proxy": "*",
            "QUORVANE_LOG": "debug",
        }
        settings.update(overrides)
        env = harness.base_environment(self.temp, **settings)
        for name in ("LC_ALL", "LC_MESSAGES", "DO_NOT_TRACK"):
            env.pop(name, None)
        env.update(overrides)
        return harness.with_fake_bus(env)

    def test_start_posts_one_app_started_event(self):
        capture = self.start_capture()
        started_at = int(time.time())
        bridge = harness.Bridge(self.processes, self.environment(capture)).start().wait_running()
        capture.wait_for(lambda c: len(c.requests) >= 1, 15)
        self.assertEqual(bridge.stop(), 0)
        self.assertEqual(len(capture.requests), 1)

        request = capture.requests[0]
        self.assertEqual((request["method"], request["path"]), ("POST", "/api/v0/events"))
        headers = dict(request["headers"])
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertEqual(headers["App-Key"], "A-SH-e2e")
        self.assertEqual(headers["User-Agent"], "Quorvane Bridge")

        body = request["body"].decode()
        self.assertNotRegex(body, r"\s")
        events = json.loads(body, object_pairs_hook=lambda pairs: pairs)
        self.assertEqual(len(events), 1)
        event = dict(events[0])
        self.assertEqual([k for k, _ in events[0]], ["timestamp", "sessionId", "eventName", "systemProps", "props"])
        self.assertEqual(event["eventName"], "app_started")
        self.assertEqual(event["props"], [("arch", MACHINE_TO_ARCH.get(os.uname().machine, "unknown"))])
        self.assertRegex(event["timestamp"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertRegex(event["sessionId"], r"^\d{18}$")
        self.assertLessEqual(abs(int(event["sessionId"][:10]) - started_at), 60)
        self.assertEqual(event["systemProps"], [
            ("isDebug", False),
            ("locale", "de"),
            ("osName", "Linux"),
            ("osVersion", os.uname().release),
            ("appVersion", "1.8.0.155"),
            ("appBuildNumber", "155"),
            ("sdkVersion", "v-analytics@1.0.0"),
        ])
        self.assertIn("Analytics: Started, sending to 'http://127.0.0.1:%d/api/v0/events'.\n" % capture.port,
                      bridge.stderr())

    def test_exit_is_not_delayed_by_a_stalled_service(self):
        capture = self.start_capture(hold=True)
        bridge = harness.Bridge(self.processes, self.environment(capture)).start().wait_running()
        self.assertTrue(capture.wait_for(lambda c: len(c.requests) >= 1, 15), "no request arrived")
        before = time.monotonic()
        self.assertEqual(bridge.stop(timeout=30), 0)
        took = time.monotonic() - before
        # An exit that waited for the request would take the 10 s network time-out.
        self.assertLess(took, 5.0)
        self.assertTrue(capture.wait_for(lambda c: 1 in c.closed, 10), "the request was not closed")
        self.assertIn("Analytics: Sending cancelled: the bridge is ending; undelivered events are dropped.\n",
                      bridge.stderr())

    def test_a_stop_ends_within_a_second_while_the_host_name_is_being_resolved(self):
        server, queries = start_silent_name_server(self.temp)
        self.addCleanup(server.close)
        self.addCleanup(subprocess.run, ["umount", "/etc/resolv.conf"])
        self.addCleanup(subprocess.run, ["umount", "/etc/nsswitch.conf"])
        env = self.environment(None, QUORVANE_ANALYTICS_HOST="https://reports.quorvane-test.invalid/")
        stops = (("SIGINT", lambda bridge: bridge.stop(harness.signal.SIGINT, timeout=30)),
                 ("SIGTERM", lambda bridge: bridge.stop(timeout=30)),
                 ("--install", lambda bridge: (harness.run_bridge(env, ["--install"]).returncode, bridge.wait(30))[1]))
        for name, stop in stops:
            with self.subTest(stop=name):
                del queries[:]
                bridge = harness.Bridge(self.processes, env).start().wait_running()
                harness.wait_until(lambda: queries, 15, what="a name query")
                before = time.monotonic()
                self.assertEqual(stop(bridge), 0)
                took = time.monotonic() - before
                print("%s: the bridge ended %.3f s after the stop" % (name, took), file=sys.stderr)
                self.assertLess(took, 1.0)
                stderr = bridge.stderr()
                self.assertNotIn("will retry", stderr)
                self.assertIn("Analytics: Sending cancelled: the bridge is ending", stderr)

    def test_settings_turn_reports_off_quietly(self):
        for name, overrides in (("empty key", {"QUORVANE_ANALYTICS_APP_KEY": ""}),
                                ("DO_NOT_TRACK=1", {"DO_NOT_TRACK": "1"}),
                                ("DO_NOT_TRACK=true", {"DO_NOT_TRACK": "true"})):
            with self.subTest(name):
                capture = self.start_capture()
                bridge = harness.Bridge(self.processes, self.environment(capture, **overrides)).start().wait_running()
                self.assertEqual(bridge.stop(), 0)
                # Turned off on purpose: nothing to warn about, even at the debug level.
                self.assertNotIn("Analytics", bridge.stderr())
                self.assertEqual(capture.connections, 0)

    def test_reports_are_sent_without_a_word_below_the_debug_level(self):
        for level in ("", "info"):
            with self.subTest(QUORVANE_LOG=level):
                capture = self.start_capture()
                overrides = {"DO_NOT_TRACK": "0"}
                if level:
                    overrides["QUORVANE_LOG"] = level
                env = self.environment(capture, **overrides)
                if not level:
                    env.pop("QUORVANE_LOG")
                bridge = harness.Bridge(self.processes, env).start().wait_running()
                self.assertTrue(capture.wait_for(lambda c: len(c.requests) >= 1, 15), "no report arrived")
                self.assertEqual(bridge.stop(), 0)
                self.assertNotIn("Analytics", bridge.stderr())

if __name__ == "__main__":
    unittest.main(verbosity=2)
