# The module as Python sees it: import, version texts, what "call_function"
# refuses, argument formats of the rows and refused tracker handles, and the
# README's list of operations.
import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import assert_fresh

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_import_version_and_entry_points(interop, call):
    assert interop.__version__ == "1.10.1"
    assert [name for name in ("startup", "cleanup", "call_function", "get_ostrel_version")
            if callable(getattr(interop, name))] == ["startup", "cleanup", "call_function", "get_ostrel_version"]
    assert call("get_sdk_version") == (0, "1.10.1.25")
    assert interop.get_ostrel_version() == (0, "4.19.0.3")


def test_only_the_module_entry_is_exported_and_libpython_is_not_linked(interop):
    nm, readelf = shutil.which("nm"), shutil.which("readelf")
    if nm is None or readelf is None:
        pytest.skip("binutils not installed")
    symbols = subprocess.run([nm, "-D", "--defined-only", interop.__file__], capture_output=True, text=True,
                             check=True).stdout.split()
    assert symbols[-1:] == ["PyInit_qarel_research_interop"] and len(symbols) == 3
    dynamic = subprocess.run([readelf, "-d", interop.__file__], capture_output=True, text=True, check=True).stdout
    assert "libpython" not in dynamic


def test_ostrel_version_before_and_after_startup():
    out = assert_fresh("""
        import qarel_research_interop as m
        print(m.get_ostrel_version())
        m.startup()
        print(m.get_ostrel_version())
    """)
    assert out.split("\n")[:2] == ["(16,)", "(0, '4.19.0.3')"]


def nested(levels):
    """An argument tuple with tuples nested levels deep inside it."""
    arguments = ()
    for _ in range(levels):
        arguments = (arguments,)
    return arguments


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)


REFUSALS = [
    ("unknown name", lambda r: ("no_such_operation", (), r)),
    ("differently cased name", lambda r: ("Get_SDK_Version", (), r)),
    ("list for the tuple", lambda r: ("get_sdk_version", [], r)),
    ("non-callable result", lambda r: ("get_sdk_version", (), 5)),
    ("name with a NUL", lambda r: ("get_sdk_version\0", (), r)),
    ("name not a str", lambda r: (b"get_sdk_version", (), r)),
    ("two arguments", lambda r: ("get_sdk_version", ())),
    ("str without UTF-8 form", lambda r: ("get_device", ("\ud800",), r)),
    ("int beyond 64 bits", lambda r: ("get_device", (2 ** 64,), r)),
    ("nested int beyond 64 bits", lambda r: ("get_device", ((1, -2 ** 63 - 1),), r)),
    ("tuples nested 33 deep", lambda r: ("get_sdk_version", nested(33), r)),
    ("tuples nested 100,000 deep", lambda r: ("get_sdk_version", nested(100_000), r)),
]


@pytest.mark.parametrize("case", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_call_function_refusals(interop, call, case):
    recorder = Recorder()
    arguments = case[1](recorder)
    assert interop.call_function(*arguments) == 10
    assert sys.exc_info() == (None, None, None)
    # The worker runs calls in order: once a later call has answered,
    # anything wrongly queued would have run.
    assert call("get_sdk_version") == (0, "1.10.1.25")
    assert recorder.calls == []


FORMATS = [
    ("get_device with an int", "get_device", (5,), (10,)),
    ("get_device without arguments", "get_device", (), (10,)),
    ("get_device_data with a float", "get_device_data", (1.5,), (10,)),
    ("get_device_data with a str", "get_device_data", ("1",), (10,)),
    ("report_stream_error with a missing message", "report_stream_error", (1,), (10,)),
    ("report_stream_error with bytes for the message", "report_stream_error", (1, b"text"), (10,)),
    ("get_sdk_version ignores extra elements", "get_sdk_version", (1, "x", None), (0, "1.10.1.25")),
    ("tuples nested 32 deep", "get_sdk_version", nested(32), (0, "1.10.1.25")),
    ("get_device with a NUL inside the address", "get_device", ("qarel-prp://py-nobody\0junk",), (10,)),
    ("handle 0", "get_device_data", (0,), (10,)),
    ("handle never handed out", "get_device_data", (0x7F0000001000,), (10,)),
    ("report_stream_error on a handle never handed out", "report_stream_error", (0x7F0000001000, "m"), (10,)),
]


@pytest.mark.parametrize("case", FORMATS, ids=[c[0] for c in FORMATS])
def test_formats(call, case):
    _, name, args, expected = case
    assert call(name, args) == expected


def test_get_device_without_a_device_reports_the_connection_failure(call):
    assert call("get_device", ("qarel-prp://py-nobody-listens-here",)) == (204,)


def test_result_callable_exception_is_reported(interop, call, monkeypatch):
    # Each one, as the interpreter reports exceptions it cannot raise to a
    # caller; the calls behind run on.
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)

    def raises(result):
        raise RuntimeError("from the result callable")

    for _ in range(2):
        assert interop.call_function("get_sdk_version", (), raises) == 0
    assert call("get_sdk_version") == (0, "1.10.1.25")
    assert [(r.exc_type, str(r.exc_value), r.object) for r in reported] == \
        [(RuntimeError, "from the result callable", raises)] * 2


def test_terminate_with_any_tuple_and_handles_after_it():
    out = assert_fresh("""
        import os, queue, subprocess, uuid
        import qarel_research_interop as m
        url = "qarel-prp://py-%d-%s" % (os.getpid(), uuid.uuid4().hex[:12])
        fake = subprocess.Popen([os.environ["QAREL_FAKE_PRP_SERVICE"], "--url", url, "--gettable", "8"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert fake.stdout.readline().strip() == "READY"
        results = queue.Queue()
        def call(name, args=()):
            assert m.call_function(name, args, results.put) == 0
            return results.get(timeout=60)
        m.startup()
        status, device = call("get_device", (url,))
        handle = device["core_eyetracker"]
        print(call("terminate", (1, "two", b"three", None)))
        print(call("get_device_data", (handle,)))
        print(call("terminate", ()))
        m.startup()
        print(call("get_device_data", (handle,)))
        fake.stdin.write("quit\\n"); fake.stdin.flush(); fake.wait(timeout=30)
    """)
    assert out.split("\n")[:4] == ["(0,)", "(10,)", "(16,)", "(10,)"]


def test_readme_lists_the_operation_table():
    # The README's operations, in order, are the rows of the module's table,
    # and the module takes each name (no worker runs: nothing is run).
    with open(os.path.join(ROOT, "README.md")) as readme:
        text = readme.read()
    section = text[text.index("### Operations"):text.index("### Subscription kinds")]
    listed = re.findall(r"^\| `(\w+)` \|", section, re.M)
    with open(os.path.join(ROOT, "python", "py_qarelpro.cpp")) as source:
        code = source.read()
    table = code[code.index("const py_function_row py_functions[] = {"):]
    rows = re.findall(r'^    \{"(\w+)", \w+\},$', table[:table.index("\n};")], re.M)
    assert len(rows) == 34
    assert listed == rows
    out = assert_fresh(f"""
        import qarel_research_interop as m
        print([m.call_function(name, (), print) for name in {listed!r} + ["not_an_operation"]])
    """)
    assert out.strip() == str([0] * len(listed) + [10])
