"""The bus library on its own, against a private JACK server and JACK clients of the test's own."""

import ctypes
import os
import random
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

LIBRARY = os.path.join(harness.BIN_DIR, "libbmidilib2.so")
MIDI_PROBE = os.path.join(harness.BUILD_DIR, "fixtures", "midi_probe")
PORT_ID = b"QuorvaneBridge"
NAME = b"Quorvane Bridge"

CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_uint64, ctypes.POINTER(ctypes.c_uint8), ctypes.c_int32, ctypes.c_void_p)


def preload_sanitizer_runtimes():
    """A library built with sanitizers needs their runtimes loaded first, also into Python."""
    listed = subprocess.run(["ldd", LIBRARY], capture_output=True, text=True).stdout
    runtimes = [line.split("=>")[1].split()[0] for line in listed.splitlines()
                if "=>" in line and any(name in line for name in ("libasan", "libubsan", "libtsan"))]
    present = os.environ.get("LD_PRELOAD", "").split(":")
    if runtimes and not all(runtime in present for runtime in runtimes):
        env = dict(os.environ, LD_PRELOAD=":".join(runtimes + [p for p in present if p]))
        # Python itself is not built for leak checking; the library's errors still stop the test.
        env["ASAN_OPTIONS"] = "detect_leaks=0:" + env.get("ASAN_OPTIONS", "")
        os.execve(sys.executable, [sys.executable] + sys.argv, env)


preload_sanitizer_runtimes()


def load():
    lib = ctypes.CDLL(LIBRARY)
    lib.BMIDI_GetPortIndexByName.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.BMIDI_AddPort.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int32)]
    lib.BMIDI_RemovePort.argtypes = [ctypes.c_char_p, ctypes.c_int32]
    lib.BMIDI_Connect.argtypes = [ctypes.c_char_p, ctypes.c_int32, ctypes.c_int32, CALLBACK, ctypes.c_void_p,
                                  ctypes.POINTER(ctypes.c_uint64)]
    lib.BMIDI_Send.argtypes = [ctypes.c_uint64, ctypes.c_char_p, ctypes.c_uint32]
    lib.BMIDI_GetState.argtypes = [ctypes.c_uint64]
    lib.BMIDI_SendAt.argtypes = [ctypes.c_uint64, ctypes.c_char_p, ctypes.c_uint32, ctypes.c_int64]
    return lib


def connect(lib, index, callback):
    handle = ctypes.c_uint64(0)
    status = lib.BMIDI_Connect(PORT_ID, index, 3, callback, None, ctypes.byref(handle))
    assert status == 0, status
    return handle


def send_paced(lib, index, count, age=None):
    """Connects; once stdin says go, sends `count` notes at irregular moments.

    Once stdin closes, prints for each note the server's time in
    microseconds (jack_get_time) just before and just after its BMIDI_Send:
    with an age, through BMIDI_SendAt as that many microseconds old, and the
    times printed are as much earlier."""
    jack = ctypes.CDLL("libjack.so.0")
    jack.jack_get_time.restype = ctypes.c_uint64
    ignore = CALLBACK(lambda *unused: None)  # kept: the library calls it for as long as the process lives
    handle = connect(lib, index, ignore)
    print("connected", flush=True)
    sys.stdin.readline()
    pace = random.Random(count)
    stamps = []
    for i in range(count):
        time.sleep(pace.uniform(0.0003, 0.004))
        note = bytes([0x90, i % 128, i // 128 + 1])
        before = jack.jack_get_time()
        if age is None:
            status = lib.BMIDI_Send(handle, note, len(note))
        else:
            status = lib.BMIDI_SendAt(handle, note, len(note), age)
        after = jack.jack_get_time()
        assert status == 0, status
        stamps.append((before - (age or 0), after - (age or 0)))
    # Until the test has recorded them all: the connection ends with the process.
    sys.stdin.read()
    for stamp in stamps:
        print(*stamp)


def list_threads_after_delivery(lib, index):
    """Connects; prints "connected"; once bytes played into the port have been
    delivered, prints what BMIDI_GetDeliveryPriority answers and each thread
    of the process: name, policy, priority."""
    delivered = []
    on_data = CALLBACK(lambda connection, data, count, user: delivered.append(count))
    handle = connect(lib, index, on_data)
    assert handle.value
    print("connected", flush=True)
    deadline = time.monotonic() + 30
    while not delivered and time.monotonic() < deadline:
        time.sleep(0.01)
    assert delivered, "nothing delivered"
    lib.BMIDI_GetDeliveryPriority.argtypes = [ctypes.c_uint64]
    print("BMIDI_GetDeliveryPriority", lib.BMIDI_GetDeliveryPriority(handle.value), 0)
    for tid in sorted(int(t) for t in os.listdir("/proc/self/task")):
        with open("/proc/self/task/%d/comm" % tid) as comm:
            name = comm.read().strip()
        print(name.replace(" ", "_"), os.sched_getscheduler(tid), os.sched_getparam(tid).sched_priority)
    sys.stdout.flush()


def call_in_own_process():
    """`--call FUNCTION ARGS...`: one library call in a fresh process; prints its result."""
    lib = load()
    function, args = sys.argv[2], sys.argv[3:]
    if function == "add":
        for port_id in args:
            index = ctypes.c_int32(-1)
            print(lib.BMIDI_AddPort(port_id.encode(), NAME, NAME, ctypes.byref(index)), index.value)
    elif function == "index":
        print(lib.BMIDI_GetPortIndexByName(args[0].encode(), args[1].encode()))
    elif function == "remove":
        print(lib.BMIDI_RemovePort(args[0].encode(), int(args[1])))
    elif function == "installed":
        print(lib.BMIDI_IsBusInstalled())
    elif function == "connect":
        handle = ctypes.c_uint64(0)
        ignore = CALLBACK(lambda *unused: None)
        print(lib.BMIDI_Connect(PORT_ID, int(args[0]), 3, ignore, None, ctypes.byref(handle)), handle.value)
    elif function == "state":
        # Connects, then for each line read answers the state of the
        # connection, of handle 0 and of a handle never given out.
        handle = ctypes.c_uint64(0)
        ignore = CALLBACK(lambda *unused: None)
        print(lib.BMIDI_Connect(PORT_ID, int(args[0]), 3, ignore, None, ctypes.byref(handle)), flush=True)
        for _ in sys.stdin:
            print(lib.BMIDI_GetState(handle.value), lib.BMIDI_GetState(0), lib.BMIDI_GetState(handle.value + 1),
                  flush=True)
    elif function == "paced":
        send_paced(lib, int(args[0]), int(args[1]), int(args[2]) if len(args) > 2 else None)
    elif function == "threads":
        list_threads_after_delivery(lib, int(args[0]))
    sys.stdout.flush()


if __name__ == "__main__" and sys.argv[1:2] == ["--call"]:
    call_in_own_process()
    sys.exit(0)

harness.enter_private_network()


def sysex(length, seed):
    """A system-exclusive message of `length` bytes, F0 and F7 included."""
    return bytes([0xF0] + [(seed + i) % 0x80 for i in range(length - 2)] + [0xF7])


# Short messages, running status, real-time bytes and system-exclusive
# messages of every size up to the largest, in one stream.
STREAM = [
    bytes.fromhex("903C40"), bytes.fromhex("C005"), bytes.fromhex("F8"), sysex(6, 1), bytes.fromhex("B07B00"),
    sysex(32000, 2), bytes.fromhex("E00040"), sysex(1000, 3), bytes.fromhex("F1 10"), sysex(32000, 4),
    bytes.fromhex("803C00"),
] + [bytes([0x90, n, 0x7F]) for n in range(100)]


class LibraryTest(unittest.TestCase):
    """Each call runs in a process of its own unless it needs a connection."""

    def setUp(self):
        self.processes = harness.Processes()
        self.temp = harness.TempDir()
        self.env = harness.base_environment(self.temp)
        self.jack = harness.JackServer(self.processes, self.env)
        self.env = self.jack.env

    def tearDown(self):
        self.jack.stop()
        self.processes.stop_all()

    def call(self, *args):
        result = subprocess.run([sys.executable, __file__, "--call"] + list(args), env=self.env,
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        # The library never writes to its host's terminal, JACK's own messages included.
        self.assertEqual(result.stderr, "")
        return [line.split() for line in result.stdout.splitlines()]

    def test_registry_outlives_the_process_and_index_is_position(self):
        self.assertEqual(self.call("index", "QuorvaneBridge", "Quorvane Bridge"), [["-1"]])
        self.assertEqual(self.call("add", "First", "QuorvaneBridge"), [["0", "0"], ["0", "1"]])
        rows = [
            (("index", "QuorvaneBridge", "Quorvane Bridge"), "1"),
            (("index", "QuorvaneBridge", "Another Name"), "-1"),
            (("index", "Missing", "Quorvane Bridge"), "-1"),
        ]
        for args, expected in rows:
            with self.subTest(args=args):
                self.assertEqual(self.call(*args), [[expected]])
        # Adding again keeps the position.
        self.assertEqual(self.call("add", "QuorvaneBridge"), [["0", "1"]])
        self.assertEqual(self.call("remove", "First", "-1"), [["0"]])
        self.assertEqual(self.call("index", "QuorvaneBridge", "Quorvane Bridge"), [["0"]])
        self.assertEqual(self.call("remove", "QuorvaneBridge", "-1"), [["0"]])
        self.assertEqual(self.call("index", "QuorvaneBridge", "Quorvane Bridge"), [["-1"]])
        self.assertNotEqual(self.call("remove", "QuorvaneBridge", "-1"), [["0"]])

    def test_concurrent_adds_lose_nothing(self):
        writers = []
        for w in range(8):
            ids = ["port-%d-%d" % (w, i) for i in range(15)]
            writers.append(self.processes.start([sys.executable, __file__, "--call", "add"] + ids, env=self.env,
                                                text=True))
        for writer in writers:
            out, err = writer.communicate(timeout=60)
            self.assertEqual((writer.returncode, err), (0, ""))
            self.assertTrue(all(line.split()[0] == "0" for line in out.splitlines()), out)
        with open(os.path.join(self.env["XDG_STATE_HOME"], "bmidi", "ports")) as registry:
            self.assertEqual(len(registry.read().splitlines()), 8 * 15)

    def test_without_a_server(self):
        self.call("add", "QuorvaneBridge")
        self.assertEqual(self.call("installed"), [["0"]])
        self.assertEqual(self.call("connect", "0"), [["9", "0"]])

    def test_connect_results_with_a_server(self):
        self.jack.start()
        self.call("add", "Other", "QuorvaneBridge")
        self.assertEqual(self.call("installed"), [["1"]])
        with self.subTest("index of another port"):
            self.assertEqual(self.call("connect", "0"), [["5", "0"]])
        with self.subTest("index past the end"):
            self.assertEqual(self.call("connect", "7"), [["5", "0"]])
        with self.subTest("name held by another client"):
            holder = self.processes.start([MIDI_PROBE, "hold", NAME.decode()], env=self.env, text=True,
                                          stdin=subprocess.PIPE)
            self.assertEqual(harness.read_line(holder, what="ready"), "ready\n")
            self.assertEqual(self.call("connect", "1"), [["3", "0"]])
            holder.stdin.close()
            self.assertEqual(holder.wait(timeout=10), 0)
        with self.subTest("name free again"):
            # The holder's client may still be closing: 3 until the server lets the name go.
            results = []
            harness.wait_until(lambda: results.append(self.call("connect", "1")[0]) or results[-1][0] != "3",
                               what="the name to be free")
            self.assertEqual(results[-1], ["0", "1"])
            self.assertTrue(set(map(tuple, results[:-1])) <= {("3", "0")}, results)


    def test_state_of_a_connection_follows_its_server(self):
        self.jack.start()
        self.call("add", "QuorvaneBridge")
        asker = self.processes.start([sys.executable, __file__, "--call", "state", "0"], env=self.env, text=True,
                                     stdin=subprocess.PIPE)
        self.assertEqual(harness.read_line(asker, what="connected"), "0\n")

        def state():
            asker.stdin.write("\n")
            asker.stdin.flush()
            return harness.read_line(asker, what="the state").split()

        self.assertEqual(state(), ["0", "5", "5"])
        self.jack.stop()
        answers = []
        harness.wait_until(lambda: answers.append(state()) or answers[-1][0] != "0", what="the server's end")
        self.assertEqual(answers[-1], ["9", "5", "5"])
        asker.stdin.close()
        self.assertEqual(asker.wait(timeout=10), 0)
        self.assertEqual(asker.stderr.read(), "")


class DataTest(unittest.TestCase):
    """One connection in this process, carrying MIDI both ways."""

    @classmethod
    def setUpClass(cls):
        cls.processes = harness.Processes()
        cls.temp = harness.TempDir()
        cls.jack = harness.JackServer(cls.processes, harness.base_environment(cls.temp))
        # Runs even when the rest of the set-up fails.
        cls.addClassCleanup(cls.processes.stop_all)
        cls.addClassCleanup(cls.jack.stop)
        cls.jack.start()
        cls.env = cls.jack.env
        os.environ.update({k: cls.env[k] for k in ("JACK_DEFAULT_SERVER", "XDG_STATE_HOME", "JACK_NO_START_SERVER")})
        cls.lib = load()
        index = ctypes.c_int32(-1)
        assert cls.lib.BMIDI_AddPort(PORT_ID, NAME, NAME, ctypes.byref(index)) == 0
        cls.received = bytearray()
        cls.callback_threads = set()

        def on_data(connection, data, count, user):
            cls.callback_threads.add(__import__("threading").get_ident())
            cls.received.extend(ctypes.string_at(data, count))

        cls.callback = CALLBACK(on_data)
        cls.handle = ctypes.c_uint64(0)
        status = cls.lib.BMIDI_Connect(PORT_ID, cls.lib.BMIDI_GetPortIndexByName(PORT_ID, NAME), 3, cls.callback,
                                       None, ctypes.byref(cls.handle))
        assert status == 0, status
        harness.wait_until(lambda: "Quorvane Bridge:out" in cls.jack.ports(), what="the ports")

    def test_the_client_has_its_two_ports(self):
        ports = self.jack.ports()
        self.assertIn("Quorvane Bridge:in", ports)
        self.assertIn("Quorvane Bridge:out", ports)
        self.assertNotEqual(self.handle.value, 0)

    def test_bytes_played_into_the_port_reach_the_callback_in_order(self):
        self.received.clear()
        player = self.processes.start([MIDI_PROBE, "play", "Quorvane Bridge:in", "-"], env=self.env, text=True,
                                      stdin=subprocess.PIPE)
        _, err = player.communicate("".join(m.hex() + "\n" for m in STREAM), timeout=60)
        self.assertEqual(player.returncode, 0, err)
        expected = b"".join(STREAM)
        harness.wait_until(lambda: len(self.received) >= len(expected), what="the played bytes")
        self.assertEqual(bytes(self.received), expected)
        # One thread of the library's own, behind the queue it reports: the bridge sends to the network from it.
        self.assertEqual(len(self.callback_threads), 1)
        self.assertNotIn(__import__("threading").get_ident(), self.callback_threads)
        self.assertEqual(self.lib.BMIDI_GetDeliveryQueueBytes(), 524288)

    def test_sent_messages_leave_the_port_in_order_and_whole(self):
        # Far more than the queue holds, so senders wait for periods to drain it.
        messages = STREAM + [sysex(32000, n) for n in range(40)] + [bytes.fromhex("FF")]
        recorder = self.processes.start([MIDI_PROBE, "record", "Quorvane Bridge:out", str(len(messages)), "60"],
                                        env=self.env, text=True)
        self.assertEqual(harness.read_line(recorder, what="ready"), "ready\n")
        for message in messages:
            self.assertEqual(self.lib.BMIDI_Send(self.handle, message, len(message)), 0)
        out, err = recorder.communicate(timeout=90)
        self.assertEqual(recorder.returncode, 0, err)
        self.assertEqual(out.split(), [m.hex().upper() for m in messages])

    def test_sends_that_cannot_be_carried_are_refused(self):
        too_large = sysex(40000, 0)
        rows = [
            (0, b"\x90\x3c\x40", 3),
            (self.handle.value + 1, b"\x90\x3c\x40", 3),
            (self.handle.value, b"", 0),
            (self.handle.value, too_large, len(too_large)),
        ]
        for handle, data, count in rows:
            with self.subTest(handle=handle, count=count):
                self.assertNotEqual(self.lib.BMIDI_Send(handle, data, count), 0)


def frame_at(first_frame, start_usecs, next_usecs, frames, usecs):
    """The JACK frame time of a moment, from the clock of one period (as jack_time_to_frames)."""
    if next_usecs <= start_usecs:
        return first_frame
    return first_frame + round((usecs - start_usecs) * frames / (next_usecs - start_usecs))


class TimingTest(unittest.TestCase):
    """When sent messages leave: a sender of their own per round notes each hand-over in the server's time.

    The recorder notes each arriving event's period and that period's clock,
    the clock the library placed it by, so the rules can be checked however
    the server's clock moved between periods (xruns, late periods on a busy
    machine)."""

    PERIOD = 256
    COUNT = 200

    def setUp(self):
        self.processes = harness.Processes()
        self.temp = harness.TempDir()
        self.jack = harness.JackServer(self.processes, harness.base_environment(self.temp)).start()
        self.env = self.jack.env
        self.addCleanup(self.processes.stop_all)
        self.addCleanup(self.jack.stop)
        lib_call = subprocess.run([sys.executable, __file__, "--call", "add", "QuorvaneBridge"], env=self.env,
                                  capture_output=True, text=True, timeout=30)
        self.assertEqual(lib_call.stdout.split(), ["0", "0"], lib_call.stderr)

    def paced_round(self, env, age=None):
        """For each note: its moments before and after its send, and its arrival (frame, offset, period's clock)."""
        sender = self.processes.start([sys.executable, __file__, "--call", "paced", "0", str(self.COUNT)] +
                                      ([str(age)] if age is not None else []), env=env, text=True,
                                      stdin=subprocess.PIPE)
        self.assertEqual(harness.read_line(sender, what="connected"), "connected\n")
        recorder = self.processes.start([MIDI_PROBE, "record", "-o", "Quorvane Bridge:out", str(self.COUNT), "60"],
                                        env=self.env, text=True)
        self.assertEqual(harness.read_line(recorder, what="ready"), "ready\n")
        sender.stdin.write("go\n")
        sender.stdin.flush()
        out, err = recorder.communicate(timeout=90)
        self.assertEqual(recorder.returncode, 0, err)
        printed, err = sender.communicate(timeout=30)
        self.assertEqual(sender.returncode, 0, err)
        stamps = [tuple(map(int, line.split())) for line in printed.splitlines()]
        self.assertEqual(len(stamps), self.COUNT)
        rows = [line.split() for line in out.splitlines()]
        self.assertEqual([row[-1] for row in rows], ["90%02X%02X" % (i % 128, i // 128 + 1) for i in range(self.COUNT)])
        arrivals = [tuple(map(int, row[:-1])) for row in rows]
        frames = [arrival[0] for arrival in arrivals]
        self.assertEqual(frames, sorted(frames), "arrivals went backwards")
        return stamps, arrivals

    def test_timed_messages_land_one_period_after_hand_over(self):
        self.check_timed(*self.paced_round(self.env))

    def test_stamped_messages_land_one_period_after_their_moment(self):
        # Two milliseconds old when handed over: due that much sooner.
        self.check_timed(*self.paced_round(self.env, age=2000))

    def test_a_latency_of_two_periods_keeps_the_moments(self):
        self.check_timed(*self.paced_round(dict(self.env, BMIDI_LATENCY_PERIODS="2"), age=1000), periods=2)

    def check_timed(self, stamps, arrivals, periods=1):
        previous = None
        delay = periods * self.PERIOD
        for i, ((before, after), (frame, offset, first, start, following)) in enumerate(zip(stamps, arrivals)):
            due_from = frame_at(first, start, following, self.PERIOD, before) + delay
            due_by = frame_at(first, start, following, self.PERIOD, after) + delay
            at_once = offset == 0 or frame == previous
            with self.subTest(message=i, due=(due_from, due_by), arrived=(frame, offset)):
                if not due_from - 1 <= frame <= due_by + 1:
                    # Off its frame only at once (a period's first frame, or
                    # behind the message before it): later when its moment
                    # had passed as it reached the queue; earlier only when
                    # handed over after the period's own end, which a period
                    # that runs late sees.
                    self.assertTrue(at_once)
                    if frame < due_from:
                        self.assertGreaterEqual(due_by, first + (periods + 1) * self.PERIOD - 1)
            previous = frame

    def test_immediate_messages_land_at_the_start_of_a_period(self):
        _, arrivals = self.paced_round(dict(self.env, BMIDI_WRITE_TIMING="immediate"))
        self.assertEqual({arrival[1] for arrival in arrivals}, {0})


def realtime_allowed():
    """Whether a process of this user may take SCHED_FIFO at all."""
    return subprocess.run([sys.executable, "-c", "import os; os.sched_setscheduler(0, os.SCHED_FIFO, "
                           "os.sched_param(os.sched_get_priority_min(os.SCHED_FIFO)))"],
                          capture_output=True).returncode == 0


class DeliveryPriorityTest(unittest.TestCase):
    """The delivery thread, from the process thread's own priority: realtime whatever the server's, unless the
    setting says otherwise."""

    def test_delivery_runs_realtime_below_the_process_thread_or_at_the_lowest_priority(self):
        for server_realtime in (True, False):
            processes = harness.Processes()
            temp = harness.TempDir()
            jack = harness.JackServer(processes, harness.base_environment(temp), realtime=server_realtime).start()
            subprocess.run([sys.executable, __file__, "--call", "add", "QuorvaneBridge"], env=jack.env, check=True,
                           capture_output=True, timeout=30)
            for setting in (None, "0"):
                env = dict(jack.env)
                if setting is not None:
                    env["BMIDI_REALTIME_DELIVERY"] = setting
                with self.subTest(server_realtime=server_realtime, BMIDI_REALTIME_DELIVERY=setting):
                    listing = processes.start([sys.executable, __file__, "--call", "threads", "0"], env=env,
                                              text=True)
                    self.assertEqual(harness.read_line(listing, what="connected"), "connected\n")
                    player = processes.start([MIDI_PROBE, "play", "Quorvane Bridge:in", "903C40"], env=env,
                                             text=True)
                    self.assertEqual(player.wait(timeout=30), 0, player.stderr.read())
                    out, err = listing.communicate(timeout=60)
                    self.assertEqual(listing.returncode, 0, err)
                    lines = [line.split() for line in out.splitlines()]
                    answer = int(lines[0][1])
                    # Without the flag a realtime thread may carry so that its children do not inherit it.
                    threads = [(name, int(policy) & ~os.SCHED_RESET_ON_FORK, int(priority))
                               for name, policy, priority in lines[1:]]
                    delivery = [(policy, priority) for name, policy, priority in threads if name == "bmidi-deliver"]
                    realtime = [priority for name, policy, priority in threads
                                if name != "bmidi-deliver" and policy in (os.SCHED_FIFO, os.SCHED_RR)]
                    if not server_realtime:
                        self.assertEqual(realtime, [], threads)
                    self.assertEqual(len(delivery), 1, threads)
                    if setting is not None:
                        expected, expected_answer = (os.SCHED_OTHER, 0), 0
                    elif realtime:
                        expected = (os.SCHED_FIFO, max(max(realtime) - 1, 1))
                        expected_answer = expected[1]
                    elif realtime_allowed():
                        expected = (os.SCHED_FIFO, os.sched_get_priority_min(os.SCHED_FIFO))
                        expected_answer = expected[1]
                    else:
                        expected, expected_answer = (os.SCHED_OTHER, 0), -1  # BMIDI_DELIVERY_REFUSED
                    self.assertEqual(delivery[0], expected, threads)
                    self.assertEqual(answer, expected_answer)
            jack.stop()
            processes.stop_all()


if __name__ == "__main__":
    unittest.main(verbosity=2)
