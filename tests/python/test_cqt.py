import numpy as np
import pytest

from welkor import _cpu

from cqt_ref import (halfband_taps, librosa_plan, plan_frames, random_kernel, ref_cqt,
                     ref_decimate)
from spectral_ref import assert_thread_independent, finite_difference

MODES = ("complex", "magnitude", "power", "db")
IDENTITY = (np.ones((1, 1)), np.zeros((1, 1)))  # n_fft 1: the output is the level itself


def mixed_plan(rng):
    """3 levels; an odd n_fft; gaps (bins 3, 8 and 12 uncovered); two octaves on level 1;
    kernel rows that are sparse or dense."""
    octs = [(0, 16, 64, 0, *random_kernel(rng, 3, 64, support=9)),
            (1, 8, 33, 4, *random_kernel(rng, 2, 33, support=5)),
            (1, 8, 32, 6, *random_kernel(rng, 2, 32)),
            (2, 4, 16, 9, *random_kernel(rng, 3, 16))]
    return 3, octs, 13


def mixed_problem(seed, L, batch=2):
    """(n_levels, octaves, n_bins, taps, frames, x) of the mixed plan."""
    rng = np.random.default_rng(seed)
    n_levels, octs, n_bins = mixed_plan(rng)
    nf = plan_frames(L, octs)
    return n_levels, octs, n_bins, halfband_taps(), nf, rng.standard_normal((batch, L))


def scale_of(a):
    return np.max(np.abs(a))


@pytest.mark.parametrize("n", [1, 7, 8, 1000])
def test_halfband_decimation_is_masked_convolution(n):
    rng = np.random.default_rng(n)
    x = rng.standard_normal((3, n))
    for taps in (halfband_taps(), halfband_taps(rng)):  # symmetric, then arbitrary
        on = (n + 1) // 2
        got = _cpu.cqt_run(x, 2, [(1, 1, 1, 0, *IDENTITY)], taps, 1, on, "complex")[:, 0]
        np.testing.assert_allclose(got.real, ref_decimate(x, taps), rtol=0, atol=1e-13)
        assert not np.any(got.imag)
        # The adjoint is the transpose: <D x, g> = <x, D^T g>.
        g = rng.standard_normal((3, 1, on))
        gx = _cpu.cqt_adjoint_run(g, x, 2, [(1, 1, 1, 0, *IDENTITY)], taps, 1, on, "complex")
        assert np.vdot(got.real, g[:, 0]) == pytest.approx(np.vdot(x, gx), rel=1e-12)


def test_halfband_only_tap_31():
    taps = np.zeros(65)
    taps[31] = 2.0
    taps[30] = taps[0] = taps[64] = 100.0  # even taps other than the centre are never read
    x = np.arange(1.0, 9.0)[None]
    got = _cpu.cqt_run(x, 2, [(1, 1, 1, 0, *IDENTITY)], taps, 1, 4, "complex")[0, 0].real
    np.testing.assert_array_equal(got, [0, 2 * 2, 2 * 4, 2 * 6])  # 2 * x[2m - 1]
    gx = _cpu.cqt_adjoint_run(np.ones((1, 1, 4)), x, 2, [(1, 1, 1, 0, *IDENTITY)], taps, 1, 4,
                              "power")  # power gradient: 2 * y at each output
    np.testing.assert_array_equal(gx[0], [0, 16, 0, 32, 0, 48, 0, 0])  # 2 y[m] * 2 on 2m - 1


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("dtype, tol", [(np.float64, 1e-13), (np.float32, 3e-6)])
def test_cqt_matches_numpy_model(mode, dtype, tol):
    n_levels, octs, n_bins, taps, nf, x = mixed_problem(1, 1000)
    got = _cpu.cqt_run(x.astype(dtype), n_levels, octs, taps, n_bins, nf, mode)
    want = ref_cqt(x, n_levels, octs, taps, n_bins, nf, mode)
    assert got.shape == (2, n_bins, nf)
    assert got.dtype == (np.result_type(dtype, np.complex64) if mode == "complex" else dtype)
    np.testing.assert_allclose(got, want, rtol=0, atol=tol * scale_of(want))


def test_cqt_edges():
    rng = np.random.default_rng(2)
    re, im = random_kernel(rng, 2, 8)
    taps = halfband_taps()
    x = rng.standard_normal((2, 40))
    # Fewer frames than the octave has; a later octave overwrites a shared bin.
    full = _cpu.cqt_run(x, 1, [(0, 4, 8, 0, re, im)], taps, 2, 11, "complex")
    part = _cpu.cqt_run(x, 1, [(0, 4, 8, 0, re, im)], taps, 2, 3, "complex")
    np.testing.assert_array_equal(part, full[..., :3])
    later = _cpu.cqt_run(x, 1, [(0, 4, 8, 0, re, im), (0, 4, 8, 1, re, im)], taps, 3, 11,
                         "complex")
    np.testing.assert_array_equal(later[:, 1:], full)
    np.testing.assert_array_equal(later[:, 0], full[:, 0])
    # An empty level with an even n_fft: one all-zero frame.
    empty = np.zeros((2, 0))
    db = _cpu.cqt_run(empty, 1, [(0, 4, 8, 0, re, im)], taps, 2, 1, "db", eps=1e-6)
    np.testing.assert_allclose(db, np.full((2, 2, 1), -60.0))
    # Levels above the deepest octave are never built, however many the plan names.
    np.testing.assert_array_equal(
        _cpu.cqt_run(x, 2**31 - 1, [(0, 4, 8, 0, re, im)], taps, 2, 11, "complex"), full)
    # An empty plan gives zeros; batch 0 gives an empty array of the stated shape.
    assert not np.any(_cpu.cqt_run(x, 3, [], taps, 4, 5, "magnitude"))
    assert _cpu.cqt_run(np.zeros((0, 40)), 1, [(0, 4, 8, 0, re, im)], taps, 2, 5,
                        "complex").shape == (0, 2, 5)


@pytest.mark.parametrize("mode", MODES)
def test_uncovered_bins_are_zero_in_a_reused_block(mode):
    n_levels, octs, n_bins, taps, nf, x = mixed_problem(3, 1000)
    _cpu.drain_pool()  # an empty pool hands the freed block back to the next call
    first = _cpu.cqt_run(x, n_levels, octs, taps, n_bins, nf, mode)
    want = first.copy()
    addr = first.__array_interface__["data"][0]
    first.fill(np.nan)
    del first
    again = _cpu.cqt_run(x, n_levels, octs, taps, n_bins, nf, mode)
    assert again.__array_interface__["data"][0] == addr  # the poisoned block came back
    np.testing.assert_array_equal(again, want)
    assert not np.any(again[:, [3, 8, 12]])


def test_odd_n_fft_on_an_empty_level_is_refused():
    re, im = random_kernel(np.random.default_rng(4), 1, 5)
    with pytest.raises(ValueError, match="input of 4 samples is shorter than n_fft with "
                                         "center=False"):
        _cpu.cqt_run(np.zeros((1, 0)), 1, [(0, 1, 5, 0, re, im)], halfband_taps(), 1, 1,
                     "complex")


def test_arguments_and_precision():
    rng = np.random.default_rng(5)
    re, im = random_kernel(rng, 2, 8)
    taps = halfband_taps()
    x = rng.standard_normal((2, 40))
    want = _cpu.cqt_run(x, 1, [(0, 4, 8, 0, re, im)], taps, 2, 5, "complex")
    # A list octave, a list-of-lists kernel and keywords give the same result; eps defaults.
    same = _cpu.cqt_run(y=x, n_levels=1, octaves=[[0, 4, 8, 0, re.tolist(), im]], taps=taps,
                        n_bins=2, frames=5, output="complex")
    np.testing.assert_array_equal(same, want)
    db = _cpu.cqt_run(x, 1, [(0, 4, 8, 0, re, im)], taps, 2, 5, "db")
    np.testing.assert_allclose(db, 10 * np.log10(np.abs(want) ** 2 + 1e-10), rtol=1e-12)
    assert _cpu.cqt_run(x.astype(np.int32), 1, [(0, 4, 8, 0, re, im)], taps, 2, 5,
                        "power").dtype == np.float32
    with pytest.raises(TypeError, match="float16"):
        _cpu.cqt_run(x.astype(np.float16), 1, [(0, 4, 8, 0, re, im)], taps, 2, 5, "power")
    with pytest.raises(ValueError, match="output must be one of"):
        _cpu.cqt_run(x, 1, [(0, 4, 8, 0, re, im)], taps, 2, 5, "dB")
    for octave, error, message in (
            ((0, 4, 8, 0, re), IndexError, "out of range"),
            (5, TypeError, "not iterable"),
            ((0, 4, 8, 0, 1.0, 1.0), IndexError, r"invalid axis: 0 \(ndim = 0\)"),
            ((0, 4, 8, 2**40, re, im), RuntimeError, "Unable to cast")):
        with pytest.raises(error, match=message):
            _cpu.cqt_run(x, 1, [octave], taps, 2, 5, "complex")
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _cpu.cqt_run(x, 1, (), taps, 2, 5, "complex")  # octaves must be a list
    with pytest.raises(ValueError, match="array dimension must be non-negative"):
        _cpu.cqt_run(x, 1, [], taps, -1, 5, "complex")
    for fn, args in ((_cpu.cqt_run, (x[0], 1, [], taps, 2, 5, "complex")),
                     (_cpu.cqt_adjoint_run, (x, x[0], 1, [], taps, 2, 5, "complex")),
                     (_cpu.chroma_run, (x[0], 1, [], taps, [0, 0], 2, 1, 5)),
                     (_cpu.chroma_adjoint_run, (x, x[0], 1, [], taps, [0, 0], 2, 1, 5))):
        with pytest.raises(ValueError, match=r"expected a 2-D \(batch, samples\) array"):
            fn(*args)


def bad_plans():
    rng = np.random.default_rng(6)
    re, im = random_kernel(rng, 2, 8)
    ok = (0, 4, 8, 0, re, im)
    taps = halfband_taps()
    # (n_levels, octaves, taps, n_bins, frames, message)
    return [
        (0, [], taps, 2, 5, "n_levels must be at least 1"),
        (1, [(1, 4, 8, 0, re, im)], taps, 2, 5, "level 1 outside"),
        (2, [(-1, 4, 8, 0, re, im)], taps, 2, 5, "level -1 outside"),
        (1, [(0, 0, 8, 0, re, im)], taps, 2, 5, "hop and n_fft must be at least 1"),
        (1, [(0, 4, 0, 0, re[:, :1], im[:, :1])], taps, 2, 5,
         "hop and n_fft must be at least 1"),
        (1, [(0, 4, 8, -1, re, im)], taps, 2, 5, r"bins \[-1, 1\) outside"),
        (1, [ok, (0, 4, 8, 1, re, im)], taps, 2, 5, r"octave 1: bins \[1, 3\) outside"),
        (1, [(0, 4, 8, 0, re[:, :4], im)], taps, 2, 5, "re and im must each hold"),
        (1, [(0, 4, 8, 0, re, im[:1])], taps, 2, 5, "re and im must each hold"),
        (1, [ok], taps, 2, 12, "frames = 12 exceeds its 11 frames"),
        (1, [ok], taps[:64], 2, 5, "taps must hold at least 65 values"),
        (2**31 - 1, [(63, 1, 1, 0, *IDENTITY)], taps, 2, 1, "level 63 is deeper than the 62"),
    ]


@pytest.mark.parametrize("n_levels, octs, taps, n_bins, frames, message", bad_plans())
def test_inconsistent_plans_are_refused(n_levels, octs, taps, n_bins, frames, message):
    x = np.ones((2, 40))
    g = np.ones((2, n_bins, frames))
    cls = np.zeros(n_bins, dtype=np.int64)
    for call in (lambda: _cpu.cqt_run(x, n_levels, octs, taps, n_bins, frames, "power"),
                 lambda: _cpu.cqt_adjoint_run(g, x, n_levels, octs, taps, n_bins, frames,
                                              "power"),
                 lambda: _cpu.chroma_run(x, n_levels, octs, taps, cls, n_bins, 1, frames),
                 lambda: _cpu.chroma_adjoint_run(g[:, :1], x, n_levels, octs, taps, cls,
                                                 n_bins, 1, frames)):
        with pytest.raises(ValueError, match=message):
            call()


WRITTEN_DURING_CALLS = """
import threading
import numpy as np
from welkor import _cpu

def while_calls_run(write, calls):
    # `write` runs in a loop in another thread while `calls` run; a refusal is a fine answer.
    done = threading.Event()
    writer = threading.Thread(target=lambda: [write() for _ in iter(done.is_set, True)])
    writer.start()
    try:
        for call in calls:
            try:
                call()
            except ValueError:
                pass
    finally:
        done.set()
        writer.join()

taps = np.zeros(65)
x = np.ones((8, 50000))
nf = x.shape[1] + 1
octs = [(0, 1, 2, 0, np.ones((3, 2)), np.zeros((3, 2)))]
cls = np.zeros(3, np.int64)
def flip_class():
    cls[1] = 1 << 40
    cls[1] = 0
while_calls_run(flip_class, 20 * [lambda: _cpu.chroma_run(x, 1, octs, taps, cls, 3, 1, nf),
                                  lambda: _cpu.chroma_adjoint_run(np.ones((8, 1, nf)), x, 1, octs,
                                                                  taps, cls, 3, 1, nf)])
re = np.zeros((64, 2049))
kernels = [(0, 100000, 4096, 0, re, np.zeros_like(re))] * 100
def flip_kernels():
    re[:, 0] = 1.0
    re[:, 0] = 0.0
while_calls_run(flip_kernels, 20 * [lambda: _cpu.cqt_run(np.ones((1, 10)), 1, kernels, taps, 64,
                                                          1, "power")])
print("done")
"""


def test_plan_arrays_written_during_calls(python_subprocess):
    # The class map was checked, then read again without the interpreter lock: a class another
    # thread wrote meanwhile indexed outside the output (a crash). A kernel row zeroed between
    # the two ends of its trim sent the scan below the row.
    r = python_subprocess(WRITTEN_DURING_CALLS)
    assert r.returncode == 0 and r.stdout.strip() == "done", (r.returncode, r.stderr[-2000:])


def test_results_do_not_depend_on_threads():
    n_levels, octs, n_bins, taps, nf, x = mixed_problem(7, 3001, batch=5)
    x = x.astype(np.float32)
    g = np.random.default_rng(8).standard_normal((5, n_bins, nf)).astype(np.float32)
    assert_thread_independent(lambda: [
        _cpu.cqt_run(x, n_levels, octs, taps, n_bins, nf, "magnitude"),
        _cpu.cqt_adjoint_run(g, x, n_levels, octs, taps, n_bins, nf, "magnitude")])


def test_cqt_matches_librosa_with_its_own_filters():
    librosa = pytest.importorskip("librosa")
    sr, hop = 22050, 512
    n_levels, octs, n_bins = librosa_plan(librosa, sr, hop, librosa.note_to_hz("C1"), 84)
    y = np.random.default_rng(8).standard_normal(3 * sr)
    nf = plan_frames(y.size, octs)
    ours = _cpu.cqt_run(y[None], n_levels, octs, halfband_taps(), n_bins, nf, "complex")[0]
    theirs = librosa.cqt(y, sr=sr, hop_length=hop, fmin=librosa.note_to_hz("C1"),
                         n_bins=n_bins, sparsity=0)
    assert ours.shape == theirs.shape
    # The top octave reads the signal itself: the definitions coincide. Below it the two
    # pyramids decimate with different low-pass filters (librosa: a resampler).
    top = slice(n_bins - 12, n_bins)
    np.testing.assert_allclose(ours[top], theirs[top], rtol=0,
                               atol=1e-6 * np.abs(theirs[top]).max())
    np.testing.assert_allclose(ours, theirs, rtol=0, atol=2e-2 * np.abs(theirs).max())
