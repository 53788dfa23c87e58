"""DNS-SD advertisement of the whole bridge, against a private dbus-daemon and
avahi-daemon inside the test's network namespace; and a bridge without the library."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import avahi_e2e  # noqa: E402
import harness  # noqa: E402
import osc_e2e  # noqa: E402
from avahi_e2e import SERVICE_TYPE, in_private_mounts  # noqa: E402

harness.enter_private_network()

DNSSD_LIBRARY = "/usr/lib/x86_64-linux-gnu/libdns_sd.so.1"


class DnsSdTest(unittest.TestCase):
    def setUp(self):
        self.processes = harness.Processes()
        self.temp = harness.TempDir()
        self.jack = harness.JackServer(self.processes, harness.base_environment(self.temp)).start()
        self.env = dict(self.jack.env)

    def tearDown(self):
        self.processes.stop_all()

    def test_registered_on_12101_with_an_empty_txt_record(self):
        avahi = avahi_e2e.PrivateAvahi(self.processes, self.temp, self.env)
        avahi.start()
        bridge = harness.Bridge(self.processes, dict(self.env, QUORVANE_LOG="info")).start().wait_running()
        resolved = harness.wait_until(avahi.browse, timeout=20, interval=0.2, what="the service to be found")
        self.assertEqual(len(resolved), 1, resolved)
        fields = resolved[0]
        # =;interface;protocol;name;type;domain;host;address;port;txt
        self.assertEqual(fields[4], SERVICE_TYPE)
        self.assertEqual(fields[7], harness.NAMESPACE_ADDRESS)
        self.assertEqual(fields[8], "12101")
        self.assertEqual(fields[9], "")
        # --status names what the apps list and the addresses to type in where they list nothing.
        status = harness.wait_until(lambda: (lambda text: text if "advertised as" in text else None)(
            harness.run_bridge(self.env, ["--status"]).stdout), what="the advertised name in --status")
        self.assertIn('  DNS-SD: advertised as "%s"\n' % fields[3], status)
        self.assertIn("  addresses: %s\n" % harness.NAMESPACE_ADDRESS, status)
        self.assertIsNone(bridge.process.poll())
        self.assertEqual(bridge.stop(), 0)
        self.assertIn('Quorvane Bridge: advertised through DNS-SD as "%s"' % fields[3], bridge.stderr())

    def test_without_avahi_daemon_the_bridge_says_so_in_words(self):
        env = dict(self.env, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + self.temp.join("no-bus"))
        bridge = harness.Bridge(self.processes, env).start().wait_running()
        log = osc_e2e.LineReader(bridge.process.stderr)
        harness.wait_until(lambda: log.has("avahi-daemon is not running: the bridge is not advertised; apps can"
                                           " still reach it by address"), what="the bridge to say so")
        self.assertEqual(bridge.stop(), 0)
        log.read()
        self.assertFalse([line for line in log.lines if "65537" in line], log.lines)

    def test_without_the_library_the_bridge_runs(self):
        library = os.path.realpath(DNSSD_LIBRARY)
        self.assertTrue(os.path.exists(library), "the test needs the DNS-SD library installed to hide it")
        # A copy beside the executable or on LD_LIBRARY_PATH must not stand in for it.
        shadow = self.temp.join("lib")
        os.makedirs(shadow)
        os.symlink(library, os.path.join(shadow, "libdns_sd.so.1"))
        env = dict(self.env, LD_LIBRARY_PATH=shadow)
        process = self.processes.start(in_private_mounts([harness.BRIDGE], ["mount --bind /dev/null " + library]),
                                       env=env, text=True)
        harness.wait_until(lambda: process.poll() is not None or "Quorvane Bridge:out" in self.jack.ports(),
                           what="the bridge's JACK port")
        harness.wait_until(lambda: osc_e2e.udp_port_bound(12101), what="the bridge's OSC socket")
        recorder = osc_e2e.PortRecorder(self.processes, self.env,
                                        os.path.join(harness.BUILD_DIR, "fixtures", "midi_probe"))
        recorder.sync(lambda: subprocess.run(["oscsend", "127.0.0.1", "12101", "/midi", "m", "000000FE"], check=True,
                                             timeout=10))
        subprocess.run(["oscsend", "127.0.0.1", "12101", "/midi", "m", "00403C90"], check=True, timeout=10)
        self.assertEqual(recorder.take(1), ["903C40"])
        self.assertIsNone(process.poll())
        self.assertEqual(harness.Processes.stop(process), 0)


if __name__ == "__main__":
    unittest.main()
