"""cpu_fft against numpy.fft on every path, and the binding's argument rules."""
import os
import pickle
import subprocess
import sys
import threading

import numpy as np
import pytest

from fft_paths import assert_loud_and_nan_rows_stay_apart, bluestein_by_default, same_bits
from welkor import _cpu

RNG = np.random.default_rng(1234)
PRECISIONS = [(np.complex128, 1e-15), (np.complex64, 1e-6)]


def crandn(shape, dtype=np.complex128):
    return (RNG.standard_normal(shape) + 1j * RNG.standard_normal(shape)).astype(dtype)


def reference(x, inverse):
    x = x.astype(np.complex128)
    return np.fft.ifft(x, axis=1) if inverse else np.fft.fft(x, axis=1)


def rel_err(y, ref):
    return np.linalg.norm(y - ref) / max(np.linalg.norm(ref), 1e-300)


def bar(tol, n):
    return tol * max(1.0, np.log2(n))


def sweep(lengths, rows=2):
    """Worst (error / bar) over lengths, both precisions and directions, out of place and in place."""
    worst = 0.0
    for dtype, tol in PRECISIONS:
        for inverse in (False, True):
            for n in lengths:
                x = crandn((rows, n), dtype)
                ref = reference(x, inverse)
                y = _cpu.cpu_fft(x, inverse)
                assert y.dtype == dtype and y.shape == x.shape
                worst = max(worst, rel_err(y, ref) / bar(tol, n))
                xin = x.copy()
                assert _cpu.cpu_fft(xin, inverse, xin) is xin
                np.testing.assert_array_equal(xin, y)
    return worst


@pytest.mark.parametrize("mult", [None, "0", "1e9"], ids=["default", "bluestein", "no-bluestein"])
def test_every_length_to_1100_on_every_path(monkeypatch, mult):
    # The Bluestein multiplier is read on every call. A huge one moves only the lengths that
    # would take Bluestein by default; the others are covered by the default run.
    lengths = range(1, 1101)
    if mult is None:
        monkeypatch.delenv("WELKOR_BLUE_MULT", raising=False)
    else:
        monkeypatch.setenv("WELKOR_BLUE_MULT", mult)
    if mult == "1e9":
        lengths = [n for n in lengths if bluestein_by_default(n, True)]
    assert sweep(lengths) < 1.0


def test_large_and_awkward_lengths():
    # 3 << 17 in double: a four-step split whose twiddle tails (24 values) span more vectors than
    # stage 1 holds at once, and not a whole number of such groups.
    assert sweep([1 << 20, 3 << 18, 3 << 17, 10007, 65537, 2 * 17 * 23], rows=1) < 1.0


@pytest.mark.parametrize("dtype", [np.complex128, np.complex64])
def test_batches_with_partial_tiles(dtype):
    # Tile-path lengths with 9 and 17 rows leave a last tile of 1 row; row and Bluestein paths too.
    for n in (12, 18, 97, 100, 3):
        for rows in (1, 9, 17, 33):
            x = crandn((rows, n), dtype)
            np.testing.assert_allclose(_cpu.cpu_fft(x, False), reference(x, False),
                                       rtol=0, atol=1e-4 * np.sqrt(n))


@pytest.mark.parametrize("dtype", [np.complex128, np.complex64])
@pytest.mark.parametrize("n", [41, 97, 1021, 10007])
def test_each_prime_length_row_is_transformed_on_its_own(dtype, n):
    # Bluestein lengths, with the first radix 4 (41) or 16 and inputs that end inside a vector,
    # and Rader's on the tile engine (97): each row of a pooled batch gets the bits it
    # gets alone, and a NaN row and a row 1e5 times louder leave every other row's bits unchanged.
    rows = 37
    x = crandn((rows, n), dtype)
    for inverse in (False, True):
        y = _cpu.cpu_fft(x, inverse)
        for r in range(rows):
            assert same_bits(_cpu.cpu_fft(x[r:r + 1], inverse), y[r:r + 1]), (inverse, r)
        assert_loud_and_nan_rows_stay_apart(lambda v: _cpu.cpu_fft(v, inverse), x, y, n // 2)


@pytest.mark.parametrize("dtype, n, amp", [
    (np.complex64, 10007, 1e33),    # a sum of 1e37, 1e4 below float's largest value
    (np.complex128, 100003, 1e300),  # 1e305
    (np.complex64, 2 * 10007, 1e32),  # an even length, through the same convolution
])
def test_bluestein_results_near_the_top_of_the_range(dtype, n, amp):
    # Constant rows, whose transforms peak at n * amp: the convolution's values stay on the scale
    # of the result, so a finite transform comes out finite, as accurate as any other row.
    x = np.full((2, n), amp, dtype)
    x[1] *= np.exp(2j * np.pi * np.arange(n) / n)  # the peak in bin 1
    assert bluestein_by_default(n, True)
    tol = dict(PRECISIONS)[dtype]
    for inverse in (False, True):
        y = _cpu.cpu_fft(x, inverse)
        assert np.isfinite(y).all(), inverse
        ref = reference(x, inverse)  # its norm would overflow: errors against the peak
        assert np.abs(y - ref).max() / np.abs(ref).max() < bar(tol, n), inverse


def test_forward_then_inverse_restores_input():
    x = crandn((3, 8))
    y = _cpu.cpu_fft(x, False)
    assert y.dtype == np.complex128 and y.shape == (3, 8)
    np.testing.assert_allclose(_cpu.cpu_fft(y, True), x, rtol=0, atol=1e-14)


@pytest.mark.parametrize("dtype, expect", [
    (np.complex128, np.complex128), (np.complex64, np.complex64), (np.float64, np.complex64),
    (np.float32, np.complex64), (np.int32, np.complex64), (np.dtype(">c16"), np.complex64)])
def test_precision_follows_the_dtype(dtype, expect):
    x = (RNG.standard_normal((3, 8)) * 10).astype(dtype)
    y = _cpu.cpu_fft(x, False)
    assert y.dtype == expect
    np.testing.assert_allclose(y, np.fft.fft(x.astype(np.complex128), axis=1), rtol=1e-5, atol=1e-4)


def test_out_used_in_place_or_copied():
    x = crandn((3, 8))
    out = np.zeros((3, 8), np.complex128)
    assert _cpu.cpu_fft(x, False, out) is out
    np.testing.assert_allclose(out, np.fft.fft(x, axis=1), atol=1e-13)
    # complex64 out on the double path: safe cast to a new complex128 array; out is unchanged.
    out32 = np.zeros((3, 8), np.complex64)
    y = _cpu.cpu_fft(x, False, out32)
    assert y is not out32 and y.dtype == np.complex128
    assert not out32.any()
    # Unsafe casts are NumPy's to refuse.
    for bad in (np.zeros((3, 8), np.complex128), np.zeros((3, 8), np.float64)):
        with pytest.raises(TypeError):
            _cpu.cpu_fft(x.astype(np.complex64), False, bad)


def test_out_is_x_or_overlaps_it():
    for n, rows in ((12, 40), (64, 600), (97, 40)):  # tile, row and Bluestein paths, several jobs
        base = crandn((rows + 1, n))
        expect = np.fft.fft(base[:-1], axis=1)
        x = base[:-1]
        out = base[1:]  # shifted by one row over the same memory
        y = _cpu.cpu_fft(x, False, out)
        assert y is out
        np.testing.assert_allclose(base[1:], expect, atol=1e-12 * n)
        x = crandn((rows, n))
        expect = np.fft.fft(x, axis=1)
        assert _cpu.cpu_fft(x, False, x) is x
        np.testing.assert_allclose(x, expect, atol=1e-12 * n)


def test_errors():
    x = crandn((3, 8))
    ro = np.zeros((3, 8), np.complex128)
    ro.flags.writeable = False
    cases = [
        ((crandn(8), False), ValueError, "fft: x must be [B, N] complex"),
        ((crandn((2, 3, 4)), False), ValueError, "fft: x must be [B, N] complex"),
        ((np.array([["a"]], dtype=object), False), ValueError, "fft: x must be [B, N] complex"),
        ((x, False, ro), ValueError, "array is not writeable"),
        ((x, False, np.zeros((3, 4), np.complex128)), ValueError, "fft:"),
        ((x, False, np.zeros((2, 8), np.complex128)), ValueError, "fft:"),
        ((x, False, np.zeros(24, np.complex128)), ValueError, "fft:"),
        ((np.zeros((3, 0), np.complex128), False), ValueError, "fft:"),
        ((np.zeros((0, 0), np.complex64), True), ValueError, "fft:"),
        ((np.zeros((0, 2 ** 31), np.complex64), False), ValueError, "fft:"),
        # A length beyond the Bluestein path's power-of-two range (2**29 + 1 = 3 * 178956971).
        ((np.zeros((0, 2 ** 29 + 1), np.complex64), False), ValueError, "fft:"),
        (([[1.0, 2.0]], False), TypeError, None),
    ]
    for args, exc, text in cases:
        with pytest.raises(exc) as info:
            _cpu.cpu_fft(*args)
        if text:
            assert str(info.value).startswith(text), str(info.value)


def test_wrong_shapes_are_refused_before_any_conversion(refused_before_conversion):
    cases = [
        (lambda a: _cpu.cpu_fft(a, False), np.zeros((1 << 22, 2))[:, 0],
         "fft: x must be [B, N] complex"),
        (_cpu.cpu_rfft, np.zeros((2, 1 << 20, 2))[:, :, ::-1], "rfft: x must be [B, n] real"),
        (lambda a: _cpu.cpu_irfft(a, 7), np.zeros((1 << 10, 1 << 12), np.complex128)[:, ::-1],
         "irfft: X must be [B, n // 2 + 1] complex"),
    ]
    for call, arg, message in cases:
        refused_before_conversion(lambda: call(arg), message)


def test_plain_and_converted_calls_agree():
    # Positional calls with arrays and an exact bool or int take a short way past pybind11's
    # dispatch; keywords and conversions take pybind11's. Results and errors are the same.
    class Sub(np.ndarray):
        pass

    z = crandn((2, 16), np.complex64)
    x = RNG.standard_normal((2, 16))
    X = np.fft.rfft(x, axis=1)
    same = [
        (lambda: _cpu.cpu_fft(z, True), [lambda: _cpu.cpu_fft(x=z, inverse=True),
                                          lambda: _cpu.cpu_fft(z, np.True_),
                                          lambda: _cpu.cpu_fft(z.view(Sub), True, None)]),
        (lambda: _cpu.cpu_rfft(x), [lambda: _cpu.cpu_rfft(x=x), lambda: _cpu.cpu_rfft(x.view(Sub))]),
        (lambda: _cpu.cpu_irfft(X, 16), [lambda: _cpu.cpu_irfft(X, n=16),
                                          lambda: _cpu.cpu_irfft(X, np.int64(16))]),
    ]
    for plain, others in same:
        for other in others:
            assert same_bits(plain(), other())
    fails = [
        (lambda: _cpu.cpu_fft(z[0], False), lambda: _cpu.cpu_fft(x=z[0], inverse=False)),
        (lambda: _cpu.cpu_rfft(x[0]), lambda: _cpu.cpu_rfft(x=x[0])),
        (lambda: _cpu.cpu_irfft(X, 15), lambda: _cpu.cpu_irfft(X=X, n=15)),
        (lambda: _cpu.cpu_irfft(X, 2 ** 70), lambda: _cpu.cpu_irfft(X, float(16))),
        (lambda: _cpu.cpu_fft(z.tolist(), False), lambda: _cpu.cpu_fft(z, "no")),
    ]
    for plain, other in fails:
        with pytest.raises(Exception) as a:
            plain()
        with pytest.raises(Exception) as b:
            other()
        assert type(a.value) is type(b.value)
        if not isinstance(a.value, TypeError):  # pybind11's TypeError lists the call as made
            assert str(a.value) == str(b.value)
    assert _cpu.cpu_fft.__doc__.startswith("cpu_fft(x: numpy.ndarray, inverse: bool, out: object = None)")
    assert _cpu.cpu_irfft.__name__ == "cpu_irfft" and _cpu.cpu_irfft.__module__ == "welkor._cpu"
    # They pickle by name, as module functions do (a process pool sends them so).
    for fn in (_cpu.cpu_fft, _cpu.cpu_rfft, _cpu.cpu_irfft):
        assert pickle.loads(pickle.dumps(fn)) is fn


def test_empty_batch():
    for n in (5, 16, 97, 2 ** 26):  # no rows: no plan is built, even for a huge length
        y = _cpu.cpu_fft(np.zeros((0, n), np.complex128), False)
        assert y.shape == (0, n) and y.dtype == np.complex128


def test_concurrent_calls_from_threads():
    lengths = [12, 64, 97, 1000, 4096, 13]
    inputs = [crandn((64, n)) for n in lengths]
    expect = [np.fft.fft(x, axis=1) for x in inputs]
    failures = []

    def worker(seed):
        for i in range(30):
            k = (seed + i) % len(lengths)
            y = _cpu.cpu_fft(inputs[k], False)
            if not np.allclose(y, expect[k], rtol=0, atol=1e-11 * lengths[k]):
                failures.append((seed, lengths[k]))

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures


NT_SCRIPT = """
import numpy as np
from welkor import _cpu
rng = np.random.default_rng(5)
for dtype in (np.complex128, np.complex64):
    # tile engine, then short and long rows of the row engine (streamed from a scratch row)
    for n, rows in ((12, 9), (7, 17), (45, 3), (256, 5), (4096, 3)):
        x = (rng.standard_normal((rows, n)) + 1j * rng.standard_normal((rows, n))).astype(dtype)
        y = _cpu.cpu_fft(x, True)
        assert np.allclose(y, np.fft.ifft(x.astype(np.complex128), axis=1), atol=1e-5), (dtype, n)
print("ok")
"""


@pytest.mark.parametrize("nt", ["0", "1", ""])
def test_streaming_stores_switch(nt):
    # WELKOR_NT is read once per process: each setting runs in its own interpreter.
    env = dict(os.environ, WELKOR_NT=nt)
    res = subprocess.run([sys.executable, "-c", NT_SCRIPT], env=env, capture_output=True, text=True)
    assert res.returncode == 0 and res.stdout.strip() == "ok", res.stderr


THREADS_SCRIPT = """
import hashlib
import numpy as np
from welkor import _cpu
rng = np.random.default_rng(7)
digest = hashlib.sha256()
# Inline and pooled batches on every path: row, tile, Bluestein (complex); row, even tile, odd
# tile, Bluestein (real); both precisions.
for real, cplx in ((np.float32, np.complex64), (np.float64, np.complex128)):
    for n, rows in ((256, 16), (1024, 64), (1000, 40), (97, 33), (4096, 9)):
        x = (rng.standard_normal((rows, n)) + 1j * rng.standard_normal((rows, n))).astype(cplx)
        digest.update(_cpu.cpu_fft(x, False).tobytes())
        digest.update(_cpu.cpu_fft(x, True).tobytes())
    for n, rows in ((256, 16), (400, 64), (1000, 50), (1025, 50), (1021, 40)):
        x = rng.standard_normal((rows, n)).astype(real)
        X = _cpu.cpu_rfft(x)
        digest.update(X.tobytes())
        digest.update(_cpu.cpu_irfft(X, n).tobytes())
print(digest.hexdigest())
"""


def test_results_do_not_depend_on_the_thread_count(digests_by_thread_count):
    # The number of threads and jobs a batch gets changes with the pool size, the bits must not.
    assert len(digests_by_thread_count(THREADS_SCRIPT)) == 1
