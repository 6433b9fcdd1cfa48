# What the module's tests share: the interpreter they run scripts in, a
# started module in this process, a call that waits for its result, and the
# devices: the fake legacy device process (most tests), alone or behind the
# service-mode peer process, and the fake platform-runtime service process.
import os
import queue
import subprocess
import textwrap
import time
import uuid

import pytest

PYTHON = "/usr/bin/python3"

# The address sanitizer's runtime of this compiler takes no lock of its
# allocator across a fork: a child forked while another thread of the parent
# is inside malloc waits there for ever (the child's first allocation, often
# a thread's TLS block, never returns). A test that forks while the SDK's
# threads run is left to the trees built without it.
forks_beside_threads = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                                          reason="the address sanitizer's allocator is not fork-safe")
RESULT_WAIT_S = 60
FIND_WAIT_S = 60

# The start of a fresh interpreter's script that drives the module: these
# helpers at hand, the module as q, and a call that waits for its result.
DRIVER = f"""
import atexit, faulthandler, os, queue, select, sys, threading
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
from conftest import LegacyDevice, ServiceDevice, find_tracker
import qarel_research_interop as q

def call(name, args=()):
    results = queue.Queue()
    assert q.call_function(name, args, results.put) == 0
    return results.get(timeout={RESULT_WAIT_S})
"""


def run_fresh(code, timeout=120, driver=False):
    """Runs code in a fresh interpreter, behind DRIVER when asked; returns
    the completed process."""
    script = (DRIVER if driver else "") + textwrap.dedent(code)
    return subprocess.run([PYTHON, "-c", script], capture_output=True, text=True,
                          env=os.environ.copy(), timeout=timeout)


def assert_fresh(code, driver=False):
    done = run_fresh(code, driver=driver)
    assert done.returncode == 0, f"status {done.returncode}\nstdout:\n{done.stdout}\nstderr:\n{done.stderr}"
    return done.stdout


@pytest.fixture(scope="session")
def interop():
    import qarel_research_interop
    qarel_research_interop.startup()
    return qarel_research_interop


@pytest.fixture(scope="session")
def call(interop):
    def run(name, args=()):
        results = queue.Queue()
        assert interop.call_function(name, args, results.put) == 0
        return results.get(timeout=RESULT_WAIT_S)
    return run


class FakeDevice:
    def __init__(self, *options):
        self.url = f"qarel-prp://py-{os.getpid()}-{uuid.uuid4().hex[:12]}"
        self.process = subprocess.Popen([os.environ["QAREL_FAKE_PRP_SERVICE"], "--url", self.url, *options],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().strip()
        assert line == "READY", line

    def stop(self):
        try:
            self.process.stdin.write("quit\n")
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        self.process.stdout.close()
        self.process.wait(timeout=30)


@pytest.fixture
def device():
    # Answers device-name reads and offers the gaze stream.
    fake = FakeDevice("--gettable", "8", "--streams", "6")
    yield fake
    fake.stop()


@pytest.fixture
def fake_device_class():
    return FakeDevice


class LegacyDevice:
    """The fake legacy device alone, a process of its own: the module reaches
    it on the legacy route at "qarel-qtp://" + its name. With given_serial
    False it is started without a serial number and takes its default."""

    def __init__(self, *device_options, given_serial=True):
        self.name = f"py-{os.getpid()}-{uuid.uuid4().hex[:12]}"
        # A serial number of its own: the SDK takes two devices of one serial
        # number for one device at two addresses.
        self.serial = "SN-" + self.name if given_serial else None
        self.process = start_legacy_device(self.name, self.serial, device_options)
        self.url = "qarel-qtp://" + self.name

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)
        self.process.stdout.close()


def start_legacy_device(name, serial, options):
    identity = ["--serial", serial] if serial is not None else []
    process = subprocess.Popen([os.environ["QAREL_FAKE_QTP_DEVICE"], "--name", name, *identity, *options],
                               stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline().strip()
    assert line == "qarel-qtp://" + name, line
    return process


class ServiceDevice:
    """The fake legacy device served by prp-test-service, both processes of
    their own: a whole device at "qarel-prp://" + its name, with a serial
    number of its own."""

    def __init__(self, *device_options):
        self.name = f"py-{os.getpid()}-{uuid.uuid4().hex[:12]}"
        self.serial = "SN-" + self.name
        self.device_options = device_options
        self.start()

    def start(self):
        """Starts the device, then the service on it (again, after stop())."""
        self.device = start_legacy_device(self.name, self.serial, self.device_options)
        # The service ends when its input does: it gets a pipe of its own.
        self.service = subprocess.Popen([os.environ["QAREL_PRP_TEST_SERVICE"], "--device", "qarel-qtp://" + self.name],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        line = self.service.stdout.readline().strip()
        assert line.startswith("READY "), line
        self.url = line[len("READY "):]

    def stop(self):
        for process in (self.service, self.device):
            if process.poll() is None:
                process.terminate()
        for process in (self.service, self.device):
            process.wait(timeout=30)
            process.stdout.close()
        self.service.stdin.close()


@pytest.fixture(scope="module")
def service_device():
    served = ServiceDevice("--gaze-hz", "120")
    yield served
    served.stop()


def find_tracker(call, address):
    """The handle of a device once discovery lists it. Discovery connects to
    every local device it sees; asking for the address by hand at the same
    moment races it for the one record of that address."""
    deadline = time.monotonic() + FIND_WAIT_S
    while True:
        status, *found = call("find_all_eyetrackers")
        assert status == 0
        for device in found[0]:
            if device["address"] == address:
                return device["core_eyetracker"]
        assert time.monotonic() < deadline, f"{address} not listed"
        time.sleep(0.2)
