# Data subscriptions end to end from the fake legacy device behind the
# service-mode peer process: exact keys, their order and value types per
# kind, and what the registry does with several callables of one kind; a
# notification or gaze start the legacy device alone refuses; a
# connection check's name read it refuses; and the stamps of a device whose
# clock never answers.
import gc
import queue
import signal
import sys
import time
import weakref

import pytest

from conftest import LegacyDevice, ServiceDevice, assert_fresh, find_tracker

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


@pytest.mark.parametrize("kind", [GAZE, TIME_SYNC, NOTIFICATIONS, USER_POSITION_GUIDE, EYE_OPENNESS],
                         ids=["gaze", "time synchronisation", "notifications", "user position guide", "eye openness"])
def test_second_callable_of_a_kind_for_one_tracker_is_refused(call, tracker, kind):
    # The SDK keeps one subscription of a kind per tracker: a second callable
    # would never hear anything, so it is refused and let go, and the first
    # keeps receiving.
    first, second = Recorder(), Recorder()
    assert call("subscribe_to", (kind, tracker, first)) == (0,)
    refused = weakref.ref(second)
    assert call("subscribe_to", (kind, tracker, second)) == (11,)
    del second
    gc.collect()
    assert refused() is None
    if kind != NOTIFICATIONS:
        first.next()
    watched = weakref.ref(first)
    del first
    assert call("unsubscribe_from", (kind, tracker)) == (0,)
    gc.collect()
    assert watched() is None
    # Once removed, the kind takes a callable again.
    again = Recorder()
    assert call("subscribe_to", (kind, tracker, again)) == (0,)
    if kind != NOTIFICATIONS:
        again.next()
    assert call("unsubscribe_from", (kind, tracker)) == (0,)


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


def stream_errors_before_marker(call, tracker, errors):
    """Every stream error told so far: they come in order, so those before a
    report raised now have come by the time it does."""
    assert call("report_stream_error", (tracker, "marker")) == (0,)
    told = []
    while not told or "marker" not in told[-1]["message"]:
        told.append(errors.next())
    return [(e["error"], e["source"]) for e in told[:-1]]


def test_a_notification_start_the_device_refuses_once_is_asked_again_at_once(call):
    # The legacy device refuses its first frequency read (1650), which the
    # notification subscription's start makes. The start is asked again at
    # once and takes: a single change the device makes after that second
    # read (the frequency get behind the subscribe makes a third) is heard,
    # and nothing is told.
    device = LegacyDevice("--refuse", "1650:1:1")
    try:
        tracker = find_tracker(call, device.url)
        notes, errors = Recorder(), Recorder()
        assert call("subscribe_to", (STREAM_ERRORS, tracker, errors)) == (0,)
        assert call("subscribe_to", (NOTIFICATIONS, tracker, notes)) == (0,)
        assert call("get_gaze_output_frequency", (tracker,)) == (0, 60.0)
        device.process.send_signal(signal.SIGUSR1)
        while notes.next().get("gaze_output_frequency") != 120.0:
            pass
        assert stream_errors_before_marker(call, tracker, errors) == []
        for kind in (NOTIFICATIONS, STREAM_ERRORS):
            assert call("unsubscribe_from", (kind, tracker)) == (0,)
    finally:
        device.stop()


def test_a_notification_start_the_device_refuses_twice_is_told_once_and_made_at_a_later_check(call):
    # Refused at the start and again at once: one stream error, the device's
    # and not a lost connection; a change the device makes once a later
    # connection check has made the subscription is heard, one made before
    # is not (a legacy device's subscriber gets no first values), so the
    # device changes until one is.
    device = LegacyDevice("--refuse", "1650:1:2")
    try:
        tracker = find_tracker(call, device.url)
        notes, errors = Recorder(), Recorder()
        assert call("subscribe_to", (STREAM_ERRORS, tracker, errors)) == (0,)
        assert call("subscribe_to", (NOTIFICATIONS, tracker, notes)) == (0,)
        heard = False
        # The frequency pairs the device offers, from its 60 on.
        for hertz in [120.0, 250.0, 60.0] * 7:
            device.process.send_signal(signal.SIGUSR1)
            deadline = time.monotonic() + 3
            while not heard and time.monotonic() < deadline:
                try:
                    note = notes.items.get(timeout=0.1)
                except queue.Empty:
                    continue
                heard = note.get("gaze_output_frequency") == hertz
            if heard:
                break
        assert heard, "no change of the frequency heard"
        assert stream_errors_before_marker(call, tracker, errors) == [
            ("stream_error_internal_error", "stream_error_source_subscription_notification")]
        for kind in (NOTIFICATIONS, STREAM_ERRORS):
            assert call("unsubscribe_from", (kind, tracker)) == (0,)
    finally:
        device.stop()


def test_a_name_read_the_device_refuses_at_a_check_keeps_the_connection(call):
    # The device answers its first three name reads (the module's probe as
    # the connection is made, then two connection checks') and refuses the
    # fourth, a check's. The connection stands: gaze comes every second
    # through the refusal and on for five seconds of the device's time, the
    # name stays, and nothing tells a lost connection.
    device = LegacyDevice("--gaze-hz", "60", "--refuse", "1700:1:1:3")
    lines = Recorder()
    assert call("subscribe_to", (0, 0, lines)) == (0,)
    try:
        tracker = find_tracker(call, device.url)
        status, before = call("get_device_data", (tracker,))
        assert status == 0 and before["device_name"]
        notes, errors, gaze = Recorder(), Recorder(), Recorder()
        for kind, callable_ in ((NOTIFICATIONS, notes), (STREAM_ERRORS, errors), (GAZE, gaze)):
            assert call("subscribe_to", (kind, tracker, callable_)) == (0,)
        gaze.next()
        # The client library's line of the refused read.
        seen = [lines.next()]
        while "qarel_get_device_name" not in seen[-1]["message"]:
            seen.append(lines.next())
        stamps = [gaze.next()["device_time_stamp"]]
        while stamps[-1] - stamps[0] < 5_000_000:
            stamps.append(gaze.next()["device_time_stamp"])
        assert max(b - a for a, b in zip(stamps, stamps[1:])) < 1_000_000
        status, after = call("get_device_data", (tracker,))
        assert (status, after["device_name"]) == (0, before["device_name"])
        # Lines, stream errors and notifications come in one order: all told
        # before the marker have come with it.
        assert stream_errors_before_marker(call, tracker, errors) == []
        told = [note["notification_type"] for note in list(notes.items.queue)]
        assert "eyetracker_notification_connection_lost" not in told
        seen += list(lines.items.queue)
        assert [line["level"] for line in seen if "refused to tell its name" in line["message"]] == ["Warning"]
        for kind in (NOTIFICATIONS, STREAM_ERRORS, GAZE):
            assert call("unsubscribe_from", (kind, tracker)) == (0,)
    finally:
        assert call("unsubscribe_from", (0, 0)) == (0,)
        device.stop()


@pytest.mark.parametrize("refused,told", [
    (1, []),
    (3, [("stream_error_internal_error", "stream_error_source_subscription_gaze_data")]),
])
def test_a_gaze_start_the_device_refuses_is_asked_again_until_gaze_flows(call, refused, told):
    # The legacy device refuses its first gaze starts (1220) while its
    # connection stands. The start is asked again at once, then at the
    # connection checks: gaze flows, and only a refusal the device repeated
    # at once is told, once, as the device's failure.
    device = LegacyDevice("--gaze-hz", "120", "--refuse", f"1220:1:{refused}")
    try:
        tracker = find_tracker(call, device.url)
        gaze, errors = Recorder(), Recorder()
        assert call("subscribe_to", (STREAM_ERRORS, tracker, errors)) == (0,)
        assert call("subscribe_to", (GAZE, tracker, gaze)) == (0,)
        assert isinstance(gaze.next()["device_time_stamp"], int)
        assert stream_errors_before_marker(call, tracker, errors) == told
        for kind in (GAZE, STREAM_ERRORS):
            assert call("unsubscribe_from", (kind, tracker)) == (0,)
    finally:
        device.stop()


def test_gaze_of_a_device_whose_clock_never_answers_is_stamped_from_its_arrival(call):
    # The legacy device's clock reads the host's monotonic clock 7,000 s on,
    # and it leaves every clock query unanswered. The connection stands, and
    # each gaze sample's system time stamp is estimated from its arrival:
    # never before the host time at which the device made the row, and
    # within a few milliseconds of it once prompt rows have come.
    ahead_us = 7_000_000_000
    device = LegacyDevice("--gaze-hz", "120", "--clock-ahead-us", str(ahead_us), "--silent-clock")
    try:
        tracker = find_tracker(call, device.url)
        gaze = Recorder()
        assert call("subscribe_to", (GAZE, tracker, gaze)) == (0,)
        errors = []
        while len(errors) < 40 or errors[-1] >= 5000:
            sample = gaze.next()
            errors.append(sample["system_time_stamp"] - (sample["device_time_stamp"] - ahead_us))
            assert errors[-1] >= 0, errors[-1]
            assert len(errors) < 10 * 120, f"still {errors[-1]} us off after ten seconds of gaze"
        assert call("unsubscribe_from", (GAZE, tracker)) == (0,)
    finally:
        device.stop()


def test_raising_data_callable_is_reported_once_a_second_and_keeps_receiving(call, tracker, monkeypatch):
    # A callable that raises on every sample is reported through the
    # interpreter's hook for exceptions it cannot raise to a caller, at most
    # once a second, and goes on receiving.
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    calls = Recorder()

    def raising(sample):
        calls(time.monotonic())
        raise KeyError("left_gaze_point")

    assert call("subscribe_to", (GAZE, tracker, raising)) == (0,)
    try:
        first = calls.next()
        last = first
        while last - first < 1.5:
            last = calls.next()
    finally:
        assert call("unsubscribe_from", (GAZE, tracker)) == (0,)
    assert all(r.exc_type is KeyError and r.object is raising for r in reported)
    assert 1 <= len(reported) <= 2 + int(last - first)
