"""Double-precision accuracy of cpu_fft, cpu_rfft and cpu_irfft against a long-double DFT, held to
numpy.fft's on the same data, over a table of lengths through every path (row engine, tile
engine with symmetric prime butterflies and Rader, real rows of odd primes as a direct DFT,
Bluestein); and forward-inverse round trips
within numpy's own tolerance. bench/fft_accuracy.py sweeps every length offline."""
import numpy as np
import pytest

import ld_dft
from welkor import _cpu

LENGTHS = [
    17, 19, 23, 29, 31, 37, 41, 61,          # tile engine: complex rows a symmetric prime
                                             # butterfly, real rows a direct DFT
    57, 2 * 61, 3 * 61, 37 * 37, 11 * 13 * 17, 1088,  # ... after other passes
    18688, 34304,                            # Rader (73 * 256, 67 * 512)
    67, 73, 101, 109, 127,                   # ... complex rows; real rows a direct DFT
    241, 251,                                # real rows a direct DFT, complex rows Bluestein
    202, 257, 1009, 2011,                    # Bluestein
    79, 3 * 79, 10007,                       # ... near the bar with tight convolutions (real
                                             # rows of 79 a direct DFT)
    4 * 53, 4 * 61,                          # tile engine now, Bluestein (half length) before
    4093, 3 * 1009, 65537, 131101,           # ... large (filter in long double, in double)
    1000, 3000, 4096, 2 ** 14,               # row engine (2^14: complex double and real float
                                             # rows; the others split in four steps)
    65536, 3 * 2 ** 15, 2 ** 17,             # ... split in four steps
]
# The error measure's floor: below it both transforms are at the rounding of the output itself.
FLOOR = 0.5
RATIO = 1.5


def transforms(n):
    """(name, ours, numpy's, reference) for one kind; inputs are drawn per call."""
    return {
        "fft": (lambda x: _cpu.cpu_fft(x, False), np.fft.fft, ld_dft.fft),
        "ifft": (lambda x: _cpu.cpu_fft(x, True), np.fft.ifft, ld_dft.ifft),
        "rfft": (_cpu.cpu_rfft, np.fft.rfft, ld_dft.rfft),
        "irfft": (lambda X: _cpu.cpu_irfft(X, n), lambda X: np.fft.irfft(X, n),
                  lambda X: ld_dft.irfft(X, n)),
    }


@pytest.mark.parametrize("n", LENGTHS)
def test_double_precision_as_accurate_as_numpy(n):
    rng = np.random.default_rng(n)
    rows = max(1, min(16, 4096 // n))
    x = rng.standard_normal((rows, n)) + 1j * rng.standard_normal((rows, n))
    inputs = {"fft": x, "ifft": x, "rfft": x.real.copy(), "irfft": x[:, : n // 2 + 1].copy()}
    for kind, (ours, theirs, reference) in transforms(n).items():
        ref = reference(inputs[kind])
        mine = ld_dft.rel_rms(ours(inputs[kind]), ref)
        numpy_err = ld_dft.rel_rms(theirs(inputs[kind]), ref)
        assert mine <= RATIO * max(numpy_err, FLOOR), (kind, n, mine, numpy_err)


def test_reference_matches_a_direct_long_double_sum():
    rng = np.random.default_rng(3)
    for n in (1, 2, 7, 17, 60):
        x = rng.standard_normal((2, n)) + 1j * rng.standard_normal((2, n))
        k = np.arange(n)
        ang = ld_dft.TWO_PI * ((np.outer(k, k) % n).astype(np.longdouble) / n)
        direct = x.astype(np.clongdouble) @ (np.cos(ang) - 1j * np.sin(ang).astype(np.clongdouble))
        assert np.max(np.abs(ld_dft.fft(x) - direct)) < 1e-17 * n


@pytest.mark.parametrize("dtype", [np.complex128, np.complex64])
def test_round_trip_within_six_ulp(dtype):
    # numpy's tolerance for its own round trips: 6 ulp of 1 on uniform [0, 1) data.
    rdt = np.float64 if dtype == np.complex128 else np.float32
    atol = 6 * np.spacing(rdt(1))
    rng = np.random.default_rng(7)
    for n in list(range(1, 513)) + [1009, 2011, 32768, 3 * 2 ** 15]:
        x = (rng.random((1, n)) + 1j * rng.random((1, n))).astype(dtype)
        for back in (_cpu.cpu_fft(_cpu.cpu_fft(x, False), True),
                     _cpu.cpu_fft(_cpu.cpu_fft(x, True), False)):
            np.testing.assert_allclose(back, x, rtol=0, atol=atol, err_msg="n = %d" % n)
        xr = x.real.copy()
        np.testing.assert_allclose(_cpu.cpu_irfft(_cpu.cpu_rfft(xr), n), xr, rtol=0, atol=atol,
                                   err_msg="real, n = %d" % n)
