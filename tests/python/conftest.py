import os
import re
import subprocess
import sys
import threading
import tracemalloc

import numpy as np
import pytest


def run_python(code, env_extra=None, env_drop=()):
    """Runs `code` in a fresh interpreter (settings read once at load need their own process)."""
    env = dict(os.environ)
    for name in env_drop:
        env.pop(name, None)
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=120)


@pytest.fixture
def python_subprocess():
    return run_python


def _digests_by_thread_count(script, counts=("1", "3", "8")):
    """The stdout of `script` (a digest of results) under each job-pool size: one process each,
    since the pool size is read once per process. A set of one element means equal bits."""
    digests = set()
    for threads in counts:
        res = run_python(script, {"WELKOR_CPU_THREADS": threads})
        assert res.returncode == 0, res.stderr
        digests.add(res.stdout.strip())
    return digests


@pytest.fixture
def digests_by_thread_count():
    return _digests_by_thread_count


def _run_in_threads(worker, count):
    """Runs worker(0) .. worker(count - 1) in as many Python threads at once and joins them."""
    threads = [threading.Thread(target=worker, args=(s,)) for s in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


@pytest.fixture
def run_in_threads():
    return _run_in_threads


def _traced_peak(f):
    """The most memory f() held at once beyond what was held before, as tracemalloc sees it."""
    started = not tracemalloc.is_tracing()
    if started:
        tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        before = tracemalloc.get_traced_memory()[0]
        f()
        return tracemalloc.get_traced_memory()[1] - before
    finally:
        if started:
            tracemalloc.stop()


def _refused_before_conversion(call, message):
    """call() raises ValueError(message) having allocated under 1 MB. The arguments are chosen so
    that converting them (to C order, or to another type) would copy tens of megabytes, which
    NumPy reports to tracemalloc: a wrong shape must be refused before any of that."""
    assert _traced_peak(lambda: np.ones(1 << 20)) >= 8 << 20  # NumPy's blocks are seen

    def refused():
        with pytest.raises(ValueError, match=re.escape(message)):
            call()

    peak = _traced_peak(refused)
    assert peak < 1 << 20, (message, peak)


@pytest.fixture
def refused_before_conversion():
    return _refused_before_conversion
