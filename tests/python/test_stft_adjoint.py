"""stft_adjoint_run and stft_adjoint_mode_run: the transpose of stft_run (dot-product test over
framings, both gradient layouts), the mode gradients against central finite differences, thread
independence, pooled-output coverage and the refusals in order."""
import numpy as np
import pytest

from welkor import _cpu

MODES = ("magnitude", "power", "db")


def real_dot(a, b):
    """Sum of Re a * Re b + Im a * Im b, and the sum of the absolute terms as its scale."""
    terms = a.real * b.real + a.imag * b.imag
    return terms.sum(), np.abs(terms).sum()


def positive_window(rng, n_fft):
    return 0.5 + rng.random(n_fft)


@pytest.mark.parametrize("n_fft", [1, 2, 5, 8, 64, 400])
def test_complex_gradient_is_the_transpose(n_fft):
    rng = np.random.default_rng(n_fft)
    win = positive_window(rng, n_fft)
    for center in (True, False):
        # Short signals: shorter than the centring pad (the mirror bounces), or a single frame.
        lengths = (max(1, n_fft // 3), 3 * n_fft + 7) if center else (n_fft + 1, 3 * n_fft + 7)
        for pad_mode in ("reflect", "constant"):
            for hop in (1, 3, n_fft, n_fft + 2):
                for n in lengths:
                    x = rng.standard_normal((2, n))
                    X = _cpu.stft_run(x, win, n_fft, hop, center, "complex", pad_mode)
                    G = rng.standard_normal(X.shape) + 1j * rng.standard_normal(X.shape)
                    lhs, lscale = real_dot(G, X)
                    for band_major in (True, False):
                        g = G if band_major else np.ascontiguousarray(G.transpose(0, 2, 1))
                        gx = _cpu.stft_adjoint_run(g, win, n_fft, hop, center, n, pad_mode,
                                                   band_major)
                        assert gx.shape == x.shape and gx.dtype == np.float64
                        rhs, rscale = real_dot(x, gx)
                        assert abs(lhs - rhs) < 1e-12 * max(lscale, rscale), (
                            center, pad_mode, hop, n, band_major)


def loss(x, gS, n_fft, hop, center, mode, pad_mode, eps):
    S = _cpu.stft_run(x, "hann", n_fft, hop, center, mode, pad_mode, eps)
    return float(np.sum(gS * S))


@pytest.mark.parametrize("mode", MODES)
def test_mode_gradient_matches_finite_differences(mode):
    rng = np.random.default_rng(11)
    n_fft, hop, n = 64, 24, 300
    for center, pad_mode in ((True, "reflect"), (True, "constant"), (False, "reflect")):
        x = rng.standard_normal((2, n))
        # Silent frames: X = 0 exactly in every bin. dB is ill-conditioned where the power is
        # tiny but not zero (frames reaching into the silence), so there the whole signal is.
        if mode == "db":
            x[1] = 0
        else:
            x[1, 100:220] = 0
        S = _cpu.stft_run(x, "hann", n_fft, hop, center, mode, pad_mode)
        gS = rng.standard_normal(S.shape)
        gx = _cpu.stft_adjoint_mode_run(gS, x, "hann", n_fft, hop, center, mode, 1e-10,
                                        pad_mode, True)
        assert np.all(np.isfinite(gx))
        h = 1e-6
        for _ in range(3):
            v = rng.standard_normal(x.shape)
            fd = (loss(x + h * v, gS, n_fft, hop, center, mode, pad_mode, 1e-10)
                  - loss(x - h * v, gS, n_fft, hop, center, mode, pad_mode, 1e-10)) / (2 * h)
            assert abs(fd - np.sum(gx * v)) < 1e-6 * np.sum(np.abs(gx * v)), (center, pad_mode)
        # Edge samples receive the mirrored padding's gradient: check them one by one.
        for b, k in ((0, 0), (0, 1), (0, n - 1), (1, 150)):
            e = np.zeros_like(x)
            e[b, k] = 1.0
            fd = (loss(x + h * e, gS, n_fft, hop, center, mode, pad_mode, 1e-10)
                  - loss(x - h * e, gS, n_fft, hop, center, mode, pad_mode, 1e-10)) / (2 * h)
            assert abs(fd - gx[b, k]) < 1e-6 * (np.abs(gx).max() + 1e-300), (b, k)


def test_power_is_the_complex_gradient_of_two_g_x():
    rng = np.random.default_rng(12)
    x = rng.standard_normal((3, 2000))
    for n_fft, hop in ((512, 128), (400, 160), (63, 7)):
        X = _cpu.stft_run(x, "hann", n_fft, hop, True, "complex")
        gS = rng.standard_normal(X.shape)
        want = _cpu.stft_adjoint_run(2 * gS * X, "hann", n_fft, hop, True, x.shape[1],
                                     band_major=True)
        got = _cpu.stft_adjoint_mode_run(gS, x, "hann", n_fft, hop, True, "power",
                                         band_major=True)
        np.testing.assert_array_equal(got, want)


def test_zero_bins_have_zero_magnitude_gradient():
    x = np.zeros((2, 500))
    S = _cpu.stft_run(x, "hann", 64, 16, True, "magnitude")
    for mode in MODES:
        gx = _cpu.stft_adjoint_mode_run(np.ones(S.shape), x, "hann", 64, 16, True, mode,
                                        band_major=True)
        np.testing.assert_array_equal(gx, 0.0)


def test_layouts_dtypes_and_degenerate_sizes():
    rng = np.random.default_rng(13)
    x = rng.standard_normal((2, 4096))
    X = _cpu.stft_run(x, "hann", 512, 128, True, "complex")  # band-major, stored frame by frame
    G = rng.standard_normal(X.shape) + 1j * rng.standard_normal(X.shape)
    band = _cpu.stft_adjoint_run(G, "hann", 512, 128, True, 4096, band_major=True)
    frame = _cpu.stft_adjoint_run(np.ascontiguousarray(G.transpose(0, 2, 1)), "hann", 512, 128,
                                  True, 4096)
    np.testing.assert_array_equal(band, frame)
    Gc = np.ascontiguousarray(G)  # C-ordered band-major: read with strides
    np.testing.assert_array_equal(
        _cpu.stft_adjoint_run(Gc, "hann", 512, 128, True, 4096, band_major=True), band)
    g32 = _cpu.stft_adjoint_run(G.astype(np.complex64), "hann", 512, 128, True, 4096,
                                band_major=True)
    assert g32.dtype == np.float32
    assert np.abs(g32 - band).max() < 1e-5 * np.abs(band).max()
    real = _cpu.stft_adjoint_run(G.real, "hann", 512, 128, True, 4096, band_major=True)
    assert real.dtype == np.float64
    np.testing.assert_array_equal(
        real, _cpu.stft_adjoint_run(G.real + 0j, "hann", 512, 128, True, 4096, band_major=True))
    assert _cpu.stft_adjoint_run(G, "hann", 512, 128, True, 0, "constant",
                                 True).shape == (2, 0)
    # No frames, even with a hop beyond n_fft: an all-zero gradient.
    for hop in (128, 600):
        empty = _cpu.stft_adjoint_run(np.zeros((2, 0, 257)), "hann", 512, hop, True, 100)
        assert empty.shape == (2, 100) and not empty.any()
    assert _cpu.stft_adjoint_run(np.zeros((0, 5, 257)), "hann", 512, 128, True, 0).shape == (0, 0)
    # A hop far beyond n_fft costs its frames, not the gaps between them: with constant padding
    # only frame 0 reaches a short signal.
    far = _cpu.stft_adjoint_run(G, "hann", 512, 2**31 - 1, True, 300, "constant", True)
    np.testing.assert_array_equal(
        far, _cpu.stft_adjoint_run(G[:, :, :1], "hann", 512, 128, True, 300, "constant", True))
    assert np.all(np.isfinite(_cpu.stft_adjoint_run(G, "hann", 512, 2**31 - 1, True, 300,
                                                    "reflect", True)))
    # The mode gradient follows the precision of x, not of gS.
    P = _cpu.stft_run(x, "hann", 512, 128, True, "power")
    assert _cpu.stft_adjoint_mode_run(P, x.astype(np.float32), "hann", 512, 128, True,
                                      "power", band_major=True).dtype == np.float32
    # On the single-precision path eps is rounded to float before it is used.
    x32 = x.astype(np.float32)
    np.testing.assert_array_equal(
        _cpu.stft_adjoint_mode_run(P, x32, "hann", 512, 128, True, "db", 1e-10, band_major=True),
        _cpu.stft_adjoint_mode_run(P, x32, "hann", 512, 128, True, "db",
                                   float(np.float32(1e-10)), band_major=True))
    # Defaults: eps 1e-10 and reflect padding.
    np.testing.assert_array_equal(
        _cpu.stft_adjoint_mode_run(P, x, "hann", 512, 128, True, "db", band_major=True),
        _cpu.stft_adjoint_mode_run(P, x, "hann", 512, 128, True, "db", 1e-10, "reflect", True))


def test_one_thread_and_all_threads_agree():
    # Odd and Bluestein lengths transform rows in pairs; chunk cuts must not change partners.
    rng = np.random.default_rng(14)
    cases = [((5, 20011), 512, 128), ((3, 20011), 1000, 250), ((1, 680), 5, 1),
             ((1, 3 * 679 + 1), 1001, 3), ((2, 4000), 4097, 61)]
    default = _cpu.get_num_threads()
    try:
        for shape, n_fft, hop in cases:
            for dtype in (np.float32, np.float64):
                x = rng.standard_normal(shape).astype(dtype)
                X = _cpu.stft_run(x, "hann", n_fft, hop, True, "complex")
                gS = rng.standard_normal(X.shape).astype(dtype)
                gy = rng.standard_normal(shape).astype(dtype)
                results = []
                for threads in (1, 0):
                    _cpu.set_num_threads(threads)
                    out = [_cpu.stft_adjoint_run(X, "hann", n_fft, hop, True, shape[1],
                                                 band_major=True)]
                    out += [_cpu.stft_adjoint_mode_run(gS, x, "hann", n_fft, hop, True, m,
                                                       band_major=True) for m in MODES]
                    if hop <= n_fft:
                        out.append(_cpu.istft_adjoint_run(gy, "hann", n_fft, hop, True,
                                                          X.shape[2]))
                    results.append(out)
                for a, b in zip(*results):
                    np.testing.assert_array_equal(a, b, err_msg=f"{shape} {n_fft} {dtype}")
    finally:
        _cpu.set_num_threads(default)


def test_poisoned_pool_blocks_never_show_through():
    rng = np.random.default_rng(15)
    for dtype, n_fft, hop, n in ((np.float64, 400, 160, 16001), (np.float32, 5, 3, 1001)):
        x = rng.standard_normal((3, n)).astype(dtype)
        X = _cpu.stft_run(x, "hann", n_fft, hop, True, "complex")
        calls = [lambda: _cpu.stft_adjoint_run(X, "hann", n_fft, hop, True, n, band_major=True),
                 lambda: _cpu.stft_adjoint_mode_run(X.real.copy(), x, "hann", n_fft, hop, True,
                                                    "magnitude", band_major=True)]
        half, nf = X.shape[1], X.shape[2]
        # Blocks of the sizes the call takes, its output and the frame-gradient scratch, each
        # poisoned with NaN and returned to an otherwise empty pool.
        sizes = (3 * n, 3 * nf * n_fft)
        for call in calls:
            want = call()
            _cpu.drain_pool()
            blocks = [_cpu.stft_adjoint_run(np.zeros((1, 0, half), dtype=X.dtype), "hann", n_fft,
                                            hop, True, size, "constant") for size in sizes]
            for block in blocks:
                block.fill(np.nan)
            del blocks, block
            np.testing.assert_array_equal(call(), want)


ARGS = dict(gX=np.zeros((1, 9, 257), np.complex128), window="hann", n_fft=512, hop=128,
            center=True, length=1000, pad_mode="reflect", band_major=False)
NAMES = "'hann', 'hamming', 'blackman', 'blackmanharris', 'nuttall', 'bartlett', 'boxcar'"

# Each row breaks one or more arguments; the expected message is the first check that fails.
ERRORS = [
    (dict(window="Hann", pad_mode="edge"), ValueError,
     f"window must be one of ({NAMES}) or a float array; got 'Hann'"),
    (dict(window=np.ones((1, 512)), pad_mode="edge"), ValueError,
     "window must be a name or a 1-D float array"),
    (dict(pad_mode="edge", gX=np.zeros((1, 9, 257), np.float16)), ValueError,
     "pad_mode must be 'constant' or 'reflect'; got 'edge'"),
    (dict(gX=np.zeros((1, 9), np.float16)), TypeError,
     "float16 input is not supported here; cast to float32"),
    (dict(gX=np.zeros((9, 257)), n_fft=0), ValueError,
     "expected a 3-D (batch, frames, bins) array"),
    (dict(gX=np.zeros((1, 9, 256)), hop=0), ValueError, "gradient bins must be n_fft/2+1"),
    (dict(band_major=True, hop=0), ValueError, "gradient bins must be n_fft/2+1"),
    (dict(hop=0, n_fft=0, gX=np.zeros((1, 9, 1))), ValueError,
     "hop_length must be at least 1, got 0"),
    (dict(hop=-2), ValueError, "hop_length must be at least 1, got -2"),
    (dict(n_fft=0, gX=np.zeros((1, 9, 1)), length=-1), ValueError,
     "win_length must be in [1, n_fft], got 0"),
    (dict(window=np.ones(511), length=-1), ValueError,
     "window array must have win_length (512) samples, got 511"),
    (dict(length=-1), ValueError, "array dimension must be non-negative"),
    (dict(length=0), ValueError,
     "pad_mode='reflect' needs at least one signal sample; use 'constant' for empty signals"),
]


MODE_ARGS = dict(gS=np.zeros((1, 9, 257)), x=np.zeros((1, 1000)), window="hann", n_fft=512,
                 hop=128, center=True, output="power", eps=1e-10, pad_mode="reflect",
                 band_major=False)

MODE_ERRORS = [
    (dict(window="Hann", output="Power"), ValueError,
     f"window must be one of ({NAMES}) or a float array; got 'Hann'"),
    (dict(window=None), ValueError, "window must be a name or a 1-D float array"),
    (dict(output="Power", pad_mode="edge"), ValueError,
     "output must be one of ('complex', 'magnitude', 'power', 'db'); got 'Power'"),
    (dict(output="complex", pad_mode="edge"), ValueError,
     "pad_mode must be 'constant' or 'reflect'; got 'edge'"),
    (dict(output="complex", x=np.zeros((1, 1000), np.float16)), ValueError,
     "use stft_adjoint_run for complex gradients"),
    (dict(x=np.zeros((1, 1000), np.float16), gS=np.zeros(3)), TypeError,
     "float16 input is not supported here; cast to float32"),
    (dict(gS=np.zeros((3, 9, 257)), x=np.zeros((2, 1000))), ValueError,
     "expected gS (batch, frames, bins) and x (batch, samples)"),
    (dict(x=np.zeros(1000)), ValueError,
     "expected gS (batch, frames, bins) and x (batch, samples)"),
    (dict(gS=np.zeros((1, 9, 256)), hop=0), ValueError, "gradient bins must be n_fft/2+1"),
    (dict(hop=0, n_fft=0, gS=np.zeros((1, 9, 1))), ValueError,
     "hop_length must be at least 1, got 0"),
    (dict(n_fft=0, gS=np.zeros((1, 9, 1))), ValueError,
     "win_length must be in [1, n_fft], got 0"),
    (dict(window=np.ones(511), x=np.zeros((1, 0))), ValueError,
     "window array must have win_length (512) samples, got 511"),
    (dict(x=np.zeros((1, 0))), ValueError,
     "pad_mode='reflect' needs at least one signal sample; use 'constant' for empty signals"),
]


@pytest.mark.parametrize(
    "function,args,change,exc,message",
    [(_cpu.stft_adjoint_run, ARGS, *row) for row in ERRORS]
    + [(_cpu.stft_adjoint_mode_run, MODE_ARGS, *row) for row in MODE_ERRORS])
def test_messages(function, args, change, exc, message):
    with pytest.raises(exc) as info:
        function(**{**args, **change})
    assert str(info.value) == message
