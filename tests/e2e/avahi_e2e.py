"""A private system bus and avahi-daemon inside the test's network namespace."""

import os
import subprocess

import harness

SERVICE_TYPE = "_quorvanebridge._udp"

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={path}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

AVAHI_CONFIG = """[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=qv0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
"""


def in_private_mounts(command, prepare):
    """`command` in a mount namespace of its own, after the shell lines in `prepare`."""
    script = " && ".join(prepare + ['exec "$@"'])
    return ["unshare", "-m", "sh", "-c", script, "sh"] + command


class PrivateAvahi:
    """dbus-daemon and avahi-daemon, each started and stopped on its own.

    `env` gets DBUS_SYSTEM_BUS_ADDRESS at once, so a bridge may start before either daemon."""

    def __init__(self, processes, temp, env):
        self.processes = processes
        self.temp = temp
        self.env = env
        self.bus = temp.join("bus")
        env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + self.bus
        self.avahi = None

    def start_bus(self):
        with open(self.temp.join("bus.conf"), "w") as f:
            f.write(BUS_CONFIG.format(path=self.bus))
        self.processes.start(["dbus-daemon", "--config-file=" + self.temp.join("bus.conf"), "--nofork", "--nopidfile"],
                             env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        harness.wait_until(lambda: os.path.exists(self.bus), what="the private system bus")

    def start_avahi(self):
        with open(self.temp.join("avahi.conf"), "w") as f:
            f.write(AVAHI_CONFIG)
        # avahi-daemon keeps its pid file and socket under /run: give it a /run of its own.
        self.avahi = self.processes.start(in_private_mounts(
            ["avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits", "-f", self.temp.join("avahi.conf")],
            ["mount -t tmpfs tmpfs /run"]), env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        harness.wait_until(self.running, timeout=20, what="avahi-daemon to be running")

    def stop_avahi(self):
        harness.Processes.stop(self.avahi)
        self.avahi = None
        harness.wait_until(lambda: not self.running(), what="avahi-daemon to be gone")

    def start(self):
        self.start_bus()
        self.start_avahi()

    def running(self):
        result = subprocess.run(["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.Avahi", "/",
                                 "org.freedesktop.Avahi.Server.GetState"], env=self.env, capture_output=True, text=True)
        return result.returncode == 0 and "int32 2" in result.stdout

    def browse(self):
        """The resolved registrations of the bridge's service type, as avahi-browse's fields."""
        result = subprocess.run(["avahi-browse", "-t", "-r", "-p", SERVICE_TYPE], env=self.env, capture_output=True,
                                text=True, timeout=30)
        return [line.split(";") for line in result.stdout.splitlines() if line.startswith("=")]
