"""Pooled arrays, the precision probe and both pools, through the test-only runtime module."""
import os
import pickle
import threading

import numpy as np
import pytest

import _welkor_runtime_test as rt


@pytest.mark.parametrize("dtype, shape, fmajor, strides", [
    ("float64", (2, 3), False, (24, 8)),
    ("float32", (2, 3), False, (12, 4)),
    ("complex128", (4,), False, (16,)),
    ("complex64", (2, 3, 4), True, (96, 8, 24)),
    ("float64", (2, 3, 4), True, (96, 8, 24)),
])
def test_pooled_array_layout(dtype, shape, fmajor, strides):
    a = rt.pooled(dtype, list(shape), fmajor)
    assert a.dtype == np.dtype(dtype)
    assert a.shape == shape
    assert a.strides == strides
    assert a.flags.writeable and not a.flags.owndata
    assert type(a.base).__name__ == "PyCapsule"
    if fmajor:
        assert np.transpose(a, (0, 2, 1)).flags.c_contiguous


def test_fmajor_element_offset():
    a = rt.pooled("complex64", [2, 3, 4], True)
    assert a.__array_interface__["data"][0] % 64 == 0
    a[...] = 0
    a[1, 2, 3] = 5 + 1j
    memory = np.lib.stride_tricks.as_strided(a, shape=(a.size,), strides=(8,))
    assert np.flatnonzero(memory).tolist() == [184 // 8]


def test_pooled_array_shape_edge_cases():
    empty = rt.pooled("float64", [0, 5])
    assert empty.shape == (0, 5) and empty.size == 0
    scalar = rt.pooled("float32", [])
    assert scalar.shape == () and scalar.size == 1
    with pytest.raises(ValueError, match="array dimension must be non-negative"):
        rt.pooled("float64", [3, -1])
    with pytest.raises(OverflowError, match="array size overflows"):
        rt.pooled("float64", [2**32, 2**32])
    with pytest.raises(ValueError, match="array dimension must be non-negative"):
        rt.pooled("float64", [-1, 2**40, 2**40])
    with pytest.raises(OverflowError, match="array size overflows"):
        rt.pooled("complex128", [2**61])  # the count fits, the byte size does not
    with pytest.raises(ValueError):
        rt.pooled("float64", [2, 3], True)  # frame-major needs three extents
    with pytest.raises(OverflowError, match="array size overflows"):
        rt.pooled("float64", [0, 2**40, 2**40], True)  # empty, but its strides overflow
    with pytest.raises(OverflowError, match="array size overflows"):
        rt.pooled("complex128", [0, 2**62])  # the same in C order


def test_dropping_an_array_returns_its_block():
    rt.drain()
    a = rt.pooled("float64", [16, 16])
    addr = a.__array_interface__["data"][0]
    del a
    assert rt.cached_bytes() == 16 * 16 * 8
    b = rt.pooled("float64", [16, 16])
    assert b.__array_interface__["data"][0] == addr
    assert rt.cached_bytes() == 0


class NotConvertible:
    def __array__(self, *args, **kwargs):
        raise RuntimeError("cannot convert")


@pytest.mark.parametrize("value, expected", [
    (np.zeros(3), True),
    (np.zeros(3, np.complex128), True),
    (pickle.loads(pickle.dumps(np.zeros(3))), True),  # equal dtype, another object
    (np.zeros(3, np.dtype(np.float64, metadata={"unit": "V"})), True),
    (np.zeros(3, ">f8"), True),
    (np.zeros(3, np.float32), False),
    (np.zeros(3, np.complex64), False),
    (np.zeros(3, np.int64), False),
    (np.zeros(3, bool), False),
    (np.array([None, 1.0], dtype=object), False),
    ([1.0, 2.0], True),
    (1.5, True),
    ([1, 2], False),
    (np.zeros(2, np.longdouble), False),
    (np.zeros(2, np.clongdouble), False),
    (NotConvertible(), False),
])
def test_precision_probe(value, expected):
    assert rt.wants_double(value) is expected


@pytest.mark.parametrize("value", [np.zeros(3, np.float16), np.zeros(0, np.float16)])
def test_precision_probe_refuses_half(value):
    with pytest.raises(TypeError, match="float16 input is not supported here; cast to float32"):
        rt.wants_double(value)


def test_pools_from_many_python_threads():
    errors = []

    def worker(seed):
        for r in range(200):
            jobs = 2 + (seed * 13 + r) % 300
            if rt.job_pool_sum(jobs) != jobs * (jobs - 1) // 2:
                errors.append(("job", jobs))
            n = 10 + (seed * 7 + r) % 5000
            if rt.parallel_for_sum(n) != n * (n - 1) // 2:
                errors.append(("pf", n))

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_forked_child_runs_both_pools():
    assert rt.job_pool_sum(1000) == 999 * 500  # the parent's pools exist before the fork
    assert rt.parallel_for_sum(10000) == 9999 * 5000
    pid = os.fork()
    if pid == 0:
        ok = rt.job_pool_sum(1000) == 999 * 500 and rt.parallel_for_sum(10000) == 9999 * 5000
        ok = ok and rt.pooled("float64", [100]).shape == (100,)  # the child's host pool works
        os._exit(0 if ok else 3)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    assert rt.job_pool_sum(100) == 99 * 50


def test_forked_child_exits_through_interpreter_shutdown(python_subprocess):
    code = """
import os, sys
import _welkor_runtime_test as rt
rt.job_pool_sum(1000); rt.parallel_for_sum(10000)
pid = os.fork()
if pid == 0:
    ok = rt.job_pool_sum(1000) == 999 * 500 and rt.parallel_for_sum(10000) == 9999 * 5000
    sys.exit(0 if ok else 3)   # normal exit: static destructors run in the child
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status))
"""
    r = python_subprocess(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "0"


def test_arrays_handed_between_threads_with_drains(run_in_threads):
    # Each thread keeps its last small block for itself: blocks made in one thread, dropped in
    # another and drained by a third must never be handed out twice.
    import queue
    handoff = queue.Queue()
    errors = []

    def worker(seed):
        if seed == 0:  # the drainer
            for _ in range(300):
                rt.drain()
                rt.cached_bytes()
            return
        for r in range(2000):
            n = 1 + (seed * 31 + r * 7) % 300
            a = rt.pooled("float64", [n])
            a[...] = seed
            handoff.put((seed, a))
            writer, b = handoff.get()
            if not (b == writer).all():
                errors.append((seed, r))

    run_in_threads(worker, 6)
    assert errors == []


def test_forked_child_drops_parent_arrays():
    live = rt.pooled("complex64", [4, 33])
    rt.pooled("complex64", [4, 33])  # dropped at once: its block stays with this thread
    live[...] = 1
    pid = os.fork()
    if pid == 0:
        ok = (live == 1).all()
        del live  # a block of the parent's pool, unknown to the child's
        again = rt.pooled("complex64", [4, 33])
        again[...] = 2
        del again
        rt.drain()
        ok = ok and rt.cached_bytes() == 0
        os._exit(0 if ok else 3)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    assert (live == 1).all()
