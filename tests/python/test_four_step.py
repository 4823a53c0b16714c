"""Long rows split in four steps across the job pool (cpu_fft, cpu_rfft, cpu_irfft): each row gets
the bits it gets alone, in place or not, whatever the number of threads; accuracy against numpy
and the long-double reference lives in test_fft_accuracy.py."""
import os

import numpy as np
import pytest

from fft_paths import assert_loud_and_nan_rows_stay_apart, same_bits
from welkor import _cpu

# Float rows split from 16384 points (real ones from 32768: a half-length complex row of 16384),
# double rows from 8192 (real from 16384), except complex double rows of 8192 and 16384, which run
# whole (a single one of 16384 cut across the threads step by step). So 3 * 2^12 splits only
# complex double rows, and 16384 complex float and real double rows.
SPLIT_LENGTHS = [3 * 2 ** 12, 16384, 65536, 3 * 2 ** 15]

DIGEST = r"""
import hashlib
import numpy as np
from welkor import _cpu
h = hashlib.sha256()
for n in (8192, 3 * 2 ** 12, 16384, 65536, 3 * 2 ** 15):
    rng = np.random.default_rng(n)
    for dt in (np.complex128, np.complex64):
        for rows in (1, 3, 9):
            x = (rng.standard_normal((rows, n)) + 1j * rng.standard_normal((rows, n))).astype(dt)
            for y in (_cpu.cpu_fft(x, False), _cpu.cpu_fft(x, True), _cpu.cpu_rfft(x.real.copy()),
                      _cpu.cpu_irfft(x[:, : n // 2 + 1].copy(), n)):
                h.update(y.tobytes())
            # An output off a cache line moves stage 2's block edges.
            out = np.empty(x.nbytes + 128, np.uint8)
            start = -out.ctypes.data % 64 + 16
            h.update(_cpu.cpu_fft(x, False, out[start:start + x.nbytes].view(dt).reshape(x.shape)).tobytes())
            # So does an input off a cache line, stage 1's.
            inp = out[start:start + x.nbytes].view(dt).reshape(x.shape)
            inp[...] = x
            h.update(_cpu.cpu_fft(inp, False).tobytes())
print(h.hexdigest())
"""


def off_line(shape, dtype, offset):
    """An uninitialised C-ordered array starting `offset` bytes past a 64-byte boundary."""
    nbytes = int(np.prod(shape)) * np.dtype(dtype).itemsize
    buf = np.empty(nbytes + 128, np.uint8)
    start = -buf.ctypes.data % 64 + offset
    return buf[start:start + nbytes].view(dtype).reshape(shape)


def test_results_do_not_depend_on_the_thread_count(digests_by_thread_count):
    # 1 thread runs whole rows; 3 and 8 cut the 1- and 3-row batches of split lengths into blocks
    # across threads, stage 2's narrower on 8 threads than on 3, and single complex double rows of
    # 16384 into parts step by step.
    assert len(digests_by_thread_count(DIGEST)) == 1


@pytest.mark.parametrize("dtype", [np.complex128, np.complex64])
@pytest.mark.parametrize("n", SPLIT_LENGTHS)
def test_complex_rows_alone_in_a_batch_and_in_place(dtype, n):
    rng = np.random.default_rng(n)
    rows = 9
    x = (rng.standard_normal((rows, n)) + 1j * rng.standard_normal((rows, n))).astype(dtype)
    tol = 1e-13 if dtype == np.complex128 else 1e-5
    for inverse, ref in ((False, np.fft.fft), (True, np.fft.ifft)):
        Y = _cpu.cpu_fft(x, inverse)
        expect = ref(x.astype(np.complex128), axis=1)
        assert np.max(np.abs(Y - expect)) <= tol * np.max(np.abs(expect))
        for r in (0, 4, 8):
            assert same_bits(_cpu.cpu_fft(x[r:r + 1], inverse), Y[r:r + 1]), (inverse, r)
        z = x[2:4].copy()
        _cpu.cpu_fft(z, inverse, z)
        assert same_bits(z, Y[2:4]), inverse
    assert_loud_and_nan_rows_stay_apart(lambda v: _cpu.cpu_fft(v, False), x,
                                        _cpu.cpu_fft(x, False), n // 3)


@pytest.mark.parametrize("dtype", [np.complex128, np.complex64])
@pytest.mark.parametrize("n", SPLIT_LENGTHS)
def test_arrays_off_a_cache_line_get_the_aligned_bits(dtype, n):
    # Stage 1 moves its block edges onto the input's cache lines and stage 2 onto the output's,
    # so that the first and last blocks have widths off the vector: input off, output off, in
    # place, on the aligned arrays' bits. Offsets that are no multiple of a value keep the edges.
    rng = np.random.default_rng(n + 2)
    offsets = [8, 16, 32, 48] if dtype == np.complex128 else [8, 16, 24, 40, 56]
    for rows in (1, 3):
        x = off_line((rows, n), dtype, 0)
        x[...] = rng.standard_normal((rows, n)) + 1j * rng.standard_normal((rows, n))
        for inverse in (False, True):
            aligned = _cpu.cpu_fft(x, inverse, off_line(x.shape, dtype, 0))
            for offset in offsets:
                at = (rows, inverse, offset)
                out = off_line(x.shape, dtype, offset)
                assert same_bits(_cpu.cpu_fft(x, inverse, out), aligned), at + ("output",)
                out[...] = x
                assert same_bits(_cpu.cpu_fft(out, inverse), aligned), at + ("input",)
                _cpu.cpu_fft(out, inverse, out)
                assert same_bits(out, aligned), at + ("in place",)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("n", SPLIT_LENGTHS)
def test_real_rows_alone_in_a_batch(dtype, n):
    rng = np.random.default_rng(n + 1)
    rows = 9
    x = rng.standard_normal((rows, n)).astype(dtype)
    tol = 1e-13 if dtype == np.float64 else 1e-5
    X = _cpu.cpu_rfft(x)
    expect = np.fft.rfft(x.astype(np.float64), axis=1)
    assert np.max(np.abs(X - expect)) <= tol * np.max(np.abs(expect))
    back = _cpu.cpu_irfft(X, n)
    assert np.max(np.abs(back - x)) <= tol * np.max(np.abs(x))
    for r in (0, 4, 8):
        assert same_bits(_cpu.cpu_rfft(x[r:r + 1]), X[r:r + 1]), r
        assert same_bits(_cpu.cpu_irfft(X[r:r + 1], n), back[r:r + 1]), r
    # Inputs off a cache line (stage 1's block edges move onto its lines).
    for offset in range(np.dtype(dtype).itemsize, 64, np.dtype(dtype).itemsize):
        off = off_line(x[:3].shape, dtype, offset)
        off[...] = x[:3]
        assert same_bits(_cpu.cpu_rfft(off), X[:3]), offset
    Xs = X.copy()
    Xs[3, n // 5] = np.nan
    got = _cpu.cpu_irfft(Xs, n)
    assert np.isnan(got[3]).all()
    assert same_bits(got[np.r_[0:3, 4:rows]], back[np.r_[0:3, 4:rows]])


LONG_ROW_BATCHES = f"""
import sys
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
import numpy as np
from fft_paths import same_bits
from welkor import _cpu
""" + r"""
n = 65536
rng = np.random.default_rng(17)
x = rng.standard_normal((17, n)) + 1j * rng.standard_normal((17, n))
Y = _cpu.cpu_fft(x, False)
assert np.max(np.abs(Y - np.fft.fft(x, axis=1))) <= 1e-13 * np.max(np.abs(Y))
z = x.copy()
_cpu.cpu_fft(z, True, z)
assert same_bits(z, _cpu.cpu_fft(x, True))
for r in (0, 15, 16):
    assert same_bits(_cpu.cpu_fft(x[r:r + 1], False), Y[r:r + 1]), r
x = rng.standard_normal((33, n))
X = _cpu.cpu_rfft(x)
assert np.max(np.abs(X - np.fft.rfft(x, axis=1))) <= 1e-13 * np.max(np.abs(X))
for r in (0, 31, 32):
    assert same_bits(_cpu.cpu_rfft(x[r:r + 1]), X[r:r + 1]), r
back = _cpu.cpu_irfft(X, n)
assert np.max(np.abs(back - np.fft.irfft(X, n, axis=1))) <= 1e-13 * np.max(np.abs(back))
for r in (0, 31, 32):
    assert same_bits(_cpu.cpu_irfft(X[r:r + 1], n), back[r:r + 1]), r
"""


@pytest.mark.parametrize("threads", ["16", "2"])
def test_batches_of_long_rows(python_subprocess, threads):
    # 17 complex rows of 1 MiB and 33 real rows (half-length rows of 512 KiB, transformed in
    # place). On 16 threads they run stage by stage in groups of at most 16 MiB (half the
    # last-level cache where that is less), so in two groups or more; on 2 threads, with at least
    # four rows per thread, whole rows per thread, stage 1 in the wider blocks of inputs from
    # memory. Either way the rows of every group, and the first and last of every thread's share,
    # get the bits they get alone, where a single row is cut into blocks across the threads (and
    # rfft's split into parts).
    res = python_subprocess(LONG_ROW_BATCHES, {"WELKOR_CPU_THREADS": threads})
    assert res.returncode == 0, res.stderr


def test_batches_of_whole_rows_past_the_prefetch_size():
    # Past 8 MiB of input, stage 1 asks for the next row's lines while it runs the last block of a
    # row; rows below 256 KiB run whole, a share of rows per job. Every row, the first and last of
    # each job among them, keeps the bits it gets alone: forward, in place, and irfft (its input
    # staged in scratch).
    n, rows = 16384, 72
    rng = np.random.default_rng(72)
    x = (rng.standard_normal((rows, n)) + 1j * rng.standard_normal((rows, n))).astype(np.complex64)
    Y = _cpu.cpu_fft(x, False)
    z = x.copy()
    _cpu.cpu_fft(z, False, z)
    assert same_bits(z, Y)
    X = _cpu.cpu_rfft(rng.standard_normal((rows, 2 * n)).astype(np.float32))
    back = _cpu.cpu_irfft(X, 2 * n)
    for r in range(rows):
        assert same_bits(_cpu.cpu_fft(x[r:r + 1], False), Y[r:r + 1]), r
        assert same_bits(_cpu.cpu_irfft(X[r:r + 1], 2 * n), back[r:r + 1]), r
