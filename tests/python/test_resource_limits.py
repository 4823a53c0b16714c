"""Resource faults: requests that need no plan or cannot be met answer at once, shape arithmetic
cannot overflow, and a call still running at interpreter exit does not abort the process."""
import os

import numpy as np
import pytest

from welkor import _cpu

# A capped address space turns "builds gigabytes of plans or windows" into a MemoryError instead
# of a slow test; AddressSanitizer's shadow memory cannot live under such a cap.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

CAPPED_CALLS = [
    # empty batches of huge lengths: no plan is built (it would take gigabytes)
    ("_cpu.cpu_rfft(np.zeros((0, 536870909))).shape", "(0, 268435455)"),
    ("_cpu.cpu_irfft(np.zeros((0, 268435455), np.complex128), 536870909).shape", "(0, 536870909)"),
    ("_cpu.stft_run(np.zeros((0, 100)), 'hann', 2**30, 256, True, 'db').shape",
     "(0, 536870913, 1)"),
    # a frame length the engine refuses is refused before the window is built
    ("_cpu.stft_run(np.zeros((0, 100), np.float32), 'hann', 2**31 - 1, 256, True, 'db')",
     "ValueError: stft: length 2147483647 is too long for the Bluestein transform "
     "(at most 536870912)"),
    ("_cpu.stft_run(np.zeros((1, 100), np.float32), 'hann', 2**29 + 1, 256, True, 'db')",
     "ValueError: stft: length 536870913 is too long for the Bluestein transform "
     "(at most 536870912)"),
    # an output that cannot be had fails at its allocation, before the window
    ("_cpu.stft_run(np.zeros((64, 100)), 'hann', 2**30, 256, True, 'complex')",
     "MemoryError: std::bad_alloc"),
]


@pytest.mark.skipif(SANITIZED, reason="address-space cap")
def test_hopeless_or_empty_requests_build_nothing(python_subprocess):
    code = "\n".join([
        "import resource",
        "resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))",
        "import numpy as np",
        "from welkor import _cpu",
        "for expr in %r:" % [expr for expr, _ in CAPPED_CALLS],
        "    try:",
        "        print(eval(expr))",
        "    except Exception as e:",
        "        print(f'{type(e).__name__}: {e}')",
    ])
    r = python_subprocess(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [want for _, want in CAPPED_CALLS]


def test_empty_batch_with_an_unrepresentable_length_is_refused():
    # (0, 2**62) complex128 has no elements, but its row stride does not fit in 64 bits
    with pytest.raises(OverflowError, match="array size overflows"):
        _cpu.istft_run(np.zeros((0, 5, 5), np.complex128), "hann", 8, 2, True, length=2**62)


DAEMONS = """
import sys, threading
import numpy as np
from welkor import _cpu

x = np.random.default_rng(0).standard_normal((16, 1 << 15))
X = np.fft.rfft(x, axis=1)
fb = np.abs(np.random.default_rng(1).standard_normal((40, 513)))
gS = np.ones((16, 129, 513))
calls = [
    lambda: _cpu.cpu_fft(X, False),
    lambda: _cpu.cpu_rfft(x),
    lambda: _cpu.cpu_irfft(X, 1 << 15),
    lambda: _cpu.stft_run(x, "hann", 1024, 256, True, "db"),
    lambda: _cpu.istft_run(np.zeros((16, 128, 513), np.complex64), "hann", 1024, 256, True),
    lambda: _cpu.stft_adjoint_mode_run(gS, x, "hann", 1024, 256, True, "power"),
    lambda: _cpu.mel_run(x, "hann", fb, 1024, 256, True, 2.0, "db"),
    lambda: _cpu.cepstra_run(x, "hann", fb, 1024, 256, True, 13, 22, 80.0),
]
started = threading.Barrier(len(calls) + 1)

def loop(f):
    f()
    started.wait()
    while True:
        f()

for f in calls:
    threading.Thread(target=loop, args=(f,), daemon=True).start()
started.wait()
print("exiting")
"""


def test_daemon_threads_inside_calls_at_exit(python_subprocess):
    for _ in range(3):
        r = python_subprocess(DAEMONS)
        assert (r.returncode, r.stdout, r.stderr) == (0, "exiting\n", "")


DRAIN = """
import numpy as np
from welkor import _cpu

def rss():
    return int(open("/proc/self/statm").read().split()[1]) * 4096

_cpu.cpu_fft(np.ones((64, 64), complex), False)  # the pools exist
base = rss()
for n in range(1000003, 1000007):  # Bluestein lengths: large plans and scratch on every thread
    _cpu.cpu_fft(np.ones((2, n), complex), False)
    _cpu.cpu_rfft(np.ones((2, n)))
grown = rss() - base
_cpu.drain_pool()
print(grown >> 20, (rss() - base) >> 20)
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator holds on to freed memory")
def test_drain_pool_frees_plans_tables_and_scratch(python_subprocess):
    r = python_subprocess(DRAIN)
    assert r.returncode == 0, r.stderr
    grown, kept = map(int, r.stdout.split())
    assert grown > 256 and kept < 64, (grown, kept)


FRAME_PLANS = """
import numpy as np
from welkor import _cpu

def rss():
    return int(open("/proc/self/statm").read().split()[1]) * 4096

_cpu.set_num_threads(1)  # every frame plan lands on this thread
x = np.ones((1, 1 << 18))
_cpu.stft_run(x, "hann", 1024, 256, True, "power")
base = rss()
for n in range(131073, 131073 + 48, 2):  # 24 long frame lengths, ~17 MiB of scratch each
    _cpu.stft_run(x, "hann", n, n, True, "power")
_cpu.drain_pool()
print((rss() - base) >> 20)
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator holds on to freed memory")
def test_frame_plans_per_thread_are_bounded(python_subprocess):
    r = python_subprocess(FRAME_PLANS)
    assert r.returncode == 0, r.stderr
    assert int(r.stdout) < 160, r.stdout  # all 24 plans would keep about 400 MiB
