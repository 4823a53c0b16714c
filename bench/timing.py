"""Timing, command line, table and memory helpers shared by the benchmark scripts."""
import argparse
import json
import subprocess
import sys
import time


def best_time(fn, budget):
    """Best of five timed runs of fn, each repeating it for about budget / 5 seconds."""
    fn()
    t0 = time.perf_counter()
    fn()
    once = max(time.perf_counter() - t0, 1e-7)
    reps = max(1, int(budget / 5 / once))
    best = float("inf")
    for _ in range(5):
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
