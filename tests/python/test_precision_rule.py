"""The working precision of every function follows the value of the input's dtype, never the
identity of the dtype object: arrays that went through pickle and dtypes with metadata compute
like their native counterparts. The rule per function is the one the README states."""
import pickle

import numpy as np
import pytest

from welkor import _cpu

RNG = np.random.default_rng(77)


def native(a):
    return a


def pickled(a):
    return pickle.loads(pickle.dumps(a))


def with_metadata(a):
    return a.astype(np.dtype(a.dtype, metadata={"unit": "V"}))


def byte_swapped(a):
    return a.astype(a.dtype.newbyteorder())


def as_float64(a):
    return np.ascontiguousarray(a.real, np.float64)


def as_complex128(a):
    return a.astype(np.complex128)


# (function, its input dtype, how the input reaches it, the result dtype = working precision)
CASES = [
    ("cpu_fft", np.complex128, native, np.complex128),
    ("cpu_fft", np.complex128, pickled, np.complex128),
    ("cpu_fft", np.complex128, with_metadata, np.complex128),
    ("cpu_fft", np.complex128, byte_swapped, np.complex64),
    ("cpu_fft", np.complex128, as_float64, np.complex64),
    ("cpu_rfft", np.float64, native, np.complex128),
    ("cpu_rfft", np.float64, pickled, np.complex128),
    ("cpu_rfft", np.float64, with_metadata, np.complex128),
    ("cpu_rfft", np.float64, byte_swapped, np.complex64),
    ("cpu_rfft", np.float64, as_complex128, np.complex64),
    ("cpu_irfft", np.complex128, native, np.float64),
    ("cpu_irfft", np.complex128, pickled, np.float64),
    ("cpu_irfft", np.complex128, with_metadata, np.float64),
    ("cpu_irfft", np.complex128, byte_swapped, np.float32),
    ("cpu_irfft", np.complex128, as_float64, np.float32),
    ("stft_run", np.float64, pickled, np.complex128),
    ("stft_run", np.float64, with_metadata, np.complex128),
    ("stft_run", np.float64, byte_swapped, np.complex128),
    ("istft_run", np.complex128, pickled, np.float64),
    ("istft_run", np.complex128, with_metadata, np.float64),
    ("istft_run", np.complex128, byte_swapped, np.float64),
]

N = 1000


def call(name, x):
    if name == "cpu_fft":
        return _cpu.cpu_fft(x, False), np.fft.fft(x.astype(np.complex128), axis=1)
    if name == "cpu_rfft":
        return _cpu.cpu_rfft(x), np.fft.rfft(x.real.astype(np.float64), axis=1)
    if name == "cpu_irfft":
        return _cpu.cpu_irfft(x, N), np.fft.irfft(x.astype(np.complex128), N, axis=1)
    if name == "stft_run":
        got = _cpu.stft_run(x, "boxcar", 256, 256, False, "complex")
        ref = np.fft.rfft(x.astype(np.float64)[:, :768].reshape(2, 3, 256), axis=2)
        return got, ref.transpose(0, 2, 1)
    spectra = x.astype(np.complex128).reshape(2, 4, 129)
    got = _cpu.istft_run(x.reshape(2, 4, 129), "boxcar", 256, 256, False)
    return got, np.fft.irfft(spectra, 256, axis=2).reshape(2, -1)


def make_input(name, dtype):
    if name == "cpu_irfft":
        return np.fft.rfft(RNG.standard_normal((2, N)), axis=1).astype(dtype)
    if name == "istft_run":
        x = np.fft.rfft(RNG.standard_normal((8, 256)), axis=1)
        return x.reshape(2, -1).astype(dtype)
    x = RNG.standard_normal((2, N))
    return (x + 1j * RNG.standard_normal((2, N))).astype(dtype) if dtype == np.complex128 else x


@pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")
@pytest.mark.parametrize("name, dtype, reach, expect", CASES,
                         ids=[f"{c[0]}-{c[2].__name__}" for c in CASES])
def test_precision_follows_the_dtype_value(name, dtype, reach, expect):
    x = reach(make_input(name, dtype))
    got, ref = call(name, x)
    assert got.dtype == expect
    double = np.dtype(expect) in (np.float64, np.complex128)
    assert np.linalg.norm(got - ref) / np.linalg.norm(ref) < (1e-14 if double else 1e-5)
