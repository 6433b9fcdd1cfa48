#!/usr/bin/env python3
"""Soak: 1,200 Hz gaze from the fake legacy device to a Python callable for
a while; resident memory, Python objects and threads must stay flat after a
warm-up, and no row may go missing or come twice by the sequence number the
device puts in each row, nor stop coming before the end by the time stamp it
puts in each. Prints the slopes; exits 1 past a bound."""
import argparse
import gc
import os
import sys
import time

from peers import ROOT, Peers, SequenceCount, call, find, load_module

GAZE = 1
RATE_HZ = 1200
# Bounds, per minute after the warm-up.
RSS_BOUND_KIB = 1024
OBJECTS_BOUND = 200


def resident_kib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def thread_count():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))


def slope_per_minute(points):
    """Least-squares slope of (seconds, value) points, per minute."""
    n = len(points)
    if n < 2:
        return 0.0
    mean_t = sum(t for t, _ in points) / n
    mean_v = sum(v for _, v in points) / n
    var = sum((t - mean_t) ** 2 for t, _ in points)
    return 60 * sum((t - mean_t) * (v - mean_v) for t, v in points) / var if var else 0.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--seconds", type=float, help="the run's length in seconds instead")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--service", action="store_true", help='through prp-test-service ("qarel-prp://")')
    args = parser.parse_args()
    length = args.seconds if args.seconds is not None else args.minutes * 60
    warm_up = max(5.0, length * 0.2)

    interop = load_module(args.build)
    interop.startup()
    peers = Peers(args.build, RATE_HZ, args.service)
    counted = SequenceCount(RATE_HZ)

    def on_gaze(data):
        counted.add(data["left_pupil_diameter"], data["device_time_stamp"])

    try:
        tracker = find(interop, peers.address)
        # Rows are due from the first one on: the device starts sending once
        # the subscription reached it.
        assert call(interop, "subscribe_to", (GAZE, tracker, on_gaze)) == (0,)
        start = time.monotonic()
        # Plain numbers only: tuples would be Python objects of our own.
        times, rss_values, object_values, thread_values, listed = [], [], [], [], set()
        while (now := time.monotonic() - start) < length:
            time.sleep(1.0)
            if now >= warm_up:
                times.append(now)
                rss_values.append(resident_kib())
                object_values.append(len(gc.get_objects()))
                thread_values.append(thread_count())
                status, *found = call(interop, "find_all_eyetrackers")
                listed.add(frozenset(d["address"] for d in found[0]) if status == 0 else None)
        counted.end()
        assert call(interop, "unsubscribe_from", (GAZE, tracker)) == (0,)
    finally:
        peers.stop()
    call(interop, "terminate")
    interop.cleanup()

    rss, objects = list(zip(times, rss_values)), list(zip(times, object_values))
    rss_slope, object_slope = slope_per_minute(rss), slope_per_minute(objects)
    # Each time synchronisation hands its data over on a thread of its own
    # that lives a few milliseconds: a count seen in one sample alone is such
    # a thread; a thread that stays shows in the samples that follow it.
    steady = max(set(thread_values), key=thread_values.count) if thread_values else 0
    lasting = sorted({b for a, b in zip(thread_values, thread_values[1:]) if a == b} | {steady})
    passing = sum(1 for n in thread_values if n != steady)
    ends_steady = not thread_values or min(thread_values[-2:]) == steady
    print(f"soak: {length:.0f} s at {RATE_HZ} Hz ({'qarel-prp://' if args.service else 'qarel-qtp://'}), "
          f"warm-up {warm_up:.0f} s")
    print(f"  rows {counted.rows}, {counted.summary()} (bound: none lost, repeated or unreadable, "
          f"at most {SequenceCount.MISSING_FRACTION:.0%} missing, the last row within "
          f"{SequenceCount.STALE_SECONDS:.0f} s of the end)")
    print(f"  resident memory {rss[0][1] if rss else 0} -> {rss[-1][1] if rss else 0} KiB, "
          f"slope {rss_slope:.1f} KiB/min (bound {RSS_BOUND_KIB})")
    print(f"  Python objects {objects[0][1] if objects else 0} -> {objects[-1][1] if objects else 0}, "
          f"slope {object_slope:.1f}/min (bound {OBJECTS_BOUND})")
    print(f"  threads {lasting} in consecutive samples (bound: one count), "
          f"{passing} of {len(thread_values)} samples with a passing thread")
    # Discovery connects to every local device: where other devices came or
    # went during the run, their trackers' threads and memory are not ours.
    alone = len(listed) <= 1
    if not alone:
        print(f"  other local devices came and went ({len(listed)} different lists): "
              "memory and threads not judged")
    failed = (not counted.loss_free() or object_slope > OBJECTS_BOUND
              or (alone and (rss_slope > RSS_BOUND_KIB or len(lasting) > 1 or not ends_steady)))
    print("soak: " + ("FAILED" if failed else "flat"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
