# The Python benchmarks' row count (bench/python/peers.py): rows lost by a
# step in the sequence, and rows that never came, which no step shows.
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "bench", "python"))
from peers import SequenceCount  # noqa: E402

RATE_HZ = 1200
START_US = 5_000_000


def counted(sent_s, end_s, rate_hz=RATE_HZ, skip=(), after_s=0):
    """Rows numbered and stamped from START_US at rate_hz for sent_s, the
    count ended end_s after START_US, then after_s of rows that go on from
    end_s, added after the end."""
    count = SequenceCount(RATE_HZ)
    count.start(START_US)
    sent = int(sent_s * rate_hz)

    def add(i, stamp_us):
        count.add(float((40_000 + i) % SequenceCount.MODULUS), stamp_us)

    for i in range(sent):
        if i not in skip:
            add(i, START_US + int(i * 1e6 / rate_hz))
    count.end(START_US + int(end_s * 1e6))
    for i in range(int(after_s * rate_hz)):
        add(sent + i, START_US + int((end_s + i / rate_hz) * 1e6))
    return count


CASES = [
    ("every row to the end", counted(40, 40), True, True),
    ("a device 1 % behind its rate", counted(40, 40, rate_hz=RATE_HZ * 0.99), True, True),
    ("stopped 15 s into 40 s", counted(15, 40), False, False),
    ("stopped 3 s before the end", counted(37, 40), False, False),
    ("ten rows lost in the sequence", counted(40, 40, skip=range(100, 110)), True, False),
    # The subscription delivers until it is removed.
    ("rows after the end", counted(40, 40, after_s=2), True, True),
    ("stopped 15 s into 40 s, then 30 s of rows after the end", counted(15, 40, after_s=30), False, False),
]


@pytest.mark.parametrize("count,complete,loss_free", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_sequence_count(count, complete, loss_free):
    assert (count.complete(), count.loss_free()) == (complete, loss_free), count.summary()
    assert count.stale_s() >= 0, count.summary()
