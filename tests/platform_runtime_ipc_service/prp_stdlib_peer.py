"""A platform-runtime client written with the standard library only: every
byte it sends is written out here by hand, and the service's answer to a
device-name get is checked byte for byte. Its helpers serve the hostile
peer beside it too.

usage:
  prp_stdlib_peer.py qarel-prp://ID EXPECTED_NAME
  prp_stdlib_peer.py start-without-value qarel-prp://ID
      Starts the notifications of calibration active (property 7) on a
      service that holds no value of it: the answer, checked byte for byte,
      is status 11 (not available) with the property named and no value;
      prints STARTED, then waits for the property's first notification and
      checks it byte for byte as calibration active true.
Prints one line per step; exit status 0 when every check held.
"""
import os
import socket
import struct
import sys

MAGIC = 0x50525051
MODE_COMMAND = 20001
MODE_SUBSCRIPTION = 20002


def fail(text):
    print("FAIL " + text, flush=True)
    sys.exit(1)


def check(condition, text):
    if not condition:
        fail(text)


def words(*values):
    return struct.pack("<%dI" % len(values), *values)


def frame(payload):
    return words(MAGIC, len(payload), len(payload) ^ MAGIC) + payload


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        check(chunk, "peer closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def read_message(sock):
    head = read_exact(sock, 12)
    magic, n, check_word = struct.unpack("<III", head)
    check(magic == MAGIC and check_word == n ^ MAGIC, "bad frame header %r" % head)
    return head + read_exact(sock, n)


def socket_name(url):
    for scheme, prefix in (("qarel-prp://", "QARELPRP-"), ("prp-internal://", "")):
        if url.startswith(scheme):
            return "\0" + prefix + url[len(scheme):]
    fail("unexpected url " + url)


def handshake(url, mode):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(20)
    sock.connect(socket_name(url))
    # hello: the number 1, the mode, an empty string
    sock.sendall(words(1, mode) + b"\x00")
    check(read_exact(sock, 4) == b"\x01\x00\x00\x00", "hello not answered with 1")
    sock.sendall(words(os.getpid()))
    reply = sock.recv(256)
    check(len(reply) >= 6, "short handshake reply %r" % reply)
    client_id = struct.unpack_from("<I", reply)[0]
    first, second = reply[4:].split(b"\x00")[:2]
    return sock, client_id, reply, first.decode(), second.decode()


def connect_pair(url):
    """The command and subscription connections, paired by a device connect."""
    command, _, _, subscription_url, timesync_url = handshake(url, MODE_COMMAND)
    check(subscription_url.startswith("prp-internal://"), "subscription url " + subscription_url)
    check(timesync_url.startswith("prp-internal://"), "timesync url " + timesync_url)
    print("HANDSHAKE command", flush=True)
    subscription, subscription_id, reply, first, second = handshake(subscription_url, MODE_SUBSCRIPTION)
    check(reply == words(subscription_id) + b"\x00\x00", "subscription reply %r" % reply)
    print("HANDSHAKE subscription %d" % subscription_id, flush=True)

    # Device connect, transaction 1: header block, operation block (command 1),
    # the 64-byte request block, its link slot to the terminator.
    connect = frame(words(12, 1, 9, 4,
                          8, 1, 4,
                          64, subscription_id, 0, 0, 0, 0,
                          1, 2, 3, 4,     # client version
                          0, 0,           # process path: none
                          0, 0,           # process name: none
                          os.getpid(),
                          1,              # field of use
                          4, 0))
    check(len(connect) == 112, "connect request of %d bytes" % len(connect))
    command.sendall(connect)
    response = read_message(command)
    check(response[12:32] == words(12, 1, 10, 4, 12), "connect response head %r" % response[12:32])
    status, command_id = struct.unpack_from("<II", response, 32)
    check(status == 0 and command_id == 1, "connect status %d command %d" % (status, command_id))
    print("CONNECTED", flush=True)
    return command, subscription


def start_without_value(url):
    command, subscription = connect_pair(url)
    # Transaction 2: operation 9, command 5, the property as its one word.
    command.sendall(frame(words(12, 2, 9, 4, 8, 5, 4, 8, 7, 4, 0)))
    # Operation 10: status 11 and command 5, the property, then its value
    # block (a bool), which carries nothing with that status.
    expected = frame(words(12, 2, 10, 4, 12, 11, 5, 4, 8, 7, 4, 8, 0, 4, 0))
    got = read_message(command)
    check(got == expected, "start response %s, expected %s" % (got.hex(), expected.hex()))
    print("STARTED", flush=True)
    subscription.settimeout(20)
    got = read_message(subscription)
    check(len(got) >= 20, "short notification %s" % got.hex())
    transaction = struct.unpack_from("<I", got, 16)[0]
    # Operation 2: the property, then its value block: true.
    expected = frame(words(12, transaction, 2, 4, 8, 7, 4, 8, 1, 4, 0))
    check(got == expected, "notification %s, expected %s" % (got.hex(), expected.hex()))
    print("NOTIFIED", flush=True)
    print("DONE", flush=True)


def main():
    if sys.argv[1] == "start-without-value":
        start_without_value(sys.argv[2])
        return
    url, expected_name = sys.argv[1], sys.argv[2].encode()
    # The name is chosen so that its NUL ends on a word: no pad bytes.
    check(len(expected_name) % 4 == 3, "name length must leave no padding")
    command, subscription = connect_pair(url)

    # Property get of the device name (property 8), transaction 2.
    command.sendall(frame(words(12, 2, 5, 4, 8, 8, 4, 0)))
    name_field = expected_name + b"\x00"
    expected = frame(words(12, 2, 6, 4,
                           12, 0, 8, 4,
                           8, 4, 4 + len(name_field))
                     + name_field + words(0))
    got = read_message(command)
    check(got == expected, "name response %s, expected %s" % (got.hex(), expected.hex()))
    print("NAME %s" % expected_name.decode(), flush=True)

    # A 24-byte pointer record is no serialised message: the pair is dropped.
    command.sendall(struct.pack("<QQQ", 0x7F0000001000, 0x7F0000002000, 0))
    command.settimeout(20)
    check(command.recv(1) == b"", "command channel still open")
    subscription.settimeout(20)
    check(subscription.recv(1) == b"", "subscription channel still open")
    print("DISCONNECTED", flush=True)
    print("DONE", flush=True)


if __name__ == "__main__":
    main()
