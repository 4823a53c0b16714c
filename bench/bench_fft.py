"""Speed of _cpu.cpu_fft (complex forward transform of rows) side by side with numpy.fft,
scipy.fft (workers = all cores), pyFFTW (FFTW_MEASURE plans made ahead, all threads) and
ducc0.fft.c2c (all threads), in one process.

Per case (precision, length n, rows) it prints our time per call, our GFLOP/s by the 5 N log2 N
convention, and each peer's time divided by ours (> 1 means we are faster). Batched cases (16 rows
and more) meet the target when we beat the fastest peer and scipy by 1.5x; single rows when we are
within 1.5x of the fastest peer.

    PYTHONPATH=build/<dir>/python python3 bench/bench_fft.py [--quick] [--sizes 64,1024]
"""
import argparse
import math
import os
import sys

# The peers run with the OpenBLAS tuning variables unset; they take effect at library load, so
# they are removed while the peers are imported and put back before our module is loaded.
_saved = {k: os.environ.pop(k) for k in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE") if k in os.environ}
import numpy as np  # noqa: E402
import scipy.fft  # noqa: E402

try:
    import pyfftw
except ImportError:  # optional peer
    pyfftw = None
try:
    import ducc0
except ImportError:  # optional peer
    ducc0 = None
os.environ.update(_saved)

from welkor import _cpu  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import best_time  # noqa: E402

SIZES = [64, 256, 1024, 4096, 65536, 480, 1000, 1536, 3000, 97, 1021, 10007]
BIG_BYTES = 64 << 20
THREADS = os.cpu_count() or 1


def implementations(x):
    out = np.empty_like(x)
    impls = {
        "welkor": lambda: _cpu.cpu_fft(x, False, out),
        "numpy": lambda: np.fft.fft(x, axis=1),
        "scipy": lambda: scipy.fft.fft(x, axis=1, workers=THREADS),
    }
    if pyfftw is not None:
        a = pyfftw.empty_aligned(x.shape, dtype=x.dtype)
        b = pyfftw.empty_aligned(x.shape, dtype=x.dtype)
        plan = pyfftw.FFTW(a, b, axes=(1,), direction="FFTW_FORWARD", flags=("FFTW_MEASURE",),
                           threads=THREADS)
        a[:] = x
        impls["pyfftw"] = plan.execute
    if ducc0 is not None:
        dout = np.empty_like(x)
        impls["ducc0"] = lambda: ducc0.fft.c2c(x, axes=(1,), forward=True, nthreads=THREADS, out=dout)
    return impls


def batches(n, itemsize, quick):
    big = max(1, BIG_BYTES // (n * itemsize))
    return [1, 16] if quick else [1, 16, big]


def command_line(doc, default_sizes, extra_arguments=()):
    """Parses the options every FFT benchmark takes; returns (args, sizes, timing budget)."""
    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="skip the ~64 MiB batches, shorter timing")
    ap.add_argument("--sizes", help="comma-separated lengths instead of the default set")
    for flags, options in extra_arguments:
        ap.add_argument(*flags, **options)
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")] if args.sizes else default_sizes
    return args, sizes, 0.1 if args.quick else 0.3


def print_header(case_columns):
    """Prints the report's header for the installed peers and returns their names."""
    peers = ["numpy", "scipy"] + (["pyfftw"] if pyfftw else []) + (["ducc0"] if ducc0 else [])
    print(f"threads: {THREADS}; peers: {', '.join(peers)}; ratio = peer time / our time")
    columns = case_columns + ["ours (us)", "GFLOP/s"] + peers + ["target"]
    print("| " + " | ".join(columns) + " |")
    print("|" + "---|" * len(columns))
    return peers


def report_case(labels, times, peers, rows, flops):
    """Prints one row of the report; returns whether the case meets the target: batches beat the
    fastest peer and scipy by 1.5x, single rows are within 1.5x of the fastest peer."""
    ours = times["welkor"]
    ratios = {p: times[p] / ours for p in peers}
    vs_fastest = min(ratios.values())  # the fastest peer's time over ours
    if rows == 1:
        ok = vs_fastest >= 1 / 1.5
    else:
        ok = vs_fastest >= 1.0 and ratios["scipy"] >= 1.5
    cells = [str(v) for v in labels] + [f"{ours * 1e6:.1f}", f"{flops / ours / 1e9:.1f}"]
    cells += [f"{ratios[p]:.2f}" for p in peers] + ["yes" if ok else "NO"]
    print("| " + " | ".join(cells) + " |", flush=True)
    return ok


def main():
    args, sizes, budget = command_line(__doc__, SIZES)
    peers = print_header(["dtype", "n", "rows"])
    rng = np.random.default_rng(0)
    met = total = 0
    for dtype in (np.complex64, np.complex128):
        for n in sizes:
            for rows in batches(n, np.dtype(dtype).itemsize, args.quick):
                x = (rng.standard_normal((rows, n)) + 1j * rng.standard_normal((rows, n))).astype(dtype)
                times = {k: best_time(f, budget) for k, f in implementations(x).items()}
                flops = 5 * n * math.log2(max(n, 2)) * rows
                met += report_case([np.dtype(dtype).name, n, rows], times, peers, rows, flops)
                total += 1
    print(f"\ntarget met in {met} of {total} cases")


if __name__ == "__main__":
    main()
