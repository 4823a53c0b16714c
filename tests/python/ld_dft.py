"""Discrete Fourier transforms in long double (x86 extended, 64-bit mantissa) as the reference of
accuracy tests, and the error measure the tests use.

Any length goes through Bluestein's chirp with a radix-2 FFT, everything in long double; the chirp
exponent k^2 is reduced modulo 2n in integers, and every root of unity is formed from an exact
integer fraction, so the reference is about a thousand times more accurate than double.
"""
import functools

import numpy as np

LD = np.longdouble
CLD = np.clongdouble
DOUBLE_EPS = np.finfo(np.float64).eps
TWO_PI = LD(2) * LD(np.pi) + LD(2.4492935982947064e-16)  # 2*pi in long double


def _roots(num, den):
    """exp(-2*pi*i*num/den) for integer arrays num (reduced modulo den here)."""
    ang = TWO_PI * (np.asarray(num, np.int64) % den).astype(LD) / LD(den)
    return np.cos(ang) - 1j * np.sin(ang).astype(CLD)


def _fft_pow2(a):
    """Unnormalised forward FFT along the last axis (length a power of two), iterative radix 2."""
    m = a.shape[-1]
    bits = m.bit_length() - 1
    rev = np.zeros(m, np.int64)
    for b in range(bits):
        rev |= ((np.arange(m) >> b) & 1) << (bits - 1 - b)
    a = a[..., rev].astype(CLD)
    half = 1
    while half < m:
        w = _roots(np.arange(half), 2 * half)
        a = a.reshape(a.shape[:-1] + (m // (2 * half), 2, half))
        lo, hi = a[..., 0, :], a[..., 1, :] * w
        a = np.stack([lo + hi, lo - hi], axis=-2).reshape(a.shape[:-3] + (m,))
        half *= 2
    return a


@functools.lru_cache(maxsize=8)
def _chirp_and_filter(n, inverse):
    """The chirp exp(-+pi*i*k^2/n) and the spectrum of its conjugate filter of length m >= 2n-1."""
    k = np.arange(n, dtype=np.int64)
    chirp = _roots(k * k, 2 * n)
    if inverse:
        chirp = np.conj(chirp)
    m = 1
    while m < 2 * n - 1:
        m *= 2
    h = np.zeros(m, CLD)
    h[:n] = np.conj(chirp)
    h[m - n + 1:] = np.conj(chirp[1:][::-1])
    return chirp, _fft_pow2(h)


def dft(x, inverse=False):
    """Unnormalised DFT along the last axis in long double, exp(-+2*pi*i*jk/n)."""
    x = np.asarray(x).astype(CLD)
    n = x.shape[-1]
    chirp, spectrum = _chirp_and_filter(n, inverse)
    m = spectrum.shape[-1]
    a = np.zeros(x.shape[:-1] + (m,), CLD)
    a[..., :n] = x * chirp
    conv = np.conj(_fft_pow2(np.conj(_fft_pow2(a) * spectrum))) / m
    return conv[..., :n] * chirp


def fft(x):
    return dft(x)


def ifft(x):
    return dft(x, inverse=True) / x.shape[-1]


def rfft(x):
    return dft(x)[..., : x.shape[-1] // 2 + 1]


def hermitian_full(X, n):
    """The n-point spectrum whose first n//2 + 1 bins are X, by numpy's irfft rule: the imaginary
    parts of X[0] and (n even) X[n/2] are ignored."""
    X = np.asarray(X).astype(CLD)[..., : n // 2 + 1].copy()
    X[..., 0] = X[..., 0].real
    if n % 2 == 0:
        X[..., n // 2] = X[..., n // 2].real
    return np.concatenate([X, np.conj(X[..., 1:(n + 1) // 2][..., ::-1])], axis=-1)


def irfft(X, n):
    return (dft(hermitian_full(X, n), inverse=True) / n).real


def rel_rms(y, ref):
    """Relative RMS error of y against the long-double reference, in units of double epsilon."""
    ref = np.asarray(ref)
    err = np.asarray(y).astype(ref.dtype) - ref
    return float(np.sqrt(np.sum(np.abs(err) ** 2) / np.sum(np.abs(ref) ** 2)) / DOUBLE_EPS)
