"""cpu_rfft / cpu_irfft against numpy.fft, and their argument rules."""
import multiprocessing
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

from fft_paths import bluestein_by_default, same_bits
from welkor import _cpu

ROW_COUNTS = (1, 2, 3, 9, 17)  # partial tiles of 8 and 16 lanes
COMPLEX_OF = {np.float32: np.complex64, np.float64: np.complex128}


def rel_err(got, ref):
    return np.abs(got - ref).max() / max(np.abs(ref).max(), 1.0)


def half_length_row_engine(n):
    m = n // 2
    if n % 2 or m < 16 or m % 4:
        return False
    while m % 2 == 0:
        m //= 2
    for p in (3, 5, 7):
        while m % p == 0:
            m //= p
    return m == 1


# The default path choice over every length; then every length the multiplier moves: "0" sends
# all non-row lengths to Bluestein, "1000" sends the large prime factors to the tile paths.
# Together each of the four paths runs over the whole range of lengths it can take.
LENGTHS_BY_MULT = {
    None: list(range(1, 1101)),
    "0": [n for n in range(1, 1101) if not half_length_row_engine(n) and not bluestein_by_default(n, False)],
    "1000": [n for n in range(1, 1101) if not half_length_row_engine(n) and bluestein_by_default(n, False)],
}


@pytest.mark.parametrize("blue_mult", list(LENGTHS_BY_MULT))
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_every_length_matches_numpy(monkeypatch, blue_mult, dtype):
    if blue_mult is None:
        monkeypatch.delenv("WELKOR_BLUE_MULT", raising=False)
    else:
        monkeypatch.setenv("WELKOR_BLUE_MULT", blue_mult)
    eps = np.finfo(dtype).eps
    rng = np.random.default_rng(7)
    for n in LENGTHS_BY_MULT[blue_mult]:
        tol = 8 * eps * np.log2(n + 1)
        x = rng.standard_normal((max(ROW_COUNTS), n))
        ref = np.fft.rfft(x, axis=1)
        # Non-zero imaginary parts everywhere, bins 0 and n/2 included: numpy ignores those two,
        # and so must every path.
        X = ref + 1j * rng.standard_normal(ref.shape)
        ref_inv = np.fft.irfft(X, n, axis=1)
        for rows in ROW_COUNTS:
            y = _cpu.cpu_rfft(x[:rows].astype(dtype))
            assert rel_err(y, ref[:rows]) < tol, (n, rows)
            back = _cpu.cpu_irfft(y, n)
            assert rel_err(back, x[:rows]) < tol, (n, rows)
            z = _cpu.cpu_irfft(X[:rows].astype(COMPLEX_OF[dtype]), n)
            assert rel_err(z, ref_inv[:rows]) < tol, (n, rows)


# Lengths over every path: row (1000), even tile (100), odd tile with a sub-transform (105,
# 1001, 1025 with a prime 41), odd tile of one prime radix (13), odd primes as a direct DFT (37,
# 41, 97), Bluestein odd (1021) and even (2042), a small length with a larger prime factor (106),
# and 1.
ISOLATION_LENGTHS = [1, 13, 37, 41, 97, 100, 105, 106, 1000, 1001, 1021, 1025, 2042]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("n", ISOLATION_LENGTHS)
def test_each_row_is_transformed_on_its_own(dtype, n):
    # A batch of several tiles: each row gets the bits it gets alone, and a NaN row and a row
    # 1e5 times louder leave every other row's bits unchanged.
    rng = np.random.default_rng(n)
    rows = 37
    x = rng.standard_normal((rows, n)).astype(dtype)
    X = _cpu.cpu_rfft(x)
    back = _cpu.cpu_irfft(X, n)
    for r in range(rows):
        assert same_bits(_cpu.cpu_rfft(x[r:r + 1]), X[r:r + 1]), r
        assert same_bits(_cpu.cpu_irfft(X[r:r + 1], n), back[r:r + 1]), r
    xs, Xs = x.copy(), X.copy()
    xs[3, n // 2] = np.nan
    Xs[3, -1] = np.nan
    xs[4] *= 1e5
    Xs[4] *= 1e5
    got, got_back = _cpu.cpu_rfft(xs), _cpu.cpu_irfft(Xs, n)
    assert np.isnan(got[3]).any() and np.isnan(got_back[3]).any()
    others = np.r_[0:3, 5:rows]
    assert same_bits(got[others], X[others])
    assert same_bits(got_back[others], back[others])


@pytest.mark.parametrize(
    "x_dtype, out_dtype",
    [
        (np.float64, np.complex128),
        (np.float32, np.complex64),
        (np.int64, np.complex64),
        (np.dtype(">f8"), np.complex64),  # byte-swapped float64 is not the native type
        (np.float16, np.complex64),
    ],
)
def test_rfft_precision_follows_the_input_dtype(x_dtype, out_dtype):
    x = np.arange(20).reshape(2, 10).astype(x_dtype)
    y = _cpu.cpu_rfft(x)
    assert y.dtype == out_dtype and y.shape == (2, 6)
    np.testing.assert_allclose(y, np.fft.rfft(x.astype(np.float64), axis=1), rtol=1e-5, atol=1e-4)


def test_rfft_of_complex_input_drops_the_imaginary_part():
    x = np.arange(16.0).reshape(2, 8) + 5j
    with pytest.warns(np.exceptions.ComplexWarning):
        y = _cpu.cpu_rfft(x)
    assert y.dtype == np.complex64
    np.testing.assert_allclose(y, np.fft.rfft(x.real, axis=1), rtol=1e-5, atol=1e-4)


@pytest.mark.parametrize(
    "X_dtype, out_dtype",
    [(np.complex128, np.float64), (np.complex64, np.float32), (np.float64, np.float32)],
)
def test_irfft_precision_follows_the_input_dtype(X_dtype, out_dtype):
    X = np.fft.rfft(np.arange(20.0).reshape(2, 10), axis=1)
    if np.dtype(X_dtype).kind == "f":
        X = X.real
    y = _cpu.cpu_irfft(X.astype(X_dtype), 10)
    assert y.dtype == out_dtype and y.shape == (2, 10)
    np.testing.assert_allclose(y, np.fft.irfft(X, 10, axis=1), rtol=1e-5, atol=1e-4)


def test_irfft_length_is_chosen_by_n():
    X = np.fft.rfft(np.random.default_rng(0).standard_normal((2, 11)), axis=1)
    for n in (10, 11):  # both have 6 bins
        y = _cpu.cpu_irfft(X, n)
        assert y.shape == (2, n)
        np.testing.assert_allclose(y, np.fft.irfft(X, n, axis=1), atol=1e-12)


def test_layouts_other_than_c_order_give_the_same_result():
    x = np.random.default_rng(1).standard_normal((6, 100))
    for view in (np.asfortranarray(x), x[:, ::2], x[::2]):
        np.testing.assert_array_equal(_cpu.cpu_rfft(view), _cpu.cpu_rfft(np.ascontiguousarray(view)))


@pytest.mark.parametrize("dtype, n, amp", [(np.float32, 10007, 1e33), (np.float64, 100003, 1e300)])
def test_bluestein_results_near_the_top_of_the_range(dtype, n, amp):
    # Odd chirp-z lengths: rfft of a constant row peaks at n * amp in bin 0, irfft of a lone bin 0
    # of n * amp is amp everywhere. The convolution's values stay on the scale of the result, so
    # both come out finite and accurate.
    assert bluestein_by_default(n, False)
    tol = 8 * np.finfo(dtype).eps * np.log2(n)
    x = np.full((1, n), amp, dtype)
    y = _cpu.cpu_rfft(x)
    assert np.isfinite(y).all()
    assert rel_err(y, np.fft.rfft(x.astype(np.float64))) < tol
    X = np.zeros((1, n // 2 + 1), COMPLEX_OF[dtype])
    X[0, 0] = n * amp
    z = _cpu.cpu_irfft(X, n)
    assert np.isfinite(z).all()
    assert rel_err(z, np.fft.irfft(X.astype(np.complex128), n)) < tol


def test_empty_batches_keep_their_shape():
    assert _cpu.cpu_rfft(np.zeros((0, 8))).shape == (0, 5)
    assert _cpu.cpu_irfft(np.zeros((0, 5), np.complex128), 9).shape == (0, 9)


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: _cpu.cpu_rfft(np.zeros(8)), ValueError, "rfft: x must be [B, n] real"),
        (lambda: _cpu.cpu_rfft(np.zeros((2, 2, 2))), ValueError, "rfft: x must be [B, n] real"),
        (lambda: _cpu.cpu_rfft(np.zeros((3, 0))), ValueError, "rfft: n must be at least 1"),
        (lambda: _cpu.cpu_rfft(np.zeros((0, 2**31))), ValueError,
         "rfft: n must be at most 2147483647"),
        (lambda: _cpu.cpu_rfft([[1.0, 2.0]]), TypeError, None),
        (lambda: _cpu.cpu_irfft(np.zeros((2, 6), np.complex128), 12), ValueError,
         "irfft: X must be [B, n // 2 + 1] complex"),
        (lambda: _cpu.cpu_irfft(np.zeros(6, np.complex128), 10), ValueError,
         "irfft: X must be [B, n // 2 + 1] complex"),
        (lambda: _cpu.cpu_irfft(np.zeros((2, 1), np.complex128), 0), ValueError,
         "irfft: n must be at least 1"),
        (lambda: _cpu.cpu_irfft(np.zeros((2, 1), np.complex128), -1), ValueError,
         "array dimension must be non-negative"),
        (lambda: _cpu.cpu_irfft(np.zeros((2, 2**30 + 1), np.complex64), 2**31), ValueError,
         "irfft: n must be at most 2147483647"),
        # 2^29 + 1 = 3 * 59 * 3033169: a Bluestein length whose convolution would not fit an int
        (lambda: _cpu.cpu_rfft(np.zeros((0, 2**29 + 1))), ValueError,
         "rfft: length 536870913 is too long for the Bluestein transform (at most 536870912)"),
        (lambda: _cpu.cpu_irfft(np.zeros((0, 2**28 + 1), np.complex128), 2**29 + 1), ValueError,
         "irfft: length 536870913 is too long for the Bluestein transform (at most 536870912)"),
    ],
)
def test_refusals(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message


def test_concurrent_calls_share_the_engine_safely():
    # Real and complex transforms from several threads reach the one engine pool at once.
    rng = np.random.default_rng(11)
    lengths = [1024, 1021, 999, 998, 13]  # row, Bluestein, odd tile, even tile, odd tile
    inputs = [rng.standard_normal((33, n)) for n in lengths]
    spectra = [np.fft.rfft(x, axis=1) for x in inputs]
    failures = []

    def worker(seed):
        for i in range(24):
            k = (seed + i) % len(lengths)
            n = lengths[k]
            if i % 3 == 0:
                ok = np.allclose(_cpu.cpu_rfft(inputs[k]), spectra[k], rtol=0, atol=1e-11 * n)
            elif i % 3 == 1:
                ok = np.allclose(_cpu.cpu_irfft(spectra[k], n), inputs[k], rtol=0, atol=1e-12 * n)
            else:
                c = inputs[k].astype(np.complex128)
                ok = np.allclose(_cpu.cpu_fft(c, False), np.fft.fft(c, axis=1), rtol=0,
                                 atol=1e-11 * n)
            if not ok:
                failures.append((seed, i, n))

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures


def _rfft_in_child(queue):
    x = np.arange(3 * 1021, dtype=np.float64).reshape(3, 1021) % 17
    queue.put(np.abs(_cpu.cpu_rfft(x) - np.fft.rfft(x, axis=1)).max())


def test_forked_child_transforms_after_the_parent_did():
    x = np.ones((40, 1021))
    _cpu.cpu_rfft(x)  # the parent's pool and caches exist before the fork
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    child = ctx.Process(target=_rfft_in_child, args=(queue,))
    child.start()
    err = queue.get(timeout=60)
    child.join(timeout=60)
    assert child.exitcode == 0 and err < 1e-9


_NT_SCRIPT = """
import sys
import numpy as np
from welkor import _cpu
rng = np.random.default_rng(3)
out = []
for n in (1024, 8192, 1000, 1021, 999):  # row (short, long), even tile, Bluestein, odd tile paths
    for dtype in (np.float32, np.float64):
        x = rng.standard_normal((64, n)).astype(dtype)
        y = _cpu.cpu_rfft(x)
        out += [y.tobytes(), _cpu.cpu_irfft(y, n).tobytes()]
sys.stdout.buffer.write(b"".join(out))
"""


def test_streaming_store_switch_leaves_results_unchanged():
    results = []
    for nt in (None, "0", "1"):
        env = {k: v for k, v in os.environ.items() if k != "WELKOR_NT"}
        if nt is not None:
            env["WELKOR_NT"] = nt
        results.append(subprocess.run([sys.executable, "-c", _NT_SCRIPT], env=env,
                                      capture_output=True, check=True).stdout)
    assert len(results[0]) > 0
    assert results[0] == results[1] == results[2]
