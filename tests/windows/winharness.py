"""Shared harness of the tests of Windows programs under Wine.

`enter_private_wine()` re-runs the calling script inside a private network
namespace (as the Linux whole-process tests do, see tests/e2e/harness.py) and
gives it a temporary directory of its own, where Wine keeps its server
directories, so that no wineserver started outside can be reached: Wine's
sockets live in the wineserver's namespace. (Debian's Wine makes its server
directory under $TMPDIR/wine-XXXXXX and notes the name in the prefix's file
"wineserver"; copies of a prefix leave that file out.) /tmp itself stays as
it is: the checkout and the build may live there.

Every test gets a Wine prefix of its own beside the template: hard links to a
template prefix made once per build (prepare_prefix.py), with
the registry files copied, since the wineserver rewrites them. `Wine` starts
the prefix's wineserver and an Xvfb display, and runs Windows programs there.
"""

import atexit
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402,F401  (re-exported helpers)
from harness import Processes, TempDir, wait_until  # noqa: E402,F401

BUILD_DIR = os.environ.get("QUORVANE_BUILD_DIR",
                           os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "windows"))
SOURCE_DIR = os.environ.get("QUORVANE_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BRIDGE_EXE = os.path.join(BUILD_DIR, "bin", "quorvane-bridge.exe")
TOOLS_DIR = os.path.join(BUILD_DIR, "tests", "windows")
TEMPLATE_PREFIX = os.path.join(BUILD_DIR, "wine", "template")
FIXTURES_DIR = os.path.join(SOURCE_DIR, "tests", "fixtures")

WINE = "/usr/bin/wine"
WINESERVER = "/usr/bin/wineserver"
WINE_ENV = {
    "WINEDEBUG": "-all",
    "WINEDLLOVERRIDES": "mscoree,mshtml=",
    "WINEARCH": "win64",
}


def tool(name):
    """A helper program or stand-in library of the Windows test tree."""
    path = os.path.join(TOOLS_DIR, name)
    if not os.path.exists(path):
        raise AssertionError("missing %s: build the windows preset first" % path)
    return path


def windows_path(path):
    """The Windows name of a Linux path (drive Z: is the Linux root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def enter_private_wine():
    harness.enter_private_network()
    if os.environ.get("QUORVANE_PRIVATE_TMP") != str(os.getpid()):
        private = tempfile.mkdtemp(prefix="quorvane-wine-tmp-")
        atexit.register(shutil.rmtree, private, True)
        os.environ["TMPDIR"] = private
        os.environ["QUORVANE_PRIVATE_TMP"] = str(os.getpid())


class Wine:
    """A private prefix, its wineserver and a display, for one test."""

    def __init__(self, processes, temp, display=True):
        if not os.path.isdir(TEMPLATE_PREFIX):
            raise AssertionError("missing Wine prefix template %s (test windows_prefix makes it)" % TEMPLATE_PREFIX)
        self.processes = processes
        self.temp = temp
        # Beside the template, so the copy can be hard links (a temporary directory may be another file system).
        runs = os.path.join(os.path.dirname(TEMPLATE_PREFIX), "run")
        os.makedirs(runs, exist_ok=True)
        self.prefix = tempfile.mkdtemp(prefix="prefix-", dir=runs)
        os.rmdir(self.prefix)
        atexit.register(shutil.rmtree, self.prefix, True)
        subprocess.run(["cp", "-al", TEMPLATE_PREFIX, self.prefix], check=True)
        if os.path.exists(os.path.join(self.prefix, "wineserver")):
            os.unlink(os.path.join(self.prefix, "wineserver"))
        for name in os.listdir(self.prefix):
            if name.endswith(".reg"):
                path = os.path.join(self.prefix, name)
                shutil.copyfile(path, path + ".copy")
                os.replace(path + ".copy", path)
        self.system32 = os.path.join(self.prefix, "drive_c", "windows", "system32")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, **WINE_ENV)
        for name in ("DISPLAY", "LD_LIBRARY_PATH", "USBMUXD_SOCKET_ADDRESS", "QUORVANE_BMIDI_PROBE"):
            self.env.pop(name, None)
        self.xvfb = None
        if display:
            self.xvfb, self.env["DISPLAY"] = harness.start_xvfb(processes, temp.join("xvfb.log"), "1024x768x24")
        self.server = processes.start([WINESERVER, "-f", "-p"], env=self.env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        # Before the processes are killed (atexit runs last in, first out): a
        # wineserver killed outright leaves its service processes behind.
        atexit.register(self.stop)
        stat = os.stat(self.prefix)
        server_dir = "server-%x-%x" % (stat.st_dev, stat.st_ino)
        wait_until(lambda: self.server.poll() is not None or self._server_socket(server_dir), 20,
                   what="the wineserver's socket")
        if self.server.poll() is not None:
            raise AssertionError("wineserver ended at start with code %d" % self.server.returncode)
        # The first program of a wineserver starts Wine's services and, with a
        # display, the desktop; they would inherit its output pipes and hold
        # them open, so a test reading a program's output to its end would wait
        # for them. Started here, they hold /dev/null.
        subprocess.run([WINE, tool("window_tool.exe"), "find"], env=self.env, cwd=temp.path, timeout=120,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    @staticmethod
    def _server_socket(server_dir):
        temp = os.environ.get("TMPDIR") or "/tmp"
        for parent in ["/tmp/.wine-%d" % os.getuid()] + [os.path.join(temp, d) for d in os.listdir(temp)
                                                         if d.startswith("wine-")]:
            if os.path.exists(os.path.join(parent, server_dir, "socket")):
                return True
        return False

    def install_system_library(self, source, name):
        shutil.copyfile(source, os.path.join(self.system32, name))

    def environment(self, **overrides):
        env = dict(self.env)
        env.update(overrides)
        return env

    # Programs run in the test's own directory: the current directory is on
    # the library search path, and the build's stand-ins must not be found there.
    def start(self, program, args=(), env=None, **kw):
        return self.processes.start([WINE, program] + list(args), env=env or self.env, cwd=self.temp.path, **kw)

    def run(self, program, args=(), env=None, timeout=60):
        """Runs a program to its end; a crash fails, whatever its exit code."""
        result = subprocess.run([WINE, program] + list(args), env=env or self.env, capture_output=True, text=True,
                                timeout=timeout, cwd=self.temp.path)
        assert_no_crash(result.stderr, program)
        return result

    @staticmethod
    def finish(process, timeout=20):
        """Waits for a started program; its exit code, or a failure when it crashed."""
        code = process.wait(timeout=timeout)
        if process.stderr is not None:
            assert_no_crash(process.stderr.read(), " ".join(process.args))
        return code

    def stop(self):
        """Ends every Wine process of the prefix and the wineserver, then the display."""
        if self.server is not None and self.server.poll() is None:
            subprocess.run([WINESERVER, "-k"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=30)
            Processes.stop(self.server)
        if self.xvfb is not None:
            Processes.stop(self.xvfb)  # SIGTERM, so it removes its lock file
            self.xvfb = None


# Under Wine a crashing program's exit code is random, 0 included; Wine says so on stderr.
CRASH_TEXT = "wine: Unhandled"


def assert_no_crash(stderr, what):
    if stderr and CRASH_TEXT in stderr:
        raise AssertionError("%s crashed: %s" % (what, stderr.strip()))


def bridge_environment(wine, probe=None, **overrides):
    """The environment of a bridge under test: analytics off, no usbmuxd, the probe's bus."""
    env = wine.environment(QUORVANE_ANALYTICS_APP_KEY="", USBMUXD_SOCKET_ADDRESS="127.0.0.1:1")
    if probe is not None:
        env["QUORVANE_BMIDI_PROBE"] = probe.address
    env.update(overrides)
    return env


def window_exists(wine):
    return wine.run(tool("window_tool.exe"), ["find"]).returncode == 0


def udp_port_bound(port):
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                if int(line.split()[1].rsplit(":", 1)[1], 16) == port:
                    return True
    return False


class LineReader:
    """Lines a process prints, read without blocking past a deadline."""

    def __init__(self, process):
        self.process = process
        self.lines = []
        self._buffer = ""

    def wait_for(self, predicate, timeout=20.0, what="a line"):
        deadline = time.monotonic() + timeout
        while not predicate(self.lines):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out waiting for %s; have %r" % (what, self.lines))
            if select.select([self.process.stdout], [], [], left)[0]:
                chunk = os.read(self.process.stdout.fileno(), 65536).decode(errors="replace")
                if not chunk:
                    raise AssertionError("the process ended while waiting for %s; have %r" % (what, self.lines))
                self._buffer += chunk.replace("\r", "")
                *complete, self._buffer = self._buffer.split("\n")
                self.lines.extend(complete)
        return self.lines
