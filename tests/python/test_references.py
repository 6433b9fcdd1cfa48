# No reference leaks: objects passed in keep their reference counts after
# rounds of every operation kind, and results the module creates are freed.
import gc
import sys
import threading


class Marker:
    def __call__(self, *args):
        pass


def rounds(interop, call, result, inner, text, rounds_count=200):
    done = threading.Event()
    left = [rounds_count]

    def last(value):
        left[0] -= 1
        if left[0] == 0:
            done.set()

    for _ in range(rounds_count):
        # Refused: nothing may be kept.
        assert interop.call_function("no_such_operation", (inner, text), result) == 10
        assert interop.call_function("get_sdk_version", [inner], result) == 10
        assert interop.call_function("get_device", ("\ud800", inner), result) == 10
        # Queued, with a callable and a text inside the argument tuple.
        assert interop.call_function("get_sdk_version", (inner, text, (inner,)), result) == 0
        assert interop.call_function("get_device", (inner,), result) == 0
        assert interop.call_function("find_all_eyetrackers", (text,), last) == 0
    assert done.wait(120)


def test_passed_objects_keep_their_counts(interop, call):
    result, inner, text = Marker(), Marker(), "a text passed in " + str(id(interop))
    before = [sys.getrefcount(o) for o in (result, inner, text)]
    rounds(interop, call, result, inner, text)
    assert call("get_sdk_version") == (0, "1.10.1.25")
    assert [sys.getrefcount(o) for o in (result, inner, text)] == before


def test_results_are_freed(interop, call, device):
    status, found = call("get_device", (device.url,))
    assert status == 0
    handle = found["core_eyetracker"]
    del found
    done = threading.Event()
    left = [300]

    def drop(value):
        left[0] -= 1
        if left[0] == 0:
            done.set()

    def tracked():
        gc.collect()
        return len(gc.get_objects())

    def batch():
        done.clear()
        left[0] = 300
        for _ in range(100):
            interop.call_function("get_device_data", (handle,), drop)
            interop.call_function("find_all_eyetrackers", (), drop)
            interop.call_function("get_device", (device.url,), drop)
        assert done.wait(120)

    batch()
    start = tracked()
    batch()
    # Each round makes several dictionaries, tuples and lists; a leak of
    # any of them would add hundreds.
    assert tracked() - start < 50
