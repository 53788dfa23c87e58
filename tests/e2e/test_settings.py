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
SYSTEM_VARIABLES = {"HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "LC_ALL", "LC_MESSAGES", "LANG", "DISPLAY",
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

    def run_with(self, settings, file_text=None):
        """The bridge's stderr from start to stop and its --status, with `settings` in the environment (None:
        unset) and a settings file of `file_text` (None: no file)."""
        env = dict(self.jack.env)
        env.pop("DO_NOT_TRACK", None)
        env["XDG_CONFIG_HOME"] = harness.TempDir().path
        if file_text is not None:
            os.makedirs(os.path.join(env["XDG_CONFIG_HOME"], "quorvane-bridge"))
            with open(self.file_of(env), "w") as f:
                f.write(file_text)
        for name, value in settings.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        bridge = harness.Bridge(self.processes, env).start().wait_running()
        answers = []
        harness.wait_until(lambda: answers.append(harness.run_bridge(env, ["--status"])) or
                           "is starting" not in answers[-1].stdout, what="the status of a bridge that has started")
        status = answers[-1]
        self.assertEqual(status.returncode, 0, status.stdout + status.stderr)
        self.assertEqual(bridge.stop(), 0)
        return bridge.stderr(), status.stdout, env

    @staticmethod
    def file_of(env):
        return os.path.join(env["XDG_CONFIG_HOME"], "quorvane-bridge", "bridge.conf")

    def test_the_settings_file_under_the_environment(self):
        rows = [
            # environment, file, lines said (%s: the file's path), in --status (%s: the file's path)
            ({}, None, [], ["Settings (file %s, not there)\n  QUORVANE_ANALYTICS_APP_KEY=  (the environment)"]),
            ({}, "# mine\nQUORVANE_LOG=INFO\n",
             ["Quorvane Bridge: settings read from %s", "Quorvane Bridge: listening on UDP port 12101"],
             ["Settings (file %s)", "  QUORVANE_LOG=INFO  (the file, line 2)"]),
            # The environment wins, also when it sets a variable to nothing.
            ({"QUORVANE_LOG": ""}, "QUORVANE_LOG=info\n", [], ["  QUORVANE_LOG=  (the environment)"]),
            # The bus library reads the same file: its own settings, and the server libjack joins.
            ({"JACK_DEFAULT_SERVER": None},
             "JACK_DEFAULT_SERVER=%s\nBMIDI_WRITE_TIMING=immediate\nBMIDI_LATENCY_PERIODS=2\n" % self.jack.name,
             ["Quorvane Bridge: BMIDI_LATENCY_PERIODS=2 has no effect with BMIDI_WRITE_TIMING=immediate"],
             ['server "%s"' % self.jack.name, "immediate", "  JACK_DEFAULT_SERVER=%s  (the file, line 1)"
              % self.jack.name]),
            ({"QUORVANE_ANALYTICS_APP_KEY": None}, "QUORVANE_PEERS any\n\nQUORVANE_KEY=off\nQUORVANE_ANALYTICS_APP_KEY=garbage\n",
             ['Quorvane Bridge: %s line 1: "QUORVANE_PEERS any" is not NAME=value; the line is left out',
              'Quorvane Bridge: %s line 3: "QUORVANE_KEY" is not a setting of the bridge (quorvane-bridge --help '
              "lists them); the line is left out",
              "Quorvane Bridge: QUORVANE_ANALYTICS_APP_KEY=garbage is not a key"],
             ["  QUORVANE_ANALYTICS_APP_KEY=garbage  (the file, line 4)"]),
        ]
        for settings, file_text, said, shown in rows:
            with self.subTest(settings=settings, file=file_text):
                stderr, status, env = self.run_with(settings, file_text)
                path = self.file_of(env)
                for line in said:
                    self.assertIn(line.replace("%s", path), stderr)
                for line in shown:
                    self.assertIn(line.replace("%s", path), status)
                if file_text is None:
                    self.assertNotIn("settings read", stderr)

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
                stderr = self.run_with(settings)[0]
                for line in said:
                    self.assertIn(line, stderr)
                for words in unsaid:
                    self.assertNotIn(words, stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
