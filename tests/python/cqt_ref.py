"""Numpy models of the constant-Q operators of _cpu, built from the same plan."""
import numpy as np


def halfband_taps(rng=None):
    """65 taps: a Kaiser-windowed sinc half-band low-pass (unit gain at DC), or random taps
    when rng is given."""
    if rng is not None:
        return rng.standard_normal(65)
    h = np.sinc((np.arange(65) - 32) / 2) * np.kaiser(65, 8.0)
    return h / h.sum()


def ref_decimate(x, taps):
    """Half-band decimation of the rows of x: the convolution with the taps whose even indices
    other than the centre are zero, kept at every second position from the centre of x[0]."""
    masked = np.array(taps[:65], dtype=np.float64)
    centre = masked[32]
    masked[0::2] = 0
    masked[32] = centre
    on = (x.shape[-1] + 1) // 2
    full = np.array([np.convolve(row, masked[::-1]) for row in x.reshape(-1, x.shape[-1])])
    return full[:, 32::2][:, :on].reshape(x.shape[:-1] + (on,))


def ref_levels(x, n_levels, taps):
    levels = [np.asarray(x, dtype=np.float64)]
    for _ in range(1, n_levels):
        levels.append(ref_decimate(levels[-1], taps))
    return levels


def ref_cqt(x, n_levels, octaves, taps, n_bins, nf, mode, eps=1e-10):
    """Band-major CQT: bins no octave covers are 0, a later octave overwrites an earlier one."""
    levels = ref_levels(x, n_levels, taps)
    B = x.shape[0]
    Y = np.zeros((B, n_bins, nf), dtype=np.complex128)
    covered = np.zeros(n_bins, dtype=bool)
    for level, hop, n_fft, row_lo, re, im in octaves:
        lev = levels[level]
        pad = n_fft // 2
        padded = np.pad(lev, ((0, 0), (pad, pad)))
        idx = np.arange(nf)[:, None] * hop + np.arange(n_fft)[None, :]
        S = np.fft.rfft(padded[:, idx], axis=-1)  # (B, nf, half)
        K = np.asarray(re) + 1j * np.asarray(im)
        Y[:, row_lo:row_lo + K.shape[0]] = np.einsum("kq,btq->bkt", K, S)
        covered[row_lo:row_lo + K.shape[0]] = True
    if mode == "complex":
        out = Y
    else:
        p = np.abs(Y) ** 2
        out = {"magnitude": np.sqrt(p), "power": p, "db": 10 * np.log10(p + eps)}[mode]
    out[:, ~covered] = 0
    return out


def ref_chroma(x, n_levels, octaves, taps, classes, n_bins, n_chroma, nf):
    mag = ref_cqt(x, n_levels, octaves, taps, n_bins, nf, "magnitude")
    acc = np.zeros((x.shape[0], n_chroma, nf))
    for j, c in enumerate(classes):
        acc[:, c] += mag[:, j]
    peak = np.maximum(acc.max(axis=1, keepdims=True), 1e-30)
    return acc / peak, peak


def random_kernel(rng, rows, n_fft, support=None):
    """rows x (n_fft/2+1) complex kernel; with `support`, each row is non-zero only on a run of
    that many bins (as a constant-Q filter's spectrum is)."""
    half = n_fft // 2 + 1
    re = rng.standard_normal((rows, half))
    im = rng.standard_normal((rows, half))
    if support is not None:
        mask = np.zeros((rows, half), dtype=bool)
        for k in range(rows):
            lo = rng.integers(0, half - support + 1)
            mask[k, lo:lo + support] = True
        re[~mask] = 0
        im[~mask] = 0
    return re, im


def frame_count(L, level, n_fft, hop):
    n = L
    for _ in range(level):
        n = (n + 1) // 2
    return (n + 2 * (n_fft // 2) - n_fft) // hop + 1


def plan_frames(L, octaves):
    return min(frame_count(L, o[0], o[2], o[1]) for o in octaves)


def librosa_plan(librosa, sr, hop, fmin, n_bins, bins_per_octave=12, sparsity=0.0):
    """(n_levels, octaves, n_bins) of a CQT laid out as librosa.cqt lays it out (librosa 0.10
    and later: Hann wavelets, L1 norm, scale=True; kernel rows sparsified with librosa's own
    rule at the given quantile, none by default): octave i, counted from the top,
    reads pyramid level i at hop / 2**i with librosa's own filters at that rate. librosa
    decimates with a resampler that rescales by sqrt(2) per octave (scale=True), where the
    half-band pyramid keeps unit gain: each level's kernel carries that factor instead, so the
    two agree exactly on the top octave and up to the decimators' difference below it."""
    freqs = librosa.cqt_frequencies(n_bins=n_bins, fmin=fmin, bins_per_octave=bins_per_octave)
    alpha = librosa.filters._relative_bandwidth(freqs=freqs)
    lengths, _ = librosa.filters.wavelet_lengths(freqs=freqs, sr=sr, alpha=alpha)
    n_octaves = -(-n_bins // bins_per_octave)
    octaves = []
    for i in range(n_octaves):
        lo = max(0, n_bins - (i + 1) * bins_per_octave)
        hi = n_bins - i * bins_per_octave
        my_sr = sr / 2**i
        basis, blen = librosa.filters.wavelet(freqs=freqs[lo:hi], sr=my_sr, norm=1,
                                              pad_fft=True, window="hann", alpha=alpha[lo:hi])
        n_fft = basis.shape[1]
        basis = basis * (blen[:, None] / n_fft)
        K = np.fft.fft(basis, n=n_fft, axis=1)[:, :n_fft // 2 + 1]
        if sparsity > 0:
            K = librosa.util.sparsify_rows(K, quantile=sparsity, dtype=K.dtype).toarray()
        K *= np.sqrt(sr / my_sr) * np.sqrt(2.0) ** i / np.sqrt(lengths[lo:hi])[:, None]
        assert hop % 2**i == 0, "the hop must halve once per octave"
        octaves.append((i, hop // 2**i, n_fft, lo, np.ascontiguousarray(K.real),
                        np.ascontiguousarray(K.imag)))
    return n_octaves, octaves, n_bins
