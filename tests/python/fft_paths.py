"""Which FFT path a length takes by default, worked out independently of the engine."""
import numpy as np


def largest_prime_factor(n):
    p, last = 2, 1
    while p * p <= n:
        while n % p == 0:
            n //= p
            last = p
        p += 1
    return n if n > 1 else last


def bluestein_by_default(n):
    """True when the default threshold (multiplier 6; lengths below 128 with prime factors below 64
    excepted) sends length n to Bluestein."""
    p = largest_prime_factor(n)
    return (p >= 64 or n >= 128) and p > 6.0 * np.log2(2.0 * n)
