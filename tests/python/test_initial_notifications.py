# The first values of a fresh notification subscription through the module,
# on the service route: the fake legacy device behind prp-test-service,
# subscribed and unsubscribed twenty times in a row, each subscription
# hearing the device's faults, warnings and output frequency once.
import queue

from conftest import find_tracker

NOTIFICATIONS = 5
ROUNDS = 20
# Only ends the wait for a value that never comes.
WATCHDOG_S = 60
FIRST_VALUES = {
    "eyetracker_notification_device_faults": "faults",
    "eyetracker_notification_device_warnings": "warnings",
    "eyetracker_notification_gaze_output_frequency_changed": "gaze_output_frequency",
}


def test_every_fresh_subscription_hears_each_first_value_once(call, service_device):
    tracker = find_tracker(call, service_device.url)
    for round_number in range(ROUNDS):
        notes = queue.Queue()
        assert call("subscribe_to", (NOTIFICATIONS, tracker, notes.put)) == (0,)
        heard = []
        try:
            while not set(FIRST_VALUES) <= {note["notification_type"] for note in heard}:
                heard.append(notes.get(timeout=WATCHDOG_S))
        finally:
            assert call("unsubscribe_from", (NOTIFICATIONS, tracker)) == (0,)
        while not notes.empty():
            heard.append(notes.get_nowait())
        firsts = [note for note in heard if note["notification_type"] in FIRST_VALUES]
        assert sorted(note["notification_type"] for note in firsts) == sorted(FIRST_VALUES), round_number
        values = {note["notification_type"]: note[FIRST_VALUES[note["notification_type"]]] for note in firsts}
        assert values["eyetracker_notification_gaze_output_frequency_changed"] == 120.0, round_number
        assert values["eyetracker_notification_device_faults"] == "", round_number
        assert values["eyetracker_notification_device_warnings"] == "", round_number
