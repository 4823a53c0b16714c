"""Accuracy sweep of cpu_fft, cpu_rfft and cpu_irfft against a long-double DFT, side by side with
numpy.fft on the same data (offline: every length up to 4096 takes a few minutes).

For each length and kind (c2c forward, c2c inverse, r2c, c2r) it measures the relative RMS error
in units of double epsilon (single precision: of float epsilon) of ours and of numpy, and prints the
worst ratios ours / numpy, the table of the named lengths and every case above the bar.

    PYTHONPATH=build/<dir>/python python3 bench/fft_accuracy.py [--max 4096] [--large 40]
        [--lengths 17,19,2011]
"""
import argparse
import os
import sys

import numpy as np

from welkor import _cpu

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
import ld_dft  # noqa: E402

TABLE = [17, 19, 23, 57, 97, 127, 257, 1009, 2011, 4093]
KINDS = ["fft", "ifft", "rfft", "irfft"]
FLOAT_EPS = np.finfo(np.float32).eps / np.finfo(np.float64).eps


def measure(n, rows, rng):
    """{(kind, precision): (ours, numpy)} in units of that precision's epsilon. Single precision
    is measured against the transform of the rounded input."""
    x = rng.standard_normal((rows, n)) + 1j * rng.standard_normal((rows, n))
    inputs = {}
    for prec, cdt, rdt in (("f64", np.complex128, np.float64), ("f32", np.complex64, np.float32)):
        inputs[prec] = (x.astype(cdt), x.real.astype(rdt), x[:, : n // 2 + 1].astype(cdt))
    # All references of one length in two long-double transforms (forward and inverse).
    fwd = ld_dft.dft(np.concatenate([v for p in inputs.values() for v in p[:2]]))
    inv = ld_dft.dft(np.concatenate([v for p in inputs.values()
                                     for v in (p[0], ld_dft.hermitian_full(p[2], n))]), True) / n
    out = {}
    for i, (prec, (xc, xs, Xc)) in enumerate(inputs.items()):
        f, b = fwd[2 * i * rows:], inv[2 * i * rows:]
        ref = {"fft": f[:rows], "rfft": f[rows:2 * rows, : n // 2 + 1], "ifft": b[:rows],
               "irfft": b[rows:2 * rows].real}
        ours = {"fft": _cpu.cpu_fft(xc, False), "ifft": _cpu.cpu_fft(xc, True),
                "rfft": _cpu.cpu_rfft(xs), "irfft": _cpu.cpu_irfft(Xc, n)}
        theirs = {"fft": np.fft.fft(xc), "ifft": np.fft.ifft(xc), "rfft": np.fft.rfft(xs),
                  "irfft": np.fft.irfft(Xc, n)}
        unit = 1.0 if prec == "f64" else FLOAT_EPS
        for k in KINDS:
            out[(k, prec)] = (ld_dft.rel_rms(ours[k], ref[k]) / unit,
                              ld_dft.rel_rms(theirs[k], ref[k]) / unit)
    return out


def roundtrip_ulp(n, rng):
    """Largest |ifft(fft(x)) - x| in ulp of max|x|, complex and real, double precision."""
    x = rng.standard_normal(n) + 1j * rng.standard_normal(n)
    ulp = np.spacing(np.max(np.abs(x)))
    c = np.max(np.abs(_cpu.cpu_fft(_cpu.cpu_fft(x[None], False), True)[0] - x)) / ulp
    xr = x.real
    ulp_r = np.spacing(np.max(np.abs(xr)))
    r = np.max(np.abs(_cpu.cpu_irfft(_cpu.cpu_rfft(xr[None]), n)[0] - xr)) / ulp_r
    return max(c, r)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--max", type=int, default=4096, help="every length 1 .. max")
    ap.add_argument("--large", type=int, default=40,
                    help="random lengths in (max, 10^6], with a few fixed large primes")
    ap.add_argument("--lengths", type=str, default="", help="only these lengths")
    ap.add_argument("--bar", type=float, default=1.5, help="report ratios above this")
    args = ap.parse_args()
    rng = np.random.default_rng(2026)
    if args.lengths:
        lengths = [int(v) for v in args.lengths.split(",")]
    else:
        large = set(rng.integers(args.max + 1, 10**6 + 1, args.large).tolist())
        if args.large:
            large |= {999983, 524287, 65537, 1000000, 131071 * 2, 8191 * 3}
        large = sorted(large)
        lengths = list(range(1, args.max + 1)) + large
    worst = {}
    over = []
    table = {}
    rt_worst = (0.0, 0)
    for n in lengths:
        res = measure(n, 4 if n <= 4096 else 1, rng)
        if n % 256 == 0 or n > 4096:
            print("  ... n = %d" % n, file=sys.stderr, flush=True)
        rt = roundtrip_ulp(n, rng)
        rt_worst = max(rt_worst, (rt, n))
        for key, (ours, numpy_err) in res.items():
            # Below half an epsilon both are at the rounding floor; ratios there mean nothing.
            ratio = ours / max(numpy_err, 0.5)
            if ratio > worst.get(key, (0, 0, 0, 0))[0]:
                worst[key] = (ratio, n, ours, numpy_err)
            if key[1] == "f64" and ratio > args.bar:
                over.append((n, key[0], ours, numpy_err))
        if n in TABLE or args.lengths:
            table[n] = res
    print("relative RMS error in eps (ours / numpy)")
    print("%8s " % "n" + " ".join("%13s" % k for k in KINDS))
    for n, res in table.items():
        print("%8d " % n + " ".join("%6.2f/%6.2f" % res[(k, "f64")] for k in KINDS))
    print("worst ratio ours/numpy per kind and precision (ratio, n, ours, numpy):")
    for key in sorted(worst):
        print("  %-6s %s  %.2f  n=%d  %.2f / %.2f" % (key[0], key[1], *worst[key]))
    print("worst forward-inverse round trip: %.2f ulp at n=%d" % rt_worst)
    print("double-precision cases above %.2fx numpy: %d" % (args.bar, len(over)))
    for n, k, ours, numpy_err in over[:60]:
        print("  n=%d %s %.2f / %.2f" % (n, k, ours, numpy_err))


if __name__ == "__main__":
    main()
