"""Checks the handshake peer against raw sockets played step by step by the
test, with the handshake bytes written out by hand, so that the C++ tests can
trust it. The raw side waits for each message before it sends the next, so no
outcome depends on how the two processes are scheduled."""

import itertools
import os
import socket
import struct
import subprocess

import pytest

PYTHON = "/usr/bin/python3"
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "handshake_peer.py")
WAIT = 20  # seconds any single step may take on a loaded machine
_names = itertools.count()


def unique(stem):
    return "peers-selftest-%d-%s-%d" % (os.getpid(), stem, next(_names))


def le32(value):
    return struct.pack("<I", value).hex()


def start(role, url, mode, script="good", *extra, timeout="20"):
    return subprocess.Popen(
        [PYTHON, "-I", "-B", PEER, role, "--url", url, "--mode", str(mode),
         "--script", script, "--timeout", timeout, *extra],
        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)


def wait_ready(server):
    """The server's first line; skips the test when a fixed port is taken."""
    line = server.stdout.readline().strip()
    if line.startswith("BUSY"):
        server.communicate(timeout=WAIT)
        pytest.skip("port taken: " + line)
    assert line == "READY"


def finish(proc):
    """Every line the peer printed, once it has ended, without PEER lines."""
    out, _ = proc.communicate(timeout=WAIT)
    return [l for l in out.splitlines() if not l.startswith("PEER ")]


def kill(proc):
    if proc.poll() is None:
        proc.kill()
    return finish(proc)


def recv_chunk(sock):
    """One chunk as hex, "" once the peer has closed."""
    return sock.recv(4096).hex()


def play(sock, steps):
    """The raw side of an exchange: ("send", hex) writes, ("recv", hex)
    expects exactly that chunk, ("closed",) expects the peer's close."""
    sock.settimeout(WAIT)
    for step in steps:
        if step[0] == "send":
            sock.sendall(bytes.fromhex(step[1]))
        elif step[0] == "recv":
            assert recv_chunk(sock) == step[1]
        else:
            assert recv_chunk(sock) == ""


def abstract(name):
    return b"\0" + name.encode()


def expand(steps, **values):
    return [tuple(part.format(**values) for part in step) for step in steps]


PID = le32(os.getpid())
PRP_HELLO = {20001: "01000000214e000000", 20002: "01000000224e000000",
             20003: "01000000234e000000"}

# ---- server scripts against a raw client ------------------------------------

# scheme, socket-name prefix, mode, script, options, the raw client's steps,
# and the server's lines after READY and ACCEPTED ({pid}: this process's pid),
# or its last line alone, or None for "DONE ok".
SERVER_CASES = {
    "prp-good": ("qarel-prp://", "QARELPRP-", 20001, "good",
                 ("--client-id", "3", "--item1", "qarel-prp://sub", "--item2", "ts"),
                 [("send", PRP_HELLO[20001]), ("recv", "01000000"), ("send", "{pid}"),
                  # client id 3, "qarel-prp://sub" NUL, "ts" NUL
                  ("recv", "03000000" "716172656c2d7072703a2f2f73756200" "747300")],
                 ["RECV " + PRP_HELLO[20001], "EXPECT ok hello", "SENT 01000000",
                  "RECV {pid}", "EXPECT ok pid",
                  "SENT 03000000716172656c2d7072703a2f2f73756200747300", "CLOSED", "DONE ok"]),
    "internal-good": ("prp-internal://", "", 20002, "good", (),
                      # client id 0, "sub" NUL, "sync" NUL: the defaults
                      [("send", PRP_HELLO[20002]), ("recv", "01000000"), ("send", "{pid}"),
                       ("recv", "00000000" "73756200" "73796e6300")],
                      ["RECV " + PRP_HELLO[20002], "EXPECT ok hello", "SENT 01000000",
                       "RECV {pid}", "EXPECT ok pid", "SENT 000000007375620073796e6300",
                       "CLOSED", "DONE ok"]),
    "embedded-good": ("prp-embedded://", "", 20003, "good", ("--client-id", "1"),
                      [("send", PRP_HELLO[20003]), ("recv", "01000000"), ("send", "{pid}"),
                       ("recv", "01000000" "73756200" "73796e6300")],
                      None),
    "oxsp-good": ("qarel-oxsp://", "", 10001, "good", ("--client-id", "1"),
                  [("send", "11270000{pid}"), ("recv", "01000000")],
                  ["RECV 11270000{pid}", "EXPECT ok hello", "SENT 01000000", "CLOSED", "DONE ok"]),
    "mwsp-good": ("qarel-mwsp://", "", 10004, "good", ("--client-id", "2"),
                  [("send", "14270000{pid}"), ("recv", "02000000")], None),
    "qtp-good": ("qarel-qtp://", "QAREL-", 1, "good", (), [("send", "01")],
                 ["RECV 01", "EXPECT ok mode", "CLOSED", "DONE ok"]),
    "oxsp-echo": ("qarel-oxsp://", "", 10002, "good", ("--then", "echo"),
                  [("send", "12270000{pid}"), ("recv", "00000000"), ("send", "70696e67"),
                   ("recv", "70696e67")],
                  ["RECV 12270000{pid}", "EXPECT ok hello", "SENT 00000000", "RECV 70696e67",
                   "SENT 70696e67", "CLOSED", "DONE ok"]),
    "silent": ("qarel-prp://", "QARELPRP-", 20001, "silent", (),
               [("send", PRP_HELLO[20001])],
               ["RECV " + PRP_HELLO[20001], "CLOSED", "DONE ok"]),
    "prp-close-mid": ("qarel-prp://", "QARELPRP-", 20001, "close-mid", (),
                      [("send", PRP_HELLO[20001]), ("closed",)],
                      ["RECV " + PRP_HELLO[20001], "EXPECT ok hello", "DONE ok"]),
    "oxsp-close-mid": ("qarel-oxsp://", "", 10001, "close-mid", (),
                       [("send", "11270000{pid}"), ("closed",)],
                       ["RECV 11270000{pid}", "EXPECT ok hello", "DONE ok"]),
    "close-after-pid": ("prp-embedded://", "", 20001, "close-after-pid", (),
                        [("send", PRP_HELLO[20001]), ("recv", "01000000"), ("send", "{pid}"),
                         ("closed",)],
                        ["RECV " + PRP_HELLO[20001], "EXPECT ok hello", "SENT 01000000",
                         "RECV {pid}", "EXPECT ok pid", "DONE ok"]),
    "wrong-answer": ("qarel-prp://", "QARELPRP-", 20001, "wrong-answer", (),
                     [("send", PRP_HELLO[20001]), ("recv", "02000000")], "DONE closed"),
    "prp-split-answer": ("qarel-prp://", "QARELPRP-", 20001, "split-answer", (),
                         [("send", PRP_HELLO[20001]), ("recv", "0100"), ("recv", "0000")],
                         "DONE closed"),
    "prp-long-answer": ("qarel-prp://", "QARELPRP-", 20001, "long-answer", (),
                        [("send", PRP_HELLO[20001]), ("recv", "0100000000000000")],
                        "DONE closed"),
    "oxsp-split-answer": ("qarel-oxsp://", "", 10001, "split-answer", ("--client-id", "5"),
                          [("send", "11270000{pid}"), ("recv", "0500"), ("recv", "0000")], None),
    "oxsp-long-answer": ("qarel-oxsp://", "", 10002, "long-answer", ("--client-id", "5"),
                         [("send", "12270000{pid}"), ("recv", "0500000000000000")], None),
    "empty-items": ("qarel-prp://", "QARELPRP-", 20003, "empty-items", ("--client-id", "1"),
                    [("send", PRP_HELLO[20003]), ("recv", "01000000"), ("send", "{pid}"),
                     ("recv", "01000000" "0000")], None),
    "split-items": ("qarel-prp://", "QARELPRP-", 20002, "split-items", (),
                    [("send", PRP_HELLO[20002]), ("recv", "01000000"), ("send", "{pid}"),
                     ("recv", "00000000" "73756200"), ("recv", "73796e6300")], None),
    "short-items": ("qarel-prp://", "QARELPRP-", 20002, "short-items", (),
                    [("send", PRP_HELLO[20002]), ("recv", "01000000"), ("send", "{pid}"),
                     ("recv", "00000000")], None),
    "unterminated-items": ("qarel-prp://", "QARELPRP-", 20002, "unterminated-items", (),
                           [("send", PRP_HELLO[20002]), ("recv", "01000000"), ("send", "{pid}"),
                            ("recv", "00000000" "73756200" "73796e63")], None),
}


@pytest.mark.parametrize("case", sorted(SERVER_CASES))
def test_server_script(case):
    scheme, prefix, mode, script, options, steps, lines = SERVER_CASES[case]
    name = unique(case)
    server = start("server", scheme + name, mode, script, *options)
    try:
        wait_ready(server)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as raw:
            raw.connect(abstract(prefix + name))
            play(raw, expand(steps, pid=PID))
    finally:
        out = finish(server)
    assert out[0] == "ACCEPTED"
    if isinstance(lines, list):
        assert out[1:] == [l.format(pid=PID) for l in lines]
    else:
        assert out[-1] == (lines or "DONE ok")


def test_qet_tcp_main_link_is_tcp_4455():
    server = start("server", "qet-tcp://127.0.0.1", 1)
    wait_ready(server)
    with socket.create_connection(("127.0.0.1", 4455), timeout=WAIT) as raw:
        raw.sendall(bytes.fromhex("c0ffee"))
    assert finish(server) == ["ACCEPTED", "RECV c0ffee", "CLOSED", "DONE ok"]


def test_qet_tcp_timesync_link_is_udp_4457():
    server = start("server", "qet-tcp://127.0.0.1", 3, "good", "--then", "close")
    wait_ready(server)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as raw:
        raw.sendto(bytes.fromhex("0102"), ("127.0.0.1", 4457))
    assert finish(server) == ["RECV 0102", "DONE ok"]


def test_listen_only_server_never_accepts():
    name = unique("listen")
    server = start("server", "qarel-prp://" + name, 20001, "listen-only")
    wait_ready(server)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as raw:
        # The backlog takes the connection; nobody ever reads the hello.
        raw.connect(abstract("QARELPRP-" + name))
        raw.sendall(bytes.fromhex(PRP_HELLO[20001]))
        assert kill(server) == []


# ---- client scripts against a raw listener ----------------------------------

# scheme, socket-name prefix, mode, script, options, the raw listener's steps
# ({pid}: the client's pid, {parent}: this process's) and the client's lines.
CLIENT_CASES = {
    "prp-good": ("qarel-prp://", "QARELPRP-", 20001, "good", ("--pid", "4660"),
                 [("recv", PRP_HELLO[20001]), ("send", "01000000"), ("recv", "34120000"),
                  ("send", "07000000" "6100" "6200")],
                 ["CONNECTED", "SENT " + PRP_HELLO[20001], "RECV 01000000", "SENT 34120000",
                  "RECV 0700000061006200", "CLOSED", "DONE ok"]),
    "oxsp-good": ("qarel-oxsp://", "", 10002, "good", ("--then", "close"),
                  [("recv", "12270000{pid}"), ("send", "09000000"), ("closed",)],
                  ["CONNECTED", "SENT 12270000{pid}", "RECV 09000000", "DONE ok"]),
    "qtp-good": ("qarel-qtp://", "QAREL-", 1, "good", ("--then", "close"),
                 [("recv", "01"), ("closed",)], ["CONNECTED", "SENT 01", "DONE ok"]),
    "send-after": ("prp-internal://", "", 20002, "good", ("--send", "c0ffee", "--then", "close"),
                   [("recv", PRP_HELLO[20002]), ("send", "01000000"), ("recv", "{pid}"),
                    ("send", "00000000" "00" "00"), ("recv", "c0ffee"), ("closed",)], None),
    "spoof-pid": ("prp-embedded://", "", 20001, "spoof-pid", ("--then", "close"),
                  [("recv", PRP_HELLO[20001]), ("send", "01000000"), ("recv", "{parent}")],
                  None),
    "spoof-given-pid": ("qarel-oxsp://", "", 10001, "spoof-pid", ("--pid", "4242"),
                        [("recv", "11270000" + le32(4242))], None),
    "bad-mode": ("qarel-oxsp://", "", 10001, "bad-mode", (),
                 [("recv", "15270000{pid}")], ["CONNECTED", "SENT 15270000{pid}", "CLOSED",
                                               "DONE ok"]),
    "oxsp-short-hello": ("qarel-oxsp://", "", 10001, "short-hello", (),
                         [("recv", "11270000{pid6}")], None),
    "prp-short-hello": ("qarel-prp://", "QARELPRP-", 20001, "short-hello", (),
                        [("recv", "01000000214e0000")], None),
    "zero-hello": ("qarel-prp://", "QARELPRP-", 20001, "zero-hello", (),
                   [("recv", "00000000214e000000")], None),
    "unterminated-hello": ("qarel-prp://", "QARELPRP-", 20001, "unterminated-hello", (),
                           [("recv", "01000000214e000078")], None),
    "string-hello": ("qarel-prp://", "QARELPRP-", 20002, "string-hello", (),
                     [("recv", "01000000224e0000616263" "00"), ("send", "01000000"),
                      ("recv", "{pid}")], None),
    "short-pid": ("qarel-prp://", "QARELPRP-", 20001, "short-pid", (),
                  [("recv", PRP_HELLO[20001]), ("send", "01000000"), ("recv", "{pid4}")], None),
    "close-at-once": ("qarel-prp://", "QARELPRP-", 20001, "close-at-once", (), [("closed",)],
                      ["CONNECTED", "DONE ok"]),
    "prp-close-after-hello": ("qarel-prp://", "QARELPRP-", 20001, "close-after-hello", (),
                              [("recv", PRP_HELLO[20001]), ("closed",)],
                              ["CONNECTED", "SENT " + PRP_HELLO[20001], "DONE ok"]),
    "oxsp-close-after-hello": ("qarel-oxsp://", "", 10001, "close-after-hello", (),
                               [("recv", "11270000{pid}"), ("closed",)],
                               ["CONNECTED", "SENT 11270000{pid}", "DONE ok"]),
    "close-after-answer": ("qarel-prp://", "QARELPRP-", 20001, "close-after-answer", (),
                           [("recv", PRP_HELLO[20001]), ("send", "01000000"), ("closed",)],
                           ["CONNECTED", "SENT " + PRP_HELLO[20001], "RECV 01000000",
                            "DONE ok"]),
    # The client's own checks on a misbehaving server.
    "answer-2": ("qarel-prp://", "QARELPRP-", 20001, "good", (),
                 [("recv", PRP_HELLO[20001]), ("send", "02000000"), ("closed",)],
                 ["CONNECTED", "SENT " + PRP_HELLO[20001], "RECV 02000000", "FAIL answer 2",
                  "DONE failed"]),
    "answer-of-8": ("qarel-oxsp://", "", 10001, "good", (),
                    [("recv", "11270000{pid}"), ("send", "0500000000000000"), ("closed",)],
                    ["CONNECTED", "SENT 11270000{pid}", "RECV 0500000000000000",
                     "FAIL answer of 8 bytes", "DONE failed"]),
    "items-of-4": ("qarel-prp://", "QARELPRP-", 20002, "good", (),
                   [("recv", PRP_HELLO[20002]), ("send", "01000000"), ("recv", "{pid}"),
                    ("send", "00000000"), ("closed",)],
                   ["CONNECTED", "SENT " + PRP_HELLO[20002], "RECV 01000000", "SENT {pid}",
                    "RECV 00000000", "FAIL item reply of 4 bytes", "DONE failed"]),
    "items-without-nul": ("qarel-prp://", "QARELPRP-", 20002, "good", (),
                          [("recv", PRP_HELLO[20002]), ("send", "01000000"), ("recv", "{pid}"),
                           ("send", "0000000073756200"), ("closed",)],
                          ["CONNECTED", "SENT " + PRP_HELLO[20002], "RECV 01000000",
                           "SENT {pid}", "RECV 0000000073756200",
                           "FAIL item reply without both NULs", "DONE failed"]),
    # How the probe tells the ways a server can end.
    "probe-closed-without-reply": ("prp-embedded://", "", 20001, "probe", (),
                                   [("recv", PRP_HELLO[20001])], None),
    "probe-closed-after-reply": ("prp-embedded://", "", 20001, "probe", (),
                                 [("recv", PRP_HELLO[20001]), ("send", "01000000"),
                                  ("recv", "{pid}")], None),
    "probe-connected": ("prp-embedded://", "", 20001, "probe", (),
                        [("recv", PRP_HELLO[20001]), ("send", "01000000"), ("recv", "{pid}"),
                         ("send", "00000000" "00" "00")], None),
}

PROBE_OUTCOMES = {
    "probe-closed-without-reply": "PROBE closed-without-reply",
    "probe-closed-after-reply": "PROBE closed-after-reply",
    "probe-connected": "PROBE connected",
}


@pytest.mark.parametrize("case", sorted(CLIENT_CASES))
def test_client_script(case):
    scheme, prefix, mode, script, options, steps, lines = CLIENT_CASES[case]
    name = unique(case)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as listener:
        listener.bind(abstract(prefix + name))
        listener.listen(1)
        listener.settimeout(WAIT)
        client = start("client", scheme + name, mode, script, *options)
        try:
            conn, _ = listener.accept()
            with conn:
                pid = le32(client.pid)
                play(conn, expand(steps, pid=pid, pid6=pid[:6], pid4=pid[:4], parent=PID))
        finally:
            out = finish(client)
    pid = le32(client.pid)
    if lines is not None:
        assert out == [l.format(pid=pid) for l in lines]
    if case in PROBE_OUTCOMES:
        assert PROBE_OUTCOMES[case] in out
    assert out[-1].startswith("DONE")


def test_probe_of_a_silent_server_reports_open():
    name = unique("probe-open")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as listener:
        listener.bind(abstract(name))
        listener.listen(1)
        listener.settimeout(WAIT)
        client = start("client", "prp-embedded://" + name, 20001, "probe", timeout="0.5")
        conn, _ = listener.accept()
        with conn:
            # Held open and unanswered until the client's time is up.
            out = finish(client)
    assert out[-3:] == ["TIMEOUT", "PROBE open", "DONE timeout"]


def test_probe_without_a_server():
    proc = start("client", "prp-embedded://" + unique("nobody"), 20001, "probe", timeout="0.3")
    assert finish(proc) == ["TIMEOUT", "PROBE connect-failed", "DONE timeout"]


# ---- every run ends by itself -----------------------------------------------

def test_server_without_a_client_ends():
    proc = start("server", "qarel-prp://" + unique("lonely"), 20001, timeout="0.3")
    assert finish(proc) == ["READY", "TIMEOUT", "DONE timeout"]


def test_second_server_on_a_name_is_busy():
    url = "qarel-prp://" + unique("busy")
    first = start("server", url, 20001)
    try:
        wait_ready(first)
        second = start("server", url, 20001)
        assert finish(second) == ["BUSY Address already in use", "DONE busy"]
        assert second.returncode == 3
    finally:
        kill(first)


@pytest.mark.parametrize("role,url,script", [
    ("server", "qprp-tcp://x", "good"),
    ("client", "qarel-qvr-prp://x", "good"),
    ("server", "qarel-oxsp://x", "wrong-answer"),
    ("client", "qarel-qtp://x", "zero-hello"),
    ("server", "qet-tcp://192.0.2.1", "good"),
])
def test_unusable_arguments_are_errors(role, url, script):
    proc = start(role, url, 1, script)
    lines = finish(proc)
    assert lines[0].startswith("ERROR ") and lines[-1] == "DONE error"
    assert proc.returncode == 2
