#!/usr/bin/env python3
"""A foreign process beside the tests, as another SDK process or a discovery
run on a developer's machine is: every interval it finds every listening
"QAREL-" socket, opens a main link to each (device information, stream
types, a gaze subscription and its end) and a time-sync link (one clock
query), and does the same on 127.0.0.1 ports 4455 and 4457. It runs until
SIGTERM or SIGINT and then prints what it did to stderr.

usage: foreign_qtp_probe.py [--interval SECONDS]
"""

import argparse
import select
import signal
import socket
import struct
import sys
import time

MAIN_LINK = 1
TIMESYNC_LINK = 3
ANSWER_WAIT_S = 0.1


def request(transaction_id, op_code, payload=b""):
    return struct.pack(">6I", ord("Q"), transaction_id, 0, op_code, 0, len(payload)) + payload


GAZE_STREAM = bytes.fromhex("0000 02 00000004 00000500".replace(" ", ""))
MAIN_REQUESTS = (
    request(1, 1420)
    + request(2, 1200)
    + request(3, 1220, GAZE_STREAM + bytes.fromhex("17 00000004 00000000".replace(" ", "")))
    + request(4, 1230, GAZE_STREAM)
)
TIMESYNC_QUERY = struct.pack("<IIIIH", 1, 0x70BE, 0, 0, 0)


def listeners():
    names = []
    try:
        with open("/proc/net/unix") as table:
            next(table)
            for line in table:
                fields = line.split()
                # Flags 00010000: listening. Abstract names show with a leading '@'.
                if len(fields) >= 8 and fields[3] == "00010000" and fields[7].startswith("@QAREL-"):
                    names.append(fields[7][1:])
    except OSError:
        pass
    return names


def drain(sock, enough, until):
    """Reads until enough(bytes so far) holds, the deadline passes or the peer
    closes; what the answers say does not matter."""
    received = b""
    while not enough(received):
        left = until - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([sock], [], [], left)
        if not ready:
            break
        try:
            chunk = sock.recv(65536)
        except OSError:
            break
        if not chunk:
            break
        received += chunk
    return len(received)


def responses(data):
    """Complete response packets at the start of data; rows and notifications
    the device interleaves are passed over."""
    count = 0
    while len(data) >= 24:
        kind, _, _, _, _, length = struct.unpack(">6I", data[:24])
        if len(data) < 24 + length:
            break
        count += (kind & 0xFF) == ord("R")
        data = data[24 + length:]
    return count


def all_answered(data):
    return responses(data) >= 4


def one_record(data):
    return len(data) >= len(TIMESYNC_QUERY)


def talk(family, address, first, payload, enough, stats, key):
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.settimeout(ANSWER_WAIT_S)
    try:
        sock.connect(address)
        if first is not None:
            sock.sendall(bytes([first]))
        sock.sendall(payload)
        stats[key] += 1
        stats["bytes"] += drain(sock, enough, time.monotonic() + ANSWER_WAIT_S)
    except OSError:
        stats["refused"] += 1
    finally:
        sock.close()


def probe_udp(stats):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        sock.sendto(TIMESYNC_QUERY, ("127.0.0.1", 4457))
        stats["timesync"] += 1
        stats["bytes"] += drain(sock, one_record, time.monotonic() + ANSWER_WAIT_S)
    except OSError:
        stats["refused"] += 1
    finally:
        sock.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--interval", type=float, default=0.05)
    args = parser.parse_args()

    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))
    stats = {"rounds": 0, "main": 0, "timesync": 0, "bytes": 0, "refused": 0}
    while not stopping:
        started = time.monotonic()
        for name in listeners():
            address = "\0" + name
            talk(socket.AF_UNIX, address, MAIN_LINK, MAIN_REQUESTS, all_answered, stats, "main")
            talk(socket.AF_UNIX, address, TIMESYNC_LINK, TIMESYNC_QUERY, one_record, stats, "timesync")
        talk(socket.AF_INET, ("127.0.0.1", 4455), None, MAIN_REQUESTS, all_answered, stats, "main")
        probe_udp(stats)
        stats["rounds"] += 1
        time.sleep(max(0.0, args.interval - (time.monotonic() - started)))
    print("foreign probe: " + ", ".join(f"{k} {v}" for k, v in stats.items()), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
