#!/usr/bin/env python3
"""A foreign process beside the tests, as another SDK process or a discovery
run on a developer's machine is: every interval it finds every listening
"QAREL-" socket, opens a main link to each (device information, stream
types, a gaze subscription and its end) and a time-sync link (one clock
query), and does the same on 127.0.0.1 ports 4455 and 4457; a target still
busy with its last probe is passed over until it is done. It runs until
SIGTERM or SIGINT, or until the process --until-pid names has gone, and
then prints to stderr what it did: the listeners it found, the links it
opened and how many of them were answered in full.

usage: foreign_qtp_probe.py [--interval SECONDS] [--until-pid PID]
"""

import argparse
import os
import select
import signal
import socket
import struct
import sys
import threading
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
    return received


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


def exchange(sock, send, enough, prober, key):
    """One probe on a fresh socket: send(sock), then the answers it drains."""
    try:
        send(sock)
        prober.count(key)
        received = drain(sock, enough, time.monotonic() + ANSWER_WAIT_S)
        prober.count("bytes", len(received))
        prober.count("answered", enough(received))
    except OSError:
        prober.count("refused")
    finally:
        sock.close()


def talk(family, address, first, payload, enough, prober, key):
    def send(sock):
        sock.settimeout(ANSWER_WAIT_S)
        sock.connect(address)
        if first is not None:
            sock.sendall(bytes([first]))
        sock.sendall(payload)

    exchange(socket.socket(family, socket.SOCK_STREAM), send, enough, prober, key)


def probe_udp(prober):
    def send(sock):
        sock.sendto(TIMESYNC_QUERY, ("127.0.0.1", 4457))

    exchange(socket.socket(socket.AF_INET, socket.SOCK_DGRAM), send, one_record, prober, "timesync")


class Prober:
    """Each target's exchanges run on a thread of their own, one at a time:
    a silent device delays only its own next probe, not the others'."""

    def __init__(self):
        self.lock = threading.Lock()
        self.busy = set()
        self.listeners = set()
        self.stats = {"rounds": 0, "main": 0, "timesync": 0, "answered": 0, "bytes": 0, "refused": 0}

    def count(self, key, n=1):
        with self.lock:
            self.stats[key] += n

    def start(self, target, job):
        with self.lock:
            if target in self.busy:
                return
            self.busy.add(target)

        def run():
            try:
                job()
            finally:
                with self.lock:
                    self.busy.discard(target)

        threading.Thread(target=run, daemon=True).start()


def owner_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--interval", type=float, default=0.05)
    parser.add_argument("--until-pid", type=int, default=0)
    args = parser.parse_args()

    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))
    prober = Prober()
    while not stopping and (args.until_pid == 0 or owner_alive(args.until_pid)):
        started = time.monotonic()
        for name in listeners():
            prober.listeners.add(name)
            address = "\0" + name
            prober.start(("main", name), lambda a=address: talk(
                socket.AF_UNIX, a, MAIN_LINK, MAIN_REQUESTS, all_answered, prober, "main"))
            prober.start(("timesync", name), lambda a=address: talk(
                socket.AF_UNIX, a, TIMESYNC_LINK, TIMESYNC_QUERY, one_record, prober, "timesync"))
        prober.start("tcp", lambda: talk(
            socket.AF_INET, ("127.0.0.1", 4455), None, MAIN_REQUESTS, all_answered, prober, "main"))
        prober.start("udp", lambda: probe_udp(prober))
        prober.count("rounds")
        time.sleep(max(0.0, args.interval - (time.monotonic() - started)))
    with prober.lock:
        counts = dict(prober.stats, listeners=len(prober.listeners))
        print("foreign probe: " + ", ".join(f"{k} {v}" for k, v in counts.items()), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
