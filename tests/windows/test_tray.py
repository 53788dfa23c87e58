"""The tray icon, its menu and the About box of the real quorvane-bridge.exe
under Wine, on the shell desktop of a private Xvfb display.

The bridge is driven as a user and the shell drive it: clicks with xdotool on
the icon and on menu entries, and the icon's callback message posted (or
sent, where the test needs to know it was handled) from a helper process
(tray_tool.exe). A menu belongs to the process that made it, so the helper
cannot read the bridge's entries; instead it draws the expected entries the
same way, at the same place, and the test compares the two on the screen
pixel for pixel: text, order, separators, check mark, grayed line and the
bold default entry all show. The usbmuxd stand-in supplies the devices; a
recorder registered for https stands in for the browser.

One screenshot of the menu and one of the About box are kept in
<build>/artifacts/ for a reviewer.
"""

import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import winharness  # noqa: E402

winharness.enter_private_wine()

from bmidi_probe import BmidiProbe  # noqa: E402

sys.path.insert(0, os.path.join(winharness.FIXTURES_DIR, "usbmuxd"))
from usbmuxd_standin import UsbmuxdStandIn  # noqa: E402

ARTIFACTS = os.path.join(winharness.BUILD_DIR, "artifacts")
RELEASE_NOTES = "https://www.quorvane.com/quorvane/bridge-releases"
ICON_32 = os.path.join(winharness.SOURCE_DIR, "resources", "icon", "icon-32.png")
ID_ABOUT, ID_EXIT = 2000, 2006
VK_ESCAPE = "0x1B"
# Where posted notifications find the cursor: the menu opens below and to the
# right of it, clear of the screen's edges.
MENU_POINT = (300, 200)
DESKTOP_POINT = (100, 100)


def menu_entries(usb_enabled, connections, udids=()):
    """The menu the bridge must show, in tray_tool's notation; `udids` are the connected devices, listed
    with their counts while USB is on."""
    entries = ["About...|default", "Release Notes...", "-",
               "Enable USB Connections" + ("|checked" if usb_enabled else "")]
    if usb_enabled and connections > 0:
        entries.append("%d USB Connection%s|grayed" % (connections, "s" if connections > 1 else ""))
    if usb_enabled and udids:
        entries.append("-")
        entries += ["USB %s: 0 messages from it, 0 to it|grayed" % udid for udid in udids]
    return entries + ["-", "Exit"]


def rect_fields(line):
    """(left, top, right, bottom) of a "<what>\t<l>\t<t>\t<r>\t<b>" line."""
    return tuple(int(value) for value in line.split("\t")[-4:])


def centre(rect):
    return ((rect[0] + rect[2]) // 2, (rect[1] + rect[3]) // 2)


class Desktop:
    """The screen, the mouse and the tray helper of one Wine prefix."""

    def __init__(self, wine, temp):
        self.wine = wine
        self.temp = temp
        self.shots = 0

    # -- the helper
    def tool(self, *args):
        return self.wine.run(winharness.tool("tray_tool.exe"), list(args), timeout=60)

    def tool_ok(self, *args):
        result = self.tool(*args)
        if result.returncode != 0:
            raise AssertionError("tray_tool %s: exit %d, %r" % (" ".join(args), result.returncode, result.stdout))
        return result.stdout.replace("\r", "").splitlines()

    def notify(self, mouse):
        self.tool_ok("notify", mouse)

    def notify_handled(self, mouse):
        """Sends the notification and returns once the bridge has handled it."""
        return self.tool_ok("notify", mouse, "send") == ["handled"]

    def menu_rect(self, seconds=20):
        return rect_fields(self.tool_ok("menu", str(seconds))[0])

    def menu_open(self):
        return self.tool("nomenu").returncode != 0

    def wait_menu_closed(self):
        winharness.wait_until(lambda: not self.menu_open(), 20, 0.05, "the menu to close")

    def press_escape(self):
        self.tool_ok("key", VK_ESCAPE)
        self.wait_menu_closed()

    def icon_rect(self, window=None):
        return rect_fields(self.tool_ok("icon", "20", *([window] if window else []))[0])

    def about_box(self, seconds=20):
        box = {"text": []}
        for line in self.tool_ok("about", str(seconds)):
            what, _, value = line.partition("\t")
            if what == "text":
                box["text"].append(value)
            elif what in ("box", "icon", "ok"):
                box[what] = rect_fields(line)
            else:
                box[what] = True
        return box

    def boxes(self):
        return int(self.tool_ok("boxes")[0])

    # -- the mouse
    def xdotool(self, *args):
        subprocess.run(["xdotool"] + list(args), env=self.wine.env, check=True, timeout=30)

    def move(self, point):
        self.xdotool("mousemove", str(point[0]), str(point[1]))

    def click(self, point, button=1):
        self.xdotool("mousemove", str(point[0]), str(point[1]), "click", str(button))

    # -- the screen
    def grab(self, rect=None, name=None):
        self.shots += 1
        path = self.temp.join(name or "shot-%d.png" % self.shots)
        command = ["import", "-window", "root"]
        if rect is not None:
            command += ["-crop", "%dx%d+%d+%d" % (rect[2] - rect[0], rect[3] - rect[1], rect[0], rect[1]), "+repage"]
        subprocess.run(command + [path], env=self.wine.env, check=True, timeout=30)
        return path

    @staticmethod
    def differing_pixels(first, second, fuzz="0%"):
        result = subprocess.run(["compare", "-metric", "AE", "-fuzz", fuzz, first, second, "null:"],
                                capture_output=True, text=True, timeout=30)
        if result.returncode == 2:
            raise AssertionError("compare failed: " + result.stderr)
        return int(float(result.stderr.split()[0]))

    @staticmethod
    def colours(picture):
        return int(subprocess.run(["convert", picture, "-format", "%k", "info:"], capture_output=True, text=True,
                                  check=True, timeout=30).stdout)

    def keep(self, path, name):
        os.makedirs(ARTIFACTS, exist_ok=True)
        shutil.copyfile(path, os.path.join(ARTIFACTS, name))

    # -- menus
    def reference_menu(self, entries, point):
        """Draws the expected menu as the bridge would with the cursor at
        `point`; returns its rectangle, its items' rectangles and a picture of
        it, and closes it again. The cursor stays away from the icon meanwhile:
        resting on the icon, it brings up the icon's tooltip over the menu."""
        self.move(DESKTOP_POINT)
        process = self.wine.start(winharness.tool("tray_tool.exe"), ["draw", str(point[0]), str(point[1])] + entries,
                                  text=True)
        reader = winharness.LineReader(process)
        lines = reader.wait_for(lambda l: len([x for x in l if x.startswith("item")]) == len(entries), 20,
                                what="the reference menu's layout")
        rect = rect_fields(lines[0])
        items = [rect_fields(line) for line in lines[1:]]
        pictures = []

        def settled():
            # Drawn: its text is on it (antialiased text brings many colours) and it no longer changes.
            pictures.append(self.grab(rect))
            return (len(pictures) > 1 and self.colours(pictures[-1]) >= 10 and
                    self.differing_pixels(pictures[-2], pictures[-1]) == 0)

        winharness.wait_until(settled, 10, 0.05, "the reference menu to be drawn")
        self.press_escape()
        self.assertEnded(process)
        return rect, items, pictures[-1]

    @staticmethod
    def assertEnded(process):
        if process.wait(timeout=20) != 0:
            raise AssertionError("tray_tool draw ended with %d" % process.returncode)

    def check_menu(self, point, open_menu, entries, what, keep=None):
        """Puts the cursor at `point`, opens the bridge's menu with `open_menu`
        and checks that it shows exactly `entries`; returns the entries'
        rectangles. The menu stays open.

        The bridge builds its menu from the state of the moment, and a device
        counts a little after its stream opens: a menu that does not match is
        closed and opened again until a deadline."""
        rect, items, reference = self.reference_menu(entries, point)
        deadline = time.monotonic() + 20
        while True:
            self.move(point)
            open_menu()
            shown = self.menu_rect()
            picture = self.grab(shown)
            settle = time.monotonic() + 2
            while shown == rect and self.differing_pixels(picture, reference) != 0 and time.monotonic() < settle:
                time.sleep(0.05)
                picture = self.grab(shown)
            if shown == rect and self.differing_pixels(picture, reference) == 0:
                break
            self.press_escape()
            if time.monotonic() >= deadline:
                self.keep(reference, "failed-%s-expected.png" % what)
                self.keep(picture, "failed-%s-shown.png" % what)
                raise AssertionError("%s: the bridge's menu at %r differs from %r at %r (pictures in %s)" %
                                     (what, shown, entries, rect, ARTIFACTS))
        if keep:
            self.keep(self.grab(), keep)
        return items


class TrayUnderWineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.processes = winharness.Processes()
        cls.temp = winharness.TempDir("quorvane-win-tray-")
        cls.wine = winharness.Wine(cls.processes, cls.temp)
        cls.wine.install_system_library(winharness.tool("bmidilib2.dll"), "bmidilib2.dll")
        cls.desktop = Desktop(cls.wine, cls.temp)
        # The browser of this prefix: a recorder of the addresses it is asked to open.
        cls.opened = cls.temp.join("opened.txt")
        command = '"%s" "%s" "%%1"' % (winharness.windows_path(winharness.tool("url_recorder.exe")),
                                       winharness.windows_path(cls.opened))
        result = cls.wine.run("reg", ["add", "HKCR\\https\\shell\\open\\command", "/ve", "/d", command, "/f"])
        if result.returncode != 0:
            raise AssertionError("cannot register the recorder: " + result.stdout + result.stderr)
        cls.probe = BmidiProbe()

    @classmethod
    def tearDownClass(cls):
        cls.wine.stop()
        cls.processes.stop_all()
        cls.probe.stop()

    def start_bridge(self):
        self.usbmuxd = UsbmuxdStandIn(tcp=("127.0.0.1", 0))
        self.addCleanup(self.usbmuxd.stop)
        env = winharness.bridge_environment(self.wine, self.probe, USBMUXD_SOCKET_ADDRESS=self.usbmuxd.address)
        bridge = self.wine.start(winharness.BRIDGE_EXE, env=env, text=True)
        self.addCleanup(self.end_bridge, bridge)
        winharness.wait_until(lambda: bridge.poll() is not None or winharness.window_exists(self.wine), 30, 0.1,
                              "the bridge's window")
        self.assertIsNone(bridge.poll(), "the bridge ended at start")
        self.window = self.desktop.tool_ok("window")[0]
        self.icon = self.desktop.icon_rect()
        return bridge

    def end_bridge(self, bridge):
        if bridge.poll() is None:
            self.wine.run(winharness.tool("window_tool.exe"), ["close"])
            winharness.Processes.stop(bridge, timeout=20)

    def opened_pages(self):
        if not os.path.exists(self.opened):
            return []
        with open(self.opened) as f:
            return f.read().splitlines()

    def assert_running_and_quiet(self, bridge, what):
        """Nothing came of the last action: no box, no page, still running."""
        self.assertIsNone(bridge.poll(), what + ": the bridge ended")
        self.assertEqual(self.desktop.boxes(), 0, what + ": a box opened")
        self.assertEqual(self.opened_pages(), [], what + ": a page was opened")

    def test_menu_follows_usb_and_its_entries_act(self):
        desktop = self.desktop
        bridge = self.start_bridge()
        icon = centre(self.icon)

        # A left click on the icon, no device yet; a click on the desktop dismisses the menu.
        desktop.check_menu(icon, lambda: desktop.click(icon), menu_entries(True, 0), "no-device")
        desktop.click(DESKTOP_POINT)
        desktop.wait_menu_closed()
        self.assert_running_and_quiet(bridge, "dismissing")

        # Devices count once their stream is open; the link polls every 3 s.
        udids = ["00008030-quorvane-tray-1", "00008030-quorvane-tray-2"]
        first = self.usbmuxd.add_device(udids[0])
        self.usbmuxd.wait_stream(first, timeout=20)
        desktop.check_menu(MENU_POINT, lambda: desktop.notify("rup"), menu_entries(True, 1, udids[:1]), "one-device")
        desktop.press_escape()
        self.assert_running_and_quiet(bridge, "escape")

        second = self.usbmuxd.add_device(udids[1])
        self.usbmuxd.wait_stream(second, timeout=20)
        items = desktop.check_menu(icon, lambda: desktop.click(icon, button=3), menu_entries(True, 2, udids),
                                   "two-devices", keep="tray-menu.png")
        # The right button chooses too.
        desktop.click(centre(items[3]), button=3)
        desktop.wait_menu_closed()

        # Switched off: no check mark and no status line, with both devices still connected.
        items = desktop.check_menu(MENU_POINT, lambda: desktop.notify("lup"), menu_entries(False, 2), "usb-off")
        desktop.click(centre(items[3]))
        desktop.wait_menu_closed()

        # On again: the open connections count at once, without a new stream.
        items = desktop.check_menu(MENU_POINT, lambda: desktop.notify("rup"), menu_entries(True, 2, udids),
                                   "usb-on-again")
        self.assertEqual((len(first.streams), len(second.streams)), (1, 1))
        desktop.click(centre(items[1]))
        winharness.wait_until(self.opened_pages, 20, 0.05, "the release notes to be opened")
        self.assertEqual(self.opened_pages(), [RELEASE_NOTES])
        self.assertEqual(desktop.boxes(), 0)

        entries = menu_entries(True, 2, udids)
        items = desktop.check_menu(MENU_POINT, lambda: desktop.notify("rup"), entries, "exit")
        desktop.click(centre(items[entries.index("Exit")]))
        desktop.wait_menu_closed()
        self.assertEqual(bridge.wait(timeout=20), 0)
        # Wine's taskbar also drops the icon of a window that is gone, within
        # 2 s; that the bridge deletes it itself is the window procedure's unit test.
        self.assertEqual(desktop.tool("noicon", "20", self.window).returncode, 0, "the icon stayed")
        self.assertFalse(winharness.window_exists(self.wine))

    def test_about_box_holds_the_menu_and_every_command_while_open(self):
        desktop = self.desktop
        bridge = self.start_bridge()

        desktop.notify("ldbl")
        box = desktop.about_box()
        text = box["text"]
        self.assertEqual(len(text), 5, text)  # four lines, each ended by a line feed
        self.assertEqual(text[0], "Quorvane Bridge 1.8.0.155")
        self.assertRegex(text[1], r"^Copyright .*Quorvane")
        self.assertEqual(text[2:4], ["", "w w w . q u o r v a n e . c o m"])
        self.assertEqual(text[4], "")
        self.assertIn("ok", box)
        self.assertNotIn("cancel", box)
        # The executable's own icon, as its 32-pixel image shows on the box's background.
        shot = desktop.grab(name="about-box.png")
        desktop.keep(shot, "about-box.png")
        icon = desktop.grab(box["icon"])
        background = subprocess.run(["convert", shot, "-format", "%%[pixel:p{%d,%d}]" % (box["box"][0] + 8,
                                                                                            box["icon"][1] - 4), "info:"],
                                    capture_output=True, text=True, check=True).stdout
        expected = self.temp.join("icon-on-box.png")
        subprocess.run(["convert", ICON_32, "-background", background, "-flatten", expected], check=True)
        self.assertEqual(Desktop.differing_pixels(icon, expected, fuzz="2%"), 0, "the box shows another icon")

        # A click on the icon shows no menu; a double-click opens no second box.
        for mouse in ("rup", "lup"):
            self.assertTrue(desktop.notify_handled(mouse))
            self.assertFalse(desktop.menu_open(), mouse + " opened a menu over the About box")
        self.assertTrue(desktop.notify_handled("ldbl"))
        self.assertEqual(desktop.boxes(), 1)
        # Every command is refused while the box is open, "Exit" too.
        for command in (ID_ABOUT, ID_EXIT):
            self.assertEqual(desktop.tool_ok("command", str(command)), ["1"])
        self.assertEqual(desktop.boxes(), 1)

        desktop.click(centre(box["ok"]))
        winharness.wait_until(lambda: desktop.boxes() == 0, 20, 0.05, "the About box to close")
        self.assertIsNone(bridge.poll(), "the refused Exit ended the bridge")

        # Closed, the lock is gone: the menu opens, and Exit is obeyed.
        desktop.check_menu(MENU_POINT, lambda: desktop.notify("rup"), menu_entries(True, 0), "after-about")
        desktop.press_escape()
        self.assertEqual(desktop.tool_ok("command", str(ID_EXIT)), ["0"])
        self.assertEqual(bridge.wait(timeout=20), 0)

    def test_icon_comes_back_when_the_taskbar_restarts(self):
        self.start_bridge()
        self.desktop.tool_ok("restart-taskbar")
        self.assertEqual(self.desktop.icon_rect(), self.icon)


if __name__ == "__main__":
    unittest.main(verbosity=2)
