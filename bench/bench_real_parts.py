"""Per-core times of _cpu.cpu_rfft / cpu_irfft on batches of real rows next to pyFFTW's execute()
(FFTW_MEASURE plan, one thread, preallocated aligned arrays), and of _cpu.cpu_fft on the
half-length complex rows that our real paths transform: what is left of the real call is the
split (rfft) or merge (irfft) pass and the call's own cost, which includes its output (the real
calls take none from the caller; cpu_fft and pyFFTW write into preallocated arrays). Even lengths
only. One process, sides interleaved per repeat, medians per call.

    WELKOR_CPU_THREADS=1 WELKOR_NUM_THREADS=1 PYTHONPATH=build/<dir>/python \
        taskset -c K chrt -f 50 python3 bench/bench_real_parts.py [--sizes 256,1024] [--rows 16]
"""
import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import aligned_like, fftw_execute, import_fft_peers  # noqa: E402

peers = import_fft_peers()
np = peers.numpy
from welkor import _cpu  # noqa: E402


def per_call_us(fn, calls):
    t0 = time.perf_counter_ns()
    for _ in range(calls):
        fn()
    return (time.perf_counter_ns() - t0) / calls / 1e3


def sides(direction, dtype, n, rows, rng):
    x = aligned_like(rng.standard_normal((rows, n)).astype(dtype))
    X = aligned_like(np.fft.rfft(x, axis=1).astype(np.result_type(dtype, np.complex64)))
    m = n // 2
    z = aligned_like(x.view(X.dtype).reshape(rows, m))  # the half-length complex rows
    zo = aligned_like(z, values=False)
    inverse = direction == "c2r"
    if inverse:
        ours = lambda: _cpu.cpu_irfft(X, n)  # noqa: E731
        fftw = fftw_execute(peers.pyfftw, X, aligned_like(x, values=False), "FFTW_BACKWARD", 1)
    else:
        ours = lambda: _cpu.cpu_rfft(x)  # noqa: E731
        fftw = fftw_execute(peers.pyfftw, x, aligned_like(X, values=False), "FFTW_FORWARD", 1)
    half = lambda: _cpu.cpu_fft(z, inverse, zo)  # noqa: E731
    return {"ours": ours, "half c2c": half, "pyfftw": fftw}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="256,512,1024,4096")
    ap.add_argument("--rows", type=int, default=16)
    ap.add_argument("--dtype", default="float64")
    ap.add_argument("--directions", default="r2c,c2r")
    ap.add_argument("--repeats", type=int, default=201)
    ap.add_argument("--budget-us", type=float, default=200.0, help="time per sample")
    a = ap.parse_args()
    rng = np.random.default_rng(0)
    print(f"{'case':>22} {'ours us':>9} {'half us':>9} {'rest us':>9} {'pyfftw us':>9} "
          f"{'fftw/ours':>9}")
    for direction in a.directions.split(","):
        for n in map(int, a.sizes.split(",")):
            fns = sides(direction, np.dtype(a.dtype), n, a.rows, rng)
            for fn in fns.values():  # warm up: plans, caches, clocks
                per_call_us(fn, 200)
            calls = {k: max(1, int(a.budget_us / per_call_us(fn, 50))) for k, fn in fns.items()}
            samples = {k: [] for k in fns}
            for _ in range(a.repeats):
                for k, fn in fns.items():
                    samples[k].append(per_call_us(fn, calls[k]))
            med = {k: statistics.median(v) for k, v in samples.items()}
            print(f"{direction + ' ' + a.dtype + ' ' + str(n) + 'x' + str(a.rows):>22} "
                  f"{med['ours']:9.3f} {med['half c2c']:9.3f} {med['ours'] - med['half c2c']:9.3f} "
                  f"{med['pyfftw']:9.3f} {med['pyfftw'] / med['ours']:9.3f}")


if __name__ == "__main__":
    main()
