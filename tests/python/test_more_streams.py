# External signal, eye images and HMD gaze end to end: the exact keys, their
# order and value types of each kind's dictionary, from peer processes: the
# fake legacy device on the legacy route for the sync port and eye images,
# the fake platform-runtime service for HMD gaze.
import pytest

from conftest import FakeDevice, LegacyDevice, find_tracker
from test_streams import POINT2, POINT3, Recorder, assert_shape

EXTERNAL_SIGNAL, STREAM_ERRORS, EYE_IMAGE, HMD_GAZE = 2, 4, 6, 7
WEARABLE_ADVANCED = 4

EXTERNAL_SIGNAL_KEYS = [("value", int), ("change_type", str), ("device_time_stamp", int),
                        ("system_time_stamp", int)]
CHANGE_TYPES = {"external_signal_change_type_value_changed", "external_signal_change_type_initial_value",
                "external_signal_change_type_connection_restored"}
STREAM_ERROR_KEYS = [("system_time_stamp", int), ("error", str), ("source", str), ("message", str)]
EYE_IMAGE_KEYS = [("device_time_stamp", int), ("system_time_stamp", int), ("camera_id", int), ("top", int),
                  ("left", int), ("region_id", int), ("image_type", str), ("image_data", bytes)]
IMAGE_TYPES = {"eye_image_type_full", "eye_image_type_cropped", "eye_image_type_multi_roi",
               "eye_image_type_unknown"}
HMD_GAZE_KEYS = [
    ("device_time_stamp", int), ("system_time_stamp", int),
    ("left_gaze_direction_unit_vector", POINT3), ("left_gaze_direction_validity", int),
    ("left_gaze_origin_position_in_hmd_coordinates", POINT3), ("left_gaze_origin_validity", int),
    ("left_pupil_diameter", float), ("left_pupil_validity", int),
    ("left_pupil_position_in_tracking_area", POINT2), ("left_pupil_position_validity", int),
    ("right_gaze_direction_unit_vector", POINT3), ("right_gaze_direction_validity", int),
    ("right_gaze_origin_position_in_hmd_coordinates", POINT3), ("right_gaze_origin_validity", int),
    ("right_pupil_diameter", float), ("right_pupil_validity", int),
    ("right_pupil_position_in_tracking_area", POINT2), ("right_pupil_position_validity", int),
]


SYNC_PORT_SIGNAL = 0x80000001
IMAGE_WIDTH, IMAGE_HEIGHT = 40, 30


@pytest.fixture(scope="module")
def legacy_device():
    # The sync port flips between the signal and 0 on every row.
    device = LegacyDevice("--sync-port-hz", "50", "--sync-port-signal", hex(SYNC_PORT_SIGNAL),
                          "--image-hz", "20", "--image-size", f"{IMAGE_WIDTH}x{IMAGE_HEIGHT}")
    yield device
    device.stop()


def subscribed(call, kind, tracker, count):
    """The first count samples; a stream error instead fails with its text."""
    # Samples and stream errors into one queue: whichever comes first.
    samples = Recorder()
    assert call("subscribe_to", (STREAM_ERRORS, tracker, samples)) == (0,)
    assert call("subscribe_to", (kind, tracker, samples)) == (0,)
    try:
        got = []
        while len(got) < count:
            item = samples.next()
            assert list(item) != [k for k, _ in STREAM_ERROR_KEYS], f"stream error instead of samples: {item}"
            got.append(item)
        return got
    finally:
        assert call("unsubscribe_from", (kind, tracker)) == (0,)
        assert call("unsubscribe_from", (STREAM_ERRORS, tracker)) == (0,)


def test_external_signal(call, legacy_device):
    tracker = find_tracker(call, legacy_device.url)
    signals = subscribed(call, EXTERNAL_SIGNAL, tracker, 4)
    for signal in signals:
        assert_shape(signal, EXTERNAL_SIGNAL_KEYS)
        assert signal["change_type"] in CHANGE_TYPES
    # The unsigned port value reaches Python as a signed 32-bit int.
    assert {s["value"] for s in signals} == {0, -2147483647}


def test_eye_images(call, legacy_device):
    tracker = find_tracker(call, legacy_device.url)
    for image in subscribed(call, EYE_IMAGE, tracker, 3):
        assert_shape(image, EYE_IMAGE_KEYS)
        assert image["image_type"] in IMAGE_TYPES
        data = image["image_data"]
        # A GIF of the whole frame: the logical screen is the image's size.
        assert data.startswith(b"GIF87a") and data.endswith(b";")
        assert int.from_bytes(data[6:8], "little") == IMAGE_WIDTH
        assert int.from_bytes(data[8:10], "little") == IMAGE_HEIGHT


def test_hmd_gaze(call):
    fake = FakeDevice("--compounds", str(WEARABLE_ADVANCED))
    try:
        tracker = find_tracker(call, fake.url)
        samples = Recorder()
        assert call("subscribe_to", (HMD_GAZE, tracker, samples)) == (0,)
        try:
            # The fake sends samples only when told to.
            fake.process.stdin.write(f"push compound {WEARABLE_ADVANCED} 500 20000\n")
            fake.process.stdin.flush()
            for _ in range(3):
                assert_shape(samples.next(), HMD_GAZE_KEYS)
        finally:
            assert call("unsubscribe_from", (HMD_GAZE, tracker)) == (0,)
    finally:
        fake.stop()
