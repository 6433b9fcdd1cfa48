# The call worker: order across Python threads, what "cleanup" and
# "startup" do to queued calls, the interpreter lock while operations wait,
# data callables calling the module while the SDK ends, interpreter exit and
# forked children. Life-cycle cases each run in a fresh interpreter.
import threading

import pytest

from conftest import LegacyDevice, assert_fresh, forks_beside_threads, run_fresh


@pytest.fixture
def gaze_device():
    """A gaze device of this process: it outlives the script's interpreter,
    its exit handler and any child the script forks."""
    device = LegacyDevice("--gaze-hz", "120")
    yield device
    device.stop()


def with_device(device):
    return f"""
    device_url = {device.url!r}
    """


def test_two_threads_calls_run_in_queue_order(interop, call):
    queue_lock = threading.Lock()
    queued, delivered = [], []
    done = threading.Event()
    per_thread = 200

    def result(tag):
        def deliver(value):
            assert value == (0, "1.10.1.25")
            delivered.append(tag)
            if len(delivered) == 2 * per_thread:
                done.set()
        return deliver

    def queue_calls(name):
        for i in range(per_thread):
            with queue_lock:
                assert interop.call_function("get_sdk_version", (), result((name, i))) == 0
                queued.append((name, i))

    threads = [threading.Thread(target=queue_calls, args=(name,)) for name in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert done.wait(60)
    assert delivered == queued


def test_calls_queued_before_cleanup_all_run():
    out = assert_fresh("""
        import threading
        import qarel_research_interop as m
        m.startup()
        results = []
        done = threading.Event()
        def deliver(value):
            results.append(value)
            if len(results) == 100:
                done.set()
        for _ in range(100):
            m.call_function("get_system_time_stamp", (), deliver)
        m.cleanup()
        assert done.wait(60)
        stamps = [r[1] for r in results]
        print(all(r[0] == 0 for r in results), stamps == sorted(stamps))
    """)
    assert out.strip() == "True True"


def test_terminate_cleanup_startup_then_a_working_sdk():
    # The "terminate" has not run when "startup" comes (the worker waits in
    # a result callable): the initialisation runs after it.
    out = assert_fresh("""
        import queue, threading
        import qarel_research_interop as m
        results = queue.Queue()
        m.startup()
        entered, go_on = threading.Event(), threading.Event()
        m.call_function("get_sdk_version", (), lambda r: (entered.set(), go_on.wait(60)))
        assert entered.wait(60)
        m.call_function("terminate", (), results.put)
        m.cleanup()
        m.startup()
        go_on.set()
        m.call_function("get_system_time_stamp", (), results.put)
        print(results.get(timeout=60))
        stamp = results.get(timeout=60)
        print(stamp[0], type(stamp[1]).__name__)
    """)
    assert out.split("\n")[:2] == ["(0,)", "0 int"]


def test_calls_queued_without_worker_run_after_the_next_startup_on_its_sdk():
    # "startup" initialises the SDK before the worker runs what was queued,
    # so calls that need it answer 0.
    out = assert_fresh("""
        import queue
        import qarel_research_interop as m
        results = queue.Queue()
        def shape(result):
            return result[0], type(result[1]).__name__ if len(result) > 1 else None
        # No worker has run yet: the calls wait in the queue.
        m.call_function("get_system_time_stamp", (), results.put)
        m.call_function("find_all_eyetrackers", (), results.put)
        try:
            results.get(timeout=0.3)
            print("ran without a worker")
        except queue.Empty:
            pass
        m.startup()
        print(shape(results.get(timeout=60)), shape(results.get(timeout=60)))
        m.cleanup()
        m.call_function("get_system_time_stamp", (), results.put)
        m.startup()
        print(shape(results.get(timeout=60)))
    """)
    assert out.split("\n")[:2] == ["(0, 'int') (0, 'list')", "(0, 'int')"]


def test_startup_never_waits_for_queued_calls():
    # The thread calling "startup" holds a lock that a queued call's result
    # callable takes: "startup" returns without waiting for that callable,
    # with no worker running and with one.
    out = assert_fresh("""
        import queue, threading
        import qarel_research_interop as m
        lock = threading.Lock()
        taken = queue.Queue()

        def take(result):
            got = lock.acquire(timeout=30)
            if got:
                lock.release()
            taken.put(got)

        for _ in range(2):
            with lock:
                m.call_function("get_sdk_version", (), take)
                m.startup()
            print(taken.get(timeout=60))
    """)
    assert out.split("\n")[:2] == ["True", "True"]


def test_exit_while_a_result_callable_keeps_queuing():
    # A polling loop: each result callable queues the next call. The exit
    # handler runs what was queued before it began and drops what comes
    # after, so the process ends.
    done = run_fresh("""
        import atexit, threading
        polls = [0]
        # Registered before the import, it runs after the module's handler:
        # from then on no call runs.
        atexit.register(lambda: print("after", polls[0]))
        import qarel_research_interop as m

        def poll(result):
            polls[0] += 1
            m.call_function("get_system_time_stamp", (), poll)

        m.startup()
        polling = threading.Event()
        m.call_function("get_system_time_stamp", (), lambda r: (polling.set(), poll(r)))
        assert polling.wait(60)
    """, timeout=90)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("after ")


def test_second_startup_keeps_one_worker_in_order():
    out = assert_fresh("""
        import threading
        import qarel_research_interop as m
        m.startup()
        m.startup()
        order = []
        done = threading.Event()
        for i in range(50):
            m.call_function("get_sdk_version", (), lambda r, i=i: (order.append(i), i == 49 and done.set()))
        assert done.wait(60)
        print(order == list(range(50)), threading.active_count())
    """)
    assert out.strip() == "True 1"


def test_startup_and_cleanup_from_a_result_callable():
    out = assert_fresh("""
        import queue
        import qarel_research_interop as m
        results = queue.Queue()
        m.startup()
        def restart(value):
            m.cleanup()
            m.startup()
            results.put(value)
        m.call_function("get_sdk_version", (), restart)
        print(results.get(timeout=60))
        m.call_function("get_system_time_stamp", (), results.put)
        print(results.get(timeout=60)[0])
    """)
    assert out.split("\n")[:2] == ["(0, '1.10.1.25')", "0"]


def test_python_keeps_running_while_discovery_waits_its_grace():
    out = assert_fresh("""
        import queue, threading
        import qarel_research_interop as m
        results = queue.Queue()
        m.startup()
        ran = threading.Event()
        seen = []
        m.call_function("find_all_eyetrackers", (), lambda r: (seen.append(ran.is_set()), results.put(r)))
        threading.Thread(target=ran.set).start()
        # Discovery may list other tests' devices: only the status counts.
        print(results.get(timeout=60)[0], seen)
    """)
    assert out.strip() == "0 [True]"


def test_exit_without_terminate_or_cleanup(fake_device_class):
    fake = fake_device_class("--gettable", "8", "--streams", "6")
    try:
        out = assert_fresh(f"""
            import queue
            import qarel_research_interop as m
            results = queue.Queue()
            m.startup()
            m.call_function("get_device", ("{fake.url}",), results.put)
            print(results.get(timeout=60)[0])
            # Still queued at exit: run by the exit handler's worker stop.
            for _ in range(20):
                m.call_function("get_sdk_version", (), lambda r: None)
        """)
        assert out.strip() == "0"
    finally:
        fake.stop()


def test_exit_right_after_queueing():
    out = assert_fresh("""
        import qarel_research_interop as m
        m.startup()
        # Discovery may list other tests' devices: only the status counts.
        m.call_function("find_all_eyetrackers", (), lambda r: print(r[0]))
    """)
    assert out.strip() == "0"


def test_calls_from_threads_while_workers_stop_and_start():
    out = assert_fresh("""
        import threading
        import qarel_research_interop as m
        m.startup()
        lock = threading.Lock()
        queued, delivered = [0], []
        def caller(tag):
            for i in range(300):
                with lock:
                    assert m.call_function("get_sdk_version", (), lambda r, t=(tag, i): delivered.append(t)) == 0
                    queued[0] += 1
        threads = [threading.Thread(target=caller, args=(n,)) for n in range(3)]
        for t in threads:
            t.start()
        for _ in range(30):
            m.cleanup()
            m.startup()
        for t in threads:
            t.join()
        done = threading.Event()
        m.call_function("get_sdk_version", (), lambda r: done.set())
        assert done.wait(60)
        per_thread = {}
        for tag, i in delivered:
            per_thread.setdefault(tag, []).append(i)
        print(len(delivered) == queued[0], all(v == sorted(v) for v in per_thread.values()))
    """)
    assert out.strip() == "True True"


@pytest.mark.parametrize("ending", ["terminate", "exit handler"])
@pytest.mark.parametrize("method", ["get_ostrel_version", "startup"])
def test_data_callable_calls_the_module_while_the_sdk_ends(gaze_device, method, ending):
    # The SDK's end waits for the pump thread, which runs the callable. A
    # "startup" there only queues the initialisation, which runs after the
    # "terminate" or is dropped by the exit handler. The device streams on
    # until the script has ended.
    out = assert_fresh(with_device(gaze_device) + f"""
    # A hung script ends with every thread's stack.
    faulthandler.dump_traceback_later(90, exit=True)
    q.startup()
    tracker = find_tracker(call, device_url)
    flowing = threading.Event()

    def on_gaze(sample):
        q.{method}()
        flowing.set()

    assert call("subscribe_to", (1, tracker, on_gaze)) == (0,)
    assert flowing.wait(30)
    if "{ending}" == "terminate":
        print(call("terminate"))
    print("end")
    """, driver=True)
    assert out.split() == (["(0,)", "end"] if ending == "terminate" else ["end"])


FORKS = [
    # The parent's SDK runs, its threads stayed behind: the child lets go of
    # it, and its own "startup" starts an SDK that streams from the device.
    ("after startup", """
    q.startup()
    tracker = find_tracker(call, device_url)
    gaze = queue.Queue()
    assert call("subscribe_to", (1, tracker, gaze.put)) == (0,)
    gaze.get(timeout=30)
    """, """
        print("child before", q.get_ostrel_version())
        q.startup()
        mine = find_tracker(call, device_url)
        own = queue.Queue()
        subscribed = call("subscribe_to", (1, mine, own.put))
        sample = own.get(timeout=30)
        print("child", subscribed, q.get_ostrel_version()[0], sample["left_gaze_point_validity"], call("terminate"))
    """, "child before (16,)\nchild (0,) 0 1 (0,)"),
    # Nothing was started: the child's SDK is its own.
    ("before startup", "", """
        q.startup()
        print("child", call("get_device", (device_url,))[0], call("terminate"))
    """, "child 0 (0,)"),
]


# The parent waits for its child.
CHILD_ENDS = """
    # No watchdog thread before the fork: the interpreter's own would hang
    # any forked child at its exit.
    child = os.pidfd_open(pid)
    if select.select([child], [], [], 60)[0]:
        print("child ended", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    else:
        os.kill(pid, 9)
        print("child hung")
"""

# The parent waits for its child, then goes on as before.
PARENT_AFTER_FORK = CHILD_ENDS + """
    q.startup()
    print("parent", call("get_device", (device_url,))[0], call("terminate"))
"""


@pytest.mark.parametrize("parent,child,expected",
                         [pytest.param(*f[1:], id=f[0], marks=[forks_beside_threads] if f[1] else []) for f in FORKS])
def test_forked_child(gaze_device, parent, child, expected):
    out = assert_fresh(with_device(gaze_device) + parent + """
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        # The child ends through its exit handler.
    """ + child + """
        sys.exit(0)
    """ + PARENT_AFTER_FORK, driver=True)
    assert out.splitlines() == expected.splitlines() + ["child ended 0", "parent 0 (0,)"]


@forks_beside_threads
def test_child_forked_from_a_data_callable(gaze_device):
    # The child's one thread is the tracker's pump thread of the parent, in
    # the middle of a delivery: its own SDK still starts and streams.
    out = assert_fresh(with_device(gaze_device) + """
    q.startup()
    tracker = find_tracker(call, device_url)
    forked = queue.Queue()

    def on_gaze(sample):
        if forked.unfinished_tasks:
            return
        sys.stdout.flush()
        pid = os.fork()
        if pid == 0:
            q.startup()
            mine = find_tracker(call, device_url)
            own = queue.Queue()
            subscribed = call("subscribe_to", (1, mine, own.put))
            sample = own.get(timeout=30)
            print("child", subscribed, sample["left_gaze_point_validity"], call("terminate"), flush=True)
            os._exit(0)
        forked.put(pid)

    assert call("subscribe_to", (1, tracker, on_gaze)) == (0,)
    pid = forked.get(timeout=30)
    """ + PARENT_AFTER_FORK, driver=True)
    assert out.splitlines() == ["child (0,) 1 (0,)", "child ended 0", "parent 0 (0,)"]


@pytest.fixture
def numbered_device():
    """Gaze rows numbered by the device in the left pupil diameter."""
    device = LegacyDevice("--gaze-hz", "120", "--monotonic")
    yield device
    device.stop()


# How a child forked in a callable ends: where, what it does there, its exit
# status, and what it leaves on standard error.
CHILD_ENDINGS = [
    ("gaze, returns", "gaze callable", 'print("child output, not flushed")', 0, ""),
    ("gaze, sys.exit(3)", "gaze callable", "sys.exit(3)", 3, ""),
    ("gaze, sys.exit()", "gaze callable", "sys.exit()", 0, ""),
    ("gaze, sys.exit(text)", "gaze callable", 'sys.exit("child stopped")', 1, "child stopped\n"),
    ("gaze, raises", "gaze callable", 'raise ValueError("raised in the child")', 1,
     "ValueError: raised in the child\n"),
    ("result, returns", "result callable", 'print("child output, not flushed")', 0, ""),
]


@forks_beside_threads
@pytest.mark.parametrize("where,ending,status,error", [c[1:] for c in CHILD_ENDINGS],
                         ids=[c[0] for c in CHILD_ENDINGS])
def test_child_forked_in_a_callable_ends_when_it_returns(numbered_device, where, ending, status, error):
    # The child's one thread comes back from the callable into the parent's
    # stream pump or call worker: the child ends there with its output
    # flushed, and neither its exit handlers nor the parent's run in it, nor
    # the finaliser of the parent's temporary directory. It never reads the
    # parent's device: the parent's rows come without a gap while the child
    # lives and after.
    done = run_fresh(with_device(numbered_device) + f"""
    import tempfile, time
    q.startup()
    tracker = find_tracker(call, device_url)
    rows, forked = [], queue.Queue()
    parent = os.getpid()
    kept = tempfile.TemporaryDirectory()
    atexit.register(lambda: print("exit handler in", "parent" if os.getpid() == parent else "child", flush=True))

    def fork_here(*_):
        sys.stdout.flush()
        pid = os.fork()
        if pid == 0:
            atexit.register(print, "child's own exit handler")
            {ending}
            return
        forked.put(pid)

    def on_gaze(sample):
        rows.append(sample["left_pupil_diameter"])
        if len(rows) == 20 and "{where}" == "gaze callable":
            fork_here()

    assert call("subscribe_to", (1, tracker, on_gaze)) == (0,)
    if "{where}" == "result callable":
        q.call_function("get_sdk_version", (), fork_here)
    pid = forked.get(timeout=30)
    """ + CHILD_ENDS + """
    print("directory kept", os.path.isdir(kept.name))
    seen = len(rows)
    deadline = time.monotonic() + 60
    while len(rows) < seen + 120 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert call("unsubscribe_from", (1, tracker)) == (0,)
    numbers = [int(round(r)) for r in rows]
    steps = [(b - a) % 32768 for a, b in zip(numbers, numbers[1:])]
    print("parent", len(rows) >= seen + 120, [step for step in steps if step != 1])
    """, driver=True)
    assert done.returncode == 0, done.stderr
    child = ["child output, not flushed"] if ending.startswith("print") else []
    assert done.stdout.splitlines() == child + [f"child ended {status}", "directory kept True", "parent True []",
                                                "exit handler in parent"]
    assert done.stderr.endswith(error)
