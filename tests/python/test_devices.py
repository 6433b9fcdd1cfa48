# Device dictionaries against the fake platform-runtime service process,
# and the handles they hand out; the fake legacy devices' identities.
from conftest import LegacyDevice, find_tracker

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


def test_each_fake_legacy_device_is_a_device_of_its_own(call):
    # Two devices of one serial number would be one device to the SDK, found
    # at one address or the other.
    devices = [LegacyDevice(), LegacyDevice()]
    try:
        for device in devices:
            status, found = call("get_device_data", (find_tracker(call, device.url),))
            assert (status, found["address"], found["serial_number"]) == (0, device.url, device.serial)
    finally:
        for device in devices:
            device.stop()
