"""Large batches against the machine's copy bandwidth: for each 32 MiB batch of short rows (--mib
sets another size), our time into a preallocated output (out=; rfft has none and reuses its pooled
output), our time into a fresh output (the host pool drained first, so every page is new),
pyFFTW's execute(), and the time of a plain copy of the input's bytes on as many threads
(np.copyto on equal slices, timed inside the threads), in one process. `copy/ours` is the
fraction of the copy bandwidth we reach.

    PYTHONPATH=build/<dir>/python python3 bench/bench_batch_memory.py [--threads 8] [--sizes 64,1024]
        [--mib 12]

(lengths above 4096 are skipped: their 32 MiB batches have few rows).
"""
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import (BIG_BYTES, best_time, fft_command_line, fftw_execute,  # noqa: E402
                    import_fft_peers)

peers = import_fft_peers()
np = peers.numpy

from welkor import _cpu  # noqa: E402

CASES = [("c2c", np.complex64), ("c2c", np.complex128), ("r2c", np.float64)]


class ThreadedCopy:
    """Copies src into dst on `threads` waiting threads, a slice each; a run's time runs from the
    first thread's start to the last one's end (the hand-off to the threads is not counted)."""

    def __init__(self, src, dst, threads):
        s, d = src.reshape(-1).view(np.uint8), dst.reshape(-1).view(np.uint8)
        cut = [s.size * i // threads for i in range(threads + 1)]
        self.parts = [(s[a:b], d[a:b]) for a, b in zip(cut, cut[1:])]
        self.go, self.done = threading.Barrier(threads + 1), threading.Barrier(threads + 1)
        self.spans = [(0.0, 0.0)] * threads
        self.stop = False
        for i in range(threads):
            threading.Thread(target=self._work, args=(i,), daemon=True).start()

    def _work(self, i):
        src, dst = self.parts[i]
        while True:
            self.go.wait()
            if self.stop:
                return
            t0 = time.perf_counter()
            np.copyto(dst, src)
            self.spans[i] = (t0, time.perf_counter())
            self.done.wait()

    def best(self, runs):
        times = []
        for _ in range(runs + 1):
            self.go.wait()
            self.done.wait()
            times.append(max(e for _, e in self.spans) - min(s for s, _ in self.spans))
        return min(times[1:])

    def close(self):
        self.stop = True
        self.go.wait()


def fresh_time(fn, runs):
    """Best time of fn with the host pool drained before each call."""
    best = float("inf")
    for _ in range(runs):
        _cpu.drain_pool()
        t0 = time.perf_counter()
        y = fn()
        best = min(best, time.perf_counter() - t0)
        del y
    return best


def main():
    args = fft_command_line(__doc__, [(["--mib"], {"type": float, "default": BIG_BYTES / 2**20,
                                                   "help": "batch size in MiB (default 32)"})])
    sizes = [n for n in args.sizes if n <= 4096]  # short rows: many per 32 MiB
    rng = np.random.default_rng(0)
    batch_bytes = int(args.mib * 2**20)
    print(f"threads: {args.threads}; {args.mib:g} MiB batches; times in us, best of several runs "
          "on a machine that may be shared; copy/ours = fraction of the copy bandwidth reached")
    print("| op | dtype | n | rows | ours out= | ours fresh | pyfftw | pyfftw/ours | copy | copy/ours |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for op, dtype in CASES:
        for n in sizes:
            rows = max(1, batch_bytes // (n * np.dtype(dtype).itemsize))
            if op == "c2c":
                x = (rng.standard_normal((rows, n)) + 1j * rng.standard_normal((rows, n))).astype(dtype)
                out = np.empty_like(x)
                ours = lambda: _cpu.cpu_fft(x, False, out)  # noqa: E731
                fresh = lambda: _cpu.cpu_fft(x, False)  # noqa: E731
                dst = np.empty_like(x)
            else:
                x = rng.standard_normal((rows, n)).astype(dtype)
                ours = fresh = lambda: _cpu.cpu_rfft(x)  # noqa: E731
                dst = np.empty((rows, n // 2 + 1), np.complex128)
            t_ours = best_time(ours, args.budget, runs=10)
            t_fresh = fresh_time(fresh, 5)
            t_fftw = float("nan")
            if peers.pyfftw:
                t_fftw = best_time(fftw_execute(peers.pyfftw, x, dst, "FFTW_FORWARD", args.threads),
                                   args.budget, runs=10)
            copier = ThreadedCopy(x, np.empty_like(x), args.threads)
            t_copy = copier.best(10)
            copier.close()
            print(f"| {op} | {np.dtype(dtype).name} | {n} | {rows} | {t_ours * 1e6:.0f} | "
                  f"{t_fresh * 1e6:.0f} | {t_fftw * 1e6:.0f} | {t_fftw / t_ours:.2f} | "
                  f"{t_copy * 1e6:.0f} | {t_copy / t_ours:.2f} |", flush=True)


if __name__ == "__main__":
    main()
