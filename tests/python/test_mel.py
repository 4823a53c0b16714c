"""mel_run against NumPy's fb @ |STFT|^p and librosa, in both precisions and both views of the
result; mel_adjoint_run against finite differences in both gradient layouts; messages,
degenerate filterbanks and thread independence."""
import numpy as np
import pytest
from spectral_ref import (assert_thread_independent, finite_difference, hann, ref_mel,
                          sparse_filterbank)

from welkor import _cpu

# (n_fft, hop, center, pad_mode): even, odd and tiny frames, centred or not, both paddings.
FRAMINGS = [(400, 160, True, "reflect"), (512, 128, False, "constant"), (17, 5, True, "constant"),
            (2, 1, True, "reflect"), (1000, 999, True, "reflect")]


def mel_tolerance(dtype, db):
    return (1e-9 if db else 1e-12) if dtype == np.float64 else (2e-3 if db else 2e-5)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("framing", FRAMINGS)
def test_matches_sparse_filterbank_reference(dtype, framing):
    n_fft, hop, center, pad_mode = framing
    rng = np.random.default_rng(n_fft)
    half = n_fft // 2 + 1
    fb = sparse_filterbank(rng, 23, half)
    y = rng.standard_normal((3, 3 * n_fft + 41)).astype(dtype)
    win = hann(n_fft)
    for power in (1.0, 2.0):
        want = ref_mel(y, win, fb, n_fft, hop, center, pad_mode, power)
        got = _cpu.mel_run(y, "hann", fb, n_fft, hop, center, power, "power", pad_mode)
        assert got.dtype == dtype and got.shape == want.shape
        # Errors against each frame's largest band (the FFT's error scale).
        scale = np.abs(want).max(axis=1, keepdims=True) + 1e-300
        assert (np.abs(got - want) / scale).max() < mel_tolerance(dtype, False)
        # The frame-major memory read as (batch, frames, bands) is the same result.
        frames_view = got.transpose(0, 2, 1)
        assert frames_view.flags.c_contiguous
        np.testing.assert_array_equal(frames_view.transpose(0, 2, 1), got)
        db = _cpu.mel_run(y, "hann", fb, n_fft, hop, center, power, "db", pad_mode, 1e-4)
        want_db = ref_mel(y, win, fb, n_fft, hop, center, pad_mode, power, True, 1e-4)
        np.testing.assert_allclose(db, want_db, rtol=0, atol=mel_tolerance(dtype, True))


def test_every_power_but_one_sums_squared_magnitudes():
    rng = np.random.default_rng(1)
    y = rng.standard_normal((2, 3000))
    fb = sparse_filterbank(rng, 40, 201)
    want = _cpu.mel_run(y, "hann", fb, 400, 160, True, 2.0, "power")
    for power in (0.5, 3.0, 0.0):
        np.testing.assert_array_equal(_cpu.mel_run(y, "hann", fb, 400, 160, True, power, "power"),
                                      want)


def test_layout_and_degenerate_filterbanks():
    y = np.random.default_rng(2).standard_normal((2, 960))
    fb = np.zeros((80, 201))
    fb[:, 200] = 1.0  # every band is the Nyquist bin alone
    got = _cpu.mel_run(y, "hann", fb, 400, 160, True, 2.0, "power")
    assert got.dtype == np.float64 and got.shape == (2, 80, 7)
    assert got.strides == (80 * 7 * 8, 8, 80 * 8)
    nyquist = ref_mel(y, hann(400), fb, 400, 160, True, "reflect", 2.0)
    np.testing.assert_allclose(got, nyquist, rtol=1e-12)
    assert _cpu.mel_run(y.astype(np.float32), "hann", fb, 400, 160, True, 2.0, "power").dtype \
        == np.float32
    # A filterbank given as nested lists of float32 values is converted to float64.
    np.testing.assert_array_equal(
        _cpu.mel_run(y, "hann", fb.astype(np.float32).tolist(), 400, 160, True, 2.0, "power"), got)
    # An all-zero row is an empty band: 0, or 10 log10(eps) = -100 in dB.
    zero = _cpu.mel_run(y, "hann", np.zeros((3, 201)), 400, 160, True, 2.0, "db")
    np.testing.assert_allclose(zero, -100.0, atol=1e-12)
    assert _cpu.mel_run(y, "hann", np.zeros((0, 201)), 400, 160, True, 1.0, "db").shape \
        == (2, 0, 7)


def test_every_pooled_element_is_written():
    rng = np.random.default_rng(3)
    y = rng.standard_normal((3, 7001)).astype(np.float32)
    fb = sparse_filterbank(rng, 64, 257)
    _cpu.drain_pool()
    first = _cpu.mel_run(y, "hann", fb, 512, 160, True, 2.0, "db")
    want, addr = first.copy(), first.__array_interface__["data"][0]
    first.fill(np.nan)
    del first
    again = _cpu.mel_run(y, "hann", fb, 512, 160, True, 2.0, "db")
    assert again.__array_interface__["data"][0] == addr
    np.testing.assert_array_equal(again, want)


def test_matches_librosa():
    librosa = pytest.importorskip("librosa")
    rng = np.random.default_rng(4)
    for sr, n_fft, hop, n_mels in ((16000, 400, 160, 80), (22050, 2048, 512, 128)):
        y = rng.standard_normal((2, sr))
        fb = librosa.filters.mel(sr=sr, n_fft=n_fft, n_mels=n_mels)
        for power in (1.0, 2.0):
            want = librosa.feature.melspectrogram(y=y, sr=sr, n_fft=n_fft, hop_length=hop,
                                                  window="hann", center=True,
                                                  pad_mode="reflect", power=power, n_mels=n_mels)
            got = _cpu.mel_run(y, "hann", fb, n_fft, hop, True, power, "power")
            np.testing.assert_allclose(got, want, rtol=0, atol=1e-12 * np.abs(want).max())
            got32 = _cpu.mel_run(y.astype(np.float32), "hann", fb, n_fft, hop, True, power,
                                 "power")
            np.testing.assert_allclose(got32, want, rtol=0, atol=2e-5 * np.abs(want).max())


def test_one_thread_and_all_threads_agree():
    rng = np.random.default_rng(5)
    for shape, n_fft, hop in (((5, 20011), 400, 160), ((3, 20011), 1001, 250), ((1, 700), 17, 1)):
        fb = sparse_filterbank(rng, 40, n_fft // 2 + 1)
        for dtype in (np.float32, np.float64):
            y = rng.standard_normal(shape).astype(dtype)
            assert_thread_independent(lambda: [
                _cpu.mel_run(y, "hann", fb, n_fft, hop, True, p, o)
                for p, o in ((1.0, "power"), (2.0, "db"))])


FB = np.zeros((4, 257))
ARGS = dict(y=np.zeros((1, 1000)), window="hann", fb=FB, n_fft=512, hop=128, center=True,
            power=2.0, output="power", pad_mode="reflect")

# Each row breaks one or more arguments; the expected message is the first check that fails.
ERRORS = [
    (dict(window="Hann", output="complex"), ValueError, "window must be one of"),
    (dict(output="Power", pad_mode="edge"), ValueError, "output must be one of"),
    (dict(output="complex", pad_mode="edge"), ValueError,
     "pad_mode must be 'constant' or 'reflect'; got 'edge'"),
    (dict(output="complex", fb=np.zeros(257)), ValueError, "mel output must be 'power' or 'db'"),
    (dict(output="magnitude"), ValueError, "mel output must be 'power' or 'db'"),
    (dict(fb=np.zeros(257), y=np.zeros(3, np.float16)), ValueError,
     "filterbank must be 2-D (n_mels, bins)"),
    (dict(y=np.zeros((1, 10), np.float16), fb=np.zeros((4, 3))), TypeError,
     "float16 input is not supported here; cast to float32"),
    (dict(y=np.zeros(1000), fb=np.zeros((4, 3))), ValueError,
     "expected a 2-D (batch, samples) array"),
    (dict(fb=np.zeros((4, 256)), hop=0), ValueError,
     "filterbank has 256 bins; expected n_fft/2+1 = 257"),
    (dict(hop=0, n_fft=0, fb=np.zeros((4, 1))), ValueError, "hop_length must be at least 1, got 0"),
    (dict(hop=-1), ValueError, "hop_length must be at least 1, got -1"),
    (dict(center=False, y=np.zeros((1, 511)), window=np.ones(3)), ValueError,
     "input of 511 samples is shorter than n_fft with center=False"),
    (dict(n_fft=0, fb=np.zeros((4, 1))), ValueError, "win_length must be in [1, n_fft], got 0"),
    (dict(window=np.ones(511), y=np.zeros((1, 0))), ValueError,
     "window array must have win_length (512) samples, got 511"),
    (dict(y=np.zeros((1, 0))), ValueError,
     "pad_mode='reflect' needs at least one signal sample; use 'constant' for empty signals"),
]


@pytest.mark.parametrize("change,exc,message", ERRORS)
def test_messages(change, exc, message):
    with pytest.raises(exc) as info:
        _cpu.mel_run(**{**ARGS, **change})
    assert str(info.value).startswith(message)


def test_empty_signals_under_constant_padding():
    got = _cpu.mel_run(np.zeros((2, 0)), "hann", np.ones((3, 5)), 8, 2, True, 2.0, "power",
                       "constant")
    assert got.shape == (2, 3, 1) and not got.any()


# (n_fft, hop, center, pad_mode, n): the padding reaches the mirrored and dropped samples.
ADJOINT_FRAMINGS = [(16, 5, True, "reflect", 40), (16, 5, True, "constant", 40),
                    (15, 4, False, "reflect", 41), (8, 3, True, "reflect", 3)]


@pytest.mark.parametrize("framing", ADJOINT_FRAMINGS)
def test_adjoint_matches_finite_differences(framing):
    n_fft, hop, center, pad_mode, n = framing
    rng = np.random.default_rng(n_fft + n)
    fb = sparse_filterbank(rng, 7, n_fft // 2 + 1)
    y = rng.standard_normal((2, n))
    for power, output in ((1.0, "power"), (2.0, "power"), (2.0, "db"), (1.0, "db")):
        def mel(v):
            return _cpu.mel_run(v, "hann", fb, n_fft, hop, center, power, output, pad_mode, 1e-3)
        g = rng.standard_normal(mel(y).shape)
        fd = finite_difference(lambda v: np.sum(mel(v) * g), y)
        got = _cpu.mel_adjoint_run(g, y, "hann", fb, n_fft, hop, center, power, output, 1e-3,
                                   pad_mode, True)
        np.testing.assert_allclose(got, fd, rtol=0, atol=1e-6 * np.abs(fd).max())
        # The same gradient stored frame by frame gives the same result.
        frames = _cpu.mel_adjoint_run(g.transpose(0, 2, 1).copy(), y, "hann", fb, n_fft, hop,
                                      center, power, output, 1e-3, pad_mode, False)
        np.testing.assert_array_equal(frames, got)


def test_adjoint_of_power_bands_is_the_stft_power_gradient_of_their_spread():
    rng = np.random.default_rng(9)
    x = rng.standard_normal((2, 3000))
    fb = sparse_filterbank(rng, 40, 201)
    g = rng.standard_normal((2, 40, 19))
    gS = np.einsum("mk,bmt->bkt", fb, g)  # each band's gradient spread over its bins
    want = _cpu.stft_adjoint_mode_run(gS, x, "hann", 400, 160, True, "power", band_major=True)
    got = _cpu.mel_adjoint_run(g, x, "hann", fb, 400, 160, True, 2.0, "power", band_major=True)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12 * np.abs(want).max())


def test_adjoint_rule_on_single_bins():
    # One band holding bin 3 alone: the gradient of that band is 2 Re(conj(X_3) dX_3) (power)
    # or |X_3| (magnitude), i.e. the window times cos/sin of bin 3 scaled by 2 X_3 or X_3/|X_3|.
    n_fft = 8
    fb = np.zeros((2, 5))
    fb[0, 3] = 1.0  # band 1 stays empty
    y = np.random.default_rng(6).standard_normal((1, n_fft))
    X = np.fft.rfft(y[0] * hann(n_fft))[3]
    j = np.arange(n_fft)
    dX = hann(n_fft) * np.exp(-2j * np.pi * 3 * j / n_fft)  # dX_3 / dy_j
    g = np.array([[[1.0], [5.0]]])  # (batch, mels, frames)
    for power, want in ((2.0, 2 * np.real(np.conj(X) * dX)),
                        (1.0, np.real(np.conj(X) * dX) / abs(X))):
        got = _cpu.mel_adjoint_run(g, y, "hann", fb, n_fft, 1, False, power, "power",
                                   band_major=True)
        np.testing.assert_allclose(got[0], want, atol=1e-12)
    # A silent frame has no magnitude direction: 0, not NaN.
    zero = _cpu.mel_adjoint_run(g, np.zeros((1, n_fft)), "hann", fb, n_fft, 1, False, 1.0,
                                "power", band_major=True)
    assert not zero.any()


def test_adjoint_dtype_layout_and_empty_gradients():
    rng = np.random.default_rng(7)
    x = rng.standard_normal((2, 960)).astype(np.float32)
    fb = sparse_filterbank(rng, 80, 201)
    g = rng.standard_normal((2, 7, 80))
    got = _cpu.mel_adjoint_run(g, x, "hann", fb, 400, 160, True, 2.0, "db")
    assert got.dtype == np.float32 and got.shape == (2, 960)
    want = _cpu.mel_adjoint_run(g, x.astype(np.float64), "hann", fb, 400, 160, True, 2.0, "db")
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-4 * np.abs(want).max())
    # The frame count is gM's own: fewer frames than the signal has, and no shorter-than check.
    assert _cpu.mel_adjoint_run(g[:, :3], x, "hann", fb, 400, 160, True, 2.0, "db").shape \
        == (2, 960)
    short = _cpu.mel_adjoint_run(g[:, :1], x[:, :100], "hann", fb, 400, 160, False, 2.0, "power")
    assert short.shape == (2, 100) and short.any()
    # No mel values: a zero gradient, whatever the frame count claims.
    for gm in (np.zeros((2, 0, 80)), np.zeros((2, 10**15, 0))):
        fb0 = fb if gm.shape[2] else np.zeros((0, 201))
        assert not _cpu.mel_adjoint_run(gm, x, "hann", fb0, 400, 160, True, 2.0, "db").any()


def test_adjoint_one_thread_and_all_threads_agree():
    rng = np.random.default_rng(8)
    for dtype in (np.float32, np.float64):
        x = rng.standard_normal((5, 20011)).astype(dtype)
        fb = sparse_filterbank(rng, 40, 201)
        g = rng.standard_normal((5, 40, 126))
        assert_thread_independent(lambda: [_cpu.mel_adjoint_run(
            g, x, "hann", fb, 400, 160, True, 2.0, "db", band_major=True)])


ADJ_ARGS = dict(gM=np.zeros((1, 9, 4)), x=np.zeros((1, 1000)), window="hann", fb=FB, n_fft=512,
                hop=128, center=True, power=2.0, output="power", pad_mode="reflect")

ADJ_ERRORS = [
    (dict(window="Hann", output="complex"), ValueError, "window must be one of"),
    (dict(output="Power", pad_mode="edge"), ValueError, "output must be one of"),
    (dict(output="complex", pad_mode="edge"), ValueError, "pad_mode must be 'constant'"),
    (dict(output="complex", fb=np.zeros(257)), ValueError, "mel output must be 'power' or 'db'"),
    (dict(fb=np.zeros(257), x=np.zeros(3, np.float16)), ValueError,
     "filterbank must be 2-D (n_mels, bins)"),
    (dict(x=np.zeros((1, 10), np.float16), gM=np.zeros(3)), TypeError,
     "float16 input is not supported here; cast to float32"),
    (dict(gM=np.zeros((9, 4)), fb=np.zeros((1, 1))), ValueError,
     "expected gM (batch, frames, mels) and x (batch, samples)"),
    (dict(gM=np.zeros((3, 9, 4)), x=np.zeros((2, 1000))), ValueError,
     "expected gM (batch, frames, mels) and x (batch, samples)"),
    (dict(fb=np.zeros((3, 257)), hop=0), ValueError,
     "filterbank shape must be (n_mels, n_fft/2+1)"),
    (dict(fb=np.zeros((4, 256)), n_fft=0), ValueError,
     "filterbank shape must be (n_mels, n_fft/2+1)"),
    (dict(hop=0, n_fft=0, fb=np.zeros((4, 1))), ValueError, "hop_length must be at least 1, got 0"),
    (dict(n_fft=0, fb=np.zeros((4, 1))), ValueError, "win_length must be in [1, n_fft], got 0"),
    (dict(x=np.zeros((1, 0))), ValueError, "pad_mode='reflect' needs at least one signal sample"),
]


@pytest.mark.parametrize("change,exc,message", ADJ_ERRORS)
def test_adjoint_messages(change, exc, message):
    with pytest.raises(exc) as info:
        _cpu.mel_adjoint_run(**{**ADJ_ARGS, **change})
    assert str(info.value).startswith(message)
