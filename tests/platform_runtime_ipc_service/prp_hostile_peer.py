"""Local processes that misuse a platform-runtime service, written with the
standard library only; every byte they send is written out by hand.

usage:
  prp_hostile_peer.py [--as-user UID] STEP ARGUMENTS...
      --as-user: runs the step as that user (and group), from root, keeping
      the parent-death signal it was started with.
  prp_hostile_peer.py repeat-connect qarel-prp://ID ROUNDS
      A command connection with two subscription connections: a device
      connect naming the first, a gaze subscription, a second device connect
      naming the second (it must be refused with 3), then the command and
      the second subscription connection close (the first must follow).
  prp_hostile_peer.py pair qarel-prp://ID own|other
      A command connection and a subscription connection, made by this
      process ("own") or by a child process that exits at once, leaving it to
      this one ("other"); a device connect naming the subscription
      connection; prints CONNECT and the status, or CONNECT closed where the
      service closes the command connection in place of an answer.
  prp_hostile_peer.py hold URL command|subscription|timesync COUNT
      Makes COUNT transport handshakes on one channel, one after another,
      prints HELD and the client ids of those the service let finish, and
      says nothing more until its standard input ends.
  prp_hostile_peer.py churn qarel-prp://ID
      Opens connections on the command, subscription and time-sync channels
      in a loop, transport handshakes only, keeping the last two of each,
      until its standard input ends.
  prp_hostile_peer.py churn-forking qarel-prp://ID
      Keeps two connections on each of the three channels, transport
      handshakes only, each made by a fresh child process that exits at once
      (its socket stays with the loop), so that no two name the same
      process: one the service closed, or that is half a second old, is
      closed and at once replaced, until its standard input ends.
  prp_hostile_peer.py burst qarel-prp://ID command|subscription|timesync ROUNDS
      Each round, five connections on one channel send the transport hello
      and read its answer, then each sends its process id word and ends its
      sending side, and the round waits for the service to close all five.
      Prints BURSTING after the tenth round and ROUNDS N at the end, or
      when its standard input ends first.
Prints one line per step; exit status 0 when every check held.
"""
import ctypes
import os
import select
import socket
import struct
import sys
import time

from prp_stdlib_peer import MODE_COMMAND, MODE_SUBSCRIPTION, check, fail, frame, handshake, read_message, \
    socket_name, words

MODE_TIMESYNC = 20003
MODES = {"command": MODE_COMMAND, "subscription": MODE_SUBSCRIPTION, "timesync": MODE_TIMESYNC}
STREAM_GAZE_POINT = 3


def device_connect(sock, transaction, subscription_id):
    send_device_connect(sock, transaction, subscription_id)
    return command_status(sock, transaction, 1)


def send_device_connect(sock, transaction, subscription_id):
    # Operation 9, command 1, the 64-byte request: connection id, reserved,
    # client version, no path, no name, process id, field of use 1.
    sock.sendall(frame(words(12, transaction, 9, 4,
                             8, 1, 4,
                             64, subscription_id, 0, 0, 0, 0,
                             1, 2, 3, 4,
                             0, 0,
                             0, 0,
                             os.getpid(),
                             1,
                             4, 0)))


def stream_start(sock, transaction, stream):
    # Operation 9, command 3, the stream as a one-word member.
    sock.sendall(frame(words(12, transaction, 9, 4, 8, 3, 4, 8, stream, 4, 0)))
    return command_status(sock, transaction, 3)


def command_status(sock, transaction, command):
    response = read_message(sock)
    check(response[12:32] == words(12, transaction, 10, 4, 12), "response head %r" % response[12:32])
    status, answered = struct.unpack_from("<II", response, 32)
    check(answered == command, "response for command %d, not %d" % (answered, command))
    return status


def closed_by_peer(sock):
    """Reads what is still on its way (stream packages) until the end."""
    sock.settimeout(20)
    try:
        while sock.recv(4096):
            pass
        return True
    except socket.timeout:
        return False
    except OSError:
        return True


def repeat_connect(url, rounds):
    for round_number in range(rounds):
        command, _, _, subscription_url, _ = handshake(url, MODE_COMMAND)
        first, first_id, _, _, _ = handshake(subscription_url, MODE_SUBSCRIPTION)
        second, second_id, _, _, _ = handshake(subscription_url, MODE_SUBSCRIPTION)
        check(device_connect(command, 1, first_id) == 0, "first device connect refused")
        check(stream_start(command, 2, STREAM_GAZE_POINT) == 0, "gaze subscription refused")
        status = device_connect(command, 3, second_id)
        print("SECOND CONNECT %d" % status, flush=True)
        check(status == 3, "second device connect answered %d" % status)
        command.close()
        second.close()
        check(closed_by_peer(first), "the first subscription connection outlived its command connection")
        first.close()
        print("ROUND %d" % round_number, flush=True)
    print("DONE", flush=True)


def pair(url, whose):
    command, _, _, subscription_url, _ = handshake(url, MODE_COMMAND)
    connect = connect_here if whose == "own" else connect_from_child
    subscription, reply = quiet_handshake(subscription_url, MODE_SUBSCRIPTION, connect, timeout=20)
    check(subscription is not None, "subscription handshake refused")
    send_device_connect(command, 1, struct.unpack_from("<I", reply)[0])
    if command.recv(1, socket.MSG_PEEK):
        print("CONNECT %d" % command_status(command, 1, 1), flush=True)
    else:
        print("CONNECT closed", flush=True)
    command.close()
    subscription.close()


def hold(url, mode, count):
    held = [quiet_handshake(url, MODES[mode], timeout=20) for _ in range(count)]
    held = [(sock, struct.unpack_from("<I", reply)[0]) for sock, reply in held if sock is not None]
    print("HELD " + " ".join(str(client_id) for _, client_id in held), flush=True)
    sys.stdin.read()
    for sock, _ in held:
        sock.close()


def connect_here(sock, name):
    sock.connect(name)


def connect_from_child(sock, name):
    """The kernel names the process that connects: a child that exits at
    once, leaving the connected socket to this one."""
    child = os.fork()
    if child == 0:
        try:
            sock.connect(name)
            os._exit(0)
        except OSError:
            os._exit(1)
    _, status = os.waitpid(child, 0)
    if status != 0:
        raise OSError("child could not connect")


def quiet_handshake(url, mode, connect=connect_here, timeout=2):
    """A connection through the transport handshake, or None when the
    service closed it first. Answers are not checked: only the slot counts."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    try:
        connect(sock, socket_name(url))
        sock.sendall(words(1, mode) + b"\x00")
        read_exact_or_fail(sock, 4)
        sock.sendall(words(os.getpid()))
        reply = sock.recv(256)
        if len(reply) < 6:
            raise OSError("closed")
        return sock, reply
    except OSError:
        sock.close()
        return None, b""


def read_exact_or_fail(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise OSError("closed")
        data += chunk
    return data


def input_ended():
    if not select.select([sys.stdin], [], [], 0)[0]:
        return False
    return os.read(sys.stdin.fileno(), 256) == b""


def churn(url):
    urls = {MODE_COMMAND: url}
    kept = {MODE_COMMAND: [], MODE_SUBSCRIPTION: [], MODE_TIMESYNC: []}
    made_of = {MODE_COMMAND: 0, MODE_SUBSCRIPTION: 0, MODE_TIMESYNC: 0}
    made = 0
    announced = False
    while not input_ended():
        for mode in (MODE_COMMAND, MODE_SUBSCRIPTION, MODE_TIMESYNC):
            if mode not in urls:
                continue
            sock, reply = quiet_handshake(urls[mode], mode)
            if sock is None:
                continue
            made += 1
            made_of[mode] += 1
            if mode == MODE_COMMAND and MODE_SUBSCRIPTION not in urls:
                texts = reply[4:].split(b"\x00")
                urls[MODE_SUBSCRIPTION] = texts[0].decode()
                urls[MODE_TIMESYNC] = texts[1].decode()
            kept[mode].append(sock)
            while len(kept[mode]) > 2:
                kept[mode].pop(0).close()
        # Once every channel has seen a connection beyond the two kept.
        if not announced and all(n > 2 for n in made_of.values()):
            print("CHURNING", flush=True)
            announced = True
    print("MADE %d" % made, flush=True)


def closed_by_service(sock):
    if not select.select([sock], [], [], 0)[0]:
        return False
    try:
        return sock.recv(1, socket.MSG_PEEK) == b""
    except OSError:
        return True


def churn_forking(url):
    urls = {mode: channel_url(url, mode) for mode in (MODE_COMMAND, MODE_SUBSCRIPTION, MODE_TIMESYNC)}
    kept = {mode: [] for mode in urls}
    made_of = {mode: 0 for mode in urls}
    announced = False
    while not input_ended():
        for mode, channel in urls.items():
            alive = []
            for sock, born in kept[mode]:
                if time.monotonic() - born >= 0.5 or closed_by_service(sock):
                    sock.close()
                else:
                    alive.append((sock, born))
            while len(alive) < 2:
                sock, _ = quiet_handshake(channel, mode, connect_from_child)
                if sock is None:
                    break
                alive.append((sock, time.monotonic()))
                made_of[mode] += 1
            kept[mode] = alive
        # Once every channel has seen a connection replaced.
        if not announced and all(n > 2 for n in made_of.values()):
            print("CHURNING", flush=True)
            announced = True
        time.sleep(0.002)
    print("MADE %d" % sum(made_of.values()), flush=True)


def channel_url(url, mode):
    """The URL of a channel: the subscription and time-sync ones are named
    in the answer to a command connection's handshake."""
    if mode == MODE_COMMAND:
        return url
    for _ in range(100):
        sock, reply = quiet_handshake(url, MODE_COMMAND)
        if sock is not None:
            sock.close()
            texts = reply[4:].split(b"\x00")
            return texts[0 if mode == MODE_SUBSCRIPTION else 1].decode()
    fail("no command handshake answered")


def ended_by_service(sock):
    sock.settimeout(5)
    try:
        while sock.recv(4096):
            pass
    except OSError:
        pass
    sock.close()


def burst_round(name, mode):
    opened = []
    for _ in range(5):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(5)
        try:
            sock.connect(name)
            sock.sendall(words(1, mode) + b"\x00")
            read_exact_or_fail(sock, 4)
            opened.append(sock)
        except OSError:
            sock.close()
    for sock in opened:
        try:
            sock.sendall(words(os.getpid()))
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
    for sock in opened:
        ended_by_service(sock)


def burst(url, channel, rounds):
    mode = MODES[channel]
    name = socket_name(channel_url(url, mode))
    done = 0
    while done < rounds and not input_ended():
        burst_round(name, mode)
        done += 1
        if done == 10:
            print("BURSTING", flush=True)
    print("ROUNDS %d" % done, flush=True)


PR_SET_PDEATHSIG = 1
PR_GET_PDEATHSIG = 2


def as_user(uid):
    """The kernel clears the parent-death signal a test's child is started
    with (test_child.h) once the child's ids change, and this process would
    then outlive its test: the signal is set again after the change. A parent
    process that ended in between sent nothing, so this one ends at once. Only
    the process can be seen: had just the thread that started this one ended
    in between, the signal now follows the thread of the same process that
    the kernel handed this one to."""
    libc = ctypes.CDLL(None, use_errno=True)
    death_signal = ctypes.c_int(0)
    if libc.prctl(PR_GET_PDEATHSIG, ctypes.byref(death_signal)) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_GET_PDEATHSIG)")
    parent = os.getppid()
    os.setgroups([])
    os.setgid(uid)
    os.setuid(uid)
    if death_signal.value == 0:
        return
    if libc.prctl(PR_SET_PDEATHSIG, death_signal.value) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG)")
    if os.getppid() != parent:
        os._exit(127)


def main():
    args = sys.argv[1:]
    if args[0] == "--as-user":
        as_user(int(args[1]))
        args = args[2:]
    what = args[0]
    if what == "repeat-connect":
        repeat_connect(args[1], int(args[2]))
    elif what == "pair":
        pair(args[1], args[2])
    elif what == "hold":
        hold(args[1], args[2], int(args[3]))
    elif what == "churn":
        churn(args[1])
    elif what == "churn-forking":
        churn_forking(args[1])
    elif what == "burst":
        burst(args[1], args[2], int(args[3]))
    else:
        check(False, "unknown step " + what)


main()
