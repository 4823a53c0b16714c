"""cepstra_run against scipy's orthonormal DCT-II of the floored mel dB spectrogram and against
librosa's MFCCs; cepstra_gm_run against finite differences, alone and chained with
mel_adjoint_run, and the floor's routing and tie rule; messages and thread independence."""
import numpy as np
import pytest
import scipy.fft
from spectral_ref import (assert_thread_independent, finite_difference, hann, ref_mel,
                          sparse_filterbank)

from welkor import _cpu


def dct_matrix(n_out, n_in, lifter):
    """Orthonormal DCT-II rows, continued past n_in by the same cosine formula, liftered."""
    k = np.arange(n_out)[:, None]
    D = np.sqrt(2.0 / n_in) * np.cos(np.pi * k * (2 * np.arange(n_in) + 1) / (2 * n_in))
    D[0] /= np.sqrt(2.0)
    if lifter > 0:
        D *= (1 + lifter / 2 * np.sin(np.pi * np.arange(1, n_out + 1) / lifter))[:, None]
    return D


def floored(M, top_db):
    """M (batch, bands, frames) raised to each signal's maximum minus top_db."""
    if top_db < 0:
        return M
    return np.maximum(M, M.max(axis=(1, 2), keepdims=True) - top_db)


def ref_gm(M, gC, D, top_db):
    """The gradient rule: D^T gC per frame; values strictly below their signal's floor get 0 and
    their sum goes to the signal's first maximum in frame-then-band order. M is (batch, frames,
    bands); the result has its shape."""
    G = np.einsum("km,bkt->btm", D, gC)
    if top_db >= 0:
        for b in range(M.shape[0]):
            mask = M[b] < M[b].max() - top_db
            routed = G[b][mask].sum()
            G[b][mask] = 0
            G[b].flat[np.argmax(M[b])] += routed
    return G


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("top_db", [-1.0, 0.0, 80.0])
def test_matches_scipy_dct_of_floored_mel_db(dtype, top_db):
    rng = np.random.default_rng(int(top_db) + 7)
    n_fft, hop, n_in = 512, 160, 24
    fb = sparse_filterbank(rng, n_in, n_fft // 2 + 1)
    # Signals of different loudness: each one has its own floor.
    y = (rng.standard_normal((3, 4000)) * np.array([[1.0], [1e-3], [30.0]])).astype(dtype)
    M = floored(ref_mel(y, hann(n_fft), fb, n_fft, hop, True, "reflect", 2.0, True), top_db)
    tol = 1e-9 if dtype == np.float64 else 1e-6
    for n_out, lifter in ((13, 0.0), (13, 22.0), (n_in, 22.0), (40, 0.0)):
        got = _cpu.cepstra_run(y, "hann", fb, n_fft, hop, True, n_out, lifter, top_db)
        assert got.dtype == dtype and got.shape == (3, n_out, M.shape[2])
        want = np.zeros(got.shape)
        k = min(n_out, n_in)
        want[:, :k] = scipy.fft.dct(M, type=2, norm="ortho", axis=1)[:, :k]
        want[:, k:] = np.einsum("km,bmt->bkt", dct_matrix(n_out, n_in, 0)[k:], M)
        if lifter > 0:
            want *= (1 + lifter / 2 * np.sin(np.pi * np.arange(1, n_out + 1) / lifter))[:, None]
        np.testing.assert_allclose(got, want, rtol=0, atol=tol * np.abs(want).max())
        if top_db == 0:
            # Everything floored to the maximum: every frame of a signal is the same.
            np.testing.assert_array_equal(got, np.repeat(got[:, :, :1], got.shape[2], axis=2))


def test_matches_librosa_mfcc():
    librosa = pytest.importorskip("librosa")
    rng = np.random.default_rng(8)
    sr, n_fft, hop, n_mels, eps = 22050, 2048, 512, 128, 1e-10
    fb = librosa.filters.mel(sr=sr, n_fft=n_fft, n_mels=n_mels)
    y = rng.standard_normal((2, sr)) * np.array([[1.0], [0.01]])
    for n_mfcc, lifter, top_db in ((20, 0.0, 80.0), (13, 22.0, 80.0), (40, 0.0, 30.0)):
        got = _cpu.cepstra_run(y, "hann", fb, n_fft, hop, True, n_mfcc, lifter, top_db, eps)
        for b in range(2):
            S = librosa.feature.melspectrogram(y=y[b], sr=sr, n_fft=n_fft, hop_length=hop,
                                               n_mels=n_mels, pad_mode="reflect")
            # eps added to the power and a tiny amin make librosa's dB our 10 log10(S + eps);
            # one signal at a time gives the per-signal floor.
            S_db = librosa.power_to_db(S + eps, ref=1.0, amin=1e-30, top_db=top_db)
            want = librosa.feature.mfcc(S=S_db, n_mfcc=n_mfcc, lifter=lifter)
            np.testing.assert_allclose(got[b], want, rtol=0, atol=1e-9 * np.abs(want).max())


def test_gm_matches_finite_differences_of_floor_and_dct():
    # 7 frames and 5 coefficients: a transposed gradient layout would not line up.
    rng = np.random.default_rng(9)
    n_fft, hop, n_in, n_out = 64, 16, 6, 5
    fb = sparse_filterbank(rng, n_in, n_fft // 2 + 1)
    fb[3, 4] = 1.0  # no empty band: each one takes part in the floor
    y = rng.standard_normal((2, 100)) * np.array([[1.0], [5.0]])
    M = _cpu.mel_run(y, "hann", fb, n_fft, hop, True, 2.0, "db").transpose(0, 2, 1).copy()
    for lifter, top_db in ((0.0, -1.0), (22.0, 0.0), (0.0, 10.0), (22.0, 200.0)):
        D = dct_matrix(n_out, n_in, lifter)
        gC = rng.standard_normal((2, n_out, M.shape[1]))
        got = _cpu.cepstra_gm_run(gC, y, "hann", fb, n_fft, hop, True, n_out, lifter, top_db)
        assert got.shape == (2, 7, n_in)

        def loss(Mv):
            C = np.einsum("km,bmt->bkt", D, floored(Mv.transpose(0, 2, 1), top_db))
            return np.sum(C * gC)

        fd = finite_difference(loss, M)
        np.testing.assert_allclose(got, fd, rtol=0, atol=1e-6 * np.abs(fd).max())
        np.testing.assert_allclose(got, ref_gm(M, gC, D, top_db), rtol=0, atol=1e-12)
        if top_db >= 0:
            # The floored share moves to the maximum; it is not dropped.
            np.testing.assert_allclose(got.sum(axis=(1, 2)),
                                       ref_gm(M, gC, D, -1.0).sum(axis=(1, 2)), rtol=1e-12)


def test_gm_composed_with_mel_adjoint_matches_finite_differences_end_to_end():
    rng = np.random.default_rng(12)
    n_fft, hop, n_in, n_out = 32, 12, 9, 4
    fb = sparse_filterbank(rng, n_in, n_fft // 2 + 1)
    y = rng.standard_normal((2, 90)) * np.array([[1.0], [3.0]])
    for lifter, top_db, pad_mode in ((0.0, -1.0, "reflect"), (22.0, 20.0, "constant"),
                                     (0.0, 5.0, "reflect")):
        def cep(v):
            return _cpu.cepstra_run(v, "hann", fb, n_fft, hop, True, n_out, lifter, top_db, 1e-10,
                                    pad_mode)
        gC = rng.standard_normal(cep(y).shape)
        gM = _cpu.cepstra_gm_run(gC, y, "hann", fb, n_fft, hop, True, n_out, lifter, top_db,
                                 1e-10, pad_mode)
        got = _cpu.mel_adjoint_run(gM, y, "hann", fb, n_fft, hop, True, 2.0, "db", 1e-10,
                                   pad_mode, False)
        fd = finite_difference(lambda v: np.sum(cep(v) * gC), y)
        np.testing.assert_allclose(got, fd, rtol=0, atol=1e-6 * np.abs(fd).max())


def test_gm_ties_and_values_equal_to_their_floor():
    # n_fft 2 with a box window: X = (a + b, a - b) is exact, so equal frames give equal bands.
    # Frames (1, 0), (2, 0), (0, 2), (0.5, 0): the largest value occurs four times, first at
    # frame 1, band 0.
    y = np.array([[1.0, 0.0, 2.0, 0.0, 0.0, 2.0, 0.5, 0.0]])
    fb = np.eye(2)
    M = _cpu.mel_run(y, "boxcar", fb, 2, 2, False, 2.0, "db").transpose(0, 2, 1).copy()
    assert M[0, 1, 0] == M[0, 1, 1] == M[0, 2, 0] == M[0, 2, 1] == M.max()
    gC = np.arange(1.0, 9.0).reshape(1, 2, 4)
    for top_db in (0.0, 3.0, -1.0):
        got = _cpu.cepstra_gm_run(gC, y, "boxcar", fb, 2, 2, False, 2, 0.0, top_db)
        np.testing.assert_allclose(got, ref_gm(M, gC, dct_matrix(2, 2, 0), top_db), atol=1e-14)
    # top_db 0: the maxima equal their floor and keep their own gradient; the rest is routed
    # to the first maximum only.
    G = np.einsum("km,bkt->btm", dct_matrix(2, 2, 0), gC)
    got = _cpu.cepstra_gm_run(gC, y, "boxcar", fb, 2, 2, False, 2, 0.0, 0.0)
    np.testing.assert_allclose(got[0, 1, 1], G[0, 1, 1], atol=1e-14)
    np.testing.assert_allclose(got[0, 2], G[0, 2], atol=1e-14)
    np.testing.assert_allclose(got[0, 1, 0], G[0, 1, 0] + G[0, 0].sum() + G[0, 3].sum(),
                               atol=1e-14)
    assert not got[0, 0].any() and not got[0, 3].any()


def test_gm_dtype_follows_the_signal():
    rng = np.random.default_rng(10)
    y = rng.standard_normal((2, 960)).astype(np.float32)
    fb = sparse_filterbank(rng, 40, 201)
    gC = rng.standard_normal((2, 13, 7))
    got = _cpu.cepstra_gm_run(gC, y, "hann", fb, 400, 160, True, 13, 0.0, 80.0)
    assert got.dtype == np.float32 and got.shape == (2, 7, 40)
    out = _cpu.cepstra_run(y.astype(np.float64), "hann", fb, 400, 160, True, 13, 0.0, 80.0)
    assert out.shape == (2, 13, 7) and out.strides == (13 * 7 * 8, 8, 13 * 8)
    # n_out may be 0 in the forward: an empty result.
    assert _cpu.cepstra_run(y, "hann", fb, 400, 160, True, 0, 0.0, 80.0).shape == (2, 0, 7)


def test_one_thread_and_all_threads_agree():
    rng = np.random.default_rng(11)
    for dtype in (np.float32, np.float64):
        y = rng.standard_normal((5, 20011)).astype(dtype)
        fb = sparse_filterbank(rng, 40, 201)
        gC = rng.standard_normal((5, 13, 126))
        assert_thread_independent(lambda: [
            _cpu.cepstra_run(y, "hann", fb, 400, 160, True, 13, 22.0, 80.0),
            _cpu.cepstra_gm_run(gC, y, "hann", fb, 400, 160, True, 13, 22.0, 80.0)])


FB = np.ones((4, 257))
ARGS = dict(y=np.zeros((1, 1000)), window="hann", fb=FB, n_fft=512, hop=128, center=True,
            n_out=3, lifter=0.0, top_db=80.0, pad_mode="reflect")
GC = np.zeros((1, 3, 8))

# (function, change, exception, message): the expected message is the first check that fails.
ERRORS = [
    ("both", dict(window="Hann", pad_mode="edge"), ValueError, "window must be one of"),
    ("both", dict(pad_mode="edge", fb=np.zeros(3)), ValueError,
     "pad_mode must be 'constant' or 'reflect'; got 'edge'"),
    ("both", dict(fb=np.zeros(257), y=np.zeros(3, np.float16)), ValueError,
     "filterbank must be 2-D (n_bands, bins)"),
    ("both", dict(y=np.zeros((1, 10), np.float16)), TypeError,
     "float16 input is not supported here; cast to float32"),
    ("run", dict(y=np.zeros(1000), fb=np.zeros((4, 3))), ValueError,
     "expected a 2-D (batch, samples) array"),
    ("gm", dict(y=np.zeros(1000), fb=np.zeros((4, 3))), ValueError,
     "expected gC (batch, n_out, frames) and y (batch, samples)"),
    ("gm", dict(gC=np.zeros((3, 8)), fb=np.zeros((4, 3))), ValueError,
     "expected gC (batch, n_out, frames) and y (batch, samples)"),
    ("both", dict(fb=np.zeros((4, 256)), hop=0), ValueError,
     "filterbank has 256 bins; expected n_fft/2+1 = 257"),
    ("both", dict(fb=np.zeros((0, 257)), hop=0), ValueError,
     "filterbank must have at least one band"),
    ("both", dict(hop=0), ValueError, "hop_length must be at least 1, got 0"),
    ("both", dict(center=False, y=np.zeros((1, 511)), window=np.ones(3)), ValueError,
     "input of 511 samples is shorter than n_fft with center=False"),
    ("gm", dict(n_out=0, gC=np.zeros((1, 0, 8)), window=np.ones(3)), ValueError,
     "n_out must be at least 1, got 0"),
    ("gm", dict(gC=np.zeros((1, 3, 7)), window=np.ones(3)), ValueError,
     "expected gC (batch, n_out, frames) and y (batch, samples)"),
    ("gm", dict(gC=np.zeros((2, 3, 8)), window=np.ones(3)), ValueError,
     "expected gC (batch, n_out, frames) and y (batch, samples)"),
    ("both", dict(window=np.ones(511)), ValueError,
     "window array must have win_length (512) samples, got 511"),
    ("both", dict(y=np.zeros((1, 0)), gC=np.zeros((1, 3, 1))), ValueError,
     "pad_mode='reflect' needs at least one signal sample; use 'constant' for empty signals"),
    ("run", dict(n_out=-2), ValueError, "cannot create std::vector larger than max_size()"),
]


@pytest.mark.parametrize("which,change,exc,message", ERRORS)
def test_messages(which, change, exc, message):
    calls = {"run": lambda a: _cpu.cepstra_run(**{k: v for k, v in a.items() if k != "gC"}),
             "gm": lambda a: _cpu.cepstra_gm_run(**a)}
    for name in (("run", "gm") if which == "both" else (which,)):
        with pytest.raises(exc) as info:
            calls[name]({"gC": GC, **ARGS, **change})
        assert str(info.value).startswith(message), name
