"""Speed of _cpu.cpu_rfft (r2c) and _cpu.cpu_irfft (c2r) side by side with numpy.fft, scipy.fft
(workers), pyFFTW (real-to-complex and complex-to-real FFTW_MEASURE plans made ahead, threads,
execute() on preallocated arrays) and ducc0.fft.r2c / c2r (nthreads), in one process, every side
with the same thread count, reading the same 64-byte-aligned input.

The grid: float32 and float64 rows of n in {64, 256, 512, 1000, 1024, 4096, 65536, 97, 1021,
10007}, in batches of 1 row, 16 rows and about 32 MiB of real rows. Per case it prints our time
per call, our GFLOP/s by the 2.5 N log2 N convention of real transforms, each peer's time divided
by ours (> 1 means we are faster) and the best peer, then the cases that miss a bar (see
timing.FftReport), each timed again in alternated rounds of ours and the peer (--recheck-rounds,
0 skips it).
With several threads, the lengths that miss are then timed again with every side on one thread
(in a fresh process), which tells a peer faster per core from a loss in threading; --no-explain
skips that.

    PYTHONPATH=build/<dir>/python python3 bench/bench_rfft.py [--quick] [--sizes 400,1021] \
        [--threads 2] [--direction r2c|c2r]
"""
import functools
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import (FftReport, aligned_like, case_name, fft_command_line,  # noqa: E402
                    fft_implementations, grid_batches, import_fft_peers, run_grid)

peers = import_fft_peers()
np = peers.numpy

from welkor import _cpu  # noqa: E402


def implementations(direction, x, X, threads):
    """Every side's transform of direction r2c (x to X) or c2r (X to x)."""
    n = x.shape[1]
    ducc = peers.ducc0.fft if peers.ducc0 else None
    if direction == "r2c":
        return fft_implementations(peers, functools.partial(_cpu.cpu_rfft, x), x, X, threads,
                                   np.fft.rfft, peers.scipy.fft.rfft, "FFTW_FORWARD",
                                   ducc and ducc.r2c)
    return fft_implementations(peers, functools.partial(_cpu.cpu_irfft, X, n), X, x, threads,
                               np.fft.irfft, peers.scipy.fft.irfft, "FFTW_BACKWARD",
                               ducc and ducc.c2r, np_kwargs={"n": n},
                               ducc_kwargs={"lastsize": n, "inorm": 2})


def cases(args, only=None):
    """The grid's cases (see timing.run_grid), those named in `only` where it is given."""
    rng = np.random.default_rng(0)
    for direction in args.directions:
        for dtype in (np.float32, np.float64):
            for n in args.sizes:
                for rows, big in grid_batches(n, np.dtype(dtype).itemsize, args.quick):
                    labels = [direction, np.dtype(dtype).name, n, rows]
                    if only is not None and case_name(labels) not in only:
                        continue
                    x = aligned_like(rng.standard_normal((rows, n)).astype(dtype))
                    X = aligned_like(np.fft.rfft(x, axis=1).astype(np.result_type(dtype, np.complex64)))
                    flops = 2.5 * n * math.log2(max(n, 2)) * rows
                    yield (labels, n, rows, big,
                           functools.partial(implementations, direction, x, X, args.threads),
                           flops)


def main():
    direction = (["--direction"], {"choices": ["r2c", "c2r"], "help": "only this direction"})
    args = fft_command_line(__doc__, [direction])
    args.directions = [args.direction] if args.direction else ["r2c", "c2r"]
    run_grid(FftReport(["op", "dtype", "n", "rows"], peers.names, args.threads),
             functools.partial(cases, args), args)


if __name__ == "__main__":
    main()
