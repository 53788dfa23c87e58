"""Every setting the bridge and its bus library read is listed, with its default,
where a user looks: --help, the manual page, the README and the user unit's
comments."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

harness.enter_private_network()

SOURCE = os.path.realpath(harness.SOURCE_DIR)
# The bridge's own and those of its components that a user sets for it.
SETTINGS = ("QUORVANE_PEERS", "QUORVANE_PEER_NETWORKS", "QUORVANE_LOG", "QUORVANE_KEYS", "DO_NOT_TRACK",
            "QUORVANE_ANALYTICS_APP_KEY", "QUORVANE_ANALYTICS_HOST", "JACK_DEFAULT_SERVER",
            "BMIDI_REALTIME_DELIVERY", "BMIDI_WRITE_TIMING", "BMIDI_LATENCY_PERIODS", "QUORVANE_REALTIME")
# Read by the code but not set for the bridge: the system's own, where
# libusbmuxd finds usbmuxd (which the Windows build's client reads as it does),
# and PipeWire's client properties, which the bus library only adds to.
SYSTEM_VARIABLES = {"HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "LC_ALL", "LC_MESSAGES", "LANG", "DISPLAY",
                    "PATH", "TMPDIR", "USBMUXD_SOCKET_ADDRESS", "PIPEWIRE_PROPS"}


def read(*parts):
    with open(os.path.join(SOURCE, *parts)) as f:
        return f.read()


def variables_read_by_the_code():
    found = set()
    for folder in ("src", os.path.join("bmidi", "src")):
        for root, _, names in os.walk(os.path.join(SOURCE, folder)):
            for name in names:
                if name.endswith((".cpp", ".h")):
                    with open(os.path.join(root, name)) as f:
                        text = f.read()
                    # Whatever reads them: getenv, or a helper named after the setting.
                    found.update(re.findall(r'getenv\("([A-Z0-9_]+)"\)', text))
                    found.update(re.findall(r'"((?:QUORVANE|BMIDI)_[A-Z0-9_]+)"', text))
    return found - SYSTEM_VARIABLES


class SettingsListedTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        help_run = harness.run_bridge(harness.base_environment(harness.TempDir()), ["--help"])
        assert help_run.returncode == 0, help_run.stderr
        cls.places = {
            "--help": help_run.stdout,
            "the manual page": read("packaging", "quorvane-bridge.1").replace("\\", ""),
            "README.md": read("README.md"),
            "the user unit": read("packaging", "quorvane-bridge.service.in"),
        }

    def test_every_setting_is_listed_everywhere(self):
        for setting in sorted(set(SETTINGS) | variables_read_by_the_code()):
            for place, text in self.places.items():
                with self.subTest(setting=setting, place=place):
                    self.assertTrue(re.search(r"\b%s\b" % setting, text), "not listed")

    def test_help_gives_each_setting_a_default(self):
        lines = self.places["--help"].splitlines()
        for setting in SETTINGS:
            with self.subTest(setting=setting):
                line = next((line for line in lines if line.split()[:1] == [setting]), "")
                self.assertRegex(line, r"^  %s +\[[^]]+\]" % setting)

    def test_the_user_unit_says_how_to_set_them(self):
        for place in ("--help", "README.md", "the user unit", "the manual page"):
            with self.subTest(place=place):
                self.assertIn("systemctl --user edit quorvane-bridge", self.places[place].replace("-\\", "-"))
                self.assertIn("Environment=", self.places[place])


class SettingValuesTest(unittest.TestCase):
    """One bridge per row, on a real JACK server so that the bus library reads its own settings too: what
    it says of the values it is given."""

    @classmethod
    def setUpClass(cls):
        cls.processes = harness.Processes()
        cls.temp = harness.TempDir()
        cls.jack = harness.JackServer(cls.processes, harness.base_environment(cls.temp)).start()

    @classmethod
    def tearDownClass(cls):
        cls.processes.stop_all()

    def run_with(self, settings):
        env = dict(self.jack.env)
        env.pop("DO_NOT_TRACK", None)
        env.update(settings)
        bridge = harness.Bridge(self.processes, env).start().wait_running()
        self.assertEqual(bridge.stop(), 0)
        return bridge.stderr()

    def test_what_the_bridge_says_of_each_value(self):
        nowhere = "http://127.0.0.1:9"  # nothing listens there inside the namespace
        rows = [
            # settings, lines (or parts of lines) said, words never said
            ({"QUORVANE_LOG": "INFO"}, ["Quorvane Bridge: listening on UDP port 12101"], ["not understood"]),
            ({"QUORVANE_LOG": "Debug", "QUORVANE_PEERS": "ANY", "QUORVANE_KEYS": "OFF",
              "QUORVANE_REALTIME": "Off", "BMIDI_WRITE_TIMING": "TIMED", "BMIDI_REALTIME_DELIVERY": "No"},
             [], ["not understood"]),
            ({"QUORVANE_LOG": "verbose"}, ["QUORVANE_LOG=verbose is not understood"], []),
            ({"BMIDI_WRITE_TIMING": "Immediate", "BMIDI_LATENCY_PERIODS": "2"},
             ["BMIDI_LATENCY_PERIODS=2 has no effect with BMIDI_WRITE_TIMING=immediate"], ["not understood"]),
            ({"QUORVANE_ANALYTICS_APP_KEY": "garbage"},
             ["Quorvane Bridge: QUORVANE_ANALYTICS_APP_KEY=garbage is not a key of the form A-<region>-<id>"
              " (region EU, US, or SH with QUORVANE_ANALYTICS_HOST): usage reports are off\n"], ["usage reports are on"]),
            ({"QUORVANE_ANALYTICS_APP_KEY": "A-SH-1", "QUORVANE_ANALYTICS_HOST": "notaurl", "QUORVANE_LOG": "info"},
             ["QUORVANE_ANALYTICS_HOST=notaurl is not a base URL"], ["usage reports are on"]),
            ({"QUORVANE_ANALYTICS_APP_KEY": "A-SH-1", "QUORVANE_LOG": "info"},
             ["QUORVANE_ANALYTICS_HOST, the service's base URL, is not set: usage reports are off"],
             ["usage reports are on"]),
            ({"QUORVANE_ANALYTICS_APP_KEY": "A-US-1", "QUORVANE_ANALYTICS_HOST": nowhere, "DO_NOT_TRACK": "1"},
             [], ["QUORVANE_ANALYTICS", "usage reports"]),
            # Reports on: one line at info, with the way to turn them off; none by default.
            ({"QUORVANE_ANALYTICS_APP_KEY": "A-SH-1", "QUORVANE_ANALYTICS_HOST": nowhere, "QUORVANE_LOG": "info"},
             ["Quorvane Bridge: usage reports are on, sent to %s; DO_NOT_TRACK=1 (or QUORVANE_ANALYTICS_APP_KEY set"
              " to nothing) turns them off\n" % nowhere], ["QUORVANE_ANALYTICS_HOST"]),
            ({"QUORVANE_ANALYTICS_APP_KEY": "A-SH-1", "QUORVANE_ANALYTICS_HOST": nowhere}, [], ["usage reports"]),
        ]
        for settings, said, unsaid in rows:
            with self.subTest(**settings):
                stderr = self.run_with(settings)
                for line in said:
                    self.assertIn(line, stderr)
                for words in unsaid:
                    self.assertNotIn(words, stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
