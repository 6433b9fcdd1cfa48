#!/usr/bin/env python3
"""Minute trials of the stack's retries: each retry is watched for a while
(60 s by default) through the Python module while its peer refuses, stays
silent, or another program listens where the peer should be. For each row it
prints what the peer saw (requests, links, connects), the log lines of the
SDK and of the client library by level, the resident memory of the SDK's
process at the watch's start and end, and whether the thing came back once
the peer was made to answer again (where that applies). Each row runs in a
network namespace of its own (abstract socket names and loopback ports are
its own), several rows side by side. A bench tool: it prints a table and
exits 0."""
import argparse
import collections
import json
import os
import queue
import re
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RESULT_WAIT_S = 120
# How long a row waits for the thing to come back once its peer answers.
BACK_WAIT_S = 30
# What a web server answers a request it cannot read.
WEB_ANSWER = b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
GAZE, EXTERNAL_SIGNAL, NOTIFICATIONS = 1, 2, 5
# The legacy device's op codes the rows script.
GAZE_START, DISPLAY_AREA_READ, NAME_READ, FREQUENCY_READ = 1220, 1430, 1700, 1650
# A legacy device's "not supported" status word.
NOT_SUPPORTED_STATUS = 0x20000500
# The device clock of the clock rows starts here, far from this machine's.
DEVICE_CLOCK_START_S = 7000
# A gaze row's system time stamp is right within this of its arrival.
STAMP_BOUND_US = 5000


def monotonic_us():
    return time.monotonic_ns() // 1000


def resident_kib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def wait_until(predicate, timeout_s, step_s=0.1):
    deadline = time.monotonic() + timeout_s
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step_s)


# ---- Peers -------------------------------------------------------------------


class Lines:
    """A process's standard output, read on a thread of its own: every line
    kept, and each handed to whoever waits for one."""

    def __init__(self, stream):
        self.lines = []
        self.fresh = queue.Queue()
        self.lock = threading.Lock()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            line = line.rstrip("\n")
            with self.lock:
                self.lines.append(line)
            self.fresh.put(line)

    def count(self, pattern):
        with self.lock:
            return sum(1 for line in self.lines if re.match(pattern, line))

    def next(self, timeout_s=10):
        return self.fresh.get(timeout=timeout_s)


class Process:
    def __init__(self, argv, stderr=subprocess.DEVNULL):
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr,
                                        text=True, bufsize=1)
        self.out = Lines(self.process.stdout)

    def send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def pause(self):
        self.process.send_signal(signal.SIGSTOP)

    def resume(self):
        self.process.send_signal(signal.SIGCONT)

    def stop(self):
        if self.process.poll() is None:
            self.resume()
            self.process.terminate()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class Device(Process):
    """bench_retry_device: the fake legacy device whose answers change on
    command, and which counts what it was asked."""

    def __init__(self, build, name, *options):
        self.name = name
        super().__init__([os.path.join(build, "bench", "bench_retry_device"), "--name", name, *options])
        self.url = self.out.next()
        assert self.url == "qarel-qtp://" + name, self.url

    def counts(self):
        self.send("count")
        return json.loads(self.out.next())


class Services(Process):
    """The fake local services process at its real name."""

    def __init__(self, build, *options):
        super().__init__([os.path.join(build, "tests", "support", "fake_services", "fake-services"),
                          "--name", "ostrelservices", *options])
        line = self.out.next()
        assert line == "READY", line

    def counts(self):
        return {"handshakes": self.out.count(r"HELLO "), "requests": self.out.count(r"REQ ")}


class PrpService(Process):
    """The scripted platform-runtime service at "qarel-prp://" + name."""

    def __init__(self, build, name, *options):
        self.url = "qarel-prp://" + name
        super().__init__([os.path.join(build, "tests", "support", "fake_prp_service", "fake-prp-service"),
                          "--url", self.url, "--serial", "SN-" + name, "--gettable", "8", "--streams", "6",
                          *options])
        line = self.out.next()
        assert line == "READY", line

    def counts(self):
        # REQUEST channel transaction operation selector ...: a command
        # request (9) of the device connect (1) is a connection's first.
        return {"connects": self.out.count(r"REQUEST \d+ \d+ 9 1 "), "requests": self.out.count(r"REQUEST ")}


class ServedDevice:
    """A bench device behind prp-test-service, whose own lines go to files."""

    def __init__(self, build, name, directory, *device_options):
        self.device = Device(build, name, *device_options)
        self.log_path = os.path.join(directory, "service.log")
        self.stderr = open(os.path.join(directory, "service.stderr"), "w")
        self.service = Process([os.path.join(build, "tests", "support", "prp_test_service", "prp-test-service"),
                                "--device", self.device.url, "--log", self.log_path], stderr=self.stderr)
        line = self.service.out.next(30)
        assert line.startswith("READY "), line
        self.url = line[len("READY "):]

    def service_lines(self):
        total = 0
        for path in (self.log_path, self.stderr.name):
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    total += sum(1 for line in f if line.startswith("[pris") or line.startswith("[api"))
        return total

    def stop(self):
        self.service.stop()
        self.device.stop()
        self.stderr.close()


class Listener:
    """Another program where a peer should listen: on a loopback TCP port or an
    abstract local name, answering as a web server that cannot read the
    request (a moment for the request, then a 400 and the close), or taking
    every connection and saying nothing. Counts connections, and those that
    sent anything (a discovery probe connects and closes without a word)."""

    def __init__(self, mode, port=None, abstract=None):
        self.mode = mode
        if port is not None:
            self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.server.bind(("127.0.0.1", port))
        else:
            self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.server.bind("\0" + abstract)
        self.server.listen(64)
        self.server.setblocking(False)
        self.accepted = self.spoke = 0
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def counts(self):
        with self.lock:
            return {"connects": self.accepted, "spoke": self.spoke}

    def _run(self):
        select = selectors.DefaultSelector()
        select.register(self.server, selectors.EVENT_READ)
        answer_at = {}  # connection: when the web answer goes
        spoke = set()
        while not self.stopping:
            now = time.monotonic()
            for connection, at in list(answer_at.items()):
                if now >= at:
                    try:
                        connection.send(WEB_ANSWER)
                    except OSError:
                        pass
                    del answer_at[connection]
                    select.unregister(connection)
                    connection.close()
            for key, _ in select.select(timeout=0.05):
                if key.fileobj is self.server:
                    try:
                        connection, _ = self.server.accept()
                    except OSError:
                        continue
                    connection.setblocking(False)
                    with self.lock:
                        self.accepted += 1
                    select.register(connection, selectors.EVENT_READ)
                    if self.mode == "web":
                        answer_at[connection] = time.monotonic() + 0.05
                    continue
                connection = key.fileobj
                try:
                    data = connection.recv(65536)
                except OSError:
                    data = b""
                if data and connection not in spoke:
                    spoke.add(connection)
                    with self.lock:
                        self.spoke += 1
                if not data:
                    answer_at.pop(connection, None)
                    spoke.discard(connection)
                    select.unregister(connection)
                    connection.close()
        for key in list(select.get_map().values()):
            key.fileobj.close()

    def stop(self):
        self.stopping = True
        self.thread.join()


# ---- The SDK side ---------------------------------------------------------------


class LogCount:
    """The module's log lines, counted by source and level while counting."""

    def __init__(self):
        self.lock = threading.Lock()
        self.counting = False
        self.by_kind = collections.Counter()
        self.messages = collections.Counter()

    def __call__(self, line):
        with self.lock:
            if not self.counting:
                return
            self.by_kind[(line["source"], line["level"])] += 1
            self.messages[(line["source"], line["level"], re.sub(r"\d+", "#", line["message"])[:160])] += 1


class GazeCount:
    """Gaze rows, counted, and the last ones kept with the error of each
    row's system time stamp against this machine's clock when it arrived (the
    delivery's delay, a few ms, when the stamp is right). What is kept is
    bounded, so that the trial's own memory stays flat."""

    KEPT = 2000

    def __init__(self):
        self.lock = threading.Lock()
        self.count = 0
        # Full from the start (arrival 0 is before any row): a row replaces
        # the oldest, and the memory is taken before the watch.
        self.rows = collections.deque(((0, -i) for i in range(self.KEPT)), maxlen=self.KEPT)

    def __call__(self, sample):
        now = monotonic_us()
        with self.lock:
            self.count += 1
            self.rows.append((now, sample["system_time_stamp"] - now))

    def since(self, start_us):
        with self.lock:
            return [error for at, error in self.rows if at >= start_us]

    def rows_between(self, start_us, end_us):
        with self.lock:
            return [(at, error) for at, error in self.rows if start_us <= at < end_us]


def median(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2] if ordered else None


class Trial:
    def __init__(self, args):
        self.build = args.build
        self.seconds = args.seconds
        self.directory = os.getcwd()
        self.peers = []
        self.tag = uuid.uuid4().hex[:8]
        self.log = LogCount()
        self.interop = None

    def name(self, what):
        return f"{what}-{self.tag}"

    def peer(self, started):
        self.peers.append(started)
        return started

    def start_sdk(self):
        sys.path.insert(0, os.path.join(self.build, "python"))
        import qarel_research_interop
        self.interop = qarel_research_interop
        self.interop.startup()
        assert self.call("subscribe_to", (0, 0, self.log)) == (0,)

    def call(self, name, args=()):
        results = queue.Queue()
        assert self.interop.call_function(name, args, results.put) == 0
        return results.get(timeout=RESULT_WAIT_S)

    def listed(self, address):
        """The device dictionary of the address while discovery lists it."""
        status, *found = self.call("find_all_eyetrackers")
        if status != 0:
            return None
        return next((device for device in found[0] if device["address"] == address), None)

    def find(self, address, wait_s=30):
        found = []
        wait_until(lambda: found.append(self.listed(address)) or found[-1] is not None, wait_s, 0.2)
        assert found and found[-1] is not None, f"{address} not listed"
        return found[-1]["core_eyetracker"]

    def watch(self, counts, during=None):
        """Counts over the watch: the peer's, the log's and the memory."""
        before = counts()
        rss_start = resident_kib()
        with self.log.lock:
            self.log.counting = True
        ends = time.monotonic() + self.seconds
        while (left := ends - time.monotonic()) > 0:
            if during is not None:
                during(self.seconds - left)
            time.sleep(min(1.0, left))
        with self.log.lock:
            self.log.counting = False
        after = counts()
        return {"seen": {key: after[key] - before.get(key, 0) for key in after}, "rss": [rss_start, resident_kib()]}

    def came_back(self, predicate, wait_s=BACK_WAIT_S):
        began = time.monotonic()
        if wait_until(predicate, wait_s, 0.2):
            return f"yes {time.monotonic() - began:.1f} s"
        return f"no ({wait_s} s)"

    def finish(self):
        if self.interop is not None:
            self.call("terminate")
            self.interop.cleanup()
        for started in reversed(self.peers):
            started.stop()


# ---- Rows ---------------------------------------------------------------------------
# Each row sets its peers up, watches, makes the peer answer again where
# that applies, and returns {"seen": ..., "rss": ..., "back": ..., "note": ...}.

ROWS = {}


def row(name, retry, mode):
    def register(function):
        ROWS[name] = (retry, mode, function)
        return function
    return register


def listener_row(t, listener):
    t.peer(listener)
    t.start_sdk()
    time.sleep(3)  # discovery has begun
    return t.watch(listener.counts)


@row("discovery/web", "discovery", "another program (web) at 127.0.0.1:4455")
def discovery_web(t):
    return listener_row(t, Listener("web", port=4455))


@row("discovery/silent", "discovery", "another program (silent) at 127.0.0.1:4455")
def discovery_silent(t):
    return listener_row(t, Listener("silent", port=4455))


def discovered_device_row(t, script, key_op):
    device = t.peer(Device(t.build, t.name("dev")))
    device.send(script)
    t.start_sdk()
    time.sleep(3)

    def counts():
        c = device.counts()
        return {"links": c["links"], "requests": c["requests"], key_op: c["ops"].get(key_op, 0)}

    result = t.watch(counts)
    device.send("answer all")
    result["back"] = t.came_back(lambda: t.listed(device.url) is not None)
    return result


@row("discovery/refusing", "discovery", "local device refusing its display-area read (1430)")
def discovery_refusing(t):
    return discovered_device_row(t, f"refuse {DISPLAY_AREA_READ} 1", str(DISPLAY_AREA_READ))


@row("discovery/silent-device", "discovery", "local device that answers nothing")
def discovery_silent_device(t):
    return discovered_device_row(t, "silent all", "1000")


def prp_listener_row(t, mode):
    name = t.name("prp")
    listener = Listener(mode, abstract="QARELPRP-" + name)
    t.start_sdk()
    time.sleep(3)
    result = t.watch(listener.counts)
    listener.stop()
    service = t.peer(PrpService(t.build, name))
    result["back"] = t.came_back(lambda: t.listed(service.url) is not None)
    return result


@row("prp/web", "discovery + PRP connect", "another program (web) at a QARELPRP- name")
def prp_web(t):
    return prp_listener_row(t, "web")


@row("prp/silent", "discovery + PRP connect", "another program (silent) at a QARELPRP- name")
def prp_silent(t):
    return prp_listener_row(t, "silent")


@row("prp/refusing", "discovery + PRP connect", "service refusing the connect (status 1)")
def prp_refusing(t):
    service = t.peer(PrpService(t.build, t.name("prp"), "--connect-status", "1"))
    t.start_sdk()
    time.sleep(3)
    result = t.watch(service.counts)
    service.send("connect-status 0")
    result["back"] = t.came_back(lambda: t.listed(service.url) is not None)
    return result


@row("prp/garbage", "PRP subscription channel", "service sending an undecodable frame every 5 s")
def prp_garbage(t):
    service = t.peer(PrpService(t.build, t.name("prp")))
    t.start_sdk()
    tracker = t.find(service.url)
    gaze = GazeCount()
    assert t.call("subscribe_to", (GAZE, tracker, gaze)) == (0,)
    pushed = []

    def garbage(elapsed):
        if elapsed >= 5 * len(pushed):
            service.send("push garbage 64")
            pushed.append(elapsed)

    result = t.watch(service.counts, garbage)
    start = monotonic_us()
    service.send("push stream 6 200 20000")
    result["back"] = t.came_back(lambda: len(gaze.since(start)) > 0)
    result["note"] = f"{len(pushed)} frames pushed"
    return result


def new_device(t, *options):
    return t.peer(Device(t.build, t.name("dev"), *options))


def item_row(t, script, served):
    if served:
        peer = t.peer(ServedDevice(t.build, t.name("dev"), t.directory))
        device, address = peer.device, peer.url
    else:
        device = new_device(t)
        address = device.url
    t.start_sdk()
    tracker = t.find(address)
    device.send(script)
    gaze = GazeCount()
    assert t.call("subscribe_to", (GAZE, tracker, gaze)) == (0,)

    def counts():
        c = device.counts()
        seen = {"1220": c["ops"].get(str(GAZE_START), 0), "links": c["links"], "gaze rows": gaze.count}
        if served:
            seen["service lines"] = peer.service_lines()
        return seen

    result = t.watch(counts)
    device.send(f"answer {GAZE_START}")
    start = monotonic_us()
    result["back"] = t.came_back(lambda: len(gaze.since(start)) > 0)
    return result


@row("item/refusing", "SDK retry of a refused item", "gaze start (1220) refused, embedded route")
def item_refusing(t):
    return item_row(t, f"refuse {GAZE_START} 1", False)


@row("item/silent", "SDK retry of a refused item", "gaze start (1220) never answered, embedded route")
def item_silent(t):
    return item_row(t, f"silent {GAZE_START}", False)


@row("item/refusing-service", "SDK retry of a refused item", "gaze start (1220) refused, through prp-test-service")
def item_refusing_service(t):
    return item_row(t, f"refuse {GAZE_START} 1", True)


@row("item/silent-service", "SDK retry of a refused item", "gaze start (1220) never answered, through prp-test-service")
def item_silent_service(t):
    return item_row(t, f"silent {GAZE_START}", True)


@row("item/silent-external-signal", "SDK retry of a refused item",
     "sync-port start (1220) never answered, embedded route")
def item_silent_external_signal(t):
    device = new_device(t)
    t.start_sdk()
    tracker = t.find(device.url)
    device.send(f"silent {GAZE_START}")
    assert t.call("subscribe_to", (EXTERNAL_SIGNAL, tracker, lambda sample: None)) == (0,)
    result = t.watch(lambda: {"1220": device.counts()["ops"].get(str(GAZE_START), 0)})
    device.send(f"answer {GAZE_START}")
    asked = device.counts()["ops"].get(str(GAZE_START), 0)
    time.sleep(10)
    again = device.counts()["ops"].get(str(GAZE_START), 0) - asked
    result["back"] = f"the start asked {again} times in 10 s after the answer"
    return result


def name_row(t, script):
    device = new_device(t)
    t.start_sdk()
    t.find(device.url)
    device.send(script)
    def counts():
        c = device.counts()
        return {"1700": c["ops"].get(str(NAME_READ), 0), "links": c["links"]}

    result = t.watch(counts)
    result["note"] = listed_and_named(t.listed(device.url), "at the watch's end")
    device.send(f"answer {NAME_READ}")
    time.sleep(6)
    result["back"] = listed_and_named(t.listed(device.url), "6 s after the answer")
    return result


def listed_and_named(device, when):
    if device is None:
        return f"not listed {when}"
    return f"listed {when}, " + (f"named \"{device['device_name']}\"" if device["device_name"] else "nameless")


@row("name/refusing", "SDK retry of the name", "name read (1700) refused after the connect")
def name_refusing(t):
    return name_row(t, f"refuse {NAME_READ} 1")


@row("name/silent", "SDK retry of the name", "name read (1700) never answered after the connect")
def name_silent(t):
    return name_row(t, f"silent {NAME_READ}")


def clock_row(t, script, from_start, served=False):
    options = ("--clock-start-s", str(DEVICE_CLOCK_START_S))
    if served:
        peer = t.peer(ServedDevice(t.build, t.name("dev"), t.directory, *options))
        device, address = peer.device, peer.url
    else:
        device = new_device(t, *options)
        address = device.url
    if from_start:
        device.send(script)
    t.start_sdk()
    tracker = t.find(address)
    gaze = GazeCount()
    assert t.call("subscribe_to", (GAZE, tracker, gaze)) == (0,)
    if not from_start:
        wait_until(lambda: gaze.count > 0, 10)
        time.sleep(2)
        device.send(script)

    def counts():
        c = device.counts()
        return {"clock queries": c["timesync"], "clock links": c["timesync_links"], "gaze rows": gaze.count}

    result = t.watch(counts)
    error_watch = median(gaze.since(monotonic_us() - 5_000_000))
    device.send("clock answer")
    # The rows 10 to 15 s after the clock answers again: gaze goes on, its
    # stamps right within a few milliseconds.
    start = monotonic_us()
    time.sleep(15)
    back = [e for at, e in gaze.rows_between(start + 10_000_000, start + 15_000_000)]
    error_back = median(back)
    result["back"] = "yes" if back and abs(error_back) < STAMP_BOUND_US else "no"

    def shown(error):
        return "no rows" if error is None else f"{error / 1e6:+.4f} s"

    result["note"] = (f"stamp error: last 5 s of the watch {shown(error_watch)}; 10-15 s after the clock "
                      f"answers {shown(error_back)} ({len(back)} rows)")
    return result


@row("clock/silent-from-start", "time synchronisation", "device clock never answers (embedded route)")
def clock_silent_from_start(t):
    return clock_row(t, "clock silent", True)


@row("clock/silent-later", "time synchronisation", "device clock stops answering after gaze flows")
def clock_silent_later(t):
    return clock_row(t, "clock silent", False)


@row("clock/closing", "time synchronisation", "device clock link closed at every query")
def clock_closing(t):
    return clock_row(t, "clock close", False)


@row("clock/silent-service", "time synchronisation", "device clock never answers, through prp-test-service")
def clock_silent_service(t):
    return clock_row(t, "clock silent", True, served=True)


def services_row(t, replacement):
    first = t.peer(Services(t.build))
    device = new_device(t)
    t.start_sdk()
    tracker = t.find(device.url)
    gaze = GazeCount()
    assert t.call("subscribe_to", (GAZE, tracker, gaze)) == (0,)
    # The link is up once the stream's start is reported to it.
    wait_until(lambda: first.counts()["requests"] >= 2, 10)
    first.stop()
    peer = t.peer(replacement())
    result = t.watch(peer.counts)
    peer.stop()
    again = t.peer(Services(t.build))
    result["back"] = t.came_back(lambda: again.counts()["requests"] >= 2)
    return result


@row("services/refusing", "services link reopening", "services process refusing the initialise (status 1)")
def services_refusing(t):
    return services_row(t, lambda: Services(t.build, "--init-status", "1"))


@row("services/web", "services link reopening", "another program (web) at the services' name")
def services_web(t):
    return services_row(t, lambda: Listener("web", abstract="ostrelservices"))


@row("services/silent", "services link reopening", "another program (silent) at the services' name")
def services_silent(t):
    return services_row(t, lambda: Listener("silent", abstract="ostrelservices"))


def notification_row(t, script):
    device = new_device(t)
    t.start_sdk()
    tracker = t.find(device.url)
    device.send(script)
    notes = []
    assert t.call("subscribe_to", (NOTIFICATIONS, tracker, notes.append)) == (0,)
    result = t.watch(lambda: {"1650": device.counts()["ops"].get(str(FREQUENCY_READ), 0)})
    device.send(f"answer {FREQUENCY_READ}")
    time.sleep(6)
    asked = device.counts()["ops"].get(str(FREQUENCY_READ), 0)
    time.sleep(10)
    later = device.counts()["ops"].get(str(FREQUENCY_READ), 0) - asked
    result["back"] = "ended" if later == 0 else f"asked {later} times more in 10 s"
    return result


@row("notify/refusing", "keeping notification subscriber", "frequency read (1650) of its start refused")
def notify_refusing(t):
    return notification_row(t, f"refuse {FREQUENCY_READ} 1")


@row("notify/silent", "keeping notification subscriber", "frequency read (1650) of its start never answered")
def notify_silent(t):
    return notification_row(t, f"silent {FREQUENCY_READ}")


@row("lookup/absent", "connection check of a looked-up record", "a lookup of a device nobody serves")
def lookup_absent(t):
    name = t.name("absent")
    t.start_sdk()
    status = t.call("get_device", ("qarel-qtp://" + name,))[0]
    result = t.watch(lambda: {})
    result["note"] = f"the lookup answered {status}"
    device = t.peer(Device(t.build, name))
    result["back"] = t.came_back(lambda: t.listed(device.url) is not None)
    return result


@row("lost/gone", "connection check of a lost device", "device process ended while gaze flows")
def lost_gone(t):
    name = t.name("dev")
    device = t.peer(Device(t.build, name))
    t.start_sdk()
    tracker = t.find(device.url)
    gaze = GazeCount()
    assert t.call("subscribe_to", (GAZE, tracker, gaze)) == (0,)
    wait_until(lambda: gaze.count > 0, 10)
    device.stop()
    result = t.watch(lambda: {})
    device = t.peer(Device(t.build, name))
    start = monotonic_us()
    result["back"] = t.came_back(lambda: len(gaze.since(start)) > 0)
    return result


def hang_row(t, *early):
    device = new_device(t)
    for script in early:
        device.send(script)
    t.start_sdk()
    t.find(device.url)
    time.sleep(2)
    device.send("silent all")

    def counts():
        c = device.counts()
        return {"requests": c["requests"], "links": c["links"]}

    result = t.watch(counts)
    result["note"] = listed_and_named(t.listed(device.url), "at the watch's end")
    return result


@row("lost/hang", "connection check of a device that hangs", "named device stops answering, link up")
def lost_hang(t):
    return hang_row(t)


@row("lost/hang-nameless", "connection check of a device that hangs",
     "device without a name (1700 not supported) stops answering, link up")
def lost_hang_nameless(t):
    return hang_row(t, f"refuse {NAME_READ} {NOT_SUPPORTED_STATUS}")


@row("python/lookups", "the Python module's worker", "get_device once a second on a device that answers nothing")
def python_lookups(t):
    device = new_device(t)
    device.send("silent all")
    t.start_sdk()
    waits = []

    def lookup(elapsed):
        began = time.monotonic()
        t.call("get_device", (device.url,))
        waits.append(time.monotonic() - began)

    result = t.watch(lambda: {"links": device.counts()["links"]}, lookup)
    result["note"] = (f"{len(waits)} lookups, each held the worker {min(waits):.1f}-{max(waits):.1f} s"
                      if waits else "no lookup")
    return result


# ---- One row, and the table --------------------------------------------------------


def run_row(args):
    result = {"row": args.row, "own_network": os.readlink("/proc/self/ns/net") != args.parent_network}
    t = Trial(args)
    try:
        result.update(ROWS[args.row][2](t))
    except Exception as failure:  # a row that breaks still reports what it has
        result["error"] = f"{type(failure).__name__}: {failure}"
    finally:
        try:
            t.finish()
        except Exception as failure:
            result.setdefault("error", f"at the end: {type(failure).__name__}: {failure}")
    result["lines"] = {f"{source}/{level}": n for (source, level), n in sorted(t.log.by_kind.items())}
    result["top_lines"] = [[n, *kind] for kind, n in t.log.messages.most_common(6)]
    print("RESULT " + json.dumps(result), flush=True)
    # The SDK's threads are ended; nothing of the interpreter's is waited for.
    os._exit(0)


def levels(lines, source):
    short = {"Error": "E", "Warning": "W", "Information": "I", "Debug": "D", "Trace": "T"}
    shown = [f"{short.get(level, level)}{n}" for key, n in lines.items()
             for src, level in [key.split("/")] if src == source]
    return " ".join(shown) or "-"


def run_all(args):
    launcher = os.path.join(args.build, "tests", "support", "own_network", "in-own-network-namespace")
    names = [name for name in ROWS if re.search(args.rows, name)]
    parent_network = os.readlink("/proc/self/ns/net")
    pending = list(names)
    running = {}
    results = {}
    started = time.monotonic()
    while pending or running:
        while pending and len(running) < args.jobs:
            name = pending.pop(0)
            directory = tempfile.mkdtemp(prefix="trial-")
            argv = [launcher, sys.executable, os.path.abspath(__file__), "--row", name, "--build", args.build,
                    "--seconds", str(args.seconds), "--parent-network", parent_network]
            running[name] = subprocess.Popen(argv, cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                             text=True)
        for name, process in list(running.items()):
            if process.poll() is None:
                continue
            out, err = process.communicate()
            line = next((l for l in out.splitlines() if l.startswith("RESULT ")), None)
            results[name] = json.loads(line[len("RESULT "):]) if line else {"error": f"no result: {err[-300:]}"}
            del running[name]
        time.sleep(0.2)

    print(f"Minute trials: {args.seconds:.0f} s watch per row, build {args.build}, "
          f"{len(names)} rows in {time.monotonic() - started:.0f} s")
    print("seen: what the peer counted during the watch; lines: log lines during the watch by level "
          "(E error, W warning, I information, D debug); RSS: KiB at the watch's start -> end")
    header = ["row", "seen by the peer", "SDK lines", "client-library lines", "RSS KiB", "came back", "note"]
    table = []
    for name in names:
        r = results[name]
        seen = ", ".join(f"{k} {v}" for k, v in r.get("seen", {}).items()) or "-"
        rss = r.get("rss")
        note = r.get("note", "")
        if r.get("error"):
            note = (note + "; " if note else "") + "ERROR " + r["error"]
        if not r.get("own_network", True):
            note += " (not in a namespace of its own)"
        lines = r.get("lines", {})
        table.append([name, seen, levels(lines, "SDK"), levels(lines, "Ostrel"),
                      f"{rss[0]} -> {rss[1]}" if rss else "-", r.get("back", "n/a"), note])
    widths = [max(len(str(row[i])) for row in [header] + table) for i in range(len(header) - 1)]
    for row_cells in [header] + table:
        print("  ".join(str(cell).ljust(width) for cell, width in zip(row_cells, widths)) + "  " + row_cells[-1])
    print()
    for name in names:
        retry, mode, _ = ROWS[name]
        print(f"{name}: {retry}; {mode}")
        if args.lines:
            for n, source, level, message in results[name].get("top_lines", []):
                print(f"    {n:6d} {source}/{level}: {message}")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--seconds", type=float, default=60.0, help="each row's watch (default 60)")
    parser.add_argument("--rows", default="", help="only the rows whose name matches this regular expression")
    parser.add_argument("--jobs", type=int, default=10, help="rows run side by side (default 10)")
    parser.add_argument("--lines", action="store_true", help="each row's most frequent log lines as well")
    parser.add_argument("--row", help=argparse.SUPPRESS)
    parser.add_argument("--parent-network", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    if args.row:
        return run_row(args)
    return run_all(args)


if __name__ == "__main__":
    sys.exit(main())
