import os

import pytest

# The session's stand-in (loaded with the test module) emulates two devices.
os.environ.setdefault("WELKOR_EMU_DEVICES", "2")
tables = pytest.importorskip(
    "_welkor_cuda_tables_test", reason="CUDA runtime tests need the toolkit and the device stand-in")


def run_dir(tmp_path_factory, name):
    """A directory shared by the whole run: with pytest-xdist, by every worker (the workers' base
    directories share one parent)."""
    root = tmp_path_factory.getbasetemp()
    if os.environ.get("PYTEST_XDIST_WORKER"):
        root = root.parent
    d = root / name
    d.mkdir(mode=0o700, exist_ok=True)
    return str(d)


@pytest.fixture(scope="session", autouse=True)
def kernel_cache(tmp_path_factory):
    """The run's kernel cache, fresh at its start and shared by this process and every child:
    a kernel text is compiled once per run, not once per test (files are published with one
    rename, so concurrent writers are safe)."""
    d = run_dir(tmp_path_factory, "kernel_cache")
    old = os.environ.get("WELKOR_CACHE_DIR")
    os.environ["WELKOR_CACHE_DIR"] = d
    yield d
    if old is None:
        del os.environ["WELKOR_CACHE_DIR"]
    else:
        os.environ["WELKOR_CACHE_DIR"] = old


@pytest.fixture(scope="session")
def emu_cache(tmp_path_factory):
    """Kernel objects of the stand-in, shared by every child of the run (the stand-in publishes
    each object with one rename)."""
    return run_dir(tmp_path_factory, "emu_objects")


@pytest.fixture
def cuda_env(kernel_cache):
    """Environment of a child interpreter whose driver is the device stand-in."""
    env = dict(os.environ)
    env["LD_LIBRARY_PATH"] = tables.emu_lib_dir()
    env["WELKOR_CACHE_DIR"] = kernel_cache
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
