#!/usr/bin/env python3
"""The main job: a fake legacy eye tracker in a process of its own, found,
streamed from, calibrated and released through qarel_research_interop.

Exits 0 only when every step answered 0 and every printed gaze sample is
valid: both eyes' points on the display and pupil diameters present. With
--service the device is
reached through the service-mode platform-runtime test service
("qarel-prp://") instead of the legacy route ("qarel-qtp://").
"""
import argparse
import math
import os
import queue
import subprocess
import sys
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RESULT_WAIT_S = 60
FIND_WAIT_S = 30
SAMPLE_WAIT_S = 20
CALIBRATION_POINTS = [(0.5, 0.5), (0.1, 0.1), (0.9, 0.1), (0.1, 0.9), (0.9, 0.9)]
GAZE, STREAM_ERRORS = 1, 4
# What a calibration point's "left_validity" and "right_validity" say.
CALIBRATION_VALIDITY = {-1: "invalid and not used", 0: "valid but not used", 1: "valid and used", 2: "unknown"}


def executable(build, variable, relative):
    return os.environ.get(variable) or os.path.join(build, relative)


class Demo:
    def __init__(self, interop):
        self.interop = interop
        self.failed = []

    def call(self, name, args=()):
        """Queues one operation and waits for its result tuple."""
        results = queue.Queue()
        if self.interop.call_function(name, args, results.put) != 0:
            return (10,)
        return results.get(timeout=RESULT_WAIT_S)

    def step(self, label, name, args=()):
        result = self.call(name, args)
        print(f"{label}: {result[0]}")
        if result[0] != 0:
            self.failed.append(label)
        return result

    def fail(self, label, why):
        print(f"{label}: {why}")
        self.failed.append(label)


def start_device(build, name):
    program = executable(build, "QAREL_FAKE_QTP_DEVICE", "tests/support/fake_qtp_device/fake-qtp-device")
    device = subprocess.Popen([program, "--name", name, "--gaze-hz", "120"], stdout=subprocess.PIPE, text=True)
    return device, device.stdout.readline().strip()


def start_service(build, device_url):
    # The service ends when its input does: it gets a pipe of its own.
    program = executable(build, "QAREL_PRP_TEST_SERVICE", "tests/support/prp_test_service/prp-test-service")
    service = subprocess.Popen([program, "--device", device_url], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    line = service.stdout.readline().strip()
    return service, line[len("READY "):] if line.startswith("READY ") else ""


def find(demo, address):
    """Polls discovery until it lists the address; the tracker handle or None."""
    deadline = time.monotonic() + FIND_WAIT_S
    while True:
        status, *found = demo.call("find_all_eyetrackers")
        if status != 0:
            demo.fail("find_all_eyetrackers", status)
            return None
        for device in found[0]:
            if device["address"] == address:
                print(f"found: {address} ({device['model']}, serial {device['serial_number']})")
                return device["core_eyetracker"]
        if time.monotonic() > deadline:
            demo.fail("find_all_eyetrackers", f"{address} not listed within {FIND_WAIT_S} s")
            return None
        time.sleep(0.5)


def invalid_eyes(sample):
    """The sides whose point on the display or pupil is missing."""
    invalid = []
    for side in ("left", "right"):
        point = sample[f"{side}_gaze_point_on_display_area"]
        pupil = sample[f"{side}_pupil_diameter"]
        if (sample[f"{side}_gaze_point_validity"] != 1 or sample[f"{side}_pupil_validity"] != 1
                or not all(math.isfinite(v) for v in (*point, pupil))):
            invalid.append(side)
    return invalid


def stream(demo, tracker, count):
    samples = queue.Queue()
    errors = []
    demo.step("subscribe gaze", "subscribe_to", (GAZE, tracker, samples.put))
    demo.step("subscribe stream errors", "subscribe_to", (STREAM_ERRORS, tracker, errors.append))
    try:
        for _ in range(count):
            sample = samples.get(timeout=SAMPLE_WAIT_S)
            left, right = sample["left_gaze_point_on_display_area"], sample["right_gaze_point_on_display_area"]
            print("gaze: device {} us, left ({:.3f}, {:.3f}) pupil {:.2f} mm, right ({:.3f}, {:.3f}) pupil {:.2f} mm"
                  .format(sample["device_time_stamp"], *left, sample["left_pupil_diameter"], *right,
                          sample["right_pupil_diameter"]))
            invalid = invalid_eyes(sample)
            if invalid:
                demo.fail("gaze", "invalid " + " and ".join(invalid) + " eye")
    except queue.Empty:
        demo.fail("gaze", f"no sample within {SAMPLE_WAIT_S} s")
    return errors


def calibrate(demo, tracker):
    demo.step("enter calibration mode", "calibration_enter_calibration_mode", (tracker,))
    for x, y in CALIBRATION_POINTS:
        demo.step(f"collect ({x}, {y})", "screen_based_calibration_collect_data", (tracker, x, y))
    demo.step("compute and apply", "calibration_compute_and_apply", (tracker,))
    status, *points = demo.step("calibration points", "screen_based_calibration_get_calibration_points", (tracker,))
    for point in points[0] if status == 0 else []:
        # Sample positions are the device's floats widened: 0.1 arrives as
        # 0.10000000149011612.
        print("point: ({:.3f}, {:.3f}) left ({:.3f}, {:.3f}) {}, right ({:.3f}, {:.3f}) {}".format(
            *point["position"], *point["left_sample_position"], CALIBRATION_VALIDITY[point["left_validity"]],
            *point["right_sample_position"], CALIBRATION_VALIDITY[point["right_validity"]]))
    demo.step("leave calibration mode", "calibration_leave_calibration_mode", (tracker,))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--service", action="store_true",
                        help='through the service-mode test service ("qarel-prp://")')
    parser.add_argument("--build", help="the build folder (default: the module from PYTHONPATH, else build/)")
    parser.add_argument("--samples", type=int, default=5, help="gaze samples to print")
    args = parser.parse_args()
    if args.build:
        sys.path.insert(0, os.path.join(args.build, "python"))
    try:
        import qarel_research_interop as interop
    except ImportError:
        if args.build:
            raise
        sys.path.insert(0, os.path.join(ROOT, "build", "python"))
        import qarel_research_interop as interop
    args.build = args.build or os.path.join(ROOT, "build")

    name = f"demo-{os.getpid()}-{uuid.uuid4().hex[:8]}"
    processes = []
    demo = Demo(interop)
    try:
        device, address = start_device(args.build, name)
        processes.append(device)
        if address != "qarel-qtp://" + name:
            demo.fail("fake device", "did not start")
            return 1
        if args.service:
            service, address = start_service(args.build, address)
            processes.insert(0, service)
            if not address:
                demo.fail("service", "did not start")
                return 1
        print(f"device: {address}")

        interop.startup()
        print(f"client library: {interop.get_ostrel_version()}")
        tracker = find(demo, address)
        if tracker is not None:
            status, *frequency = demo.call("get_gaze_output_frequency", (tracker,))
            if status == 0:
                print(f"gaze output frequency: {frequency[0]} Hz")
            else:
                demo.fail("get_gaze_output_frequency", status)
            errors = stream(demo, tracker, args.samples)
            calibrate(demo, tracker)
            demo.step("unsubscribe gaze", "unsubscribe_from", (GAZE, tracker))
            demo.step("unsubscribe stream errors", "unsubscribe_from", (STREAM_ERRORS, tracker))
            for error in errors:
                print(f"stream error: {error['error']} from {error['source']}")
        demo.step("terminate", "terminate")
        interop.cleanup()
    finally:
        for process in processes:
            process.terminate()
        for process in processes:
            process.wait(timeout=30)
    print("done" if not demo.failed else "failed: " + ", ".join(demo.failed))
    return 0 if not demo.failed else 1


if __name__ == "__main__":
    sys.exit(main())
