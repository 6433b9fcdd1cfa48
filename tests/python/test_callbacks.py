# The callback registry and the sinks: log lines and stream errors as
# dictionaries, registrations and removals, callables released, and
# "cleanup" undoing what was registered. Life-cycle cases run in a fresh
# interpreter.
import queue
import sys
import threading
import weakref

from conftest import LegacyDevice, assert_fresh

WAIT_S = 60
LOG_KEYS = ["system_time_stamp", "source", "level", "message"]
STREAM_ERROR_KEYS = ["system_time_stamp", "error", "source", "message"]


class Recorder:
    """A callable that keeps what it receives and can be waited on."""

    def __init__(self):
        self.items = queue.Queue()

    def __call__(self, data):
        self.items.put(data)

    def next(self, wait=WAIT_S):
        return self.items.get(timeout=wait)

    def drain(self):
        drained = []
        while not self.items.empty():
            drained.append(self.items.get_nowait())
        return drained


def tracker_of(call, device):
    status, found = call("get_device", (device.url,))
    assert status == 0
    return found["core_eyetracker"]


def test_log_lines_from_both_sources(call):
    lines = Recorder()
    assert call("subscribe_to", (0, 0, lines)) == (0,)
    try:
        # A second log callable is refused and the first keeps receiving.
        second = Recorder()
        assert call("subscribe_to", (0, 0, second)) == (11,)
        assert call("get_device", ("qarel-prp://py-nobody-listens",))[0] != 0
        # Discovery logs too: lines are read until both of ours came.
        failed = "Failed to connect to qarel-prp://py-nobody-listens"
        seen = {}
        while "SDK" not in seen or "Ostrel" not in seen:
            line = lines.next()
            assert list(line) == LOG_KEYS
            assert isinstance(line["system_time_stamp"], int)
            assert line["level"] in ("Error", "Warning", "Information", "Debug", "Trace")
            assert isinstance(line["message"], str) and line["message"]
            if line["source"] == "Ostrel" or failed in line["message"]:
                seen[line["source"]] = line
        assert seen["SDK"]["level"] == "Error"
        assert second.drain() == []
    finally:
        assert call("unsubscribe_from", (0, 0)) == (0,)
    # Removed: another log callable is taken.
    assert call("subscribe_to", (0, 0, lines)) == (0,)
    assert call("unsubscribe_from", (0, 0)) == (0,)


def test_stream_error_dictionary(call, device):
    tracker = tracker_of(call, device)
    errors = Recorder()
    assert call("subscribe_to", (4, tracker, errors)) == (0,)
    assert call("report_stream_error", (tracker, "from the user \u00e9")) == (0,)
    error = errors.next()
    assert list(error) == STREAM_ERROR_KEYS
    assert isinstance(error["system_time_stamp"], int)
    assert error["source"] == "stream_error_source_user"
    assert error["error"] == "stream_error_user_error"
    assert error["message"].endswith("Message: from the user \u00e9")
    assert call("unsubscribe_from", (4, tracker)) == (0,)


def test_eleven_registrations_all_receive_and_one_removal_frees_them(call, device):
    tracker = tracker_of(call, device)
    recorders = [Recorder() for _ in range(11)]
    for recorder in recorders:
        assert call("subscribe_to", (4, tracker, recorder)) == (0,)
    assert call("report_stream_error", (tracker, "to all")) == (0,)
    for recorder in recorders:
        assert recorder.next()["message"].endswith("Message: to all")
    watched = [weakref.ref(r) for r in recorders]
    del recorder
    recorders.clear()
    assert call("unsubscribe_from", (4, tracker)) == (0,)
    assert [w() for w in watched] == [None] * 11
    # A freed index is taken again, and the removed callables hear nothing.
    again = Recorder()
    assert call("subscribe_to", (4, tracker, again)) == (0,)
    assert call("report_stream_error", (tracker, "after")) == (0,)
    assert again.next()["message"].endswith("Message: after")
    assert call("unsubscribe_from", (4, tracker)) == (0,)
    assert call("report_stream_error", (tracker, "to nobody")) == (0,)
    assert call("get_sdk_version")[0] == 0
    assert again.drain() == []


def test_refused_registrations_release_the_callable(call, device):
    tracker = tracker_of(call, device)
    cases = [
        ("kind past the table", (10, tracker), (10,)),
        ("negative kind", (-1, tracker), (10,)),
        ("handle never handed out", (4, tracker + 8), (10,)),
        ("handle zero", (1, 0), (10,)),
    ]
    for name, (kind, handle), expected in cases:
        recorder = Recorder()
        before = sys.getrefcount(recorder)
        watched = weakref.ref(recorder)
        assert call("subscribe_to", (kind, handle, recorder)) == expected, name
        assert sys.getrefcount(recorder) == before, name
        del recorder
        assert watched() is None, name
    # The third element must be callable; the format must hold.
    assert call("subscribe_to", (4, tracker, 5)) == (10,)
    assert call("subscribe_to", (4, tracker)) == (10,)
    assert call("subscribe_to", (4.0, tracker, Recorder())) == (10,)
    assert call("unsubscribe_from", (10, tracker)) == (10,)
    assert call("unsubscribe_from", ("4", tracker)) == (10,)


def test_raising_callable_keeps_receiving(call, device, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    tracker = tracker_of(call, device)
    received = Recorder()

    def raising(data):
        received(data)
        raise RuntimeError("raised in a callable")

    assert call("subscribe_to", (4, tracker, raising)) == (0,)
    for text in ("first", "second"):
        assert call("report_stream_error", (tracker, text)) == (0,)
        assert received.next()["message"].endswith("Message: " + text)
    assert call("unsubscribe_from", (4, tracker)) == (0,)
    assert reported and all(r.exc_type is RuntimeError and r.object is raising for r in reported)


def test_registration_rounds_keep_reference_counts(call, device):
    tracker = tracker_of(call, device)
    recorder = Recorder()
    before = sys.getrefcount(recorder)
    for _ in range(50):
        assert call("subscribe_to", (4, tracker, recorder)) == (0,)
        assert call("subscribe_to", (0, 0, recorder)) == (0,)
        assert call("subscribe_to", (0, 0, recorder)) == (11,)
        assert call("unsubscribe_from", (4, tracker)) == (0,)
        assert call("unsubscribe_from", (0, 0)) == (0,)
    assert sys.getrefcount(recorder) == before


def test_cleanup_from_inside_a_callable_then_register_again():
    # "cleanup" runs inside the stream error callable; after "startup" the
    # log can be taken again and nothing registered before reaches the
    # slots registered after.
    assert_fresh("""
        import os, queue, subprocess, threading, uuid
        import qarel_research_interop as q

        url = f"qarel-prp://py-{os.getpid()}-{uuid.uuid4().hex[:12]}"
        service = subprocess.Popen([os.environ["QAREL_FAKE_PRP_SERVICE"], "--url", url, "--gettable", "8"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert service.stdout.readline().strip() == "READY"

        def call(name, args=()):
            results = queue.Queue()
            assert q.call_function(name, args, results.put) == 0
            return results.get(timeout=60)

        q.startup()
        status, device = call("get_device", (url,))
        assert status == 0
        tracker = device["core_eyetracker"]
        cleaned = threading.Event()
        old_errors, old_lines = [], []

        def clean_up(error):
            old_errors.append(error)
            q.cleanup()
            cleaned.set()

        assert call("subscribe_to", (0, 0, old_lines.append)) == (0,)
        assert call("subscribe_to", (4, tracker, clean_up)) == (0,)
        assert call("report_stream_error", (tracker, "clean up")) == (0,)
        assert cleaned.wait(60)
        q.startup()
        new_lines, new_errors = queue.Queue(), queue.Queue()
        assert call("subscribe_to", (0, 0, new_lines.put)) == (0,)
        assert call("subscribe_to", (4, tracker, new_errors.put)) == (0,)
        assert call("report_stream_error", (tracker, "after startup")) == (0,)
        assert new_errors.get(timeout=60)["message"].endswith("Message: after startup")
        assert call("get_device", ("qarel-prp://py-nobody-listens",))[0] != 0
        assert new_lines.get(timeout=60)["message"]
        assert [e["message"].endswith("Message: clean up") for e in old_errors] == [True]
        assert not any("nobody-listens" in line["message"] for line in old_lines)
        assert call("report_stream_error", (tracker, "again")) == (0,)
        assert new_errors.get(timeout=60)["message"].endswith("Message: again")
        assert [e["message"].endswith("Message: clean up") for e in old_errors] == [True]
        assert call("terminate") == (0,)
        q.cleanup()
        service.stdin.write("quit\\n")
        service.stdin.close()
        service.wait(30)
        print("ok")
    """)


def test_registration_run_after_cleanup_for_a_pair_subscribed_before_delivers():
    # "subscribe_to" of gaze queued before "cleanup" runs after it, for the
    # tracker that the dropped registration had subscribed: the SDK keeps
    # one gaze subscription per tracker and sink, the dropped one, until the
    # worker removes it. The registration answers 0, so its callable
    # receives.
    assert_fresh("""
        device = LegacyDevice("--gaze-hz", "120")
        q.startup()
        tracker = find_tracker(call, device.url)
        first, second = queue.Queue(), queue.Queue()
        assert call("subscribe_to", (1, tracker, first.put)) == (0,)
        first.get(timeout=60)
        # The worker waits in a result callable while the registration and
        # "cleanup" come.
        entered, go_on = threading.Event(), threading.Event()
        q.call_function("get_sdk_version", (), lambda r: (entered.set(), go_on.wait(60)))
        assert entered.wait(60)
        answered = queue.Queue()
        assert q.call_function("subscribe_to", (1, tracker, second.put), answered.put) == 0
        q.cleanup()
        go_on.set()
        assert answered.get(timeout=60) == (0,)
        q.startup()
        second.get(timeout=60)
        assert call("unsubscribe_from", (1, tracker)) == (0,)
        assert call("terminate") == (0,)
        device.stop()
        print("ok")
    """, driver=True)


def test_registrations_end_with_terminate():
    # Subscriptions end with the SDK: after "terminate" and "startup" the
    # same device's gaze and the log are taken again and deliver, and the
    # callables registered before are let go. A new SDK's tracker record
    # may lie where an ended one's did, so rounds go on until a tracker
    # value comes again (or the cap: an allocator that holds freed blocks
    # back, as a sanitizer's does, may never reuse one).
    device = LegacyDevice("--gaze-hz", "120")
    try:
        out = assert_fresh(f"""
            import weakref
            device_url, nobody = {device.url!r}, "qarel-prp://py-nobody-listens"

            class Recorder:
                def __init__(self):
                    self.items = queue.Queue()
                def __call__(self, data):
                    self.items.put(data)

            seen, before = set(), []
            for round in range(30):
                q.startup()
                status, found = call("get_device", (device_url,))
                assert status == 0, (round, status)
                tracker = found["core_eyetracker"]
                again = tracker in seen
                seen.add(tracker)
                gaze, lines = Recorder(), Recorder()
                assert call("subscribe_to", (1, tracker, gaze)) == (0,), (round, again)
                assert call("subscribe_to", (0, 0, lines)) == (0,), (round, again)
                gaze.items.get(timeout=60)
                assert call("get_device", (nobody,))[0] != 0
                while nobody not in lines.items.get(timeout=60)["message"]:
                    pass
                assert call("terminate") == (0,), round
                before += [weakref.ref(gaze), weakref.ref(lines)]
                del gaze, lines
                if again:
                    break
            # Let go of by the worker before it runs the next call.
            assert call("get_sdk_version")[0] == 0
            print("rounds", round + 1, "tracker again", again, "kept", sum(r() is not None for r in before))
        """, driver=True)
    finally:
        device.stop()
    assert out.startswith("rounds ") and out.endswith(" kept 0\n"), out


def test_exit_lets_the_registered_callables_go():
    # The exit handler terminates the SDK, and the callables registered for
    # it go while the interpreter is whole: their finalisers run.
    device = LegacyDevice("--gaze-hz", "120")
    try:
        out = assert_fresh(f"""
            class Noted:
                def __init__(self, name):
                    self.name, self.came = name, threading.Event()
                def __call__(self, data):
                    self.came.set()
                def __del__(self):
                    print("let go of", self.name, flush=True)

            q.startup()
            status, found = call("get_device", ({device.url!r},))
            assert status == 0
            gaze = Noted("gaze")
            assert call("subscribe_to", (1, found["core_eyetracker"], gaze)) == (0,)
            assert call("subscribe_to", (0, 0, Noted("log"))) == (0,)
            assert gaze.came.wait(60)
            del gaze
            print("end")
        """, driver=True)
    finally:
        device.stop()
    assert sorted(out.splitlines()) == ["end", "let go of gaze", "let go of log"]
