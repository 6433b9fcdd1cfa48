#!/usr/bin/env python3
"""Gaze from the fake legacy device to a Python callable: latency (P5), CPU
(P6) and the highest loss-free rate (P7), each beside a baseline of the same
run: stamped messages at the same rate over a local socket to a stdlib
reader thread. --service goes through prp-test-service ("qarel-prp://")."""
import argparse
import os
import resource
import socket
import struct
import subprocess
import sys
import threading
import time

from peers import ROOT, Peers, SequenceCount, call, find, load_module, monotonic_us, percentile

GAZE = 1
SENDER = r"""
import os, socket, struct, sys, time
sock = socket.socket(fileno=int(sys.argv[1]))
rate, seconds = float(sys.argv[2]), float(sys.argv[3])
period_ns = int(1e9 / rate)
start = time.monotonic_ns()
n = 0
while True:
    due = start + n * period_ns
    now = time.monotonic_ns()
    if now - start > seconds * 1e9:
        break
    if due > now:
        time.sleep((due - now) / 1e9)
    sock.sendall(struct.pack("<qq", n, time.monotonic_ns() // 1000))
    n += 1
sock.sendall(struct.pack("<qq", -1, 0))
"""


def baseline(rate, seconds):
    """Latencies (us) and lost count of stamped messages from a sender process."""
    ours, theirs = socket.socketpair()
    sender = subprocess.Popen([sys.executable, "-c", SENDER, str(theirs.fileno()), str(rate), str(seconds)],
                              pass_fds=[theirs.fileno()])
    theirs.close()
    latencies, expected = [], [0]

    def read():
        buffer = b""
        while True:
            chunk = ours.recv(65536)
            if not chunk:
                return
            buffer += chunk
            while len(buffer) >= 16:
                sequence, stamp = struct.unpack_from("<qq", buffer)
                buffer = buffer[16:]
                if sequence < 0:
                    return
                latencies.append(time.monotonic_ns() // 1000 - stamp)
                expected[0] = sequence + 1

    reader = threading.Thread(target=read)
    reader.start()
    reader.join()
    sender.wait()
    ours.close()
    return sorted(latencies), expected[0] - len(latencies)


def module_run(interop, tracker, rate, seconds, warm_up=5.0):
    """Latencies (us) of the rows sent after a warm-up, and their sequence
    count: rows the device sent late or in bursts are neither lost nor
    repeated; rows that never came are missing."""
    latencies = []
    count = SequenceCount(rate)
    started_us = monotonic_us() + int(warm_up * 1e6)
    count.start(started_us)

    def on_gaze(data):
        now = monotonic_us()
        stamp = data["device_time_stamp"]
        if stamp >= started_us:
            latencies.append(now - stamp)
            count.add(data["left_pupil_diameter"], stamp)

    assert call(interop, "subscribe_to", (GAZE, tracker, on_gaze)) == (0,)
    time.sleep(warm_up + seconds)
    count.end()
    assert call(interop, "unsubscribe_from", (GAZE, tracker)) == (0,)
    return sorted(latencies), count


def show(label, latencies, lost):
    """lost: a count, or the module's SequenceCount."""
    print(f"  {label:<28} n={len(latencies):>7}  median {percentile(latencies, 0.5):>7.0f} us  "
          f"p99 {percentile(latencies, 0.99):>7.0f} us  max {latencies[-1] if latencies else float('nan'):>7.0f} us"
          f"  {lost.summary() if isinstance(lost, SequenceCount) else f'lost {lost}'}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build-release"))
    parser.add_argument("--service", action="store_true")
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--rates", default="1200,2400,6000,12000,24000", help="P7's steps, Hz")
    parser.add_argument("--step-seconds", type=float, default=10.0)
    args = parser.parse_args()
    interop = load_module(args.build)
    interop.startup()
    route = "qarel-prp:// (prp-test-service)" if args.service else "qarel-qtp://"
    print(f"route: {route}")

    peers = Peers(args.build, 1200, args.service)
    try:
        tracker = find(interop, peers.address)
        # P6: the same process connected without a subscription, then with
        # 1,200 Hz gaze to a no-op callable.
        for label, subscribe in (("connected, no subscription", False), ("1,200 Hz gaze, no-op callable", True)):
            if subscribe:
                assert call(interop, "subscribe_to", (GAZE, tracker, lambda data: None)) == (0,)
            time.sleep(1.0)
            ours, theirs, wall = resource.getrusage(resource.RUSAGE_SELF), peers.cpu_seconds(), time.monotonic()
            time.sleep(args.seconds)
            after, wall = resource.getrusage(resource.RUSAGE_SELF), time.monotonic() - wall
            cpu = (after.ru_utime + after.ru_stime - ours.ru_utime - ours.ru_stime) / wall * 100
            peer_cpu = (peers.cpu_seconds() - theirs) / wall * 100
            print(f"P6 {label:<32} module process {cpu:5.2f} % of a core, peers {peer_cpu:5.2f} %")
            if subscribe:
                assert call(interop, "unsubscribe_from", (GAZE, tracker)) == (0,)
        # The same rate read by a bare stdlib socket reader in this process:
        # the floor one Python callable per row costs on this machine.
        ours, wall = resource.getrusage(resource.RUSAGE_SELF), time.monotonic()
        baseline(1200, args.seconds)
        after, wall = resource.getrusage(resource.RUSAGE_SELF), time.monotonic() - wall
        cpu = (after.ru_utime + after.ru_stime - ours.ru_utime - ours.ru_stime) / wall * 100
        print(f"P6 {'baseline: stdlib socket reader':<32} same process {cpu:5.2f} % of a core "
              "(target for the module: under 2 %)")
        # P5.
        print(f"P5 latency at 1,200 Hz over {args.seconds:.0f} s (target: median under 200 us, p99 under 1 ms added)")
        measured, lost = module_run(interop, tracker, 1200, args.seconds)
        show("module callable", measured, lost)
        raw, raw_lost = baseline(1200, args.seconds)
        show("baseline socket reader", raw, raw_lost)
        print(f"  added: median {percentile(measured, 0.5) - percentile(raw, 0.5):.0f} us, "
              f"p99 {percentile(measured, 0.99) - percentile(raw, 0.99):.0f} us")
    finally:
        peers.stop()

    # P7: rates stepped, a fresh device at each.
    print(f"P7 rates, {args.step_seconds:.0f} s each (target: at least 12 kHz without loss)")
    best = best_raw = 0
    for rate in (int(r) for r in args.rates.split(",")):
        peers = Peers(args.build, rate, args.service)
        try:
            tracker = find(interop, peers.address)
            measured, lost = module_run(interop, tracker, rate, args.step_seconds)
        finally:
            peers.stop()
        raw, raw_lost = baseline(rate, args.step_seconds)
        show(f"{rate} Hz module", measured, lost)
        show(f"{rate} Hz baseline", raw, raw_lost)
        best = rate if lost.loss_free() else best
        best_raw = rate if raw_lost == 0 else best_raw
    print(f"  highest rate without loss: module {best} Hz, baseline {best_raw} Hz")
    call(interop, "terminate")
    interop.cleanup()


if __name__ == "__main__":
    main()
