"""Speed of _cpu.cqt_run (complex and magnitude) and _cpu.chroma_run against librosa.cqt and
librosa.feature.chroma_cqt, with the same thread count (librosa's BLAS is limited to it through
threadpoolctl when that is installed).

Workload: a batch of 8 float32 signals of 30 s at 22.05 kHz, 84 bins from C1 (7 octaves of 12),
hop 512. Our plan is laid out as librosa lays out its transform and uses librosa's own filters
(tests/python/cqt_ref.py: librosa_plan) sparsified as librosa sparsifies them (quantile 0.01),
on a 65-tap half-band decimation pyramid; librosa runs with its defaults (sparsity 0.01, soxr_hq
resampling). Prints the best time per call in
milliseconds and the ratio librosa time / our time.

    PYTHONPATH=build/<dir>/python python3 bench/bench_cqt.py [--quick] [--threads N]

--quick times 5 s signals with a shorter budget; --threads sets our thread count (0, the default,
means one per physical core).
"""
import contextlib
import os
import sys

import numpy as np

from welkor import _cpu

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
from cqt_ref import halfband_taps, librosa_plan, plan_frames  # noqa: E402
from timing import best_time, parse_bench_args, print_table_header, table_row  # noqa: E402

import librosa  # noqa: E402

try:
    from threadpoolctl import threadpool_limits
except ImportError:  # pragma: no cover - optional
    threadpool_limits = None

BATCH, SR, HOP, N_BINS = 8, 22050, 512, 84


def chroma_classes(n_bins, bins_per_octave=12):
    """Bin j from C1 belongs to pitch class j mod 12 (C = 0), as chroma_cqt folds it."""
    return np.arange(n_bins) % bins_per_octave


def main():
    args = parse_bench_args("5 s signals, shorter budget")
    threads = _cpu.max_parallelism()
    seconds, budget = (5, 0.5) if args.quick else (30, 2.0)

    y = np.random.default_rng(0).standard_normal((BATCH, seconds * SR)).astype(np.float32)
    fmin = librosa.note_to_hz("C1")
    n_levels, octs, n_bins = librosa_plan(librosa, SR, HOP, fmin, N_BINS, sparsity=0.01)
    taps = halfband_taps()
    nf = plan_frames(y.shape[1], octs)
    classes = chroma_classes(n_bins)

    ours = {
        "cqt complex": lambda: _cpu.cqt_run(y, n_levels, octs, taps, n_bins, nf, "complex"),
        "cqt magnitude": lambda: _cpu.cqt_run(y, n_levels, octs, taps, n_bins, nf, "magnitude"),
        "chroma": lambda: _cpu.chroma_run(y, n_levels, octs, taps, classes, n_bins, 12, nf),
    }
    lr_cqt = lambda: librosa.cqt(y, sr=SR, hop_length=HOP, fmin=fmin, n_bins=n_bins)  # noqa
    theirs = {
        "cqt complex": lr_cqt,
        "cqt magnitude": lambda: np.abs(lr_cqt()),
        "chroma": lambda: librosa.feature.chroma_cqt(y=y, sr=SR, hop_length=HOP, fmin=fmin,
                                                     n_octaves=7, bins_per_octave=12),
    }

    # Guard: the timed calls compute the same transform (top octave: same definition).
    a = ours["cqt complex"]()
    b = lr_cqt()
    top = slice(n_bins - 12, n_bins)
    m = min(a.shape[-1], b.shape[-1])
    err = np.abs(a[:, top, :m] - b[:, top, :m]).max() / np.abs(b[:, top]).max()
    assert err < 1e-2, f"top octave disagrees with librosa: {err:.2e}"

    limit = threadpool_limits(threads) if threadpool_limits else contextlib.nullcontext()
    print(f"batch {BATCH} x {seconds} s float32 at {SR} Hz, {n_bins} bins, hop {HOP}, "
          f"{threads} threads (librosa BLAS limited: {threadpool_limits is not None})\n")
    print_table_header(["operation", "welkor ms", "librosa ms", "ratio"])
    with limit:
        for name in ours:
            t_ours = best_time(ours[name], budget)
            t_theirs = best_time(theirs[name], budget)
            print(table_row([name, f"{t_ours * 1e3:.1f}", f"{t_theirs * 1e3:.1f}",
                             f"{t_theirs / t_ours:.1f}x"]))


if __name__ == "__main__":
    main()
