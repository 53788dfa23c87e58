"""Makes the template Wine prefix that every Windows test copies.

Once per build directory, Wine version and set of settings: `wineboot -i`
under a private wineserver, one shared desktop with a tray for every program (without it the
tray icon lands in a stray window and removing it stalls), and no crash
dialog (a crash must end a test, not wait for a click).
"""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import winharness  # noqa: E402

winharness.enter_private_wine()

SETTINGS = [
    ["HKCU\\Software\\Wine\\Explorer", "/v", "Desktop", "/d", "shell", "/f"],
    ["HKCU\\Software\\Wine\\Explorer\\Desktops", "/v", "shell", "/d", "1024x768", "/f"],
    ["HKCU\\Software\\Wine\\WineDbg", "/v", "ShowCrashDialog", "/t", "REG_DWORD", "/d", "0", "/f"],
]


def template_key():
    """What the template depends on: the Wine version and the settings above."""
    version = subprocess.run([winharness.WINE, "--version"], capture_output=True, text=True, check=True).stdout.strip()
    return version + "\n" + repr(SETTINGS)


def main():
    template = winharness.TEMPLATE_PREFIX
    stamp = os.path.join(template, "quorvane-template")
    key = template_key()
    if os.path.exists(stamp):
        with open(stamp) as f:
            if f.read() == key:
                return 0
    staging = template + ".new"
    shutil.rmtree(staging, ignore_errors=True)
    os.makedirs(os.path.dirname(template), exist_ok=True)
    env = dict(os.environ, WINEPREFIX=staging, **winharness.WINE_ENV)
    env.pop("DISPLAY", None)
    subprocess.run([winharness.WINE, "wineboot", "-i"], env=env, check=True, timeout=120, capture_output=True)
    for setting in SETTINGS:
        subprocess.run([winharness.WINE, "reg", "add"] + setting, env=env, check=True, timeout=60, capture_output=True)
    # The registry is on disk once the wineserver has ended.
    subprocess.run([winharness.WINESERVER, "-w"], env=env, check=True, timeout=60)
    # Where this wineserver kept its sockets; each copy makes its own.
    if os.path.exists(os.path.join(staging, "wineserver")):
        os.unlink(os.path.join(staging, "wineserver"))
    with open(os.path.join(staging, "quorvane-template"), "w") as f:
        f.write(key)
    shutil.rmtree(template, ignore_errors=True)
    os.rename(staging, template)
    return 0


if __name__ == "__main__":
    sys.exit(main())
