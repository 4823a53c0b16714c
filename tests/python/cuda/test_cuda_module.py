"""The _cuda module's import and small functions, each in a child interpreter whose driver is
the device stand-in (or no driver at all)."""
import json
import os
import re
import subprocess
import sys

import pytest

import _welkor_cuda_tables_test as tables

# Every name of the module, in registration order.
REGISTRATION_ORDER = (
    "abi_version", "available", "nvrtc_available", "nvrtc_version", "cuda_build_version",
    "fft_run", "fft_raw", "real_fft_raw", "real_fft_odd_ok", "real_fft_bluestein_ok", "cpu_fft",
    "cpu_rfft", "cpu_irfft", "drain_pool", "stft_run", "istft_run", "mel_run", "stft_raw",
    "istft_raw", "mel_raw", "cepstra_raw", "cqt_raw", "chroma_raw", "cepstra_run", "cqt_run",
    "chroma_run", "conv_raw", "conv_run", "conv_cplx_raw", "conv_cplx_run", "cqt_adjoint_raw",
    "cepstra_adjoint_raw", "chroma_adjoint_raw", "conv_bwd_raw", "stft_adjoint_raw",
    "stft_adjoint_mode_raw", "mel_adjoint_raw", "istft_adjoint_raw", "STFTPlan", "FFTPlan",
)
KNOWN_FUNCTIONS = set(REGISTRATION_ORDER)

PROBE = """
import json
import welkor._cuda as c
out = dict(doc=c.__doc__, available=[c.available(), c.available()], abi=c.abi_version(),
           nvrtc=[c.nvrtc_available(), c.nvrtc_available()], version=c.nvrtc_version(),
           build=c.cuda_build_version(), drain=repr(c.drain_pool()),
           names=sorted(n for n in dir(c) if not n.startswith("__")),
           order=[n for n in vars(c) if not n.startswith("__")],
           signatures={f.__name__: f.__doc__.splitlines()[0] for f in (c.fft_raw, c.real_fft_raw,
                                                                       c.real_fft_odd_ok, c.cpu_fft)})
print(json.dumps(out))
"""


def probe(env, prefix=()):
    r = subprocess.run([*prefix, sys.executable, "-c", PROBE], env=env, capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.splitlines()[-1])


def toolkit_cuda_version():
    with open(os.path.join(tables.cuda_include(), "cuda.h")) as f:
        return int(re.search(r"^#define CUDA_VERSION (\d+)", f.read(), re.M).group(1))


def test_import_with_one_device(cuda_env):
    out = probe({**cuda_env, "WELKOR_EMU_DEVICES": "1"})
    assert out["doc"] == "welkor CUDA runtime for numpy arrays (driver API + NVRTC)"
    assert out["available"] == [True, True]
    assert out["abi"] == 1
    assert out["nvrtc"] == [True, True]
    assert out["version"][0] >= 12 and out["version"][1] >= 0
    assert out["build"] == toolkit_cuda_version()
    assert out["drain"] == "None"
    assert set(out["names"]) <= KNOWN_FUNCTIONS
    assert {"available", "abi_version", "nvrtc_available", "nvrtc_version", "cuda_build_version",
            "drain_pool"} <= set(out["names"])
    assert out["order"] == [n for n in REGISTRATION_ORDER if n in out["order"]]
    # argument names and defaults (the type spelling is pybind11's)
    args = {f: re.findall(r"[(,] ?(\w+):[^,=)]*(= \w+)?", sig) for f, sig in out["signatures"].items()}
    raw_args = [(a, "") for a in ("x", "out", "B", "N", "inverse", "prec", "dev", "stream")]
    assert args["fft_raw"] == args["real_fft_raw"] == raw_args
    assert args["real_fft_odd_ok"] == [("n", ""), ("f64", "= False")]
    assert args["cpu_fft"] == [("x", ""), ("inverse", ""), ("out", "= None")]


def test_import_without_a_device(cuda_env):
    out = probe({**cuda_env, "WELKOR_EMU_DEVICES": "0"})
    assert out["available"] == [False, False]
    assert out["drain"] == "None"


def test_without_nvrtc_version_is_zero(cuda_env, driver_only_libs):
    loader = "/lib64/ld-linux-x86-64.so.2"
    if not os.path.exists(loader):
        pytest.skip("needs the x86-64 dynamic loader")
    env = {**cuda_env, "LD_LIBRARY_PATH": ""}
    out = probe(env, prefix=(loader, "--inhibit-cache", "--library-path", str(driver_only_libs)))
    assert out["nvrtc"] == [False, False]
    assert out["version"] == [0, 0]
    assert out["available"] == [True, True]


def test_without_a_driver_the_import_fails_cleanly(cuda_env):
    env = {**cuda_env, "LD_LIBRARY_PATH": ""}
    has_driver = subprocess.run([sys.executable, "-c", "import ctypes; ctypes.CDLL('libcuda.so.1')"],
                                env=env, capture_output=True, timeout=120).returncode == 0
    if has_driver:
        pytest.skip("a CUDA driver is installed on this machine")
    r = subprocess.run([sys.executable, "-c", "import welkor._cuda"], env=env, capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 1
    assert "ImportError" in r.stderr and "libcuda.so.1" in r.stderr
