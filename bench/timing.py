"""Timing helper shared by the benchmark scripts."""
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
