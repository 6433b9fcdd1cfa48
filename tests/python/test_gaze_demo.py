# The main job as a newcomer runs it: the demo script in a process of its
# own, on the legacy route and through the service-mode peer process.
import os
import subprocess

import pytest

from conftest import PYTHON

DEMO = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                    "examples", "gaze_demo.py")


@pytest.mark.parametrize("options", [[], ["--service"]], ids=["legacy route", "service"])
def test_gaze_demo_runs_every_step(options):
    # The module comes from PYTHONPATH; the peers from the environment.
    done = subprocess.run([PYTHON, DEMO, *options], capture_output=True, text=True, timeout=300,
                          env=os.environ.copy())
    assert done.returncode == 0, f"stdout:\n{done.stdout}\nstderr:\n{done.stderr}"
    lines = done.stdout.splitlines()
    prefix = "qarel-prp://" if options else "qarel-qtp://"
    assert lines[0].startswith("device: " + prefix)
    assert "gaze output frequency: 120.0 Hz" in lines
    assert sum(line.startswith("gaze: device ") for line in lines) == 5
    # Every point was collected for both eyes, and each is printed rounded.
    points = [line for line in lines if line.startswith("point: (")]
    assert len(points) == 5
    assert all(line.count("valid and used") == 2 and "0.1000" not in line for line in points), points
    assert lines[-1] == "done"


def test_gaze_demo_fails_on_invalid_gaze(tmp_path):
    # The device sends whole-number rows, whose validity words mark both eyes
    # invalid: the demo prints the sample and fails.
    device = tmp_path / "whole-number-device"
    device.write_text(f'#!/bin/sh\nexec "{os.environ["QAREL_FAKE_QTP_DEVICE"]}" "$@" --whole-number-rows\n')
    device.chmod(0o755)
    done = subprocess.run([PYTHON, DEMO, "--samples", "1"], capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, QAREL_FAKE_QTP_DEVICE=str(device)))
    assert done.returncode == 1, f"stdout:\n{done.stdout}\nstderr:\n{done.stderr}"
    lines = done.stdout.splitlines()
    assert sum(line.startswith("gaze: device ") for line in lines) == 1
    assert "gaze: invalid left and right eye" in lines
    assert lines[-1].startswith("failed: gaze")
