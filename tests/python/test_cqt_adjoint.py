import numpy as np
import pytest

from welkor import _cpu

from cqt_ref import halfband_taps, plan_frames, random_kernel, ref_chroma, ref_cqt
from spectral_ref import finite_difference


def small_plan(rng):
    """2 levels, one octave on level 0 and two on level 1 (one with an odd n_fft); bin 5 is
    uncovered and the last octave overwrites bin 3 of the one before it."""
    octs = [(0, 4, 16, 0, *random_kernel(rng, 2, 16, support=5)),
            (1, 2, 9, 2, *random_kernel(rng, 2, 9)),
            (1, 3, 8, 3, *random_kernel(rng, 2, 8))]
    return 2, octs, 6


def problem(seed, L, batch=2):
    """(n_levels, octaves, n_bins, taps, frames, x, real g) of the small plan."""
    rng = np.random.default_rng(seed)
    n_levels, octs, n_bins = small_plan(rng)
    nf = plan_frames(L, octs)
    return (n_levels, octs, n_bins, halfband_taps(), nf, rng.standard_normal((batch, L)),
            rng.standard_normal((batch, n_bins, nf)))


@pytest.mark.parametrize("overlap", [False, True])
def test_complex_gradient_is_the_transpose(overlap):
    rng = np.random.default_rng(10)
    n_levels, octs, n_bins = small_plan(rng)
    if not overlap:
        octs = octs[:2]
    taps = halfband_taps()
    L = 203
    nf = plan_frames(L, octs)
    x = rng.standard_normal((3, L))
    g = rng.standard_normal((3, n_bins, nf)) + 1j * rng.standard_normal((3, n_bins, nf))
    Y = _cpu.cqt_run(x, n_levels, octs, taps, n_bins, nf, "complex")
    gx = _cpu.cqt_adjoint_run(g, x, n_levels, octs, taps, n_bins, nf, "complex")
    lhs = np.real(np.vdot(g, Y))
    assert np.sum(x * gx) == pytest.approx(lhs, rel=1e-12)
    # Bins no octave holds in the output pass nothing.
    g2 = g.copy()
    g2[:, 5] = 1e6
    np.testing.assert_allclose(
        _cpu.cqt_adjoint_run(g2, x, n_levels, octs, taps, n_bins, nf, "complex"), gx,
        rtol=1e-13, atol=1e-13 * np.abs(gx).max())


@pytest.mark.parametrize("mode", ["magnitude", "power", "db"])
def test_mode_gradients_match_finite_differences(mode):
    n_levels, octs, n_bins, taps, nf, x, g = problem(11, 41)
    eps = 1e-3
    gx = _cpu.cqt_adjoint_run(g, x, n_levels, octs, taps, n_bins, nf, mode, eps=eps)
    fd = finite_difference(
        lambda v: np.sum(g * _cpu.cqt_run(v, n_levels, octs, taps, n_bins, nf, mode, eps=eps)),
        x)
    np.testing.assert_allclose(gx, fd, rtol=1e-6, atol=1e-6 * np.abs(fd).max())


def test_gradient_float32_and_edges():
    n_levels, octs, n_bins, taps, nf, x, g = problem(12, 203)
    want = _cpu.cqt_adjoint_run(g, x, n_levels, octs, taps, n_bins, nf, "power")
    got = _cpu.cqt_adjoint_run(g.astype(np.float32), x.astype(np.float32), n_levels, octs, taps,
                               n_bins, nf, "power")
    assert got.dtype == np.float32
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-5 * np.abs(want).max())
    # Levels above the deepest octave pass no gradient, however many the plan names.
    np.testing.assert_array_equal(
        _cpu.cqt_adjoint_run(g, x, 2**31 - 1, octs, taps, n_bins, nf, "power"), want)
    # An empty plan, or a zero gradient, gives zeros; a real g in complex mode is accepted.
    assert not np.any(_cpu.cqt_adjoint_run(g, x, n_levels, [], taps, n_bins, nf, "power"))
    assert not np.any(_cpu.cqt_adjoint_run(0 * g, x, n_levels, octs, taps, n_bins, nf, "db"))
    np.testing.assert_array_equal(
        _cpu.cqt_adjoint_run(g, x, n_levels, octs, taps, n_bins, nf, "complex"),
        _cpu.cqt_adjoint_run(g + 0j, x, n_levels, octs, taps, n_bins, nf, "complex"))
    with pytest.raises(ValueError, match="g must hold batch x n_bins x frames"):
        _cpu.cqt_adjoint_run(g[:, :, 1:], x, n_levels, octs, taps, n_bins, nf, "power")


def chroma_case(rng):
    n_levels, octs, n_bins = small_plan(rng)
    classes = np.array([0, 2, 1, 2, 0, 1])  # bin 5 uncovered; class 3 has no bin
    return n_levels, octs, n_bins, classes, 4


@pytest.mark.parametrize("dtype, tol", [(np.float64, 1e-13), (np.float32, 3e-6)])
def test_chroma_matches_numpy(dtype, tol):
    rng = np.random.default_rng(13)
    n_levels, octs, n_bins, classes, n_chroma = chroma_case(rng)
    taps = halfband_taps()
    L = 203
    nf = plan_frames(L, octs)
    x = rng.standard_normal((2, L))
    got = _cpu.chroma_run(x.astype(dtype), n_levels, octs, taps, classes, n_bins, n_chroma, nf)
    want, _ = ref_chroma(x, n_levels, octs, taps, classes, n_bins, n_chroma, nf)
    assert got.dtype == dtype and got.shape == (2, n_chroma, nf)
    np.testing.assert_allclose(got, want, rtol=0, atol=tol)
    assert not np.any(got[:, 3])
    np.testing.assert_allclose(got[0].max(axis=0), 1, rtol=tol)
    # Classes given as floats convert; out-of-range classes are refused.
    np.testing.assert_array_equal(
        _cpu.chroma_run(x.astype(dtype), n_levels, octs, taps, classes.astype(float), n_bins,
                        n_chroma, nf), got)
    for cls, n_chr, message in ((classes[:-1], 4, "classes must hold n_bins = 6"),
                                (np.where(classes == 2, 4, classes), 4, r"classes\[1\] = 4"),
                                (classes - 1, 4, r"classes\[0\] = -1"),
                                (classes, 0, "n_bins and n_chroma must be at least 1")):
        with pytest.raises(ValueError, match=message):
            _cpu.chroma_run(x, n_levels, octs, taps, cls, n_bins, n_chr, nf)


def test_chroma_backward_holds_the_peak_constant():
    rng = np.random.default_rng(14)
    n_levels, octs, n_bins, classes, n_chroma = chroma_case(rng)
    taps = halfband_taps()
    L = 41
    nf = plan_frames(L, octs)
    x = rng.standard_normal((2, L))
    g = rng.standard_normal((2, n_chroma, nf))
    gx = _cpu.chroma_adjoint_run(g, x, n_levels, octs, taps, classes, n_bins, n_chroma, nf)
    # The documented formula: every bin of class c gets g(c) / peak, then the CQT magnitude
    # gradient.
    _, peak = ref_chroma(x, n_levels, octs, taps, classes, n_bins, n_chroma, nf)
    gmag = g[:, classes] / peak
    np.testing.assert_allclose(
        gx, _cpu.cqt_adjoint_run(gmag, x, n_levels, octs, taps, n_bins, nf, "magnitude", eps=0),
        rtol=1e-12, atol=1e-12 * np.abs(gx).max())

    # Finite differences of the chroma with the peak frozen at x's.
    def frozen(v):
        mag = ref_cqt(v, n_levels, octs, taps, n_bins, nf, "magnitude")
        acc = np.zeros((2, n_chroma, nf))
        for j, c in enumerate(classes):
            acc[:, c] += mag[:, j]
        return np.sum(g * acc / peak)
    fd = finite_difference(frozen, x)
    np.testing.assert_allclose(gx, fd, rtol=1e-6, atol=1e-6 * np.abs(fd).max())
    with pytest.raises(ValueError, match="g must hold batch x n_chroma x frames"):
        _cpu.chroma_adjoint_run(g[:, :3], x, n_levels, octs, taps, classes, n_bins, n_chroma, nf)


def test_silent_chroma_gradient_uses_the_floor():
    rng = np.random.default_rng(15)
    n_levels, octs, n_bins, classes, n_chroma = chroma_case(rng)
    taps = halfband_taps()
    nf = plan_frames(41, octs)
    x = np.zeros((1, 41))
    g = rng.standard_normal((1, n_chroma, nf))
    gx = _cpu.chroma_adjoint_run(g, x, n_levels, octs, taps, classes, n_bins, n_chroma, nf)
    # Magnitudes are 0 everywhere, so the magnitude gradient passes nothing despite 1e30.
    assert np.all(np.isfinite(gx)) and not np.any(gx)
    assert not np.any(_cpu.chroma_run(x, n_levels, octs, taps, classes, n_bins, n_chroma, nf))
