"""Helpers of the child interpreters that run _cuda on the device stand-in: device buffers
through the driver library the child loaded, the stand-in's call counters, and the reference
error measure."""
import ctypes
import json

import numpy as np

drv = ctypes.CDLL("libcuda.so.1")
drv.welkor_emu_call_count.restype = ctypes.c_ulonglong


def calls(name):
    return drv.welkor_emu_call_count(name.encode())


def check(r, what):
    if r != 0:
        raise RuntimeError(f"{what} failed: {r}")


def to_device(a):
    """A device copy of the array (needs a current context); returns the address."""
    a = np.ascontiguousarray(a)
    p = ctypes.c_uint64()
    check(drv.cuMemAlloc_v2(ctypes.byref(p), ctypes.c_size_t(max(a.nbytes, 1))), "cuMemAlloc")
    check(drv.cuMemcpyHtoD_v2(p, a.ctypes.data_as(ctypes.c_void_p), ctypes.c_size_t(a.nbytes)), "HtoD")
    return p.value


def from_device(p, shape, dtype):
    check(drv.cuCtxSynchronize(), "cuCtxSynchronize")
    out = np.empty(shape, dtype)
    check(drv.cuMemcpyDtoH_v2(out.ctypes.data_as(ctypes.c_void_p), ctypes.c_uint64(p),
                              ctypes.c_size_t(out.nbytes)), "DtoH")
    return out


def rel_err(got, ref):
    """Worst row's relative RMS error."""
    got = np.asarray(got, np.complex128).reshape(len(ref), -1)
    ref = np.asarray(ref, np.complex128).reshape(len(ref), -1)
    num = np.sqrt(np.mean(np.abs(got - ref) ** 2, axis=1))
    den = np.maximum(np.sqrt(np.mean(np.abs(ref) ** 2, axis=1)), 1e-300)
    return float(np.max(num / den))


def fft_run_errors(c, rng, cases, rows):
    """rel_err of fft_run against numpy for each (n, dtypes) of `cases`, both directions, on
    random rows; keyed "n dtype inverse"."""
    errs = {}
    for n, dtypes in cases:
        for dt in dtypes:
            x = (rng.standard_normal((rows, n)) + 1j * rng.standard_normal((rows, n))).astype(dt)
            for inv in (False, True):
                y = c.fft_run(x, inv)
                ref = np.fft.ifft(x.astype(np.complex128)) if inv else np.fft.fft(x.astype(np.complex128))
                assert y.dtype == dt and y.shape == x.shape
                errs[f"{n} {np.dtype(dt).name} {inv}"] = rel_err(y, ref)
    return errs


def report(obj):
    print(json.dumps(obj))
