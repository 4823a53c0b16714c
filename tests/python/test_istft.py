"""istft_run: inversion of stft_run, a NumPy overlap-add reference, the NOLA check against
scipy.signal.check_NOLA and its threshold, output lengths, layouts and messages."""
import numpy as np
import pytest
import scipy.signal

from fft_paths import FRAME_LENGTHS_BY_PATH, same_bits
from welkor import _cpu


def hann(n):
    return scipy.signal.get_window("hann", n, fftbins=True)


def ref_istft(Z, win, n_fft, hop, center, length):
    """Weighted overlap-add of (batch, frames, bins) spectra in float64."""
    batch, nf, _ = Z.shape
    frames = np.fft.irfft(Z, n_fft, axis=-1) * win
    full = hop * (nf - 1) + n_fft
    acc = np.zeros((batch, max(full, 0)))
    env = np.zeros(max(full, 0))
    for t in range(nf):
        acc[:, t * hop:t * hop + n_fft] += frames[:, t]
        env[t * hop:t * hop + n_fft] += win**2
    out = np.where(env > np.finfo(np.float64).tiny, acc / np.where(env > 0, env, 1), acc)
    off = n_fft // 2 if center else 0
    if length < 0:
        length = full - 2 * off
    y = np.zeros((batch, length))
    n_copy = max(0, min(length, full - off))
    y[:, :n_copy] = out[:, off:off + n_copy]
    return y


@pytest.mark.parametrize("n_fft,hop", [(512, 128), (400, 160), (1000, 250), (5, 2), (2, 1),
                                       (1, 1), (1023, 256)])
def test_inverts_stft(n_fft, hop):
    rng = np.random.default_rng(n_fft)
    x = rng.standard_normal((3, 4 * n_fft + 123))
    for pad_mode in ("reflect", "constant"):
        Z = _cpu.stft_run(x, "hann" if n_fft > 1 else "boxcar", n_fft, hop, True, "complex",
                          pad_mode)
        win = "hann" if n_fft > 1 else "boxcar"
        back = _cpu.istft_run(Z.transpose(0, 2, 1), win, n_fft, hop, True, x.shape[1])
        np.testing.assert_allclose(back, x, rtol=0, atol=1e-10)
        for banded in (Z, np.ascontiguousarray(Z)):  # stored frame by frame, and C order
            np.testing.assert_array_equal(
                _cpu.istft_run(banded, win, n_fft, hop, True, x.shape[1], band_major=True), back)
    x32 = x.astype(np.float32)
    Z32 = _cpu.stft_run(x32, "hann" if n_fft > 1 else "boxcar", n_fft, hop, True, "complex")
    back32 = _cpu.istft_run(Z32, "hann" if n_fft > 1 else "boxcar", n_fft, hop, True,
                            x.shape[1], band_major=True)
    assert back32.dtype == np.float32
    np.testing.assert_allclose(back32, x32, rtol=0, atol=2e-5)


@pytest.mark.parametrize("center", [True, False])
def test_matches_overlap_add_reference(center):
    rng = np.random.default_rng(7)
    # Long overlaps (hop 1, 3) over many frames: a sample gathers frames inverted far back.
    for n_fft, hop, nf, length in ((16, 4, 9, -1), (15, 5, 6, -1), (64, 16, 11, 1000),
                                   (8, 8, 4, 5), (33, 11, 0, 20), (64, 1, 700, -1),
                                   (99, 3, 400, 1500)):
        half = n_fft // 2 + 1
        Z = rng.standard_normal((2, nf, half)) + 1j * rng.standard_normal((2, nf, half))
        win = hann(n_fft) + 0.1
        got = _cpu.istft_run(Z, win, n_fft, hop, center, length)
        want = ref_istft(Z, win, n_fft, hop, center, length)
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)


def test_dc_and_nyquist_imaginary_parts_are_ignored():
    rng = np.random.default_rng(8)
    Z = rng.standard_normal((1, 6, 9)) + 1j * rng.standard_normal((1, 6, 9))
    base = _cpu.istft_run(Z, "hann", 16, 4, True)
    Z2 = Z.copy()
    Z2[..., 0] += 5j
    Z2[..., 8] -= 3j
    np.testing.assert_array_equal(_cpu.istft_run(Z2, "hann", 16, 4, True), base)


def test_output_lengths_and_types():
    Z = np.random.default_rng(9).standard_normal((2, 10, 257)) * (1 + 0j)
    assert _cpu.istft_run(Z, "hann", 512, 128, True).shape == (2, 1152)
    assert _cpu.istft_run(Z, "hann", 512, 128, False).shape == (2, 1664)
    assert _cpu.istft_run(Z, "hann", 512, 128, True, 1000).shape == (2, 1000)
    assert _cpu.istft_run(Z.astype(np.complex64), "hann", 512, 128, True).dtype == np.float32
    real = _cpu.istft_run(Z.real, "hann", 512, 128, True)
    assert real.dtype == np.float64
    np.testing.assert_array_equal(real, _cpu.istft_run(Z, "hann", 512, 128, True))
    # Uncentred Hann: sample 0 has a zero envelope and stays the undivided sum, 0.
    assert _cpu.istft_run(Z, "hann", 512, 128, False)[:, 0].tolist() == [0.0, 0.0]
    # Beyond the last frame the rows are zero.
    long = _cpu.istft_run(Z, "hann", 512, 128, True, 1500)
    assert not long[:, 1152 + 256:].any() and long[:, :1152].any()
    # No frames: explicit length gives zeros.
    none = _cpu.istft_run(np.zeros((2, 0, 257), complex), "hann", 512, 128, True, 300)
    assert none.shape == (2, 300) and not none.any()
    # An empty batch claiming 2**40 frames costs nothing, whatever the length.
    for length, width in ((-1, 16 * (2**40 - 1)), (10, 10)):
        empty = _cpu.istft_run(np.empty((0, 2**40, 33), complex), "hann", 64, 16, True, length)
        assert empty.shape == (0, width)


def test_every_pooled_element_is_written():
    rng = np.random.default_rng(10)
    Z = rng.standard_normal((3, 40, 201)) + 1j * rng.standard_normal((3, 40, 201))
    for length in (-1, 9000):
        _cpu.drain_pool()  # an empty pool hands the freed block back to the next call
        first = _cpu.istft_run(Z, "hann", 400, 160, True, length)
        want = first.copy()
        addr = first.__array_interface__["data"][0]
        first.fill(np.nan)
        del first
        again = _cpu.istft_run(Z, "hann", 400, 160, True, length)
        assert again.__array_interface__["data"][0] == addr
        np.testing.assert_array_equal(again, want)


NOLA = "window/hop combination violates NOLA; inversion is not possible"


def nola_refused(win, n_fft, hop, dtype):
    Z = np.zeros((1, 3, n_fft // 2 + 1), dtype)
    try:
        _cpu.istft_run(Z, win, n_fft, hop, False)
    except ValueError as e:
        assert str(e) == NOLA
        return True
    return False


@pytest.mark.parametrize("dtype", [np.complex64, np.complex128])
def test_nola_threshold_cases(dtype):
    box = np.ones(4)
    cases = [(hann(16), 16, 16, True), (hann(16), 16, 4, False),
             (np.array([1.0, 0, 1, 0]), 4, 2, True), (np.array([1.0, 0, 1, 0]), 4, 1, False),
             (box, 4, 4, False)]
    for value, refused in ((3e-6, True), (4e-6, False)):
        w = box.copy()
        w[2] = value
        cases.append((w, 4, 4, refused))
    # hops of more than a thousand phases, summed in blocks: a gap in a later block, or in the
    # last, partial one, is found, and one covered by another frame is not
    for zeros, hop, refused in (((2500,), 3000, True), ((2500,), 1500, False),
                                ((1000, 2500), 1500, True), ((2400,), 2500, True),
                                ((2600,), 2500, False), ((100, 2600), 2500, True)):
        w = np.ones(3000)
        w[list(zeros)] = 0
        cases.append((w, 3000, hop, refused))
    for value, refused in ((3e-6, True), (4e-6, False)):
        w = np.ones(3000)
        w[2999] = value
        cases.append((w, 3000, 3000, refused))
    for win, n_fft, hop, refused in cases:
        assert nola_refused(win, n_fft, hop, dtype) == refused, (win, hop)


def test_nola_agrees_with_scipy():
    rng = np.random.default_rng(11)
    for trial in range(300):
        n_fft = int(rng.integers(1, 40))
        hop = int(rng.integers(1, n_fft + 1))
        win = rng.uniform(0.5, 1.5, n_fft) * (rng.random(n_fft) < rng.uniform(0.1, 0.9))
        want = not scipy.signal.check_NOLA(win, n_fft, n_fft - hop)
        assert nola_refused(win, n_fft, hop, np.complex128) == want, (trial, win, hop)


Z1 = np.zeros((1, 10, 257), complex)
ARGS = dict(Z=Z1, window="hann", n_fft=512, hop=128, center=True)
NAMES = ("'hann', 'hamming', 'blackman', 'blackmanharris', 'nuttall', 'bartlett', 'boxcar'")

# Each row breaks one or more arguments; the expected message is the first check that fails.
ERRORS = [
    (dict(window="hanning", Z=np.zeros((1, 10, 257), np.float16)), ValueError,
     f"window must be one of ({NAMES}) or a float array; got 'hanning'"),
    (dict(window=np.ones((2, 2))), ValueError, "window must be a name or a 1-D float array"),
    (dict(Z=np.zeros((1, 10), np.float16)), TypeError,
     "float16 input is not supported here; cast to float32"),
    (dict(Z=np.zeros((10, 257), complex), hop=0), ValueError,
     "expected a 3-D (batch, frames, bins) array"),
    (dict(Z=np.zeros((10, 257), complex), band_major=True), ValueError,
     "expected a 3-D (batch, frames, bins) array"),
    (dict(Z=np.zeros((2, 10, 256), complex), n_fft=0), ValueError,
     "spectrum has 256 bins; expected n_fft/2+1 = 1"),
    (dict(Z=np.zeros((2, 257, 10), complex)), ValueError,
     "spectrum has 10 bins; expected n_fft/2+1 = 257"),
    (dict(Z=np.zeros((2, 1, 10), complex), band_major=True, n_fft=0, hop=0), ValueError,
     "win_length must be in [1, n_fft], got 0"),
    (dict(window=np.ones(511), hop=0), ValueError,
     "window array must have win_length (512) samples, got 511"),
    (dict(hop=0), ValueError, "hop_length must be in [1, n_fft] for inversion, got 0"),
    (dict(hop=513), ValueError, "hop_length must be in [1, n_fft] for inversion, got 513"),
    (dict(hop=512, length=-5), ValueError, NOLA),
    (dict(Z=np.zeros((1, 0, 257), complex)), ValueError,
     "array dimension must be non-negative"),
]


@pytest.mark.parametrize("change,exc,message", ERRORS)
def test_messages(change, exc, message):
    with pytest.raises(exc) as info:
        _cpu.istft_run(**{**ARGS, **change})
    assert str(info.value) == message


@pytest.mark.parametrize("dtype", [np.complex64, np.complex128])
@pytest.mark.parametrize("n_fft", FRAME_LENGTHS_BY_PATH)
def test_each_signal_and_frame_is_inverted_on_its_own(dtype, n_fft):
    rng = np.random.default_rng(n_fft)
    hop, nf, half, spot = n_fft // 4, 13, n_fft // 2 + 1, 6
    shape = (4, nf, half)
    Z = (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(dtype)
    Z[1] *= 1e5  # loud next to quiet
    Z[3] = 0  # silent
    Z_nan = Z.copy()
    Z_nan[2, spot, 3] = np.nan
    batch = _cpu.istft_run(Z_nan, "hann", n_fft, hop, True)
    for b in range(4):
        alone = _cpu.istft_run(Z_nan[b:b + 1], "hann", n_fft, hop, True)
        assert same_bits(batch[b:b + 1], alone), b
    assert not batch[3].any()
    # Samples out of reach of the NaN frame keep the bits of the clean signal.
    first = spot * hop - n_fft // 2
    reach = np.zeros(batch.shape[1], bool)
    reach[max(first, 0):first + n_fft] = True
    clean = _cpu.istft_run(Z[2:3], "hann", n_fft, hop, True)[0]
    assert np.isnan(batch[2][reach]).all()
    assert same_bits(batch[2][~reach], clean[~reach])
