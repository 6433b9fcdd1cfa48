# The settings and calibration operations against a whole device: the fake
# legacy device behind the service-mode peer process. Argument formats as
# one table over the rows.
import queue

import pytest

from conftest import FakeDevice, find_tracker

DISPLAY_AREA_KEYS = ["bottom_left", "bottom_right", "height", "top_left", "top_right", "width"]
POINT = (0.0, 0.0, 0.0)
NOTIFICATIONS = 5
WAIT_S = 60

# Every row that takes a tracker: (name, the arguments after the tracker).
TRACKER_ROWS = [
    ("get_device_data", ()),
    ("report_stream_error", ("text",)),
    ("unsubscribe_from", ()),
    ("get_all_gaze_output_frequencies", ()),
    ("get_gaze_output_frequency", ()),
    ("set_gaze_output_frequency", (60.0,)),
    ("get_all_eye_tracking_modes", ()),
    ("get_eye_tracking_mode", ()),
    ("set_eye_tracking_mode", ("Default",)),
    ("get_display_area", ()),
    ("set_display_area", (POINT, POINT, POINT)),
    ("get_hmd_lens_configuration", ()),
    ("set_hmd_lens_configuration", (POINT, POINT)),
    ("get_track_box", ()),
    ("calibration_retrieve", ()),
    ("calibration_apply", (b"blob",)),
    ("set_device_name", ("name",)),
    ("calibration_enter_calibration_mode", ()),
    ("calibration_leave_calibration_mode", ()),
    ("calibration_compute_and_apply", ()),
    ("screen_based_calibration_collect_data", (0.5, 0.5)),
    ("screen_based_calibration_discard_data", (0.5, 0.5)),
    ("screen_based_calibration_get_calibration_points", ()),
    ("screen_based_monocular_calibration_collect_data", (0.5, 0.5, 0)),
    ("screen_based_monocular_calibration_discard_data", (0.5, 0.5, 0)),
    ("monocular_calibration_compute_and_apply", ()),
    ("hmd_based_calibration_collect_data", (0.5, 0.5, 0.5)),
    ("hmd_based_calibration_get_calibration_points", ()),
]

# Arguments that don't match a row's format: (name, arguments after the
# tracker, why).
FORMAT_MISMATCHES = [
    ("set_gaze_output_frequency", (60,), "an int for f"),
    ("set_gaze_output_frequency", (), "missing element"),
    ("get_device", (5,), "an int for s"),
    ("report_stream_error", (b"bytes",), "bytes for s"),
    ("set_eye_tracking_mode", (1.0,), "a float for s"),
    ("calibration_apply", ("text",), "a str for the blob"),
    ("set_display_area", ([0.0, 0.0, 0.0], POINT, POINT), "a list for F"),
    ("set_display_area", ((0, 0, 0), POINT, POINT), "ints for F"),
    ("set_display_area", ((0.0, 0.0), POINT, POINT), "two elements for F"),
    ("set_display_area", ((0.0, 0.0, 0.0, 0.0), POINT, POINT), "four elements for F"),
    ("set_display_area", (POINT, POINT), "missing F"),
    ("set_hmd_lens_configuration", (POINT, 1.0), "a float for F"),
    ("screen_based_calibration_collect_data", (1, 0.5), "an int for x"),
    ("screen_based_calibration_discard_data", (0.5,), "missing y"),
    ("screen_based_monocular_calibration_collect_data", (0.5, 0.5, 0.0), "a float as eye"),
    ("screen_based_monocular_calibration_discard_data", (0.5, 0.5), "missing eye"),
    ("hmd_based_calibration_collect_data", (0.5, 0.5), "missing z"),
    ("subscribe_to", ("4",), "a str as kind"),
    ("set_device_name", ("abc\0def",), "a NUL inside the name"),
    ("report_stream_error", ("abc\0def",), "a NUL inside the message"),
]


@pytest.fixture(scope="module")
def tracker(call, service_device):
    return find_tracker(call, service_device.url)


def args_for(name, tracker, rest):
    # The kind comes before the tracker in the subscription rows.
    return (4, tracker) + rest if name in ("subscribe_to", "unsubscribe_from") else (tracker,) + rest


@pytest.mark.parametrize("name,rest,why", FORMAT_MISMATCHES, ids=[f"{c[0]}: {c[2]}" for c in FORMAT_MISMATCHES])
def test_format_mismatch_gives_10(call, tracker, name, rest, why):
    if name == "get_device":
        assert call(name, rest) == (10,)
    else:
        assert call(name, args_for(name, tracker, rest)) == (10,)


@pytest.mark.parametrize("name,rest", TRACKER_ROWS, ids=[r[0] for r in TRACKER_ROWS])
def test_refused_handles(call, tracker, name, rest):
    for handle in (0, tracker + 8, -1):
        assert call(name, args_for(name, handle, rest)) == (10,), handle
    # No handle at all.
    assert call(name, ()) == (10,)


def test_extra_elements_are_ignored(call, tracker):
    assert call("get_gaze_output_frequency", (tracker, "extra", 1)) == call("get_gaze_output_frequency", (tracker,))
    assert call("get_eye_tracking_mode", (tracker, None))[0] == 0


def test_frequencies_and_modes(call, tracker):
    status, frequencies = call("get_all_gaze_output_frequencies", (tracker,))
    assert status == 0
    assert frequencies and all(isinstance(f, float) for f in frequencies)
    status, current = call("get_gaze_output_frequency", (tracker,))
    assert status == 0 and current in frequencies
    other = next(f for f in frequencies if f != current)
    assert call("set_gaze_output_frequency", (tracker, other)) == (0,)
    assert call("get_gaze_output_frequency", (tracker,)) == (0, other)
    assert call("set_gaze_output_frequency", (tracker, current)) == (0,)
    assert call("get_all_eye_tracking_modes", (tracker,)) == (0, ["Default"])
    assert call("get_eye_tracking_mode", (tracker,)) == (0, "Default")
    assert call("set_eye_tracking_mode", (tracker, "Default")) == (0,)
    assert call("set_eye_tracking_mode", (tracker, "No such mode")) == (10,)


def test_six_frequencies_listed_widened_and_the_current_one_rounded(call):
    # Six do not fit the first try's room for four.
    fake = FakeDevice("--frequencies", "23.976,30,60,90,120,250")
    try:
        status, device = call("get_device", (fake.url,))
        assert status == 0
        tracker = device["core_eyetracker"]
        assert call("get_all_gaze_output_frequencies", (tracker,)) == (
            0, [23.97599983215332, 30.0, 60.0, 90.0, 120.0, 250.0])
        assert call("get_gaze_output_frequency", (tracker,)) == (0, 23.976)
    finally:
        fake.stop()


def test_display_area_corner_order_and_its_notification(call, tracker):
    status, original = call("get_display_area", (tracker,))
    assert status == 0
    assert list(original) == DISPLAY_AREA_KEYS
    assert all(isinstance(original[k], float) for k in ("height", "width"))
    assert all(len(original[k]) == 3 for k in ("bottom_left", "bottom_right", "top_left", "top_right"))
    notes = queue.Queue()
    assert call("subscribe_to", (NOTIFICATIONS, tracker, notes.put)) == (0,)
    try:
        # Given as top left, top right, bottom left.
        assert call("set_display_area", (tracker, (1.0, 2.0, 3.0), (4.0, 5.0, 6.0), (7.0, 8.0, 9.0))) == (0,)
        status, area = call("get_display_area", (tracker,))
        assert status == 0
        assert (area["top_left"], area["top_right"], area["bottom_left"]) == (
            (1.0, 2.0, 3.0), (4.0, 5.0, 6.0), (7.0, 8.0, 9.0))
        assert area["bottom_right"] == (10.0, 11.0, 12.0)
        # The device tells of the change with the whole new area; a note of
        # an earlier change may still be on its way.
        while (note := notes.get(timeout=WAIT_S)).get("display_area") != area:
            pass
        assert list(note) == ["notification_type", "system_time_stamp", "display_area"]
        assert note["notification_type"] == "eyetracker_notification_display_area_changed"
        assert list(note["display_area"]) == DISPLAY_AREA_KEYS
    finally:
        assert call("unsubscribe_from", (NOTIFICATIONS, tracker)) == (0,)
        assert call("set_display_area", (tracker, original["top_left"], original["top_right"],
                                         original["bottom_left"])) == (0,)
    assert call("get_display_area", (tracker,)) == (0, original)


def test_what_a_screen_based_device_lacks(call, tracker):
    # Not supported: the status alone; the monocular rows keep two elements.
    assert call("get_track_box", (tracker,)) == (202,)
    assert call("get_hmd_lens_configuration", (tracker,)) == (202,)
    assert call("screen_based_monocular_calibration_collect_data", (tracker, 0.5, 0.5, 0)) == (202, 0)
    assert call("monocular_calibration_compute_and_apply", (tracker,)) == (202, 0)
    assert call("hmd_based_calibration_get_calibration_points", (tracker,)) == (0, [])


def test_calibration_flow(call, tracker):
    # Outside calibration mode the device refuses collecting.
    assert call("screen_based_calibration_collect_data", (tracker, 0.5, 0.5))[0] != 0
    # The device holds no calibration yet.
    assert call("calibration_retrieve", (tracker,)) == (0, None)
    assert call("screen_based_calibration_get_calibration_points", (tracker,)) == (0, [])
    assert call("calibration_enter_calibration_mode", (tracker,)) == (0,)
    try:
        for x, y in ((0.5, 0.5), (0.1, 0.1), (0.9, 0.1), (0.1, 0.9), (0.9, 0.9)):
            assert call("screen_based_calibration_collect_data", (tracker, x, y)) == (0,)
        assert call("screen_based_calibration_discard_data", (tracker, 0.9, 0.9)) == (0,)
        assert call("screen_based_calibration_collect_data", (tracker, 0.9, 0.9)) == (0,)
        assert call("calibration_compute_and_apply", (tracker,)) == (0,)
        # Positions come rounded to six places, so as they were given (0.1,
        # not the float's 0.10000000149011612).
        status, points = call("screen_based_calibration_get_calibration_points", (tracker,))
        assert status == 0
        assert sorted(p["position"] for p in points) == [(0.1, 0.1), (0.1, 0.9), (0.5, 0.5), (0.9, 0.1), (0.9, 0.9)]
    finally:
        assert call("calibration_leave_calibration_mode", (tracker,)) == (0,)
    status, blob = call("calibration_retrieve", (tracker,))
    assert status == 0 and isinstance(blob, bytes) and blob
    assert call("calibration_apply", (tracker, blob)) == (0,)
    assert call("calibration_retrieve", (tracker,)) == (0, blob)
