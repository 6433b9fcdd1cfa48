# mDNS discovery end to end: the fake legacy device in a network namespace of
# its own on the "qet-tcp://" ports, announced as "_qetserver._tcp", found and
# streamed from by the module in the SDK's namespace. Run apart from the other
# module tests, since it takes the namespaces' lock.
import os
import subprocess
import textwrap

import pytest

PYTHON = "/usr/bin/python3"
REFUSED = 77  # the runner's status when the machine refuses namespaces or daemons
ADDRESS = "qet-tcp://192.0.2.2"
SERIAL = "SN-MDNS-PY"

# Runs in the SDK's namespace, where the device is reachable only at the
# address its announcement resolves to.
SCRIPT = textwrap.dedent(f"""
    import queue
    import time

    import qarel_research_interop as interop

    GAZE = 1

    def call(name, args=()):
        results = queue.Queue()
        assert interop.call_function(name, args, results.put) == 0, name
        return results.get(timeout=60)

    interop.startup()
    deadline = time.monotonic() + 60
    tracker = None
    while tracker is None:
        status, listed = call("find_all_eyetrackers")
        assert status == 0, status
        for device in listed:
            if device["address"] == {ADDRESS!r}:
                assert device["serial_number"] == {SERIAL!r}, device
                tracker = device["core_eyetracker"]
        if tracker is None:
            assert time.monotonic() < deadline, f"{ADDRESS} not listed: {{listed}}"
            time.sleep(0.2)

    samples = queue.Queue()
    assert call("subscribe_to", (GAZE, tracker, samples.put)) == (0,)
    stamps = [samples.get(timeout=60)["device_time_stamp"] for _ in range(5)]
    assert stamps == sorted(set(stamps)), stamps
    assert call("unsubscribe_from", (GAZE, tracker)) == (0,)
    assert call("terminate") == (0,)
    print("gaze from {ADDRESS}:", stamps)
""")


def test_announced_device_is_listed_connected_and_streams_gaze():
    command = [os.environ["QAREL_MDNS_NAMESPACES_RUN"],
               "--device", os.environ["QAREL_FAKE_QTP_DEVICE"], "--name", f"mdns-py-{os.getpid()}",
               "--tcp-any", "--gaze-hz", "120", "--serial", SERIAL,
               "--", PYTHON, "-c", SCRIPT]
    done = subprocess.run(command, capture_output=True, text=True, timeout=300)
    if done.returncode == REFUSED:
        pytest.skip(done.stdout.strip())
    assert done.returncode == 0, f"status {done.returncode}\nstdout:\n{done.stdout}\nstderr:\n{done.stderr}"
    assert f"gaze from {ADDRESS}:" in done.stdout
