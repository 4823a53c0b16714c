import pytest

from welkor import _cpu

KNOWN_FUNCTIONS = {
    "abi_version", "set_num_threads", "get_num_threads", "max_parallelism", "drain_pool",
    "cpu_fft", "cpu_rfft", "cpu_irfft", "stft_run", "stft_adjoint_run", "stft_adjoint_mode_run",
    "istft_run", "istft_adjoint_run", "mel_run", "mel_adjoint_run", "cepstra_run",
    "cepstra_gm_run", "cqt_run", "cqt_adjoint_run", "chroma_run", "chroma_adjoint_run",
    "conv_run", "conv_cplx_run", "conv_bwd_run", "conv_cplx_bwd_run",
}


def test_doc_and_attributes():
    assert _cpu.__doc__ == "welkor CPU backend (AVX2 real FFT, numpy in/out)"
    public = {name for name in dir(_cpu) if not name.startswith("__")}
    assert public <= KNOWN_FUNCTIONS
    assert {"abi_version", "set_num_threads", "get_num_threads", "max_parallelism",
            "drain_pool"} <= public
    assert _cpu.abi_version() == 1


def test_thread_count_settings():
    before = _cpu.get_num_threads()
    try:
        _cpu.set_num_threads(-3)
        assert _cpu.get_num_threads() == 0
        assert _cpu.max_parallelism() >= 1
        _cpu.set_num_threads(5)
        assert _cpu.get_num_threads() == 5
        assert _cpu.max_parallelism() == 5
    finally:
        _cpu.set_num_threads(before)


def test_drain_pool_returns_none():
    assert _cpu.drain_pool() is None


@pytest.mark.parametrize("env, expected", [
    ({"WELKOR_NUM_THREADS": "6"}, 6),
    ({"WELKOR_NUM_THREADS": "0", "OMP_NUM_THREADS": "8"}, 0),
    ({"WELKOR_NUM_THREADS": "5000", "OMP_NUM_THREADS": "8"}, 8),
    ({"OMP_NUM_THREADS": "3,2"}, 3),
    ({}, 0),
])
def test_initial_thread_count_from_environment(python_subprocess, env, expected):
    r = python_subprocess("from welkor import _cpu; print(_cpu.get_num_threads())", env,
                          env_drop=("WELKOR_NUM_THREADS", "OMP_NUM_THREADS"))
    assert r.returncode == 0, r.stderr
    assert int(r.stdout) == expected


def test_import_touches_no_thread(python_subprocess):
    code = ("import threading, os; from welkor import _cpu; "
            "print(len(os.listdir('/proc/self/task')))")
    r = python_subprocess(code)
    assert r.returncode == 0, r.stderr
    assert int(r.stdout) == 1


SUB_INTERPRETER_IMPORTS = """
import _xxsubinterpreters as subinterpreters
for first_in_main in (False, True):
    if first_in_main:
        from welkor import _cpu
    interp = subinterpreters.create()
    try:
        subinterpreters.run_string(interp, "from welkor import _cpu")
        print("imported")
    except subinterpreters.RunFailedError as e:
        print(e)
    finally:
        subinterpreters.destroy(interp)
"""


def test_sub_interpreters_are_refused_at_import(python_subprocess):
    # The import used to wait forever for the interpreter lock, whether or not the main
    # interpreter had imported the module first. (_cuda's import runs the same check.)
    pytest.importorskip("_xxsubinterpreters")
    r = python_subprocess(SUB_INTERPRETER_IMPORTS)
    assert r.returncode == 0, r.stderr
    refusal = ("<class 'ImportError'>: "
               "welkor's native modules cannot be imported in a sub-interpreter")
    assert r.stdout.splitlines() == [refusal, refusal]

REGISTRATION_ORDER = [
    "abi_version", "set_num_threads", "get_num_threads", "max_parallelism", "drain_pool",
    "cpu_fft", "cpu_rfft", "cpu_irfft",
    "stft_run", "stft_adjoint_run", "stft_adjoint_mode_run",
    "istft_run", "istft_adjoint_run",
    "mel_run", "mel_adjoint_run",
    "cepstra_run", "cepstra_gm_run",
    "cqt_adjoint_run", "cqt_run", "chroma_run", "chroma_adjoint_run",
    "conv_run", "conv_cplx_run", "conv_bwd_run", "conv_cplx_bwd_run",
]


def test_all_functions_in_registration_order():
    # The module's attribute dictionary keeps insertion order; dir() lists the same names sorted.
    registered = [name for name in vars(_cpu) if not name.startswith("__")]
    assert registered == REGISTRATION_ORDER
    assert [n for n in dir(_cpu) if not n.startswith("__")] == sorted(REGISTRATION_ORDER)
