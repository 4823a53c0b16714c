"""Speed of _cpu.conv_run and _cpu.conv_cplx_run (full convolution of a batch of rows with one
kernel row) side by side with scipy.signal.fftconvolve and scipy.signal.oaconvolve (axes=-1, with
scipy.fft.set_workers at our thread count) and torch.nn.functional.conv1d when torch is installed,
in one process.

Cases: 64 rows of 2^16 samples, kernels of 1024 and 2^15 taps, float32 and float64, real and
complex. Our transform length is the smallest length >= n + m - 1 that is a multiple of 8 made of
2, 3, 5 and 7 (the host package's choice). Per case it prints our time per call and each peer's
time divided by ours (> 1 means we are faster). Target: at least 3x both scipy functions on the
long kernels.

    PYTHONPATH=build/<dir>/python python3 bench/bench_conv.py [--quick] [--threads N]

--threads N runs every side with N threads (our engine pool, our parallel_for, scipy's workers,
torch); the default is one per CPU.
"""
import argparse
import os
import sys

import numpy as np
import scipy.fft
import scipy.signal

try:
    import torch
except ImportError:  # optional peer
    torch = None

from welkor import _cpu

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import best_time  # noqa: E402

THREADS = os.cpu_count() or 1  # replaced by --threads before anything runs
ROWS, N = 64, 1 << 16
KERNELS = [1024, 1 << 15]
LONG_KERNEL = 1 << 15
TARGET = 3.0


def smooth_length(n):
    """Smallest multiple of 8 >= n whose other factors are 2, 3, 5 and 7."""
    k = (n + 7) // 8 * 8
    while True:
        r = k
        for p in (2, 3, 5, 7):
            while r % p == 0:
                r //= p
        if r == 1:
            return k
        k += 8


def scipy_peer(fn, a, b):
    def run():
        with scipy.fft.set_workers(THREADS):
            return fn(a, b, mode="full", axes=-1)
    return run


def torch_peer(a, b):
    """conv1d is a correlation: the flipped kernel, padded by m - 1 on both sides, gives the full
    convolution. Complex rows are left to the other peers."""
    if torch is None or np.iscomplexobj(a):
        return None
    torch.set_num_threads(THREADS)
    x = torch.from_numpy(a).unsqueeze(1)
    w = torch.from_numpy(np.ascontiguousarray(b[:, ::-1])).unsqueeze(1)
    m = b.shape[1]
    return lambda: torch.nn.functional.conv1d(x, w, padding=m - 1)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="shorter timing")
    ap.add_argument("--threads", type=int, default=0, help="threads of every side, 0 = all CPUs")
    args = ap.parse_args()
    global THREADS
    if args.threads > 0:
        THREADS = args.threads
        os.environ["WELKOR_CPU_THREADS"] = str(THREADS)  # read when the engine pool starts
    _cpu.set_num_threads(THREADS)
    budget = 0.3 if args.quick else 1.5
    peers = ["fftconvolve", "oaconvolve"] + (["torch"] if torch is not None else [])
    print(f"threads: {THREADS} on every side; ratio = peer time / our time")
    columns = ["kind", "dtype", "rows x n", "taps", "nf", "ours (ms)"] + peers + ["target"]
    print("| " + " | ".join(columns) + " |")
    print("|" + "---|" * len(columns))
    rng = np.random.default_rng(0)
    met = total = 0
    for cplx in (False, True):
        for dtype in (np.float32, np.float64):
            wdt = np.result_type(dtype, np.complex64) if cplx else dtype
            for m in KERNELS:
                a = rng.standard_normal((ROWS, N))
                b = rng.standard_normal((1, m))
                if cplx:
                    a = a + 1j * rng.standard_normal(a.shape)
                    b = b + 1j * rng.standard_normal(b.shape)
                a, b = a.astype(wdt), b.astype(wdt)
                full = N + m - 1
                nf = smooth_length(full)
                ours = _cpu.conv_cplx_run if cplx else _cpu.conv_run
                impls = {"welkor": lambda: ours(a, b, nf, 0, full),
                         "fftconvolve": scipy_peer(scipy.signal.fftconvolve, a, b),
                         "oaconvolve": scipy_peer(scipy.signal.oaconvolve, a, b)}
                if "torch" in peers:
                    impls["torch"] = torch_peer(a, b)
                want = impls["fftconvolve"]()
                got = impls["welkor"]()
                err = np.abs(got - want).max() / np.abs(want).max()
                assert err < (1e-4 if dtype == np.float32 else 1e-10), err
                times = {k: best_time(f, budget) for k, f in impls.items() if f is not None}
                ratios = {p: times[p] / times["welkor"] for p in peers if p in times}
                ok = None
                if m == LONG_KERNEL:
                    ok = min(ratios["fftconvolve"], ratios["oaconvolve"]) >= TARGET
                    met += ok
                    total += 1
                cells = ["complex" if cplx else "real", np.dtype(wdt).name, f"{ROWS} x {N}", m,
                         nf, f"{times['welkor'] * 1e3:.2f}"]
                cells += [f"{ratios[p]:.2f}" if p in ratios else "-" for p in peers]
                cells += ["-" if ok is None else ("yes" if ok else "NO")]
                print("| " + " | ".join(str(c) for c in cells) + " |", flush=True)
    print(f"\ntarget (>= {TARGET}x scipy on {LONG_KERNEL}-tap kernels) met in {met} of {total} cases")


if __name__ == "__main__":
    main()
