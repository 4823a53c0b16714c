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
    # a row too long for the engine is refused before the rows are copied (16 GiB), and a copy
    # that does not fit is a MemoryError, not a refusal of the array
    ("_cpu.cpu_fft(np.broadcast_to(np.float32(0), (1, 2**31)), False)",
     "ValueError: fft: N must be at most 2147483647"),
    ("_cpu.cpu_rfft(np.broadcast_to(np.float16(0), (1, 2**31)))",
     "ValueError: rfft: n must be at most 2147483647"),
    ("_cpu.cpu_fft(np.broadcast_to(np.float32(0), (1, 2**29)), False)",
     "MemoryError: Unable to allocate 4.00 GiB for an array with shape (1, 536870912) and data "
     "type complex64"),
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
    # The other frame operators in the same order. float64 windows of 2**29 samples (4 GiB) or
    # more do not fit under the cap: building one shows as MemoryError.
    # stft gradients: an empty result, and a frame length the engine refuses, build no window
    ("_cpu.stft_adjoint_run(np.zeros((0, 3, 2**28 + 1), complex), 'hann', 2**29, 256, True, "
     "1000).shape", "(0, 1000)"),
    ("_cpu.stft_adjoint_run(np.zeros((1, 0, 2**28 + 1), complex), 'hann', 2**29, 256, True, "
     "2**40)", "MemoryError: std::bad_alloc"),
    ("_cpu.stft_adjoint_run(np.zeros((0, 3, 2**28 + 1), complex), 'hann', 2**29 + 1, 256, "
     "True, 1000)", "ValueError: stft_adjoint: length 536870913 is too long for the Bluestein "
     "transform (at most 536870912)"),
    ("_cpu.stft_adjoint_mode_run(np.zeros((0, 3, 2**28 + 1)), np.zeros((0, 50)), 'hann', 2**29, "
     "256, True, 'power').shape", "(0, 50)"),
    ("_cpu.stft_adjoint_mode_run(np.zeros((2, 0, 2**28 + 1)), np.zeros((2, 0)), 'hann', 2**29, "
     "256, True, 'power', 1e-10, 'constant').shape", "(2, 0)"),
    # istft family: the hop range needs no window and is refused even when empty; the NOLA sum
    # needs the window and comes after the output (a zero window here), so an impossible output
    # fails first
    ("_cpu.istft_run(np.zeros((0, 5, 2**28 + 1), complex), 'hann', 2**29, 2**27, True).shape",
     "(0, 536870912)"),
    ("_cpu.istft_run(np.zeros((0, 5, 2**28 + 1), complex), 'hann', 2**29, 2**29 + 1, True)",
     "ValueError: hop_length must be in [1, n_fft] for inversion, got 536870913"),
    ("_cpu.istft_run(np.zeros((1, 0, 9), complex), np.zeros(16), 16, 4, True, 2**40)",
     "MemoryError: std::bad_alloc"),
    ("_cpu.istft_run(np.zeros((0, 5, 2**28 + 1), complex), 'hann', 2**29 + 1, 256, True)",
     "ValueError: istft: length 536870913 is too long for the Bluestein transform "
     "(at most 536870912)"),
    ("_cpu.istft_adjoint_run(np.zeros((0, 992)), 'hann', 2**29, 16, True, 63).shape",
     "(0, 268435457, 63)"),
    ("_cpu.istft_adjoint_run(np.zeros((2, 992)), 'hann', 2**29, 16, True, 63)",
     "MemoryError: std::bad_alloc"),
    ("_cpu.istft_adjoint_run(np.zeros((2, 992)), np.zeros(16), 16, 4, True, 2**40)",
     "MemoryError: std::bad_alloc"),
    ("_cpu.istft_adjoint_run(np.zeros((0, 992)), 'hann', 2**29, 0, True, 63)",
     "ValueError: hop_length must be in [1, n_fft] for inversion, got 0"),
    # mel: no bands or no batch is an empty result; a gradient without mel values is zeros
    ("_cpu.mel_run(np.zeros((0, 100)), 'hann', np.zeros((0, 2**28 + 1)), 2**29, 256, True, 2.0, "
     "'db').shape", "(0, 0, 1)"),
    ("_cpu.mel_run(np.zeros((2, 100)), 'hann', np.zeros((0, 2**28 + 1)), 2**29, 256, True, 2.0, "
     "'db').shape", "(2, 0, 1)"),
    ("_cpu.mel_run(np.zeros((1, 2**22)), 'hann', np.zeros((2**18, 9)), 16, 1, True, 2.0, 'db')",
     "MemoryError: std::bad_alloc"),
    ("_cpu.mel_adjoint_run(np.zeros((0, 3, 0)), np.zeros((0, 100)), 'hann', "
     "np.zeros((0, 2**28 + 1)), 2**29, 256, True, 2.0, 'db').shape", "(0, 100)"),
    ("np.count_nonzero(_cpu.mel_adjoint_run(np.zeros((2, 3, 0)), np.ones((2, 100)), 'hann', "
     "np.zeros((0, 2**28 + 1)), 2**29, 256, True, 2.0, 'db') == 0)", "200"),
    ("_cpu.mel_adjoint_run(np.zeros((0, 3, 0)), np.zeros((0, 100)), 'hann', "
     "np.zeros((0, 2**28 + 1)), 2**29 + 1, 256, True, 2.0, 'db')",
     "ValueError: mel_adjoint: length 536870913 is too long for the Bluestein transform "
     "(at most 536870912)"),
    # cepstra: a filterbank row of 2**27 + 1 bins takes 1 GiB, so the 2 GiB window of n_fft
    # 2**28 would pass the cap
    ("_cpu.cepstra_run(np.zeros((0, 100)), 'hann', np.zeros((1, 2**27 + 1)), 2**28, 256, True, "
     "13, 0.0, 80.0).shape", "(0, 13, 1)"),
    ("_cpu.cepstra_run(np.zeros((2, 100)), 'hann', np.zeros((1, 2**27 + 1)), 2**28, 256, True, "
     "0, 0.0, 80.0).shape", "(2, 0, 1)"),
    ("_cpu.cepstra_run(np.zeros((1, 2**22)), 'hann', np.zeros((1, 9)), 16, 1, True, 2**18, 0.0, "
     "80.0)", "MemoryError: std::bad_alloc"),
    ("_cpu.cepstra_gm_run(np.zeros((0, 13, 1)), np.zeros((0, 100)), 'hann', "
     "np.zeros((1, 2**27 + 1)), 2**28, 256, True, 13, 0.0, 80.0).shape", "(0, 1, 1)"),
    ("_cpu.cepstra_gm_run(np.zeros((1, 1, 2**22 + 1)), np.zeros((1, 2**22)), 'hann', "
     "np.zeros((2**18, 9)), 16, 1, True, 1, 0.0, 80.0)", "MemoryError: std::bad_alloc"),
    # an empty batch builds no DCT matrix (n_out x n_in = 2**29 doubles, 4 GiB)
    ("_cpu.cepstra_run(np.zeros((0, 10)), 'hann', np.ones((2, 3)), 4, 1, True, 2**28, 0.0, "
     "80.0).shape", "(0, 268435456, 11)"),
    ("_cpu.cepstra_gm_run(np.zeros((0, 2**28, 11)), np.zeros((0, 10)), 'hann', np.ones((2, 3)), "
     "4, 1, True, 2**28, 0.0, 80.0).shape", "(0, 11, 2)"),
    # constant-Q: no output value, nothing per bin (2**31 - 1 of them)
    ("_cpu.cqt_adjoint_run(np.zeros(0), np.ones((1, 3)), 1, [], np.zeros(65), 2**31 - 1, 0, "
     "'power').tolist()", "[[0.0, 0.0, 0.0]]"),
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


def test_operators_refuse_wrong_shapes_before_converting(refused_before_conversion):
    # Strided views: each would be copied to C order (8-48 MB) before its shape was looked at.
    signal = np.zeros(1 << 22)[::2]                              # 1-D, not (batch, samples)
    signals = np.zeros((1, 1 << 22))[:, ::2]                     # (1, 2**21)
    two_signals = np.zeros((2, 1 << 21))[:, ::2]
    integers = np.zeros(1 << 21, np.int64)                       # to be converted to float64
    frames3 = np.zeros((1, 1 << 20, 6))[:, :, ::2]               # (1, 2**20, 3)
    spectra3 = np.zeros((1, 1 << 19, 6), np.complex128)[:, :, ::2]
    fb = np.ones((2, 9))                                         # 2 bands over n_fft 16
    plan = [(0, 1, 1, 0, np.ones((1, 1)), np.zeros((1, 1)))]     # level 0 as it is: L frames
    taps, cls, nf = np.zeros(65), np.zeros(1, np.int64), signals.shape[1]
    cases = [
        (lambda: _cpu.stft_run(signal, "hann", 16, 4, True, "power"),
         "expected a 2-D (batch, samples) array"),
        (lambda: _cpu.stft_run(integers, "hann", 16, 4, True, "power"),
         "expected a 2-D (batch, samples) array"),
        (lambda: _cpu.stft_adjoint_run(spectra3, "hann", 16, 4, True, 100),
         "gradient bins must be n_fft/2+1"),
        (lambda: _cpu.stft_adjoint_mode_run(frames3, np.zeros((2, 8)), "hann", 4, 2, True,
                                            "power"),
         "expected gS (batch, frames, bins) and x (batch, samples)"),
        (lambda: _cpu.istft_run(spectra3, "hann", 16, 4, True),
         "spectrum has 3 bins; expected n_fft/2+1 = 9"),
        (lambda: _cpu.istft_adjoint_run(frames3, "hann", 16, 4, True, 10),
         "expected a 2-D (batch, samples) array"),
        (lambda: _cpu.mel_run(signal, "hann", fb, 16, 4, True, 2.0, "power"),
         "expected a 2-D (batch, samples) array"),
        (lambda: _cpu.mel_adjoint_run(frames3, signals, "hann", fb, 16, 4, True, 2.0, "power"),
         "filterbank shape must be (n_mels, n_fft/2+1)"),
        (lambda: _cpu.cepstra_run(signal, "hann", fb, 16, 4, True, 2, 0.0, 80.0),
         "expected a 2-D (batch, samples) array"),
        (lambda: _cpu.cepstra_gm_run(frames3, signals, "hann", fb, 16, 4, True, 2, 0.0, 80.0),
         "expected gC (batch, n_out, frames) and y (batch, samples)"),
        (lambda: _cpu.cqt_run(signal, 1, plan, taps, 1, 1, "power"),
         "expected a 2-D (batch, samples) array"),
        (lambda: _cpu.cqt_adjoint_run(frames3, signals, 1, plan, taps, 1, nf, "power"),
         "g must hold batch x n_bins x frames"),
        (lambda: _cpu.chroma_adjoint_run(frames3, signals, 1, plan, taps, cls, 1, 1, nf),
         "g must hold batch x n_chroma x frames"),
        (lambda: _cpu.conv_run(signals, np.zeros((3, 4)), 1 << 22, 0, 8),
         "conv: b rows must be 1 or match a"),
        (lambda: _cpu.conv_bwd_run(np.zeros((3, 4)), two_signals, 1 << 22, 0, 0, 8, False),
         "conv: b rows must be 1 or match a"),
    ]
    for call, message in cases:
        refused_before_conversion(call, message)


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

def smooth(n):  # odd lengths the tile engine takes without Bluestein: cheap plans
    for p in (3, 5, 7, 11, 13):
        while n % p == 0:
            n //= p
    return n == 1

def rss():
    return int(open("/proc/self/statm").read().split()[1]) * 4096

_cpu.set_num_threads(1)  # every frame plan lands on this thread
x = np.ones((1, 1 << 18))
_cpu.stft_run(x, "hann", 1024, 256, True, "power")
base = rss()
lengths = [n for n in range(120001, 200000, 2) if smooth(n)][:24]
for n in lengths:  # 24 long frame lengths, about 16 MiB of scratch each
    _cpu.stft_run(x, "hann", n, n, True, "power")
_cpu.drain_pool()
print((rss() - base) >> 20)
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator holds on to freed memory")
def test_frame_plans_per_thread_are_bounded(python_subprocess):
    r = python_subprocess(FRAME_PLANS)
    assert r.returncode == 0, r.stderr
    assert int(r.stdout) < 160, r.stdout  # all 24 plans would keep about 400 MiB
