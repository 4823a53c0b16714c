"""Speed of _cpu.cpu_rfft and _cpu.cpu_irfft side by side with numpy.fft, scipy.fft (workers = all
cores), pyFFTW (real-to-complex and complex-to-real plans made ahead with FFTW_MEASURE, the plans the
rfft/irfft builders make, all threads; planning time bounded on a busy machine) and ducc0
(r2c/c2r, all threads), in one process.

Per case (direction, precision, length n, rows) it prints our time per call, our GFLOP/s by the
2.5 N log2 N convention of real transforms, and each peer's time divided by ours (> 1 means we are
faster). Batched cases (16 rows and more) meet the target when we beat the fastest peer and scipy
by 1.5x; single rows when we are within 1.5x of the fastest peer.

    PYTHONPATH=build/<dir>/python python3 bench/bench_rfft.py [--quick] [--sizes 400,1021]
"""
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_fft import (THREADS, _cpu, batches, best_time, command_line, ducc0, np,  # noqa: E402
                       print_header, pyfftw, report_case, scipy)

# Powers of two, smooth even lengths, odd lengths on the tile engine (1001 = 7·11·13,
# 1025 = 5²·41 with a Rader pass) and Bluestein lengths (primes 1021, 10007; 2042 = 2·1021).
SIZES = [400, 512, 1024, 2048, 4096, 480, 1000, 65536, 1001, 1025, 1021, 10007, 2042]
PLANNING_LIMIT_S = 10.0  # bounds FFTW_MEASURE planning on a busy machine


def fftw_plan(src, dst, direction):
    """The execute method of a planned transform of the rows of src into dst."""
    a = pyfftw.empty_aligned(src.shape, dtype=src.dtype)
    b = pyfftw.empty_aligned(dst.shape, dtype=dst.dtype)
    plan = pyfftw.FFTW(a, b, axes=(1,), direction=direction, flags=("FFTW_MEASURE",),
                       threads=THREADS, planning_timelimit=PLANNING_LIMIT_S)
    a[:] = src
    return plan.execute


def implementations(direction, x, X, n):
    if direction == "rfft":
        impls = {
            "welkor": lambda: _cpu.cpu_rfft(x),
            "numpy": lambda: np.fft.rfft(x, axis=1),
            "scipy": lambda: scipy.fft.rfft(x, axis=1, workers=THREADS),
        }
        if pyfftw is not None:
            impls["pyfftw"] = fftw_plan(x, X, "FFTW_FORWARD")
        if ducc0 is not None:
            impls["ducc0"] = lambda: ducc0.fft.r2c(x, axes=(1,), nthreads=THREADS)
        return impls
    impls = {
        "welkor": lambda: _cpu.cpu_irfft(X, n),
        "numpy": lambda: np.fft.irfft(X, n=n, axis=1),
        "scipy": lambda: scipy.fft.irfft(X, n=n, axis=1, workers=THREADS),
    }
    if pyfftw is not None:
        impls["pyfftw"] = fftw_plan(X, x, "FFTW_BACKWARD")
    if ducc0 is not None:
        impls["ducc0"] = lambda: ducc0.fft.c2r(X, axes=(1,), lastsize=n, inorm=2,
                                               nthreads=THREADS)
    return impls


def main():
    direction = (["--direction"], {"choices": ["rfft", "irfft"], "help": "only this direction"})
    args, sizes, budget = command_line(__doc__, SIZES, [direction])
    directions = [args.direction] if args.direction else ["rfft", "irfft"]
    peers = print_header(["op", "dtype", "n", "rows"])
    rng = np.random.default_rng(0)
    met = total = 0
    for direction in directions:
        for dtype in (np.float32, np.float64):
            cdtype = np.complex64 if dtype == np.float32 else np.complex128
            for n in sizes:
                for rows in batches(n, np.dtype(dtype).itemsize, args.quick):
                    x = rng.standard_normal((rows, n)).astype(dtype)
                    X = np.fft.rfft(x, axis=1).astype(cdtype)
                    impls = implementations(direction, x, X, n)
                    times = {k: best_time(f, budget) for k, f in impls.items()}
                    flops = 2.5 * n * math.log2(max(n, 2)) * rows
                    labels = [direction, np.dtype(dtype).name, n, rows]
                    met += report_case(labels, times, peers, rows, flops)
                    total += 1
    print(f"\ntarget met in {met} of {total} cases")


if __name__ == "__main__":
    main()
