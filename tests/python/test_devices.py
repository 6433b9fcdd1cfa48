# Device dictionaries against the fake platform-runtime service process,
# and the handles they hand out; the fake legacy devices' identities and
# gaze rates.
import os
import queue
import statistics
import subprocess
import textwrap

import pytest

from conftest import DRIVER, PYTHON, LegacyDevice, ServiceDevice, find_tracker

DICTIONARY_KEYS = ["address", "device_name", "serial_number", "model", "firmware_version",
                   "runtime_version", "device_capabilities", "core_eyetracker"]


def test_get_device_dictionary(call, device):
    status, found = call("get_device", (device.url,))
    assert status == 0
    assert list(found) == DICTIONARY_KEYS
    assert found["address"] == device.url
    assert found["runtime_version"] == "fake-prp-service 1.0"
    assert found["device_capabilities"] == ("capability_has_gaze_data",)
    assert isinstance(found["core_eyetracker"], int) and found["core_eyetracker"] != 0


def test_handed_out_handle_reaches_the_sdk(call, device):
    status, found = call("get_device", (device.url,))
    assert status == 0
    handle = found["core_eyetracker"]
    assert call("get_device_data", (handle,)) == (0, found)
    assert call("get_device_data", (handle, "ignored")) == (0, found)
    assert call("report_stream_error", (handle, "from the user")) == (0,)
    # A handle next to a real one was never handed out.
    assert call("get_device_data", (handle + 8,)) == (10,)


def test_find_all_eyetrackers_lists_connected_devices(call, device):
    status, found = call("get_device", (device.url,))
    assert status == 0
    status, listed = call("find_all_eyetrackers")
    assert status == 0
    assert found in listed
    assert all(list(d) == DICTIONARY_KEYS for d in listed)


@pytest.mark.skipif(os.geteuid() != 0, reason="making a pid namespace needs root")
def test_local_devices_are_found_and_reached_from_a_pid_namespace_of_their_own():
    # A module in a pid namespace of its own (a container that shares the
    # host's network but not its pids) sees every local process as pid 0:
    # the owner's uid decides, as anywhere, so this user's legacy device and
    # platform-runtime service are listed and reached.
    legacy, served = LegacyDevice(), ServiceDevice()
    try:
        script = DRIVER + textwrap.dedent(f"""
            q.startup()
            for url in {[legacy.url, served.url]!r}:
                status, data = call("get_device_data", (find_tracker(call, url),))
                assert (status, data["address"]) == (0, url), (status, data)
            assert call("terminate") == (0,)
            print("ok")
        """)
        done = subprocess.run(["unshare", "--pid", "--fork", "--kill-child", PYTHON, "-c", script],
                              capture_output=True, text=True, env=os.environ.copy(), timeout=120)
    finally:
        legacy.stop()
        served.stop()
    assert (done.returncode, done.stdout) == (0, "ok\n"), done.stderr


def test_each_fake_legacy_device_is_a_device_of_its_own(call):
    # Started without a serial number, each takes one of its own: two
    # devices of one serial number would be one device to the SDK, found at
    # one address or the other.
    devices = [LegacyDevice(given_serial=False), LegacyDevice(given_serial=False)]
    try:
        serials = []
        for device in devices:
            status, found = call("get_device_data", (find_tracker(call, device.url),))
            assert (status, found["address"]) == (0, device.url)
            serials.append(found["serial_number"])
        assert all(serials) and serials[0] != serials[1]
    finally:
        for device in devices:
            device.stop()


def median_period_us(stamps, rows=30):
    """The median step of the device time stamps of the next rows."""
    while not stamps.empty():
        stamps.get_nowait()
    taken = [stamps.get(timeout=60) for _ in range(rows)]
    return statistics.median(b - a for a, b in zip(taken, taken[1:]))


def test_fake_legacy_device_streams_at_the_rate_it_reports(call):
    # Started at 120 Hz it reports 120 Hz and stamps its rows 1/120 s apart;
    # set to 60 Hz, it notifies 60 Hz, reports it and streams at it.
    device = LegacyDevice("--gaze-hz", "120")
    tracker = None
    try:
        tracker = find_tracker(call, device.url)
        assert call("get_gaze_output_frequency", (tracker,)) == (0, 120.0)
        assert 120.0 in call("get_all_gaze_output_frequencies", (tracker,))[1]
        notes, stamps = queue.Queue(), queue.Queue()
        assert call("subscribe_to", (5, tracker, notes.put)) == (0,)
        assert call("subscribe_to", (1, tracker, lambda sample: stamps.put(sample["device_time_stamp"]))) == (0,)
        assert 0.7e6 / 120 < median_period_us(stamps) < 1.4e6 / 120
        assert call("set_gaze_output_frequency", (tracker, 60.0)) == (0,)
        while (note := notes.get(timeout=60))["notification_type"] != \
                "eyetracker_notification_gaze_output_frequency_changed":
            pass
        assert note["gaze_output_frequency"] == 60.0
        assert call("get_gaze_output_frequency", (tracker,)) == (0, 60.0)
        assert 0.7e6 / 60 < median_period_us(stamps) < 1.4e6 / 60
    finally:
        if tracker is not None:
            call("unsubscribe_from", (1, tracker))
            call("unsubscribe_from", (5, tracker))
        device.stop()
