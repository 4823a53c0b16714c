import os

import pytest

# The session's stand-in (loaded with the test module) emulates two devices.
os.environ.setdefault("WELKOR_EMU_DEVICES", "2")
tables = pytest.importorskip(
    "_welkor_cuda_tables_test", reason="CUDA runtime tests need the toolkit and the device stand-in")


@pytest.fixture(scope="session", autouse=True)
def kernel_cache(tmp_path_factory):
    """A fresh kernel cache directory for the run."""
    old = os.environ.get("WELKOR_CACHE_DIR")
    os.environ["WELKOR_CACHE_DIR"] = str(tmp_path_factory.mktemp("kernel_cache"))
    yield
    if old is None:
        del os.environ["WELKOR_CACHE_DIR"]
    else:
        os.environ["WELKOR_CACHE_DIR"] = old


@pytest.fixture(scope="session")
def emu_cache(tmp_path_factory):
    """Kernel objects of the stand-in, shared by every child of the run: with pytest-xdist, by
    the children of every worker (the stand-in publishes each object with one rename)."""
    root = tmp_path_factory.getbasetemp()
    if os.environ.get("PYTEST_XDIST_WORKER"):
        root = root.parent  # the workers' base directories share this one
    d = root / "emu_objects"
    d.mkdir(mode=0o700, exist_ok=True)
    return str(d)


@pytest.fixture
def cuda_env(tmp_path):
    """Environment of a child interpreter whose driver is the device stand-in, with its own kernel
    cache directory."""
    env = dict(os.environ)
    env["LD_LIBRARY_PATH"] = tables.emu_lib_dir()
    env["WELKOR_CACHE_DIR"] = str(tmp_path / "cache")
    env.pop("WELKOR_EMU_FAIL", None)
    return env


@pytest.fixture
def driver_only_libs(tmp_path):
    """A library directory holding the stand-in driver alone: a child that searches only it (and
    the system's default directories) finds no NVRTC."""
    d = tmp_path / "libs"
    d.mkdir()
    (d / "libcuda.so.1").symlink_to(os.path.join(tables.emu_lib_dir(), "libcuda.so.1"))
    return d
