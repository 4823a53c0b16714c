"""Which FFT path a length takes by default, worked out independently of the engine; frame
lengths that cover every real-FFT path; bitwise equality of results."""
import numpy as np

# Frame lengths over every real-FFT path: row (400), even tile (1026), odd tile (1025 with a
# prime 41), Bluestein odd (1021) and even (2042).
FRAME_LENGTHS_BY_PATH = [400, 1021, 1025, 1026, 2042]


def same_bits(a, b):
    """Equal dtype, shape and bits (NaNs and signed zeros included)."""
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def largest_prime_factor(n):
    p, last = 2, 1
    while p * p <= n:
        while n % p == 0:
            n //= p
            last = p
        p += 1
    return n if n > 1 else last


def rader_prime(p):
    """p is prime and p - 1 has no prime factor above 23."""
    return largest_prime_factor(p) == p and largest_prime_factor(p - 1) <= 23


def bluestein_by_default(n, complex_rows):
    """True when the default threshold (multiplier 6; prime factors below 64 excepted, for
    complex rows lengths below 128 with a Rader prime, and for real rows the primes below 256,
    transformed directly) sends length n to Bluestein."""
    p = largest_prime_factor(n)
    if complex_rows and n < 128 and rader_prime(p):
        return False
    if not complex_rows and 17 <= n < 256 and p == n:
        return False
    return p >= 64 and p > 6.0 * np.log2(2.0 * n)


def assert_loud_and_nan_rows_stay_apart(transform, x, clean, nan_at):
    """Row 3 of x with a NaN at column nan_at and row 4 1e5 times louder: transform(x) is NaN
    throughout row 3 and keeps the bits of `clean` (transform of x unchanged) in every other row."""
    xs = x.copy()
    xs[3, nan_at] = np.nan
    xs[4] *= 1e5
    got = transform(xs)
    assert np.isnan(got[3]).all()
    others = np.r_[0:3, 5:len(x)]
    assert same_bits(got[others], clean[others])
