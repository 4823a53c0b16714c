"""NumPy references and checks shared by the spectral operator tests."""
import numpy as np
import scipy.signal

from welkor import _cpu


def hann(n):
    return scipy.signal.get_window("hann", n, fftbins=True)


def ref_spectrum(y, win, n_fft, hop, center, pad_mode):
    """Complex (batch, bins, frames) spectrum in float64."""
    y = np.asarray(y, dtype=np.float64)
    if center:
        y = np.pad(y, ((0, 0), (n_fft // 2, n_fft // 2)), mode=pad_mode)
    frames = np.lib.stride_tricks.sliding_window_view(y, n_fft, axis=1)[:, ::hop]
    return np.fft.rfft(frames * win, axis=-1).transpose(0, 2, 1)


def sparse_filterbank(rng, n_mels, half):
    """Random non-negative rows over contiguous runs of bins, with interior zeros, all-zero rows
    and a row that ends on the last bin."""
    fb = np.zeros((n_mels, half))
    for m in range(n_mels):
        if m % 5 == 3:
            continue
        lo = rng.integers(0, half)
        hi = half - 1 if m % 7 == 1 else rng.integers(lo, min(half, lo + 12))
        fb[m, lo:hi + 1] = rng.uniform(0.1, 1.0, hi + 1 - lo)
        if hi - lo >= 3:
            fb[m, lo + 1] = 0.0
    return fb


def ref_mel(y, win, fb, n_fft, hop, center, pad_mode, power, db=False, eps=1e-10):
    """fb @ |X| (power 1.0) or fb @ |X|^2 (any other power), optionally 10 log10(. + eps)."""
    X = np.abs(ref_spectrum(y, win, n_fft, hop, center, pad_mode))
    S = np.einsum("mk,bkt->bmt", fb, X if power == 1.0 else X**2)
    return 10 * np.log10(S + eps) if db else S


def finite_difference(f, x, h=1e-6):
    """Central differences of the scalar f at every element of x (float64)."""
    g = np.zeros_like(x)
    for idx in np.ndindex(x.shape):
        xp, xm = x.copy(), x.copy()
        xp[idx] += h
        xm[idx] -= h
        g[idx] = (f(xp) - f(xm)) / (2 * h)
    return g


def assert_thread_independent(compute):
    """compute() returns a list of arrays: bitwise the same with one thread and with all."""
    default = _cpu.get_num_threads()
    results = []
    try:
        for threads in (1, 0):
            _cpu.set_num_threads(threads)
            results.append(compute())
    finally:
        _cpu.set_num_threads(default)
    for a, b in zip(*results):
        np.testing.assert_array_equal(a, b)
