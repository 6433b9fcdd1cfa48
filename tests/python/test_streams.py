# Data subscriptions end to end from the fake legacy device behind the
# service-mode peer process: exact keys, their order and value types per
# kind, and what the registry does with several callables of one kind.
import gc
import queue
import weakref

import pytest

from conftest import ServiceDevice, assert_fresh, find_tracker

WAIT_S = 60
GAZE, TIME_SYNC, STREAM_ERRORS, NOTIFICATIONS, USER_POSITION_GUIDE, EYE_OPENNESS = 1, 3, 4, 5, 8, 9

POINT2 = ("point", 2)
POINT3 = ("point", 3)
GAZE_KEYS = [
    ("device_time_stamp", int), ("system_time_stamp", int),
    ("left_gaze_point_on_display_area", POINT2), ("left_gaze_point_in_user_coordinate_system", POINT3),
    ("left_gaze_point_validity", int), ("left_pupil_diameter", float), ("left_pupil_validity", int),
    ("left_gaze_origin_in_user_coordinate_system", POINT3),
    ("left_gaze_origin_in_trackbox_coordinate_system", POINT3), ("left_gaze_origin_validity", int),
    ("right_gaze_point_on_display_area", POINT2), ("right_gaze_point_in_user_coordinate_system", POINT3),
    ("right_gaze_point_validity", int), ("right_pupil_diameter", float), ("right_pupil_validity", int),
    ("right_gaze_origin_in_user_coordinate_system", POINT3),
    ("right_gaze_origin_in_trackbox_coordinate_system", POINT3), ("right_gaze_origin_validity", int),
]
USER_POSITION_GUIDE_KEYS = [
    ("left_user_position", POINT3), ("left_user_position_validity", int),
    ("right_user_position", POINT3), ("right_user_position_validity", int),
]
EYE_OPENNESS_KEYS = [
    ("device_time_stamp", int), ("system_time_stamp", int), ("left_eye_validity", int),
    ("left_eye_openness_value", float), ("right_eye_validity", int), ("right_eye_openness_value", float),
]
TIME_SYNC_KEYS = [("system_request_time_stamp", int), ("device_time_stamp", int), ("system_response_time_stamp", int)]


def assert_shape(data, keys):
    assert list(data) == [k for k, _ in keys]
    for key, kind in keys:
        value = data[key]
        if isinstance(kind, tuple):
            assert isinstance(value, tuple) and len(value) == kind[1], key
            assert all(isinstance(v, float) for v in value), key
        else:
            assert type(value) is kind, key


class Recorder:
    def __init__(self):
        self.items = queue.Queue()

    def __call__(self, data):
        self.items.put(data)

    def next(self):
        return self.items.get(timeout=WAIT_S)


@pytest.fixture(scope="module")
def tracker(call, service_device):
    return find_tracker(call, service_device.url)


@pytest.mark.parametrize("kind,keys", [(GAZE, GAZE_KEYS), (USER_POSITION_GUIDE, USER_POSITION_GUIDE_KEYS),
                                       (EYE_OPENNESS, EYE_OPENNESS_KEYS), (TIME_SYNC, TIME_SYNC_KEYS)],
                         ids=["gaze", "user position guide", "eye openness", "time synchronisation"])
def test_sample_dictionaries(call, tracker, kind, keys):
    samples = Recorder()
    assert call("subscribe_to", (kind, tracker, samples)) == (0,)
    try:
        for _ in range(3):
            assert_shape(samples.next(), keys)
    finally:
        assert call("unsubscribe_from", (kind, tracker)) == (0,)


def test_notifications(call, tracker):
    notes = Recorder()
    assert call("subscribe_to", (NOTIFICATIONS, tracker, notes)) == (0,)
    try:
        assert call("calibration_enter_calibration_mode", (tracker,)) == (0,)
        assert call("calibration_leave_calibration_mode", (tracker,)) == (0,)
        status, frequencies = call("get_all_gaze_output_frequencies", (tracker,))
        status, current = call("get_gaze_output_frequency", (tracker,))
        other = next(f for f in frequencies if f != current)
        assert call("set_gaze_output_frequency", (tracker, other)) == (0,)
        assert call("set_gaze_output_frequency", (tracker, current)) == (0,)
        seen = {}
        while "eyetracker_notification_gaze_output_frequency_changed" not in seen or \
                "eyetracker_notification_calibration_mode_left" not in seen:
            note = notes.next()
            assert list(note)[:2] == ["notification_type", "system_time_stamp"]
            assert isinstance(note["system_time_stamp"], int)
            seen.setdefault(note["notification_type"], []).append(note)
        assert list(seen["eyetracker_notification_calibration_mode_left"][0]) == [
            "notification_type", "system_time_stamp"]
        changed = seen["eyetracker_notification_gaze_output_frequency_changed"]
        assert all(list(n)[2:] == ["gaze_output_frequency"] for n in changed)
        assert all(isinstance(n["gaze_output_frequency"], float) for n in changed)
        for name, key in (("eyetracker_notification_device_faults", "faults"),
                          ("eyetracker_notification_device_warnings", "warnings")):
            for note in seen.get(name, []):
                assert list(note)[2:] == [key] and isinstance(note[key], str)
    finally:
        assert call("unsubscribe_from", (NOTIFICATIONS, tracker)) == (0,)


def test_two_gaze_callables_of_one_tracker(call, tracker):
    first, second = Recorder(), Recorder()
    assert call("subscribe_to", (GAZE, tracker, first)) == (0,)
    assert call("subscribe_to", (GAZE, tracker, second)) == (0,)
    # The SDK keeps one subscription per tracker and sink: the first's.
    for _ in range(3):
        first.next()
    assert second.items.empty()
    watched = [weakref.ref(first), weakref.ref(second)]
    del first, second
    assert call("unsubscribe_from", (GAZE, tracker)) == (0,)
    gc.collect()
    assert [w() for w in watched] == [None, None]
    # Subscribed again afterwards, data flows to the new callable.
    again = Recorder()
    assert call("subscribe_to", (GAZE, tracker, again)) == (0,)
    again.next()
    assert call("unsubscribe_from", (GAZE, tracker)) == (0,)


def test_cleanup_inside_a_gaze_callable_then_gaze_again():
    # The slot holds the only reference to the callable, and "cleanup"
    # drops it during the call: the sink's own reference keeps it alive.
    # After "startup" the same tracker subscribed again delivers: "cleanup"
    # took the SDK subscription away too.
    assert_fresh("""
        served = ServiceDevice("--gaze-hz", "120")
        q.startup()
        tracker = find_tracker(call, served.url)
        cleaned = threading.Event()

        class CleanUp:
            def __init__(self):
                self.calls = [0] * 64

            def __call__(self, data):
                if cleaned.is_set():
                    return
                q.cleanup()
                self.calls[-1] += 1
                cleaned.set()

        assert call("subscribe_to", (1, tracker, CleanUp())) == (0,)
        assert cleaned.wait(60)
        q.startup()
        samples = queue.Queue()
        assert call("subscribe_to", (1, tracker, samples.put)) == (0,)
        assert isinstance(samples.get(timeout=60)["device_time_stamp"], int)
        assert call("unsubscribe_from", (1, tracker)) == (0,)
        assert call("terminate") == (0,)
        q.cleanup()
        served.stop()
        print("ok")
    """, driver=True)


def test_lost_and_restored_connection(call):
    # The device and the service in front of it are stopped and started
    # again, so that no route to the device is left meanwhile: the loss and
    # the return are notified, the loss is a stream error, and gaze flows
    # again without subscribing anew.
    served = ServiceDevice("--gaze-hz", "120")
    try:
        tracker = find_tracker(call, served.url)
        status, device = call("get_device_data", (tracker,))
        assert (status, device["serial_number"]) == (0, served.serial)
        notes, errors, gaze = Recorder(), Recorder(), Recorder()
        for kind, callable_ in ((NOTIFICATIONS, notes), (STREAM_ERRORS, errors), (GAZE, gaze)):
            assert call("subscribe_to", (kind, tracker, callable_)) == (0,)
        gaze.next()
        served.stop()
        while notes.next()["notification_type"] != "eyetracker_notification_connection_lost":
            pass
        while errors.next()["error"] != "stream_error_connection_lost":
            pass
        served.start()
        # A lookup restores the tracker at once; discovery's own probe may
        # come late on a loaded machine.
        call("get_device", (served.url,))
        while notes.next()["notification_type"] != "eyetracker_notification_connection_restored":
            pass
        while not gaze.items.empty():
            gaze.items.get_nowait()
        assert isinstance(gaze.next()["device_time_stamp"], int)
        for kind in (NOTIFICATIONS, STREAM_ERRORS, GAZE):
            assert call("unsubscribe_from", (kind, tracker)) == (0,)
    finally:
        served.stop()
