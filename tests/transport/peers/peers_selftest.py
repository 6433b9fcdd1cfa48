"""Checks the handshake peer against itself and against raw sockets, with the
handshake bytes written out by hand, so that the C++ tests can trust it."""

import itertools
import os
import socket
import struct
import subprocess
import time

import pytest

PYTHON = "/usr/bin/python3"
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "handshake_peer.py")
RUN_TIMEOUT = "10"
_names = itertools.count()


def unique(stem):
    return "peers-selftest-%d-%s-%d" % (os.getpid(), stem, next(_names))


def start(role, url, mode, script="good", *extra, timeout=RUN_TIMEOUT):
    return subprocess.Popen(
        [PYTHON, "-I", "-B", PEER, role, "--url", url, "--mode", str(mode),
         "--script", script, "--timeout", timeout, *extra],
        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)


def wait_ready(server):
    """The server's first line; skips the test when a fixed port is taken."""
    line = server.stdout.readline().strip()
    if line.startswith("BUSY"):
        server.communicate(timeout=30)
        pytest.skip("port taken: " + line)
    assert line == "READY"


def finish(proc):
    out, _ = proc.communicate(timeout=30)
    return [l for l in out.splitlines() if not l.startswith("PEER ")]


def run_pair(url, mode, server_script="good", client_script="good",
             server_extra=(), client_extra=("--then", "close"), client_timeout=RUN_TIMEOUT):
    server = start("server", url, mode, server_script, *server_extra)
    try:
        wait_ready(server)
        client = start("client", url, mode, client_script, *client_extra,
                       timeout=client_timeout)
        client_lines = finish(client)
        server_lines = ["READY"] + finish(server)
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
    return server_lines, client_lines, client.pid


def le32(value):
    return struct.pack("<I", value).hex()


# ---- good handshakes, both sides ------------------------------------------

PRP_URLS = ["qarel-prp://%s", "prp-internal://%s", "prp-embedded://%s"]
# mode -> its little-endian hex, written out by hand
PRP_MODES = {20001: "214e0000", 20002: "224e0000", 20003: "234e0000"}


@pytest.mark.parametrize("url", PRP_URLS)
@pytest.mark.parametrize("mode", sorted(PRP_MODES))
def test_prp_good_handshake(url, mode):
    server, client, client_pid = run_pair(
        url % unique("prp"), mode,
        server_extra=("--client-id", "3", "--item1", "qarel-prp://sub", "--item2", "ts"))
    hello = "01000000" + PRP_MODES[mode] + "00"
    pid = le32(client_pid)
    # client id 3, "qarel-prp://sub" + NUL, "ts" + NUL
    items = "03000000" + "716172656c2d7072703a2f2f73756200" + "747300"
    assert client == ["CONNECTED", "SENT " + hello, "RECV 01000000", "SENT " + pid,
                      "RECV " + items, "DONE ok"]
    assert server == ["READY", "ACCEPTED", "RECV " + hello, "EXPECT ok hello",
                      "SENT 01000000", "RECV " + pid, "EXPECT ok pid", "SENT " + items,
                      "CLOSED", "DONE ok"]


OXSP_MODES = {10001: "11270000", 10002: "12270000", 10003: "13270000", 10004: "14270000"}


@pytest.mark.parametrize("url", ["qarel-oxsp://%s", "qarel-mwsp://%s"])
@pytest.mark.parametrize("mode", sorted(OXSP_MODES))
def test_oxsp_good_handshake(url, mode):
    server, client, client_pid = run_pair(url % unique("oxsp"), mode,
                                          server_extra=("--client-id", "1"))
    hello = OXSP_MODES[mode] + le32(client_pid)
    assert client == ["CONNECTED", "SENT " + hello, "RECV 01000000", "DONE ok"]
    assert server == ["READY", "ACCEPTED", "RECV " + hello, "EXPECT ok hello",
                      "SENT 01000000", "CLOSED", "DONE ok"]


@pytest.mark.parametrize("mode,byte", [(1, "01"), (3, "03"), (4, "04"), (20001, "21")])
def test_qtp_good_handshake(mode, byte):
    server, client, _ = run_pair("qarel-qtp://" + unique("qtp"), mode)
    assert client == ["CONNECTED", "SENT " + byte, "DONE ok"]
    assert server == ["READY", "ACCEPTED", "RECV " + byte, "EXPECT ok mode", "CLOSED",
                      "DONE ok"]


def test_qet_tcp_main_link_connects_on_4455():
    server, client, _ = run_pair("qet-tcp://127.0.0.1", 1,
                                 client_extra=("--send", "c0ffee", "--then", "close"))
    assert client == ["CONNECTED", "SENT c0ffee", "DONE ok"]
    assert server == ["READY", "ACCEPTED", "RECV c0ffee", "CLOSED", "DONE ok"]


def test_qet_tcp_timesync_link_is_udp_on_4457():
    server = start("server", "qet-tcp://127.0.0.1", 3, "good", "--then", "close")
    try:
        wait_ready(server)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as raw:
            raw.sendto(bytes.fromhex("0102"), ("127.0.0.1", 4457))
        assert finish(server) == ["RECV 0102", "DONE ok"]
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()


def test_qet_tcp_refuses_other_hosts():
    proc = start("server", "qet-tcp://192.0.2.1", 1)
    assert finish(proc)[-1] == "DONE error"
    assert proc.returncode == 2


# ---- names, checked with raw sockets ---------------------------------------

@pytest.mark.parametrize("scheme,prefix,mode,hello,answer", [
    ("qarel-prp://", b"QARELPRP-", 20001, "01000000214e000000", "01000000"),
    ("prp-internal://", b"", 20002, "01000000224e000000", "01000000"),
    ("prp-embedded://", b"", 20003, "01000000234e000000", "01000000"),
    ("qarel-oxsp://", b"", 10001, "112700007b000000", "00000000"),
    ("qarel-mwsp://", b"", 10002, "122700007b000000", "00000000"),
])
def test_server_listens_on_the_scheme_name(scheme, prefix, mode, hello, answer):
    name = unique("name")
    server = start("server", scheme + name, mode)
    try:
        wait_ready(server)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as raw:
            raw.settimeout(10)
            raw.connect(b"\0" + prefix + name.encode())
            raw.sendall(bytes.fromhex(hello))
            assert raw.recv(4096).hex() == answer
    finally:
        lines = finish(server)
    assert "RECV " + hello in lines


def test_qtp_server_name_has_qarel_prefix():
    name = unique("qtp")
    server = start("server", "qarel-qtp://" + name, 1)
    wait_ready(server)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as raw:
        raw.connect(b"\0QAREL-" + name.encode())
        raw.sendall(b"\x01")
    assert finish(server) == ["ACCEPTED", "RECV 01", "EXPECT ok mode", "CLOSED", "DONE ok"]


def test_client_connects_to_the_scheme_name():
    name = unique("client")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as listener:
        listener.bind(b"\0QARELPRP-" + name.encode())
        listener.listen(1)
        listener.settimeout(10)
        client = start("client", "qarel-prp://" + name, 20001, "good", "--pid", "4660")
        conn, _ = listener.accept()
        with conn:
            conn.settimeout(10)
            assert conn.recv(4096).hex() == "01000000214e000000"
            conn.sendall(bytes.fromhex("01000000"))
            assert conn.recv(4096).hex() == "34120000"
            conn.sendall(bytes.fromhex("07000000" "6100" "6200"))
        lines = finish(client)
    assert lines == ["CONNECTED", "SENT 01000000214e000000", "RECV 01000000",
                     "SENT 34120000", "RECV " + "07000000" "6100" "6200",
                     "CLOSED", "DONE ok"]


def test_server_echoes_after_the_handshake():
    name = unique("echo")
    server = start("server", "qarel-oxsp://" + name, 10001, "good", "--then", "echo",
                   "--client-id", "2")
    wait_ready(server)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as raw:
        raw.settimeout(10)
        raw.connect(b"\0" + name.encode())
        raw.sendall(bytes.fromhex("11270000") + struct.pack("<I", os.getpid()))
        assert raw.recv(4096).hex() == "02000000"
        raw.sendall(b"ping")
        assert raw.recv(4096) == b"ping"
    assert finish(server)[-4:] == ["RECV 70696e67", "SENT 70696e67", "CLOSED", "DONE ok"]


# ---- a misbehaving server against the good client --------------------------

def prp(name):
    return "qarel-prp://" + name


@pytest.mark.parametrize("script,reply,fail", [
    ("wrong-answer", ["RECV 02000000"], "FAIL answer 2"),
    ("split-answer", ["RECV 0100"], "FAIL answer of 2 bytes"),
    ("long-answer", ["RECV 0100000000000000"], "FAIL answer of 8 bytes"),
])
def test_prp_first_answer_refused_by_client(script, reply, fail):
    _, client, _ = run_pair(prp(unique(script)), 20001, server_script=script)
    assert client == ["CONNECTED", "SENT 01000000214e000000", *reply, fail, "DONE failed"]


@pytest.mark.parametrize("script,reply,fail", [
    ("split-items", "RECV 0000000073756200", "FAIL item reply without both NULs"),
    ("short-items", "RECV 00000000", "FAIL item reply of 4 bytes"),
    ("unterminated-items", "RECV 000000007375620073796e63",
     "FAIL item reply without both NULs"),
])
def test_prp_item_reply_refused_by_client(script, reply, fail):
    _, client, pid = run_pair(prp(unique(script)), 20002, server_script=script)
    assert client == ["CONNECTED", "SENT 01000000224e000000", "RECV 01000000",
                      "SENT " + le32(pid), reply, fail, "DONE failed"]


def test_split_items_arrive_as_two_chunks():
    # Read with a raw client that keeps reading, so the second write is seen.
    name = unique("split")
    server = start("server", prp(name), 20001, "split-items")
    wait_ready(server)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as raw:
        raw.settimeout(10)
        raw.connect(b"\0QARELPRP-" + name.encode())
        raw.sendall(bytes.fromhex("01000000214e000000"))
        assert raw.recv(4096).hex() == "01000000"
        raw.sendall(struct.pack("<I", os.getpid()))
        assert raw.recv(4096).hex() == "0000000073756200"
        assert raw.recv(4096).hex() == "73796e6300"
    assert finish(server)[-2:] == ["CLOSED", "DONE ok"]


def test_prp_empty_items_are_six_bytes_and_accepted():
    _, client, _ = run_pair(prp(unique("empty")), 20003, server_script="empty-items",
                            server_extra=("--client-id", "1"))
    assert "RECV 01000000" + "0000" in client
    assert client[-1] == "DONE ok"


@pytest.mark.parametrize("url,mode,reply,fail", [
    ("qarel-oxsp://%s", 10001, "RECV 0500", "FAIL answer of 2 bytes"),
    ("qarel-oxsp://%s", 10002, "RECV 0500000000000000", "FAIL answer of 8 bytes"),
])
def test_oxsp_answer_refused_by_client(url, mode, reply, fail):
    script = "split-answer" if "2 bytes" in fail else "long-answer"
    _, client, _ = run_pair(url % unique(script), mode, server_script=script,
                            server_extra=("--client-id", "5"))
    assert client[-3:] == [reply, fail, "DONE failed"]


@pytest.mark.parametrize("url,mode,script,sent", [
    ("qarel-prp://%s", 20001, "close-mid", 1),
    ("qarel-oxsp://%s", 10001, "close-mid", 1),
    ("prp-embedded://%s", 20001, "close-after-pid", 2),
])
def test_server_closes_mid_handshake(url, mode, script, sent):
    _, client, _ = run_pair(url % unique(script), mode, server_script=script)
    assert [l.split()[0] for l in client if l.startswith("SENT")] == ["SENT"] * sent
    assert client[-2:] == ["CLOSED", "DONE closed"]


def test_silent_server_lets_the_client_time_out():
    server, client, _ = run_pair(prp(unique("silent")), 20001, server_script="silent",
                                 client_timeout="1")
    assert client[-2:] == ["TIMEOUT", "DONE timeout"]
    assert server == ["READY", "ACCEPTED", "RECV 01000000214e000000", "CLOSED", "DONE ok"]


def test_listen_only_server_never_accepts():
    server, client, _ = run_pair(prp(unique("listen")), 20001, server_script="listen-only",
                                 client_timeout="1")
    assert client == ["CONNECTED", "SENT 01000000214e000000", "TIMEOUT", "DONE timeout"]
    assert server[0] == "READY" and "ACCEPTED" not in server


# ---- a misbehaving client against the good server --------------------------

@pytest.mark.parametrize("url,mode,script,sent,refuse", [
    ("qarel-oxsp://%s", 10001, "bad-mode", "15270000{pid}", "REFUSE mode 10005"),
    ("qarel-oxsp://%s", 10001, "short-hello", "11270000{pid6}", "REFUSE hello of 7 bytes"),
    ("qarel-prp://%s", 20001, "short-hello", "01000000214e0000", "REFUSE hello of 8 bytes"),
    ("qarel-prp://%s", 20001, "zero-hello", "00000000214e000000",
     "REFUSE hello starting with 0"),
    ("qarel-prp://%s", 20001, "unterminated-hello", "01000000214e000078",
     "REFUSE hello string without NUL"),
])
def test_refused_hellos(url, mode, script, sent, refuse):
    server, client, pid = run_pair(url % unique(script), mode, client_script=script,
                                   client_extra=())
    sent = sent.format(pid=le32(pid), pid6=le32(pid)[:6])
    assert client == ["CONNECTED", "SENT " + sent, "CLOSED", "DONE ok"]
    assert server == ["READY", "ACCEPTED", "RECV " + sent, refuse, "DONE refused"]


def test_short_pid_is_refused():
    server, client, pid = run_pair(prp(unique("shortpid")), 20001, client_script="short-pid",
                                   client_extra=())
    assert client[-3:] == ["SENT " + le32(pid)[:4], "CLOSED", "DONE ok"]
    assert server[-2:] == ["REFUSE process id of 2 bytes", "DONE refused"]


def test_hello_with_a_string_is_answered():
    server, client, _ = run_pair(prp(unique("string")), 20001, client_script="string-hello")
    assert client[1] == "SENT 01000000214e0000616263" + "00"
    assert "EXPECT bad hello want 01000000214e000000" in server
    assert client[-1] == "DONE ok" and server[-1] == "DONE ok"


@pytest.mark.parametrize("url,mode,script,server_tail", [
    ("qarel-prp://%s", 20001, "close-at-once", ["ACCEPTED", "CLOSED", "DONE closed"]),
    ("qarel-oxsp://%s", 10001, "close-at-once", ["ACCEPTED", "CLOSED", "DONE closed"]),
    ("qarel-prp://%s", 20001, "close-after-answer", ["SENT 01000000", "CLOSED", "DONE closed"]),
])
def test_client_closes_mid_handshake(url, mode, script, server_tail):
    server, client, _ = run_pair(url % unique(script), mode, client_script=script,
                                 client_extra=())
    assert client[-1] == "DONE ok"
    assert server[-len(server_tail):] == server_tail


@pytest.mark.parametrize("url,mode", [("qarel-prp://%s", 20001), ("qarel-oxsp://%s", 10001)])
def test_client_closes_after_hello(url, mode):
    server, _, _ = run_pair(url % unique("after-hello"), mode, client_script="close-after-hello",
                            client_extra=())
    # Whether the answer still got out depends on when the close lands.
    assert server[-2:] == ["CLOSED", "DONE closed"]


@pytest.mark.parametrize("url,mode", [("prp-embedded://%s", 20001), ("qarel-oxsp://%s", 10001)])
def test_spoofed_pid_differs_from_the_credentials(url, mode):
    server, client, pid = run_pair(url % unique("spoof"), mode, client_script="spoof-pid",
                                   client_extra=("--pid", "4242", "--then", "close"))
    assert "SENT " + ("" if "prp" in url else "11270000") + le32(4242) in client
    step = "pid" if "prp" in url else "hello"
    want = le32(pid) if "prp" in url else "11270000" + le32(pid)
    assert "EXPECT bad %s want %s" % (step, want) in server


def test_spoof_pid_defaults_to_the_starting_process():
    _, client, _ = run_pair(prp(unique("spoof-parent")), 20001, client_script="spoof-pid")
    assert "SENT " + le32(os.getpid()) in client


# ---- the credential probe ---------------------------------------------------

@pytest.mark.parametrize("script,outcome", [
    ("good", "PROBE connected"),
    ("close-mid", "PROBE closed-without-reply"),
    ("close-after-pid", "PROBE closed-after-reply"),
    ("silent", "PROBE open"),
])
def test_probe_reports_how_the_server_ended(script, outcome):
    _, client, _ = run_pair("prp-embedded://" + unique("probe"), 20001, server_script=script,
                            client_script="probe", client_timeout="1")
    assert outcome in client


def test_probe_without_a_server():
    proc = start("client", "prp-embedded://" + unique("nobody"), 20001, "probe", timeout="0.3")
    assert finish(proc) == ["TIMEOUT", "PROBE connect-failed", "DONE timeout"]


# ---- every run ends by itself -----------------------------------------------

def test_server_without_a_client_ends():
    began = time.monotonic()
    proc = start("server", prp(unique("lonely")), 20001, timeout="0.3")
    assert finish(proc) == ["READY", "TIMEOUT", "DONE timeout"]
    assert time.monotonic() - began < 20


def test_second_server_on_a_name_is_busy():
    name = prp(unique("busy"))
    first = start("server", name, 20001, timeout="5")
    wait_ready(first)
    second = start("server", name, 20001, timeout="5")
    assert finish(second) == ["BUSY Address already in use", "DONE busy"]
    assert second.returncode == 3
    first.kill()
    first.wait()


@pytest.mark.parametrize("role,url,script", [
    ("server", "qprp-tcp://x", "good"),
    ("client", "qarel-qvr-prp://x", "good"),
    ("server", "qarel-oxsp://x", "wrong-answer"),
    ("client", "qarel-qtp://x", "zero-hello"),
])
def test_unusable_arguments_are_errors(role, url, script):
    proc = start(role, url, 1, script)
    lines = finish(proc)
    assert lines[0].startswith("ERROR ") and lines[-1] == "DONE error"
    assert proc.returncode == 2
