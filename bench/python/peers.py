"""What the Python benchmarks share: the module from a build folder, the fake
legacy device (optionally behind prp-test-service) as processes, a tracker
found through discovery, and a process's CPU time."""
import math
import os
import queue
import subprocess
import sys
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RESULT_WAIT_S = 60


def load_module(build):
    sys.path.insert(0, os.path.join(build, "python"))
    import qarel_research_interop
    return qarel_research_interop


class Peers:
    """The fake legacy device stamping rows with CLOCK_MONOTONIC at send and
    numbering them in the left pupil diameter, and with service=True
    prp-test-service in front of it."""

    def __init__(self, build, rate_hz, service=False):
        support = os.path.join(build, "tests", "support")
        self.name = f"bench-{os.getpid()}-{uuid.uuid4().hex[:8]}"
        self.processes = []
        device = subprocess.Popen([os.path.join(support, "fake_qtp_device", "fake-qtp-device"), "--name", self.name,
                                   "--monotonic", "--gaze-hz", str(rate_hz)], stdout=subprocess.PIPE, text=True)
        self.processes.append(device)
        self.address = device.stdout.readline().strip()
        if service:
            served = subprocess.Popen([os.path.join(support, "prp_test_service", "prp-test-service"),
                                       "--device", self.address], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, text=True)
            self.processes.insert(0, served)
            self.address = served.stdout.readline().strip()[len("READY "):]

    def cpu_seconds(self):
        return sum(process_cpu_seconds(p.pid) for p in self.processes)

    def stop(self):
        for p in self.processes:
            p.terminate()
        for p in self.processes:
            p.wait(timeout=30)


def monotonic_us():
    return time.monotonic_ns() // 1000


class SequenceCount:
    """Rows lost and repeated, read off the sequence number the device puts
    in the left pupil diameter of each row (modulo 32768), and rows that
    never came at all, which no step in the sequence shows: the device
    stamps each row with CLOCK_MONOTONIC when it sends it, so the rows
    counted (and lost) between start() (else the first row) and end() must
    be about those the rate made due, and the last must be recent at the
    end. Rows added after end() (the subscription delivers until it is
    removed) are not counted. A step back counts as a repeat; a row whose
    pupil arrives invalid (NaN) cannot be read."""

    MODULUS = 32768
    # Rows due and not come that still pass: those in flight at the end,
    # and a device that falls a little behind its rate on a loaded machine.
    MISSING_FRACTION = 0.02
    MISSING_SECONDS = 0.25
    # The last row may be this old at the end.
    STALE_SECONDS = 1.0

    def __init__(self, rate_hz):
        self.rate_hz = rate_hz
        self.rows = self.lost = self.repeated = self.unreadable = 0
        self.last = None
        self.started_us = self.ended_us = self.last_stamp_us = None

    def start(self, now_us=None):
        self.started_us = monotonic_us() if now_us is None else now_us

    def end(self, now_us=None):
        self.ended_us = monotonic_us() if now_us is None else now_us

    def add(self, pupil, stamp_us):
        if self.ended_us is not None:
            return
        if self.started_us is None:
            self.started_us = stamp_us
        self.last_stamp_us = stamp_us
        if not math.isfinite(pupil):
            self.unreadable += 1
            return
        sequence = int(round(pupil))
        self.rows += 1
        if self.last is not None:
            step = (sequence - self.last) % self.MODULUS
            if step == 0 or step > self.MODULUS // 2:
                self.repeated += 1
                return
            self.lost += step - 1
        self.last = sequence

    def due(self):
        if self.started_us is None:
            return 0
        return round((self.ended_us - self.started_us) * self.rate_hz / 1e6)

    def missing(self):
        """Rows due between start() and end() that neither came nor show as
        lost."""
        return max(0, self.due() - (self.rows + self.lost + self.unreadable))

    def stale_s(self):
        """How long before end() the last row was sent."""
        if self.last_stamp_us is None:
            return float("inf")
        return (self.ended_us - self.last_stamp_us) / 1e6

    def complete(self):
        """Every row due came or shows as lost, within the slack above."""
        slack = max(self.MISSING_FRACTION * self.due(), self.MISSING_SECONDS * self.rate_hz)
        return self.stale_s() <= self.STALE_SECONDS and self.missing() <= slack

    def loss_free(self):
        return (self.rows > 0 and self.lost == self.repeated == self.unreadable == 0 and self.complete())

    def summary(self):
        text = f"lost {self.lost}, repeated {self.repeated}, unreadable {self.unreadable}"
        if self.ended_us is not None:
            text += f", missing {self.missing()} of {self.due()} due, last row {self.stale_s():.2f} s before the end"
        return text


def process_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def call(interop, name, args=()):
    results = queue.Queue()
    assert interop.call_function(name, args, results.put) == 0
    return results.get(timeout=RESULT_WAIT_S)


def find(interop, address, wait_s=30):
    deadline = time.monotonic() + wait_s
    while time.monotonic() < deadline:
        status, *found = call(interop, "find_all_eyetrackers")
        for device in found[0] if status == 0 else []:
            if device["address"] == address:
                return device["core_eyetracker"]
        time.sleep(0.2)
    raise SystemExit(f"{address} not found within {wait_s} s")


def percentile(sorted_values, fraction):
    if not sorted_values:
        return float("nan")
    return sorted_values[min(len(sorted_values) - 1, int(fraction * len(sorted_values)))]
