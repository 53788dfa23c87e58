"""Shared harness of the whole-process tests.

Every test script calls `enter_private_network()` before anything else: it
re-runs the script inside a network namespace of its own (``unshare -n`` as
root, ``unshare -rn`` otherwise; with a mount namespace too, for a private
/dev/shm) with ``lo`` up and a veth pair carrying an
address and the default route, so that the bridge's broadcast and DNS-SD
traffic stay inside and can be observed there. Nothing reaches the machine's
own interfaces.

Processes started through `Processes` are ended by pid when the test ends,
whatever happened. Conditions are awaited with `wait_until` and a deadline,
never with a fixed sleep.
"""

import atexit
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

BUILD_DIR = os.environ.get("QUORVANE_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build", "default"))
SOURCE_DIR = os.environ.get("QUORVANE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BIN_DIR = os.path.join(BUILD_DIR, "bin")
BRIDGE = os.path.join(BIN_DIR, "quorvane-bridge")
FAKE_BUS_DIR = os.path.join(BUILD_DIR, "fixtures", "fakebus")

FATAL_ERROR_TEXT = "Error. Please reinstall the application"
# What a second start says on stderr, with the running bridge's process id.
ALREADY_RUNNING = "Quorvane Bridge is already running for this user (process %d); this start changes nothing.\n"
WINDOW_CLASS = "Quorvane Bridge Window"
DISPLAY_NAME = "Quorvane Bridge"

# Address of this namespace's veth end; the peer end has HOST_PEER_ADDRESS.
NAMESPACE_ADDRESS = "10.231.0.1"
HOST_PEER_ADDRESS = "10.231.0.2"

_NETNS_MARK = "QUORVANE_E2E_IN_NETNS"


def _run(*args):
    subprocess.run(list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def enter_private_network():
    """Re-executes the calling script in a private network namespace (once)."""
    outer = os.environ.get(_NETNS_MARK)
    if outer:
        if str(_namespace_id()) == outer:
            raise SystemExit("refusing to run: not inside a private network namespace")
        _configure_network()
        _private_shared_memory()
        _report_before_the_time_limit()
        return
    unshare = ["unshare", "-n", "-m"] if os.geteuid() == 0 else ["unshare", "-rnm"]
    env = dict(os.environ, **{_NETNS_MARK: str(_namespace_id())})
    os.execvpe(unshare[0], unshare + [sys.executable] + sys.argv, env)


def _namespace_id():
    return os.stat("/proc/self/ns/net").st_ino


def _private_shared_memory():
    """Gives the test a /dev/shm of its own.

    Every JACK server of the machine registers in one table in /dev/shm that
    holds eight servers, and a server that ends uncleanly never gives its
    entry back; eight such leftovers stop every later jackd on the machine
    with "Too many servers already active". A private tmpfs confines the
    table, the servers' sockets and any leftovers to this test.
    """
    _run("mount", "-t", "tmpfs", "-o", "mode=1777", "quorvane-shm", "/dev/shm")


def _report_before_the_time_limit():
    """Shortly before ctest's limit ends the test, says where it is stuck.

    A killed test prints nothing of its own; this prints the test's Python
    stacks and what each process it started is waiting in, so a hang seen
    only on another machine can still be read from the log.
    """
    limit = float(os.environ.get("QUORVANE_TEST_TIMEOUT", "0"))
    if limit <= 30:
        return

    def report():
        import faulthandler
        print("\n--- still running after %.0f s; the test's threads:" % (limit - 15), file=sys.stderr, flush=True)
        faulthandler.dump_traceback(file=sys.stderr, all_threads=True)
        print("--- its processes:", file=sys.stderr, flush=True)
        # One line per thread: process, thread, parent, state, where it waits, its name.
        listing = subprocess.run(["ps", "-e", "-L", "-o", "pid=,tid=,ppid=,stat=,wchan:28=,etime=,comm="],
                                 capture_output=True, text=True).stdout.splitlines()
        ours = {os.getpid()}
        for _ in range(8):  # descendants, however deep the tree
            ours |= {int(line.split()[0]) for line in listing if int(line.split()[2]) in ours}
        print("\n".join(line for line in listing if int(line.split()[0]) in ours), file=sys.stderr, flush=True)

    import threading
    timer = threading.Timer(limit - 15, report)
    timer.daemon = True
    timer.start()


def _configure_network():
    _run("ip", "link", "set", "lo", "up")
    _run("ip", "link", "add", "qv0", "type", "veth", "peer", "name", "qv1")
    _run("ip", "addr", "add", NAMESPACE_ADDRESS + "/24", "dev", "qv0")
    _run("ip", "link", "set", "qv0", "up")
    _run("ip", "link", "set", "qv1", "up")
    _run("ip", "route", "add", "default", "dev", "qv0")


def start_xvfb(processes, log_path, screen=None):
    """An Xvfb on a free display, its messages in `log_path`; returns (process, ":N").

    `screen` is the size of screen 0, for example "1024x768x24"."""
    import select
    read, write = os.pipe()
    args = ["Xvfb", "-displayfd", str(write), "-nolisten", "tcp"] + (["-screen", "0", screen] if screen else [])
    with open(log_path, "w") as log:
        process = processes.start(args, pass_fds=[write], stdout=subprocess.DEVNULL, stderr=log)
    os.close(write)
    # Xvfb writes the number and the line feed separately and ends when the
    # second write fails, so the pipe stays open until the whole line is in.
    reported = b""
    deadline = time.monotonic() + 20
    while not reported.endswith(b"\n") and select.select([read], [], [], max(0, deadline - time.monotonic()))[0]:
        chunk = os.read(read, 64)
        if not chunk:
            break
        reported += chunk
    os.close(read)
    number = reported.decode().strip()
    if not number:
        with open(log_path) as f:
            raise AssertionError("Xvfb did not report its display: " + f.read())
    return process, ":" + number


def read_line(process, timeout=20.0, what="a line"):
    """The next line of a process's text stdout, or an assertion after `timeout`."""
    import select
    if not select.select([process.stdout], [], [], timeout)[0]:
        raise AssertionError("no %s from %s in %.0f s" % (what, process.args[0], timeout))
    return process.stdout.readline()


def wait_until(predicate, timeout=10.0, interval=0.02, what="condition"):
    """Polls `predicate` until it returns a true value; returns that value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)


class Processes:
    """Starts processes and guarantees they are ended, by pid, at exit."""

    def __init__(self):
        self._started = []
        atexit.register(self.stop_all)

    def start(self, args, env=None, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, **kw):
        process = subprocess.Popen(args, env=env, stdout=stdout, stderr=stderr, stdin=stdin, **kw)
        self._started.append(process)
        return process

    @staticmethod
    def stop(process, sig=signal.SIGTERM, timeout=10.0):
        """Asks the process to end, kills it after `timeout`; returns its exit code."""
        if process.poll() is None:
            try:
                process.send_signal(sig)
                return process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                process.kill()
        return process.wait()

    def stop_all(self):
        for process in reversed(self._started):
            if process.poll() is None:
                process.kill()
                process.wait()
            for stream in (process.stdout, process.stderr, process.stdin):
                if stream:
                    stream.close()
        self._started.clear()


class TempDir:
    def __init__(self, prefix="quorvane-e2e-"):
        self.path = tempfile.mkdtemp(prefix=prefix)
        atexit.register(shutil.rmtree, self.path, True)

    def join(self, *parts):
        return os.path.join(self.path, *parts)


def base_environment(temp, **overrides):
    """The environment every bridge of a test runs with.

    Analytics are off unless a test turns them on, the port registry lives in
    the test's own directory, there is no session bus, and libusbmuxd looks for a usbmuxd that is not
    there unless a test provides its stand-in.
    """
    env = dict(os.environ)
    for name in ("DISPLAY", "JACK_DEFAULT_SERVER", "DBUS_SYSTEM_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS",
                 "LD_LIBRARY_PATH"):
        env.pop(name, None)
    env.update({
        "QUORVANE_ANALYTICS_APP_KEY": "",
        "XDG_STATE_HOME": temp.join("state"),
        # The user's own settings file never reaches a bridge under test.
        "XDG_CONFIG_HOME": temp.join("config"),
        # No session bus unless a test provides one: a bridge under test never
        # puts an icon on the desktop of the developer running the tests.
        "XDG_RUNTIME_DIR": temp.join("runtime"),
        "USBMUXD_SOCKET_ADDRESS": "UNIX:" + temp.join("no-usbmuxd.sock"),
        "AVAHI_COMPAT_NOWARN": "1",
        "JACK_NO_START_SERVER": "1",
        # The bridge never destroys its long-lived objects, so a worker that
        # ends early (the UDP thread when 12101 is taken) is never joined.
        "TSAN_OPTIONS": "report_thread_leaks=0 " + os.environ.get("TSAN_OPTIONS", ""),
    })
    env.update(overrides)
    return env


def with_fake_bus(env):
    """The bridge then binds a bus library that accepts everything and carries no MIDI."""
    env = dict(env)
    env["LD_LIBRARY_PATH"] = FAKE_BUS_DIR
    return env


class JackServer:
    """A private JACK server with the dummy driver, unique to this test.

    Synchronous mode: the server waits for every client to finish its period,
    so a test client starved of CPU on a busy host delays the graph instead
    of losing MIDI to an xrun. `realtime` runs its threads SCHED_FIFO where
    the system allows it.
    """

    _count = 0

    def __init__(self, processes, env, realtime=False):
        JackServer._count += 1
        self.name = "quorvane-test-%d-%d" % (os.getpid(), JackServer._count)
        self.processes = processes
        self.env = dict(env, JACK_DEFAULT_SERVER=self.name, JACK_NO_START_SERVER="1")
        self.realtime = realtime
        self.process = None

    def start(self, timeout=20.0):
        mode = ["--realtime", "-P", "20"] if self.realtime else ["--no-realtime"]
        self.process = self.processes.start(
            ["jackd"] + mode + ["--sync", "-n", self.name, "-d", "dummy", "-r", "48000", "-p", "256"],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: self.process.poll() is not None or self.answers(), timeout, 0.05, "jackd to answer")
        if self.process.poll() is not None:
            raise AssertionError("jackd ended at start with code %d" % self.process.returncode)
        return self

    def _list(self):
        # A client that meets the server at a bad moment can wait for ever; a
        # query must not, and the next one (callers poll) asks again.
        try:
            return subprocess.run(["jack_lsp"], env=self.env, capture_output=True, text=True, timeout=5)
        except subprocess.TimeoutExpired:
            print("jack_lsp got no answer from %s in 5 s; asking again" % self.name, file=sys.stderr)
            return subprocess.CompletedProcess(["jack_lsp"], 1, "", "")

    def answers(self):
        return self._list().returncode == 0

    def ports(self):
        result = self._list()
        return result.stdout.splitlines() if result.returncode == 0 else []

    def stop(self):
        if self.process is not None:
            Processes.stop(self.process)
            self.process = None


PIPEWIRE_CLIENT_PROPS = "{ jack.fix-midi-events = false }"


class PipeWireServer:
    """PipeWire and WirePlumber for this test, as a desktop session runs them.

    A session bus, the runtime directory and HOME are the test's own (the
    namespace's /dev/shm is private already). JACK clients reach PipeWire
    through its JACK library: `jack(args)` prefixes pw-jack, and `env` is
    what pw-jack gives a command, for programs started without it. The
    probes of a test use `client_env`, which keeps note-ons of velocity 0
    as they were played (a reader's bytes are otherwise rewritten by
    PipeWire); the bridge gets `base_env`, so that it must keep them itself.
    PipeWire's and WirePlumber's messages are in `log_path`.
    """

    def __init__(self, processes, temp, env):
        self.processes = processes
        runtime = env["XDG_RUNTIME_DIR"]
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        home = temp.join("pipewire-home")
        os.makedirs(home, exist_ok=True)
        self.base_env = dict(env, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                             DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(runtime, "bus"))
        self.base_env.pop("JACK_DEFAULT_SERVER", None)
        self.env = dict(self.base_env, LD_LIBRARY_PATH=pipewire_jack_directory())
        self.client_env = dict(self.env, PIPEWIRE_PROPS=PIPEWIRE_CLIENT_PROPS)
        self.log_path = temp.join("pipewire.log")
        self.bus = None
        self.process = None
        self.session = None

    @staticmethod
    def jack(args):
        return ["pw-jack"] + list(args)

    def start(self, timeout=20.0):
        if self.bus is None:
            self.bus = self.processes.start(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" +
                                             self.base_env["DBUS_SESSION_BUS_ADDRESS"]], env=self.base_env,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            bus_path = self.base_env["DBUS_SESSION_BUS_ADDRESS"].split("=", 1)[1]
            wait_until(lambda: self.bus.poll() is not None or os.path.exists(bus_path), timeout, 0.02,
                       "the session bus")
            if self.bus.poll() is not None:
                raise AssertionError("dbus-daemon ended at start with code %d" % self.bus.returncode)
        with open(self.log_path, "a") as log:
            self.process = self.processes.start(["pipewire"], env=self.base_env, stdout=log, stderr=log)
        wait_until(lambda: self.process.poll() is not None or self.answers(), timeout, 0.02, "pipewire to answer")
        if self.process.poll() is not None:
            raise AssertionError("pipewire ended at start with code %d: %s" % (self.process.returncode, self._log()))
        # The session manager needs the server, and ends with it.
        with open(self.log_path, "a") as log:
            self.session = self.processes.start(["wireplumber"], env=self.base_env, stdout=log, stderr=log)
        wait_until(lambda: self.session.poll() is not None or '"application.name": "WirePlumber"' in self._dump(),
                   timeout, 0.05, "wireplumber to join")
        if self.session.poll() is not None:
            raise AssertionError("wireplumber ended at start with code %d: %s" % (self.session.returncode,
                                                                               self._log()))
        return self

    def _log(self):
        with open(self.log_path) as f:
            return f.read()[-2000:]

    def _dump(self):
        try:
            return subprocess.run(["pw-dump"], env=self.base_env, capture_output=True, text=True, timeout=5).stdout
        except subprocess.TimeoutExpired:
            return ""

    def answers(self):
        try:
            return subprocess.run(["pw-cli", "info", "0"], env=self.base_env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, timeout=5).returncode == 0
        except subprocess.TimeoutExpired:
            return False

    def ports(self):
        """The JACK ports, as a JACK client of PipeWire lists them."""
        try:
            result = subprocess.run(self.jack(["jack_lsp"]), env=self.base_env, capture_output=True, text=True,
                                    timeout=5)
        except subprocess.TimeoutExpired:
            return []
        return result.stdout.splitlines() if result.returncode == 0 else []

    def force_quantum(self, frames):
        """Every client's period from now on; 0 lets PipeWire choose again."""
        subprocess.run(["pw-metadata", "-n", "settings", "0", "clock.force-quantum", str(frames)], env=self.base_env,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=10)

    def stop(self, sig=signal.SIGTERM):
        """Ends pipewire with `sig`; its session manager goes with it."""
        if self.process is not None:
            Processes.stop(self.process, sig)
            self.process = None
        if self.session is not None:
            Processes.stop(self.session, timeout=5)
            self.session = None


def pipewire_jack_directory():
    """Where pw-jack points the dynamic loader: PipeWire's libjack."""
    import glob
    found = glob.glob("/usr/lib/*/pipewire-0.3/jack/libjack.so.0") + glob.glob("/usr/lib*/pipewire-0.3/jack/libjack.so.0")
    if not found:
        raise AssertionError("PipeWire's JACK library is missing: bash scripts/setup.sh test installs pipewire-jack")
    return os.path.dirname(found[0])


def sending_thread(pid):
    """The thread of the bridge that sends MIDI from the port to the network: the bus library's delivery thread
    where it has one (our Linux library always does), otherwise the process's first thread."""
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                if f.read().strip() == "bmidi-deliver":
                    return int(task)
        except (FileNotFoundError, ProcessLookupError):
            pass
    return pid


def thread_cpu_ns(pid):
    """On-CPU time of each thread of the process, by thread id, in nanoseconds."""
    times = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                times[int(task)] = int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return times


def cpu_ns(pid, tid=None):
    """On-CPU time of one thread, or of every thread of the process, in nanoseconds."""
    times = thread_cpu_ns(pid)
    return times.get(tid, 0) if tid else sum(times.values())


def thread_scheduling(pid, tid):
    """The thread's name, scheduling policy (os.SCHED_*) and realtime priority (fields 2, 41 and 40 of its stat)."""
    with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
        stat = f.read()
    fields = stat[stat.rindex(")") + 2:].split()
    return stat[stat.index("(") + 1:stat.rindex(")")], int(fields[38]), int(fields[37])


def window_exists():
    """True while a bridge of this user runs in this network namespace.

    As the bridge itself does, the name counts only when this user holds it,
    and the probe never waits on a holder that does not accept."""
    import struct
    name = "\0quorvane-window/%d/%s/%s" % (os.getuid(), WINDOW_CLASS, DISPLAY_NAME)
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    probe.setblocking(False)
    try:
        probe.connect(name)
        _, uid, _ = struct.unpack("3i", probe.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
        return uid == os.getuid()
    except OSError:
        return False
    finally:
        probe.close()


def close_window_from_outside(timeout=10.0):
    """Asks the running bridge to close, as another process would; returns once it has handled it."""
    name = "\0quorvane-window/%d/%s/%s" % (os.getuid(), WINDOW_CLASS, DISPLAY_NAME)
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    client.settimeout(timeout)
    try:
        client.connect(name)
        client.sendall(b"C")
        return client.recv(1)
    finally:
        client.close()


class Bridge:
    """One quorvane-bridge process; `prefix` runs it through a command such as pw-jack."""

    def __init__(self, processes, env, args=(), prefix=()):
        self.processes = processes
        self.env = env
        self.args = list(args)
        self.prefix = list(prefix)
        self.process = None

    def start(self):
        self.process = self.processes.start(self.prefix + [BRIDGE] + self.args, env=self.env, text=True)
        return self

    def wait_running(self, timeout=15.0):
        wait_until(lambda: self.process.poll() is not None or window_exists(), timeout, what="the bridge's window")
        if self.process.poll() is not None:
            raise AssertionError("bridge ended at start with code %d: %s" % (self.process.returncode, self.stderr()))
        return self

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        return Processes.stop(self.process, sig, timeout)

    def wait(self, timeout=15.0):
        return self.process.wait(timeout=timeout)

    def stderr(self):
        if self.process.poll() is None:
            return ""
        return self.process.stderr.read() if self.process.stderr else ""


def run_bridge(env, args=(), timeout=30.0):
    """Runs a bridge to completion (maintenance modes, second instances)."""
    return subprocess.run([BRIDGE] + list(args), env=env, capture_output=True, text=True, timeout=timeout)


def without_tray_line(text):
    """stderr without the line of a bridge that finds no desktop session for its tray icon."""
    return "".join(line for line in text.splitlines(True) if "no tray icon" not in line)
