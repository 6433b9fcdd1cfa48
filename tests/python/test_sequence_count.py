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


def counted(sent_s, end_s, rate_hz=RATE_HZ, skip=()):
    """Rows numbered and stamped from START_US at rate_hz for sent_s, the
    count ended end_s after START_US."""
    count = SequenceCount(RATE_HZ)
    count.start(START_US)
    for i in range(int(sent_s * rate_hz)):
        if i not in skip:
            count.add(float((40_000 + i) % SequenceCount.MODULUS), START_US + int(i * 1e6 / rate_hz))
    count.end(START_US + int(end_s * 1e6))
    return count


CASES = [
    ("every row to the end", counted(40, 40), True, True),
    ("a device 1 % behind its rate", counted(40, 40, rate_hz=RATE_HZ * 0.99), True, True),
    ("stopped 15 s into 40 s", counted(15, 40), False, False),
    ("stopped 3 s before the end", counted(37, 40), False, False),
    ("ten rows lost in the sequence", counted(40, 40, skip=range(100, 110)), True, False),
]


@pytest.mark.parametrize("count,complete,loss_free", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_sequence_count(count, complete, loss_free):
    assert (count.complete(), count.loss_free()) == (complete, loss_free), count.summary()
