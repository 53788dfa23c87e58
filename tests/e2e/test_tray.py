"""The tray on a private session bus: the real bridge as a StatusNotifierItem,
a python3-dbusmock StatusNotifierWatcher and notification server standing in
for the desktop, this script calling the menu as panels do, a stub xdg-open
first on PATH and the usbmuxd stand-in for the devices."""

import os
import signal
import socket
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures", "usbmuxd"))
import harness  # noqa: E402
import osc_e2e  # noqa: E402
from usbmuxd_standin import UsbmuxdStandIn  # noqa: E402

harness.enter_private_network()

import dbus  # noqa: E402
from dbus.mainloop.glib import DBusGMainLoop  # noqa: E402
from gi.repository import GLib  # noqa: E402

WATCHER_TEMPLATE = os.path.join(harness.SOURCE_DIR, "tests", "fixtures", "dbus", "status_notifier_watcher.py")
WATCHER = "org.kde.StatusNotifierWatcher"
NOTIFICATIONS = "org.freedesktop.Notifications"
MOCK = "org.freedesktop.DBus.Mock"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
RELEASE_NOTES = "https://www.quorvane.com/quorvane/bridge-releases"
ABOUT_TEXT = ("Quorvane Bridge 1.8.0.155\n"
              "Copyright (C) 2026 Quorvane. All rights reserved.\n"
              "\n"
              "w w w . q u o r v a n e . c o m\n")
NO_TRAY = "no tray icon"
NO_SESSION_BUS = ("Quorvane Bridge: no tray icon: there is no desktop session bus (the bridge was started outside a "
                  "desktop session); it runs without one")

ID_ABOUT, ID_USB_STATUS, ID_TOGGLE_USB, ID_EXIT, ID_RELEASE_NOTES = 2000, 2001, 2005, 2006, 2007

# USB is polled every 3 s; room for one poll on a loaded machine.
WITHIN_ONE_POLL = 5.0

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

XDG_OPEN_STUB = """#!/bin/sh
printf '%%s\\n' "$*" >> %s
"""


def pump():
    context = GLib.MainContext.default()
    while context.iteration(False):
        pass


def wait(predicate, timeout=10.0, what="condition"):
    def pumped():
        pump()
        return predicate()
    return harness.wait_until(pumped, timeout, 0.01, what)


class SessionBus:
    """A private dbus-daemon: allows everything, activates nothing."""

    def __init__(self, processes, temp):
        self.path = temp.join("session-bus")
        config = temp.join("session-bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG % self.path)
        self.address = "unix:path=" + self.path
        self.process = processes.start(["dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.connection = harness.wait_until(self._connect, 10.0, what="the session bus")

    def _connect(self):
        try:
            return dbus.bus.BusConnection(self.address, mainloop=DBusGMainLoop())
        except dbus.exceptions.DBusException:
            return None  # not listening yet

    def has_owner(self, name):
        return bool(self.connection.name_has_owner(name))


class Mock:
    """A python3-dbusmock server on the session bus, from a template."""

    def __init__(self, processes, bus, template, name, path):
        self.bus, self.name, self.path = bus, name, path
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address)
        self.process = processes.start([sys.executable, "-m", "dbusmock", "-t", template], env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        harness.wait_until(lambda: self.process.poll() is not None or bus.has_owner(name), 15.0, what=name)
        if self.process.poll() is not None:
            raise AssertionError("dbusmock for %s ended with %d" % (name, self.process.returncode))
        self.mock = dbus.Interface(bus.connection.get_object(name, path), MOCK)

    def calls(self, method):
        return [list(args) for _, name, args in self.mock.GetCalls() if name == method]

    def emit(self, interface, signal_name, signature, args):
        self.mock.EmitSignal(interface, signal_name, signature, args)

    def stop(self):
        harness.Processes.stop(self.process)
        harness.wait_until(lambda: not self.bus.has_owner(self.name), 10.0, what="%s to leave" % self.name)


class Panel:
    """Calls the bridge's item and menu as desktop panels do."""

    def __init__(self, bus, name):
        self.bus, self.name = bus, name
        obj = bus.connection.get_object(name, "/MenuBar", introspect=False)
        self.menu = dbus.Interface(obj, MENU)
        self.item_object = bus.connection.get_object(name, "/StatusNotifierItem", introspect=False)
        self.item = dbus.Interface(self.item_object, ITEM)
        self.revisions = []
        bus.connection.add_signal_receiver(lambda revision, parent: self.revisions.append(int(revision)),
                                           "LayoutUpdated", MENU, name, "/MenuBar")

    def prop(self, name):
        return self.item_object.Get(ITEM, name, dbus_interface="org.freedesktop.DBus.Properties")

    @staticmethod
    def _entry(item_id, props):
        if props.get("type") == "separator":
            return ("-",)
        entry = (str(props["label"]), int(item_id))
        if "toggle-type" in props:
            entry += ("checked" if int(props.get("toggle-state", 0)) == 1 else "unchecked",)
        if not bool(props.get("enabled", True)):
            entry += ("grayed",)
        return entry

    def layout(self):
        """The entries as an LXQt panel reads them: GetLayout."""
        revision, (root, _, children) = self.menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        assert int(root) == 0
        return [self._entry(child[0], child[1]) for child in children]

    def layout_ids(self):
        _, (_, _, children) = self.menu.GetLayout(0, 1, dbus.Array([], signature="s"))
        return [int(child[0]) for child in children]

    def group_layout(self):
        """The same entries as an xfce panel reads them: the ids, then GetGroupProperties."""
        ids = self.layout_ids()
        answered = self.menu.GetGroupProperties(dbus.Array(ids, signature="i"), dbus.Array([], signature="s"))
        by_id = {int(item_id): props for item_id, props in answered}
        assert sorted(by_id) == sorted(ids), (ids, by_id)
        return [self._entry(i, by_id[i]) for i in ids]

    def click(self, item_id):
        self.menu.Event(item_id, "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))

    def click_group(self, *item_ids):
        events = [(dbus.Int32(i), "clicked", dbus.String("", variant_level=1), dbus.UInt32(0)) for i in item_ids]
        return [int(i) for i in self.menu.EventGroup(dbus.Array(events, signature="(isvu)"))]

    def open_menu(self):
        """What both kinds of panel send before they draw the menu."""
        self.menu.AboutToShow(0)
        self.menu.AboutToShowGroup(dbus.Array([0], signature="i"))
        self.menu.Event(0, "opened", dbus.String("", variant_level=1), dbus.UInt32(0))


ID_CONNECTION_FIRST = 2100


def menu(usb, status=None, connections=()):
    entries = [("About...", ID_ABOUT), ("Release Notes...", ID_RELEASE_NOTES), ("-",)]
    entries.append(("Enable USB Connections", ID_TOGGLE_USB, "checked") if usb
                   else ("Enable USB Connections", ID_TOGGLE_USB))
    if status:
        entries.append((status, ID_USB_STATUS, "grayed"))
    # What is connected: grayed, with its counts, after the menu's own entries and before Exit.
    if connections:
        entries.append(("-",))
        entries += [(line, ID_CONNECTION_FIRST + i, "grayed") for i, line in enumerate(connections)]
    return entries + [("-",), ("Exit", ID_EXIT)]


def device_line(n):
    return "USB 00008101-000A1B2C3D4E5F%02d: 0 messages from it, 0 to it" % n


class TrayTest(unittest.TestCase):
    def setUp(self):
        self.processes = harness.Processes()
        self.temp = harness.TempDir()
        self.bus = SessionBus(self.processes, self.temp)
        self.usbmuxd = UsbmuxdStandIn(self.temp.join("usbmuxd.sock"))
        self.addCleanup(self.usbmuxd.stop)
        stubs = self.temp.join("bin")
        os.mkdir(stubs)
        self.opened = self.temp.join("xdg-open.log")
        with open(os.path.join(stubs, "xdg-open"), "w") as f:
            f.write(XDG_OPEN_STUB % self.opened)
        os.chmod(os.path.join(stubs, "xdg-open"), stat.S_IRWXU)
        self.env = harness.with_fake_bus(harness.base_environment(
            self.temp, USBMUXD_SOCKET_ADDRESS=self.usbmuxd.address, DBUS_SESSION_BUS_ADDRESS=self.bus.address,
            PATH=stubs + os.pathsep + os.environ["PATH"]))

    def tearDown(self):
        self.processes.stop_all()

    def watcher(self):
        return Mock(self.processes, self.bus, WATCHER_TEMPLATE, WATCHER, "/StatusNotifierWatcher")

    def notifications(self):
        return Mock(self.processes, self.bus, "notification_daemon", NOTIFICATIONS, "/org/freedesktop/Notifications")

    def start_bridge(self):
        self.bridge = harness.Bridge(self.processes, self.env).start().wait_running()
        self.name = "org.kde.StatusNotifierItem-%d-1" % self.bridge.process.pid
        return self.bridge

    def wait_registered(self, watcher, count=1):
        wait(lambda: watcher.calls("RegisterStatusNotifierItem") == [[self.name]] * count, 10.0,
             "registration %d with the watcher" % count)

    def assert_running(self):
        self.assertIsNone(self.bridge.process.poll(), self.bridge.stderr())

    def exit_by_menu(self, panel):
        panel.click(ID_EXIT)
        self.assertEqual(self.bridge.wait(), 0)
        wait(lambda: not self.bus.has_owner(self.name), 5.0, "the item to leave the bus")
        return self.bridge.stderr()

    def test_item_registers_shows_the_icon_opens_release_notes_and_exits(self):
        watcher = self.watcher()
        self.start_bridge()
        self.wait_registered(watcher)
        panel = Panel(self.bus, self.name)

        self.assertEqual(panel.prop("Title"), "Quorvane Bridge")
        self.assertEqual(panel.prop("ToolTip")[2], "Quorvane Bridge")
        self.assertEqual(panel.prop("Status"), "Active")
        self.assertEqual(panel.prop("IconName"), "quorvane-bridge")
        self.assertFalse(panel.prop("ItemIsMenu"))
        self.assertEqual(panel.prop("Menu"), "/MenuBar")
        pixmaps = panel.prop("IconPixmap")
        self.assertEqual([(int(w), int(h)) for w, h, _ in pixmaps], [(s, s) for s in (16, 32, 48, 64, 128)])
        for w, h, data in pixmaps:
            self.assertEqual(len(data), w * h * 4)
            # ARGB: a pixel in the middle of the icon is opaque.
            middle = ((h // 2) * w + w // 2) * 4
            self.assertEqual(int(data[middle]), 255)

        panel.click_group(ID_RELEASE_NOTES)
        harness.wait_until(lambda: os.path.exists(self.opened), 5.0, what="xdg-open to run")
        with open(self.opened) as f:
            self.assertEqual(f.read(), RELEASE_NOTES + "\n")
        self.assert_running()
        self.assertNotIn(NO_TRAY, self.exit_by_menu(panel))

    def test_a_late_and_a_restarted_watcher_get_the_item_and_no_desktop_is_logged_once(self):
        self.start_bridge()
        wait(lambda: self.bus.has_owner(self.name), 10.0, "the item on the bus")
        # The bridge answers after its first registration went out, so that
        # one has met no watcher.
        self.assertEqual(Panel(self.bus, self.name).layout(), menu(True))
        watcher = self.watcher()
        self.wait_registered(watcher)
        watcher.stop()
        restarted = self.watcher()
        self.wait_registered(restarted)
        self.assertEqual(Panel(self.bus, self.name).layout(), menu(True))
        restarted.stop()
        self.assertEqual(self.bridge.stop(), 0)
        stderr = self.bridge.stderr()
        logged = [line for line in stderr.splitlines() if NO_TRAY in line]
        self.assertEqual(len(logged), 1, logged)
        # The panel that came later takes the line back, once.
        taken_back = [line for line in stderr.splitlines()
                      if line == "Quorvane Bridge: tray icon shown: a panel shows status icons now"]
        self.assertEqual(len(taken_back), 1, stderr)

    def test_without_a_session_bus_the_bridge_runs_and_says_so_once_in_words(self):
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + self.temp.join("no-bus")
        for level in ("", "info", "debug"):
            with self.subTest(QUORVANE_LOG=level):
                self.env["QUORVANE_LOG"] = level
                self.start_bridge()
                self.assert_running()
                self.assertEqual(self.bridge.stop(), 0)
                stderr = self.bridge.stderr()
                logged = [line for line in stderr.splitlines() if NO_TRAY in line]
                self.assertEqual(logged, [NO_SESSION_BUS], stderr)
                # The system's own words for it only where the user asked for a developer's details.
                detail = [line for line in stderr.splitlines() if line.startswith("Tray: sd_bus_open_user: ")]
                self.assertEqual(len(detail), 1 if level == "debug" else 0, stderr)

    def test_menu_follows_the_usb_link_while_it_is_open(self):
        watcher = self.watcher()
        self.start_bridge()
        self.wait_registered(watcher)
        panel = Panel(self.bus, self.name)
        rows = [
            # (devices listed, USB on, expected menu)
            (0, True, menu(True)),
            (1, True, menu(True, "1 USB Connection", [device_line(1)])),
            (2, True, menu(True, "2 USB Connections", [device_line(1), device_line(2)])),
            (3, True, menu(True, "3 USB Connections", [device_line(1), device_line(2), device_line(3)])),
            (3, False, menu(False)),
        ]
        listed = 0
        usb = True
        for devices, on, expected in rows:
            with self.subTest(devices=devices, usb=on):
                panel.open_menu()
                seen = len(panel.revisions)
                while listed < devices:
                    listed += 1
                    self.usbmuxd.add_device("00008101-000A1B2C3D4E5F%02d" % listed)
                if on != usb:
                    self.assertEqual(panel.click_group(ID_TOGGLE_USB), [])
                    usb = on
                if (devices, on) != (0, True):
                    # Notified without being asked, while the menu is open.
                    wait(lambda: len(panel.revisions) > seen, WITHIN_ONE_POLL, "LayoutUpdated")
                    wait(lambda: panel.layout() == expected, WITHIN_ONE_POLL, "the layout %s" % (expected,))
                self.assertEqual(panel.layout(), expected)
                self.assertEqual(panel.group_layout(), expected)
        self.assertEqual(panel.revisions, sorted(panel.revisions))
        self.exit_by_menu(panel)

    def test_menu_lists_the_apps_with_their_counts_as_it_opens(self):
        watcher = self.watcher()
        self.start_bridge()
        self.wait_registered(watcher)
        panel = Panel(self.bus, self.name)
        panel.open_menu()
        self.assertEqual(panel.layout(), menu(True))
        harness.wait_until(lambda: osc_e2e.udp_port_bound(12101), what="the bridge's OSC socket")
        app = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(app.close)
        app.bind(("127.0.0.1", 0))
        note = b"/midi\0\0\0,m\0\0" + bytes([0x00, 0x40, 0x3C, 0x90])
        for count in (1, 2):
            with self.subTest(messages=count):
                seen = len(panel.revisions)
                app.sendto(note, ("127.0.0.1", 12101))
                expected = menu(True, connections=["App 127.0.0.1: %d message%s from it, 0 to it"
                                                   % (count, "" if count == 1 else "s")])
                # Nothing announces a count; a panel about to open the menu is told it changed.
                wait(lambda: bool(panel.menu.AboutToShow(0)) or panel.layout() == expected, 5.0,
                     "the menu to need an update")
                self.assertGreater(len(panel.revisions), seen)
                self.assertEqual(panel.layout(), expected)
                self.assertEqual(panel.group_layout(), expected)
                self.assertFalse(bool(panel.menu.AboutToShow(0)))  # the same again: nothing to update
        self.exit_by_menu(panel)

    def test_about_box_locks_the_menu_until_it_is_closed(self):
        watcher = self.watcher()
        notifications = self.notifications()
        self.start_bridge()
        self.wait_registered(watcher)
        panel = Panel(self.bus, self.name)

        panel.item.Activate(0, 0)
        wait(lambda: len(notifications.calls("Notify")) == 1, 5.0, "the About box")
        app, replaces, icon, summary, body, actions, hints, timeout = notifications.calls("Notify")[0]
        self.assertEqual((summary, body, list(actions), int(timeout)), ("Quorvane Bridge", ABOUT_TEXT, ["ok", "OK"], 0))
        width, height, stride, alpha, bits, channels, pixels = hints["image-data"]
        self.assertEqual((int(width), int(height), int(stride), bool(alpha), int(bits), int(channels)),
                         (64, 64, 256, True, 8, 4))
        self.assertEqual(len(pixels), 64 * 64 * 4)

        wait(lambda: panel.layout() == [], 5.0, "an empty menu while the About box is open")
        self.assertEqual(panel.group_layout(), [])
        # Entries of a menu drawn before the box opened, and a second Activate: all refused.
        panel.click(ID_EXIT)
        panel.click_group(ID_TOGGLE_USB, ID_RELEASE_NOTES)
        panel.item.Activate(0, 0)
        panel.menu.AboutToShow(0)  # a round trip: every earlier call has been handled
        self.assert_running()
        self.assertEqual(len(notifications.calls("Notify")), 1)
        self.assertFalse(os.path.exists(self.opened))

        notifications.emit(NOTIFICATIONS, "ActionInvoked", "us", [dbus.UInt32(1), "ok"])
        wait(lambda: panel.layout() == menu(True), 5.0, "the menu back after OK")

        # Closed by the server this time (the user dismissed it).
        panel.click(ID_ABOUT)
        wait(lambda: len(notifications.calls("Notify")) == 2, 5.0, "a second About box")
        wait(lambda: panel.layout() == [], 5.0, "an empty menu")
        notifications.emit(NOTIFICATIONS, "NotificationClosed", "uu", [dbus.UInt32(2), dbus.UInt32(2)])
        wait(lambda: panel.layout() == menu(True), 5.0, "the menu back after closing")

        # A notification server that goes away takes the box with it.
        panel.click(ID_ABOUT)
        wait(lambda: panel.layout() == [], 5.0, "an empty menu")
        notifications.stop()
        wait(lambda: panel.layout() == menu(True), 5.0, "the menu back without a server")
        # And with no server at all the About box is only logged, once.
        panel.item.Activate(0, 0)
        panel.menu.AboutToShow(0)
        self.assertEqual(panel.layout(), menu(True))
        stderr = self.exit_by_menu(panel)
        self.assertEqual(len([l for l in stderr.splitlines() if "no About box" in l]), 1, stderr)


if __name__ == "__main__":
    unittest.main()
