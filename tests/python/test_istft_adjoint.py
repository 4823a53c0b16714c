"""istft_adjoint_run: the transpose of istft_run (explicit matrix for small sizes, dot-product
test over framings and output lengths), exact zeros in the real bins' imaginary parts, layout,
pooled-output coverage and the refusals in order."""
import numpy as np
import pytest

from welkor import _cpu


def positive_window(rng, n_fft):
    return 0.5 + rng.random(n_fft)


def natural_length(nf, n_fft, hop, center):
    return hop * (nf - 1) + n_fft - (2 * (n_fft // 2) if center else 0)


def check_real_bins(gZ, n_fft):
    assert not gZ[:, 0, :].imag.any()
    if n_fft % 2 == 0:
        assert not gZ[:, -1, :].imag.any()


@pytest.mark.parametrize("center", [True, False])
def test_matches_the_transpose_of_istft_run(center):
    rng = np.random.default_rng(1)
    n_fft, hop, nf = 8, 3, 5
    half = n_fft // 2 + 1
    win = positive_window(rng, n_fft)
    natural = natural_length(nf, n_fft, hop, center)
    for out_len in (natural - 4, natural, natural + 6):
        # Column j of the forward's matrix: the output for the j-th unit real or imaginary part.
        cols = []
        for unit in np.eye(nf * half * 2):
            Z = (unit[0::2] + 1j * unit[1::2]).reshape(1, nf, half)
            cols.append(_cpu.istft_run(Z, win, n_fft, hop, center, out_len)[0])
        M = np.array(cols).T  # (out_len, 2 * nf * half)
        gy = rng.standard_normal((1, out_len))
        gZ = _cpu.istft_adjoint_run(gy, win, n_fft, hop, center, nf)
        assert gZ.shape == (1, half, nf) and gZ.dtype == np.complex128
        want = (M.T @ gy[0]).reshape(nf, half, 2)
        got = np.stack([gZ[0].T.real, gZ[0].T.imag], axis=-1)
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-14 * np.abs(want).max())
        check_real_bins(gZ, n_fft)


@pytest.mark.parametrize("n_fft", [1, 2, 5, 8, 64, 400])
def test_dot_product(n_fft):
    rng = np.random.default_rng(n_fft)
    half = n_fft // 2 + 1
    win = positive_window(rng, n_fft)
    for center in (True, False):
        for hop in sorted({1, 3, n_fft}):
            if hop > n_fft:
                continue
            for nf in (1, 2 * n_fft // hop + 3):
                natural = natural_length(nf, n_fft, hop, center)
                for out_len in {max(0, natural - n_fft // 2 - 1), natural, natural + 5}:
                    Z = rng.standard_normal((2, nf, half)) + 1j * rng.standard_normal((2, nf, half))
                    gy = rng.standard_normal((2, out_len))
                    y = _cpu.istft_run(Z, win, n_fft, hop, center, out_len)
                    gZ = _cpu.istft_adjoint_run(gy, win, n_fft, hop, center, nf)
                    check_real_bins(gZ, n_fft)
                    Zb = Z.transpose(0, 2, 1)
                    terms = Zb.real * gZ.real + Zb.imag * gZ.imag
                    lhs, rhs = np.sum(y * gy), terms.sum()
                    scale = max(np.abs(y * gy).sum(), np.abs(terms).sum(), 1e-300)
                    assert abs(lhs - rhs) < 1e-12 * scale, (center, hop, nf, out_len)


def test_layout_dtypes_and_ignored_samples():
    rng = np.random.default_rng(2)
    gy = rng.standard_normal((2, 1152))
    gZ = _cpu.istft_adjoint_run(gy, "hann", 512, 128, True, 10)
    assert gZ.shape == (2, 257, 10) and gZ.dtype == np.complex128
    assert gZ.strides == (257 * 10 * 16, 16, 257 * 16)
    g32 = _cpu.istft_adjoint_run(gy.astype(np.float32), "hann", 512, 128, True, 10)
    assert g32.dtype == np.complex64
    assert np.abs(g32 - gZ).max() < 1e-5 * np.abs(gZ).max()
    # Samples past the last frame (128 * 9 + 512 - 256 = 1408) carry no gradient; frames past
    # the signal get none.
    covered = rng.standard_normal((2, 1408))
    longer = np.concatenate([covered, rng.standard_normal((2, 300))], axis=1)
    np.testing.assert_array_equal(_cpu.istft_adjoint_run(longer, "hann", 512, 128, True, 10),
                                  _cpu.istft_adjoint_run(covered, "hann", 512, 128, True, 10))
    more = _cpu.istft_adjoint_run(gy[:, :500], "hann", 512, 128, True, 20)
    assert not more[:, :, 7:].any() and more[:, :, :4].any()
    assert _cpu.istft_adjoint_run(gy, "hann", 512, 128, True, 0).shape == (2, 257, 0)
    assert not _cpu.istft_adjoint_run(gy[:, :0], "hann", 512, 128, True, 4).any()
    # Box window, n_fft 1 and 2: only real values.
    for n_fft in (1, 2):
        g = _cpu.istft_adjoint_run(gy[:, :50], "boxcar", n_fft, 1, False, 50)
        assert not g.imag.any() and g.real.any()


def test_poisoned_pool_blocks_never_show_through():
    rng = np.random.default_rng(3)
    for dtype, n_fft, hop, n, nf in ((np.float64, 400, 160, 16001, 101), (np.float32, 5, 3, 1001, 334)):
        gy = rng.standard_normal((3, n)).astype(dtype)
        want = _cpu.istft_adjoint_run(gy, "hann", n_fft, hop, True, nf)
        half = n_fft // 2 + 1
        _cpu.drain_pool()
        # Blocks of the sizes the call takes (its output and the scaled gradient), poisoned.
        complex_block = _cpu.istft_adjoint_run(np.zeros((3, 0), dtype), "hann", n_fft, hop, True, nf)
        real_block = _cpu.istft_run(np.zeros((3, 1, half), complex_block.dtype), "hann", n_fft, hop,
                                    True, n)
        complex_block.fill(np.nan)
        real_block.fill(np.nan)
        del complex_block, real_block
        np.testing.assert_array_equal(_cpu.istft_adjoint_run(gy, "hann", n_fft, hop, True, nf), want)


ARGS = dict(gy=np.zeros((1, 1000)), window="hann", n_fft=512, hop=128, center=True, n_frames=9)
NAMES = "'hann', 'hamming', 'blackman', 'blackmanharris', 'nuttall', 'bartlett', 'boxcar'"

ERRORS = [
    (dict(window="Hann", gy=np.zeros(3, np.float16)), ValueError,
     f"window must be one of ({NAMES}) or a float array; got 'Hann'"),
    (dict(window=np.ones((2, 2))), ValueError, "window must be a name or a 1-D float array"),
    (dict(gy=np.zeros(3, np.float16)), TypeError,
     "float16 input is not supported here; cast to float32"),
    (dict(gy=np.zeros(1000), n_fft=0), ValueError, "expected a 2-D (batch, samples) array"),
    (dict(n_fft=0, hop=0), ValueError, "win_length must be in [1, n_fft], got 0"),
    (dict(window=np.ones(511)), ValueError,
     "window array must have win_length (512) samples, got 511"),
    (dict(hop=0, n_frames=-1), ValueError,
     "hop_length must be in [1, n_fft] for inversion, got 0"),
    (dict(hop=513), ValueError, "hop_length must be in [1, n_fft] for inversion, got 513"),
    # the NOLA sum needs the window, which is built only after the output: a frame count the
    # output cannot have is refused first
    (dict(window="hann", hop=512, n_frames=-1), ValueError, "array dimension must be non-negative"),
    (dict(window="hann", hop=512), ValueError,
     "window/hop combination violates NOLA; inversion is not possible"),
    (dict(n_frames=-1), ValueError, "array dimension must be non-negative"),
]


@pytest.mark.parametrize("change,exc,message", ERRORS)
def test_messages(change, exc, message):
    with pytest.raises(exc) as info:
        _cpu.istft_adjoint_run(**{**ARGS, **change})
    assert str(info.value) == message
