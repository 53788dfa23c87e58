"""The tray in a real panel: xfce4-panel's status tray under Xvfb shows the
bridge's icon; a right click opens its menu (with one USB device connected),
a screenshot of which is kept for a reviewer, and the menu's last entry,
Exit, ends the bridge with 0.

Runs in private network, mount and PID namespaces: every process of the
desktop ends with the test."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures", "usbmuxd"))
import harness  # noqa: E402
from usbmuxd_standin import UsbmuxdStandIn  # noqa: E402

_PID_MARK = "QUORVANE_E2E_IN_PIDNS"
if not os.environ.get(_PID_MARK):
    # As PID 1 of its namespace, this script takes every process of the
    # desktop with it when it ends, however it ends.
    os.execvpe("unshare", ["unshare", "--pid", "--fork", "--kill-child", "--mount-proc", sys.executable] + sys.argv,
               dict(os.environ, **{_PID_MARK: "1"}))
harness.enter_private_network()

import dbus  # noqa: E402

ARTIFACTS = os.path.join(harness.BUILD_DIR, "artifacts")
SCREENSHOT = os.path.join(ARTIFACTS, "linux-tray-menu.png")
CONVERT = "/usr/bin/convert"
WIDTH, HEIGHT = 640, 400
PANEL_SIZE = 32
# The icon's background colour (resources/make-icon.sh), give or take its shading.
ICON_BLUE = (0x1D, 0x4E, 0xA8)

PANEL_CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="%d"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
""" % PANEL_SIZE


# Where screenshots are taken: the test's own directory (in a PID namespace
# every run of this test has the same pid).
SHOTS = harness.TempDir(prefix="quorvane-panel-shots-")


def screen(display, path=None):
    """The root window's pixels as RGB bytes; also written to `path` as PNG."""
    shot = path or SHOTS.join("shot.png")
    subprocess.run(["import", "-display", display, "-window", "root", shot], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pixels = subprocess.run([CONVERT, shot, "-depth", "8", "rgb:-"], check=True, capture_output=True).stdout
    if path is None:
        os.unlink(shot)
    return pixels


def icon_centre(pixels):
    """The middle of the icon's blue in the panel strip, or None."""
    xs, ys = [], []
    for y in range(PANEL_SIZE):
        for x in range(WIDTH):
            r, g, b = pixels[(y * WIDTH + x) * 3:(y * WIDTH + x) * 3 + 3]
            if all(abs(c - e) <= 40 for c, e in zip((r, g, b), ICON_BLUE)):
                xs.append(x)
                ys.append(y)
    if len(xs) < 20:
        return None
    return (min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2


def settle(display):
    """Waits until two screenshots in a row are the same."""
    last = [screen(display)]

    def unchanged():
        now = screen(display)
        same, last[0] = now == last[0], now
        return same
    harness.wait_until(unchanged, 5.0, what="the screen to settle")


def changed_below_panel(before, after):
    """Pixels that differ below the panel: a menu drawn there."""
    start = PANEL_SIZE * WIDTH * 3
    return sum(1 for a, b in zip(before[start::3], after[start::3]) if a != b)


class RealPanelTest(unittest.TestCase):
    def setUp(self):
        self.processes = harness.Processes()
        self.temp = harness.TempDir()
        os.makedirs(ARTIFACTS, exist_ok=True)

    def tearDown(self):
        self.processes.stop_all()

    def start_display(self):
        return harness.start_xvfb(self.processes, self.temp.join("xvfb.log"), "%dx%dx24" % (WIDTH, HEIGHT))[1]

    def desktop_environment(self, display):
        home = self.temp.join("home")
        config = os.path.join(home, ".config", "xfce4", "xfconf", "xfce-perchannel-xml")
        os.makedirs(config)
        with open(os.path.join(config, "xfce4-panel.xml"), "w") as f:
            f.write(PANEL_CONFIG)
        runtime = self.temp.join("runtime")
        os.makedirs(runtime, mode=0o700)
        bus = os.path.join(runtime, "bus")
        env = dict(os.environ, DISPLAY=display, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                   XDG_RUNTIME_DIR=runtime, NO_AT_BRIDGE="1", DBUS_SESSION_BUS_ADDRESS="unix:path=" + bus)
        for name in ("XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        # The desktop's own session bus, with activation, as a login would start it.
        self.processes.start(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus],
                             env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        harness.wait_until(lambda: self._bus_answers(env), 10.0, what="the session bus")
        return env

    @staticmethod
    def _bus_answers(env):
        try:
            dbus.bus.BusConnection(env["DBUS_SESSION_BUS_ADDRESS"]).close()
            return True
        except dbus.exceptions.DBusException:
            return False

    def test_the_panel_shows_the_icon_and_its_menu_exits_the_bridge(self):
        display = self.start_display()
        env = self.desktop_environment(display)
        panel_log = self.temp.join("panel.log")
        try:
            self.show_menu_and_exit(display, env, panel_log)
        except Exception as error:
            with open(panel_log, errors="replace") as f:
                raise AssertionError("%s\nxfce4-panel said:\n%s" % (error, f.read())) from error

    def show_menu_and_exit(self, display, env, panel_log):
        bus = dbus.bus.BusConnection(env["DBUS_SESSION_BUS_ADDRESS"])
        with open(panel_log, "w") as log:
            panel = self.processes.start(["xfce4-panel", "--disable-wm-check"], env=env,
                                         stdout=log, stderr=subprocess.STDOUT)
        harness.wait_until(lambda: panel.poll() is not None or bus.name_has_owner("org.kde.StatusNotifierWatcher"),
                           20.0, what="the panel's StatusNotifierWatcher")
        self.assertIsNone(panel.poll(), "xfce4-panel ended")

        # One device on a USB cable, so that the menu shows every kind of entry.
        usbmuxd = UsbmuxdStandIn(self.temp.join("usbmuxd.sock"))
        self.addCleanup(usbmuxd.stop)
        device = usbmuxd.add_device("00008101-000A1B2C3D4E5F01")
        bridge_env = harness.with_fake_bus(
            harness.base_environment(self.temp, USBMUXD_SOCKET_ADDRESS=usbmuxd.address))
        for name in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "HOME"):
            bridge_env[name] = env[name]
        bridge = harness.Bridge(self.processes, bridge_env).start().wait_running()
        usbmuxd.wait_stream(device, timeout=10.0)
        menu = dbus.Interface(bus.get_object("org.kde.StatusNotifierItem-%d-1" % bridge.process.pid, "/MenuBar",
                                             introspect=False), "com.canonical.dbusmenu")

        def labels():
            _, (_, _, children) = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
            return [str(child[1].get("label", "-")) for child in children]
        harness.wait_until(lambda: "1 USB Connection" in labels(), 10.0, what="the device in the menu")

        centre = harness.wait_until(lambda: icon_centre(screen(display)), 15.0, what="the icon in the panel")
        before = screen(display)
        subprocess.run(["xdotool", "mousemove", str(centre[0]), str(centre[1]), "click", "3"], env=env, check=True)
        harness.wait_until(lambda: changed_below_panel(before, screen(display)) > 2000, 10.0,
                           what="the menu to be drawn")
        settle(display)  # past any fade-in: the screenshot is for a reviewer's eyes
        screen(display, SCREENSHOT)
        self.assertIsNone(bridge.process.poll(), bridge.stderr())

        # Up from the top wraps round to the last entry: Exit.
        subprocess.run(["xdotool", "key", "Up", "Return"], env=env, check=True)
        self.assertEqual(bridge.wait(timeout=10), 0)
        harness.wait_until(lambda: icon_centre(screen(display)) is None, 10.0, what="the icon to leave the panel")

if __name__ == "__main__":
    unittest.main()
