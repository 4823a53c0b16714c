"""Speed of _cpu.cpu_fft (complex forward transform of rows) side by side with numpy.fft,
scipy.fft (workers), pyFFTW (FFTW_MEASURE plans made ahead, threads, execute() on preallocated
arrays) and ducc0.fft.c2c (nthreads), in one process, every side with the same thread count,
reading the same 64-byte-aligned input.

The grid: complex64 and complex128 rows of n in {64, 256, 512, 1000, 1024, 4096, 65536, 97,
1021, 10007}, in batches of 1 row, 16 rows and about 32 MiB of rows. Per case it prints our time
per call, our GFLOP/s by the 5 N log2 N convention, each peer's time divided by ours (> 1 means
we are faster) and the best peer, then the cases that miss a bar (see timing.FftReport), each
timed again in alternated rounds of ours and the peer (--recheck-rounds, 0 skips it).
With several threads, the lengths that miss are then timed again with every side on one thread
(in a fresh process), which tells a peer faster per core from a loss in threading; --no-explain
skips that.

    PYTHONPATH=build/<dir>/python python3 bench/bench_fft.py [--quick] [--sizes 64,1024] [--threads 2]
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


def implementations(x, threads):
    """Every side's forward transform of the rows of x."""
    ours = functools.partial(_cpu.cpu_fft, x, False, aligned_like(x, values=False))
    return fft_implementations(peers, ours, x, x, threads, np.fft.fft, peers.scipy.fft.fft,
                               "FFTW_FORWARD", peers.ducc0 and peers.ducc0.fft.c2c,
                               ducc_kwargs={"forward": True})


def cases(args, only=None):
    """The grid's cases (see timing.run_grid), those named in `only` where it is given."""
    rng = np.random.default_rng(0)
    for dtype in (np.complex64, np.complex128):
        for n in args.sizes:
            for rows, big in grid_batches(n, np.dtype(dtype).itemsize, args.quick):
                labels = ["c2c", np.dtype(dtype).name, n, rows]
                if only is not None and case_name(labels) not in only:
                    continue
                x = aligned_like((rng.standard_normal((rows, n)) + 1j * rng.standard_normal((rows, n))).astype(dtype))
                flops = 5 * n * math.log2(max(n, 2)) * rows
                yield (labels, n, rows, big, functools.partial(implementations, x, args.threads),
                       flops)


def main():
    args = fft_command_line(__doc__)
    run_grid(FftReport(["op", "dtype", "n", "rows"], peers.names, args.threads),
             functools.partial(cases, args), args)


if __name__ == "__main__":
    main()
