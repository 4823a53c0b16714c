"""stft_run against a NumPy reference: padding, framing, window, numpy.fft.rfft and the four
output modes, in both precisions; layout, pooled-output coverage and thread independence."""
import numpy as np
import pytest
import scipy.signal
from spectral_ref import hann, ref_spectrum

from welkor import _cpu
from fft_paths import FRAME_LENGTHS_BY_PATH, same_bits

WINDOWS = ["hann", "hamming", "blackman", "blackmanharris", "nuttall", "bartlett", "boxcar"]
MODES = ["complex", "magnitude", "power", "db"]


def ref_output(X, mode, eps):
    if mode == "complex":
        return X
    power = X.real**2 + X.imag**2
    return {"magnitude": np.sqrt, "power": lambda p: p,
            "db": lambda p: 10 * np.log10(p + eps)}[mode](power)


def check_close(got, want, dtype, mode):
    """Errors measured against the largest value of each frame (the FFT's error scale)."""
    if mode == "db":
        # Both sides in dB; the float path adds eps rounded to float32.
        tol = 1e-9 if dtype == np.float64 else 2e-3
        np.testing.assert_allclose(got, want, rtol=0, atol=tol)
        return
    scale = np.abs(want).max(axis=1, keepdims=True) + 1e-300
    err = np.abs(got - want) / scale
    assert err.max() < (1e-12 if dtype == np.float64 else 2e-5)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("n_fft", [1, 2, 5, 400, 512, 1000])
def test_matches_numpy_reference(dtype, n_fft):
    rng = np.random.default_rng(n_fft)
    n = 3 * n_fft + 37
    y = rng.standard_normal((3, n)).astype(dtype)
    win = hann(n_fft)
    for hop in sorted({max(1, n_fft // 4), n_fft + 3}):
        for center in (True, False):
            for pad_mode in ("reflect", "constant"):
                X = ref_spectrum(y, win, n_fft, hop, center, pad_mode)
                for mode in MODES:
                    got = _cpu.stft_run(y, win, n_fft, hop, center, mode, pad_mode, 1e-6)
                    assert got.shape == X.shape
                    want = ref_output(X, mode, 1e-6)
                    if mode == "db" and dtype == np.float32:
                        # dB of a float32 power that is far below the row's peak carries the
                        # power's relative error; compare where the power is significant.
                        p = ref_output(X, "power", 0)
                        keep = p > 1e-3 * p.max(axis=1, keepdims=True)
                        got, want = got[keep], want[keep]
                    check_close(got, want, dtype, mode)


@pytest.mark.parametrize("name", WINDOWS)
def test_named_windows_match_scipy(name):
    # STFT is linear in the window, so equal outputs mean equal windows.
    rng = np.random.default_rng(1)
    y = rng.standard_normal((2, 2000))
    for n_fft in (7, 400, 512):
        win = scipy.signal.get_window(name, n_fft, fftbins=True)
        got = _cpu.stft_run(y, name, n_fft, n_fft // 3, True, "complex")
        want = _cpu.stft_run(y, win, n_fft, n_fft // 3, True, "complex")
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-12 * np.abs(want).max())
    rect = _cpu.stft_run(y, "rect", 64, 16, True, "power")
    np.testing.assert_array_equal(rect, _cpu.stft_run(y, "boxcar", 64, 16, True, "power"))


def test_short_signals_reflect_periodically():
    # Signals shorter than the centring pad: the mirror repeats with period 2n - 2.
    for n in (1, 2, 3, 5):
        y = np.arange(1.0, n + 1)[None, :]
        got = _cpu.stft_run(y, "hann", 16, 3, True, "complex", "reflect")
        np.testing.assert_allclose(got, ref_spectrum(y, hann(16), 16, 3, True, "reflect"),
                                   atol=1e-12)
        got = _cpu.stft_run(y, "hann", 16, 3, True, "complex", "constant")
        np.testing.assert_allclose(got, ref_spectrum(y, hann(16), 16, 3, True, "constant"),
                                   atol=1e-12)


def test_layout_and_dtypes():
    y = np.random.default_rng(2).standard_normal((2, 4096))
    X = _cpu.stft_run(y, "hann", 512, 128, True, "complex")
    assert X.dtype == np.complex128 and X.shape == (2, 257, 33)
    assert X.strides == (257 * 33 * 16, 16, 257 * 16)
    assert _cpu.stft_run(y.astype(np.float32), "hann", 512, 128, True, "complex").dtype == np.complex64
    P = _cpu.stft_run(y.astype(np.float32), "hann", 512, 128, True, "power")
    assert P.dtype == np.float32 and P.strides == (257 * 33 * 4, 4, 257 * 4)
    assert _cpu.stft_run(y.astype(np.int64), "hann", 512, 128, True, "power").dtype == np.float32
    # Non-contiguous input equals its contiguous copy.
    yf = np.asfortranarray(y)
    np.testing.assert_array_equal(_cpu.stft_run(yf, "hann", 512, 128, True, "complex"), X)
    # Custom window as a list equals the same window as an array.
    w = hann(512)
    np.testing.assert_array_equal(_cpu.stft_run(y, list(w), 512, 128, True, "power"),
                                  _cpu.stft_run(y, w, 512, 128, True, "power"))
    # An empty window array means the default Hann window.
    np.testing.assert_array_equal(_cpu.stft_run(y, np.zeros(0), 512, 128, True, "power"),
                                  _cpu.stft_run(y, "hann", 512, 128, True, "power"))


def test_defaults_and_degenerate_sizes():
    y = np.random.default_rng(3).standard_normal((1, 1000))
    np.testing.assert_array_equal(
        _cpu.stft_run(y, "hann", 64, 16, True, "db"),
        _cpu.stft_run(y, "hann", 64, 16, True, "db", "reflect", 1e-10))
    assert _cpu.stft_run(np.zeros((0, 100)), "hann", 64, 16, True, "power").shape == (0, 33, 7)
    one = _cpu.stft_run(y[:, :512], "hann", 512, 100, False, "complex")
    assert one.shape == (1, 257, 1)
    # Empty signals under constant padding: one all-zero frame.
    empty = _cpu.stft_run(np.zeros((2, 0)), "hann", 8, 2, True, "complex", "constant")
    assert empty.shape == (2, 5, 1) and not empty.any()
    # A zero window gives 10*log10(eps) in every bin.
    db = _cpu.stft_run(y, np.zeros(64), 64, 16, True, "db")
    np.testing.assert_allclose(db, -100.0, atol=1e-12)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_silent_db_is_uniform_across_the_row(dtype):
    # eps 0 on silence: -inf in every bin, vector and scalar tail alike (9 bins: 8 + 1).
    db = _cpu.stft_run(np.zeros((1, 100), dtype=dtype), "hann", 16, 4, True, "db", eps=0.0)
    assert np.all(np.isneginf(db))


@pytest.mark.parametrize("mode", MODES)
def test_every_pooled_element_is_written(mode):
    rng = np.random.default_rng(4)
    for dtype, n_fft, hop, n in ((np.float32, 400, 160, 16001), (np.float64, 5, 3, 1001),
                                 (np.float64, 1000, 1500, 9000)):
        y = rng.standard_normal((3, n)).astype(dtype)
        _cpu.drain_pool()  # an empty pool hands the freed block back to the next call
        first = _cpu.stft_run(y, "hann", n_fft, hop, True, mode)
        want = first.copy()
        addr = first.__array_interface__["data"][0]
        first.fill(np.nan)
        del first
        again = _cpu.stft_run(y, "hann", n_fft, hop, True, mode)
        assert again.__array_interface__["data"][0] == addr  # the poisoned block came back
        np.testing.assert_array_equal(again, want)


def test_one_thread_and_all_threads_agree():
    # Item counts that split into chunks of odd size, over odd and Bluestein lengths too.
    rng = np.random.default_rng(5)
    cases = [((5, 20011), 512, 128), ((5, 20011), 400, 160), ((3, 20011), 1000, 250),
             ((1, 680), 5, 1), ((1, 680), 17, 1), ((1, 3 * 679 + 1), 1001, 3),
             ((2, 4000), 4097, 61)]
    default = _cpu.get_num_threads()
    try:
        for shape, n_fft, hop in cases:
            for dtype in (np.float32, np.float64):
                y = rng.standard_normal(shape).astype(dtype)
                results = []
                for threads in (1, 0):
                    _cpu.set_num_threads(threads)
                    out = [_cpu.stft_run(y, "hann", n_fft, hop, True, m) for m in MODES]
                    Z = out[0].transpose(0, 2, 1)
                    results.append(out + [_cpu.istft_run(Z, "hann", n_fft, hop, True)])
                for a, b in zip(*results):
                    np.testing.assert_array_equal(a, b, err_msg=f"{shape} {n_fft} {dtype}")
    finally:
        _cpu.set_num_threads(default)


ARGS = dict(y=np.zeros((1, 1000)), window="hann", n_fft=512, hop=128, center=True,
            output="power", pad_mode="reflect")
NAMES = ("'hann', 'hamming', 'blackman', 'blackmanharris', 'nuttall', 'bartlett', 'boxcar'")

# Each row breaks one or more arguments; the expected message is the first check that fails.
ERRORS = [
    (dict(window="Hann", output="Power"), ValueError,
     f"window must be one of ({NAMES}) or a float array; got 'Hann'"),
    (dict(window=np.ones((1, 512)), output="Power"), ValueError,
     "window must be a name or a 1-D float array"),
    (dict(window=None), ValueError, "window must be a name or a 1-D float array"),
    (dict(window=3.0), ValueError, "window must be a name or a 1-D float array"),
    (dict(output="Power", pad_mode="edge"), ValueError,
     "output must be one of ('complex', 'magnitude', 'power', 'db'); got 'Power'"),
    (dict(pad_mode="edge", y=np.zeros((1, 1000), np.float16)), ValueError,
     "pad_mode must be 'constant' or 'reflect'; got 'edge'"),
    (dict(y=np.zeros(1000, np.float16)), TypeError,
     "float16 input is not supported here; cast to float32"),
    (dict(y=np.zeros(1000), hop=0), ValueError, "expected a 2-D (batch, samples) array"),
    (dict(y=np.zeros((1, 2, 1000))), ValueError, "expected a 2-D (batch, samples) array"),
    (dict(hop=0, center=False, y=np.zeros((1, 10))), ValueError,
     "hop_length must be at least 1, got 0"),
    (dict(hop=-5), ValueError, "hop_length must be at least 1, got -5"),
    (dict(center=False, y=np.zeros((1, 511)), window=np.ones(3)), ValueError,
     "input of 511 samples is shorter than n_fft with center=False"),
    (dict(n_fft=0), ValueError, "win_length must be in [1, n_fft], got 0"),
    (dict(window=np.ones(511), y=np.zeros((1, 0))), ValueError,
     "window array must have win_length (512) samples, got 511"),
    (dict(y=np.zeros((1, 0))), ValueError,
     "pad_mode='reflect' needs at least one signal sample; use 'constant' for empty signals"),
]


@pytest.mark.parametrize("change,exc,message", ERRORS)
def test_messages(change, exc, message):
    with pytest.raises(exc) as info:
        _cpu.stft_run(**{**ARGS, **change})
    assert str(info.value) == message


def test_unconvertible_input_raises_numpy_error():
    with pytest.raises((ValueError, TypeError)) as info:
        _cpu.stft_run([[1.0, 2.0], [3.0]], "hann", 4, 1, True, "power")
    assert "2-D" not in str(info.value)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("n_fft", FRAME_LENGTHS_BY_PATH)
def test_each_signal_and_frame_is_transformed_on_its_own(dtype, n_fft):
    rng = np.random.default_rng(n_fft)
    hop, spot = n_fft // 4, 3 * n_fft
    y = rng.standard_normal((4, 6 * n_fft)).astype(dtype)
    y[1] *= 3e4  # loud next to quiet
    y[3] = 0  # silent
    y_nan = y.copy()
    y_nan[2, spot] = np.nan
    frames = np.arange(_cpu.stft_run(y[:1], "hann", n_fft, hop, True, "power").shape[2])
    start = frames * hop - n_fft // 2
    clear = (start + n_fft <= spot) | (start > spot)  # frames that do not hold the NaN sample
    for mode in ("complex", "db"):
        batch = _cpu.stft_run(y_nan, "hann", n_fft, hop, True, mode)
        for b in range(4):
            alone = _cpu.stft_run(y_nan[b:b + 1], "hann", n_fft, hop, True, mode)
            assert same_bits(batch[b:b + 1], alone), (mode, b)
        assert np.isnan(batch[2][:, ~clear]).all()
        clean = _cpu.stft_run(y[2:3], "hann", n_fft, hop, True, mode)[0]
        assert same_bits(batch[2][:, clear], clean[:, clear]), mode
    db = _cpu.stft_run(y_nan, "hann", n_fft, hop, True, "db")
    assert (db[3] == db[3].min()).all()  # silence stays at the floor beside a loud signal
