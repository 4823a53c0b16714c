"""Timing, command line, table and memory helpers shared by the benchmark scripts."""
import argparse
import functools
import json
import os
import subprocess
import sys
import time


def best_time(fn, budget, runs=5):
    """Best of `runs` timed runs of fn, each repeating it for about budget / runs seconds."""
    fn()
    t0 = time.perf_counter()
    fn()
    once = max(time.perf_counter() - t0, 1e-7)
    reps = max(1, int(budget / runs / once))
    best = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        for _ in range(reps):
            fn()
        best = min(best, (time.perf_counter() - t0) / reps)
    return best


def parse_bench_args(quick_help="shorter timing budget"):
    """--quick and --threads; sets our thread count (0 = one per physical core) before returning."""
    from welkor import _cpu

    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help=quick_help)
    ap.add_argument("--threads", type=int, default=0, help="thread count, 0 = automatic")
    args = ap.parse_args()
    _cpu.set_num_threads(args.threads)
    return args


def table_row(cells):
    """One Markdown table row."""
    return "| " + " | ".join(str(c) for c in cells) + " |"


def print_table_header(columns):
    print(table_row(columns))
    print("|" + "---|" * len(columns))


# Run before a probe's timed call: `status` reads /proc/self/status, `reset_peak` restarts the
# peak (VmHWM) from the current resident size.
_PEAK_PRELUDE = """
import json, sys
import numpy as np
from welkor import _cpu
ARGS = json.loads(sys.argv[1])

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key))

def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return status("VmRSS:")

def report(before, out):
    print(json.dumps([(status("VmHWM:") - before) / 1024, out.nbytes / 2**20]))
"""


def peak_rss(probe, args):
    """Runs probe (Python source with ARGS, status, reset_peak and report in scope) in a fresh
    process; returns what it reports: (peak RSS added MiB, output MiB)."""
    res = subprocess.run([sys.executable, "-c", _PEAK_PRELUDE + probe, json.dumps(args)],
                         capture_output=True, text=True, check=True)
    return json.loads(res.stdout)


# ---- The FFT grid of bench_fft.py and bench_rfft.py ----

GRID_SIZES = [64, 256, 512, 1000, 1024, 4096, 65536, 97, 1021, 10007]
BIG_BYTES = 32 << 20  # the large batch of every length
PLANNING_LIMIT_S = 10.0  # bounds pyFFTW's FFTW_MEASURE planning on a busy machine
LONG_ROW = 4096  # single rows from this length on must beat every peer


def use_threads(threads):
    """Runs ours with `threads` threads. Our FFT engine sizes its job pool once, from
    WELKOR_CPU_THREADS, when the process first transforms, and parallel_for starts from
    WELKOR_NUM_THREADS; no call resizes the engine pool later. So unless both are already set to
    `threads`, this script is run again with them set, and ours and the peers still share one
    process."""
    want = str(threads)
    if os.environ.get("WELKOR_CPU_THREADS") == want and os.environ.get("WELKOR_NUM_THREADS") == want:
        return
    env = dict(os.environ, WELKOR_CPU_THREADS=want, WELKOR_NUM_THREADS=want)
    sys.stdout.flush()
    os.execve(sys.executable, [sys.executable] + sys.argv, env)


def fft_command_line(doc, extra_arguments=()):
    """Parses the options of the FFT grid scripts (and `extra_arguments`, pairs of flags and
    add_argument options); settles our thread count first (see use_threads). The result has
    quick, threads, sizes (list of lengths) and budget (seconds of timing per implementation)."""
    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="skip the 32 MiB batches, shorter timing")
    ap.add_argument("--sizes", help="comma-separated lengths instead of the issue's grid")
    ap.add_argument("--threads", type=int, default=os.cpu_count() or 1,
                    help="threads of ours and of every peer (default: all cores)")
    ap.add_argument("--passes", type=int, default=2,
                    help="passes over the grid; each side's time is its best over all passes")
    ap.add_argument("--no-explain", action="store_true",
                    help="skip the one-thread rerun that measures why each case misses its bar")
    ap.add_argument("--recheck-rounds", type=int, default=5,
                    help="alternated rounds timing each miss again (0: no recheck)")
    ap.add_argument("--ratios-json", action="store_true", help=argparse.SUPPRESS)
    for flags, options in extra_arguments:
        ap.add_argument(*flags, **options)
    args = ap.parse_args()
    args.threads = max(1, args.threads)
    args.passes = max(1, args.passes)
    use_threads(args.threads)
    args.sizes = [int(s) for s in args.sizes.split(",")] if args.sizes else GRID_SIZES
    args.budget = 0.1 if args.quick else 0.3
    return args


def import_fft_peers():
    """numpy, scipy.fft and the optional pyfftw and ducc0 (None when missing), and `names`, the
    names of the installed peers in report order; imported with the
    OpenBLAS tuning variables unset: they take effect at library load, and the peers run with
    their own defaults. The variables are put back before our module is loaded."""
    import types

    saved = {k: os.environ.pop(k) for k in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE") if k in os.environ}
    import numpy
    import scipy.fft

    peers = types.SimpleNamespace(numpy=numpy, scipy=scipy, pyfftw=None, ducc0=None)
    try:
        import pyfftw
        peers.pyfftw = pyfftw
    except ImportError:
        pass
    try:
        import ducc0
        peers.ducc0 = ducc0
    except ImportError:
        pass
    os.environ.update(saved)
    peers.names = ["numpy", "scipy"] + [p for p in ("pyfftw", "ducc0") if getattr(peers, p)]
    return peers


ALIGN_BYTES = 64


def aligned_like(a, values=True):
    """An array of a's shape and dtype starting on a 64-byte boundary, as pyFFTW's planned arrays
    do (NumPy's own large arrays start 16 bytes past one), holding a's values unless `values` is
    false. Every side of a grid reads such arrays (and writes them where it takes an output), so
    none gains from its placement."""
    import numpy

    buf = numpy.empty(a.nbytes + ALIGN_BYTES, dtype=numpy.uint8)
    start = -buf.ctypes.data % ALIGN_BYTES
    out = buf[start:start + a.nbytes].view(a.dtype).reshape(a.shape)
    if values:
        out[...] = a
    return out


def fftw_execute(pyfftw, src, dst, direction, threads):
    """The execute method of a pyFFTW plan of the rows of src into dst, made ahead with
    FFTW_MEASURE on aligned copies (src's values are copied in after planning)."""
    a = pyfftw.empty_aligned(src.shape, dtype=src.dtype)
    b = pyfftw.empty_aligned(dst.shape, dtype=dst.dtype)
    plan = pyfftw.FFTW(a, b, axes=(1,), direction=direction, flags=("FFTW_MEASURE",),
                       threads=threads, planning_timelimit=PLANNING_LIMIT_S)
    a[:] = src
    return plan.execute


def fft_implementations(peers, ours, src, dst, threads, numpy_fn, scipy_fn, fftw_direction,
                        ducc_fn, np_kwargs=None, ducc_kwargs=None):
    """Every side's transform of the rows of src into an array like dst, each into its own
    preallocated output where it takes one: ours (a callable), numpy_fn and scipy_fn called as
    fn(src, axis=1, **np_kwargs), pyFFTW's plan in fftw_direction, ducc_fn(src, axes=(1,),
    **ducc_kwargs)."""
    np_kwargs, ducc_kwargs = np_kwargs or {}, ducc_kwargs or {}
    new_out = functools.partial(aligned_like, values=False)
    impls = {
        "welkor": ours,
        "numpy": functools.partial(numpy_fn, src, axis=1, out=new_out(dst), **np_kwargs),
        "scipy": functools.partial(scipy_fn, src, axis=1, workers=threads, **np_kwargs),
    }
    if peers.pyfftw:
        impls["pyfftw"] = fftw_execute(peers.pyfftw, src, new_out(dst), fftw_direction, threads)
    if peers.ducc0:
        impls["ducc0"] = functools.partial(ducc_fn, src, axes=(1,), nthreads=threads,
                                           out=new_out(dst), **ducc_kwargs)
    return impls


def grid_batches(n, itemsize, quick):
    """The batches of one length as (rows, whether it is the 32 MiB batch): one row, 16 rows and
    about 32 MiB of rows of n items of itemsize bytes."""
    big = [] if quick else [(max(1, BIG_BYTES // (n * itemsize)), True)]
    return [(1, False), (16, False)] + big


class FftReport:
    """Prints the grid, one row per case (ratio = peer time / our time, > 1 means we are
    faster), and at the end the cases that miss a bar:
      - batches of 16 rows and more, and single rows of n >= 4096: at least 1.0x the best peer;
      - 32 MiB batches: at least 1.5x scipy;
      - the other single rows (the per-call cost): within 2x of pyFFTW's execute."""

    def __init__(self, case_columns, peers, threads):
        self.peers = peers
        self.misses = []  # (labels, our time, [(text, the peer missed against, its bar)])
        self.ratios = {}  # case name -> {peer: ratio}
        self.total = 0
        print(f"threads: {threads} for ours and every peer; peers: {', '.join(peers)}; "
              "ratio = peer time / our time; best of 10 runs in every pass over the grid, on a machine "
              "that may be shared")
        print_table_header(case_columns + ["ours (us)", "GFLOP/s"] + peers + ["best peer", "bar"])

    def add(self, labels, n, rows, big, times, flops):
        ours = times["welkor"]
        ratios = {p: times[p] / ours for p in self.peers}
        best = min(ratios, key=ratios.get)
        missed = []

        def check(peer, bar, name, note=""):
            if ratios[peer] < bar:
                missed.append((f"{ratios[peer]:.2f}x {name} < {bar}{note}", peer, bar))

        if rows >= 16 or n >= LONG_ROW:
            check(best, 1.0, f"best peer ({best})")
        elif "pyfftw" in ratios:
            check("pyfftw", 0.5, "pyfftw", " (per-call cost)")
        if big:
            check("scipy", 1.5, "scipy")
        self.total += 1
        self.ratios[case_name(labels)] = ratios
        if missed:
            self.misses.append((labels, ours, missed))
        cells = list(labels) + [f"{ours * 1e6:.2f}", f"{flops / ours / 1e9:.1f}"]
        cells += [f"{ratios[p]:.2f}" for p in self.peers]
        cells += [f"{best} {ratios[best]:.2f}", "MISS" if missed else "ok"]
        print(table_row(cells), flush=True)

    def finish(self):
        print(f"\nbar met in {self.total - len(self.misses)} of {self.total} cases")
        for labels, ours, missed in self.misses:
            print(f"- {case_name(labels)} ({ours * 1e6:.2f} us): {'; '.join(t for t, _, _ in missed)}")

    def recheck(self, make_cases, budget, rounds):
        """Times each missed case again, ours and each peer it missed against alternated in
        `rounds` fresh rounds (best of 10 runs each), and prints the median of the rounds' ratios
        and their range: a miss that the run's noise made (a stretch of a shared machine running
        one side slow) does not come back in the median."""
        by_case = {case_name(labels): missed for labels, _, missed in self.misses}
        if not by_case:
            return
        print(f"\nrecheck of each miss: {rounds} rounds of ours and the peer alternated "
              "(median ratio, range)")
        held = set()  # cases still missing a bar
        for labels, _, _, _, make_impls, _ in make_cases(only=set(by_case)):
            name, impls = case_name(labels), make_impls()
            for text, peer, bar in by_case[name]:
                ratios = []
                for _ in range(rounds):
                    ours = best_time(impls["welkor"], budget, runs=10)
                    ratios.append(best_time(impls[peer], budget, runs=10) / ours)
                ratios.sort()
                median = ratios[len(ratios) // 2]
                verdict = "misses again" if median < bar else "met"
                if median < bar:
                    held.add(name)
                print(f"- {name} ({text}): {peer} {median:.2f} "
                      f"({ratios[0]:.2f}-{ratios[-1]:.2f}): {verdict}")
        print(f"bar met in {self.total - len(held)} of {self.total} cases after the recheck")

    def explain(self, one_thread):
        """Prints, for each miss, the ratio to the same peer with every side on one thread
        (`one_thread`: case name -> {peer: ratio}): below the missed bar the case misses on one
        core too (the peer faster per core below 1, ours faster but by less than the bar from 1);
        from the bar on it is met with every side on one thread."""
        print("\nmeasured reason of each miss: the same case with every side on one thread "
              "(ratio = peer time / ours)")
        for labels, _, missed in self.misses:
            for text, peer, bar in missed:
                r = one_thread.get(case_name(labels), {}).get(peer)
                if r is None:
                    reason = "not measured"
                elif r >= bar:
                    reason = f"one thread {peer} {r:.2f}: met with every side on one thread"
                elif r < 1.0:
                    reason = f"one thread {peer} {r:.2f}: the peer is faster per core"
                else:
                    reason = (f"one thread {peer} {r:.2f}: ours is faster per core, but by less "
                              f"than {bar}x")
                print(f"- {case_name(labels)} ({text}): {reason}")


def case_name(labels):
    return " ".join(str(v) for v in labels)


def one_thread_ratios(sizes):
    """The ratios of every case of `sizes` with every side on one thread: this script run again
    with --threads 1 in a fresh process (our pool is sized once per process)."""
    argv, options = [], iter(sys.argv[1:])
    for a in options:  # the caller's options less its thread count and lengths
        if a in ("--threads", "--sizes"):
            next(options, None)
        elif not a.startswith(("--threads=", "--sizes=")):
            argv.append(a)
    cmd = [sys.executable, sys.argv[0], *argv, "--threads", "1", "--ratios-json",
           "--sizes", ",".join(str(n) for n in sorted(set(sizes)))]
    env = {k: v for k, v in os.environ.items() if k not in ("WELKOR_CPU_THREADS", "WELKOR_NUM_THREADS")}
    res = subprocess.run(cmd, capture_output=True, text=True, check=True, env=env)
    return json.loads(res.stdout.strip().splitlines()[-1])


def run_grid(report, make_cases, args):
    """Times every case of make_cases(only=None), an iterable of tuples (labels, n, rows, big,
    a function making the implementations by name, flop count; only: the names of the cases to
    make, None for all), with best-of-10 timing of each implementation in turn, args.passes times
    over the whole grid, and reports each side's best over the passes. On a shared machine a call
    can run twice as slow for a second or so; a pass later in the run seldom meets such a stretch
    on the same side of the same case again. The cases that miss are then timed again
    (FftReport.recheck) and, with several threads, on one thread (see FftReport.explain)."""
    grid = {}  # case name -> ((labels, n, rows, big, flops), best time by side)
    for p in range(args.passes):
        print(f"pass {p + 1} of {args.passes}", file=sys.stderr, flush=True)
        for labels, n, rows, big, make_impls, flops in make_cases():
            _, best = grid.setdefault(case_name(labels), ((labels, n, rows, big, flops), {}))
            for name, fn in make_impls().items():
                t = best_time(fn, args.budget, runs=10)
                best[name] = min(t, best.get(name, t))
    for (labels, n, rows, big, flops), times in grid.values():
        report.add(labels, n, rows, big, times, flops)
    report.finish()
    if args.ratios_json:
        print(json.dumps(report.ratios))
        return
    if args.recheck_rounds > 0:
        report.recheck(make_cases, args.budget, args.recheck_rounds)
    if report.misses and args.threads > 1 and not args.no_explain:
        report.explain(one_thread_ratios([labels[2] for labels, _, _ in report.misses]))
