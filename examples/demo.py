"""A short tour of welkor's backends: the CUDA runtime where a driver is installed, then the CPU
backend's FFTs, a spectrogram round trip, a mel spectrogram and MFCCs, checked against numpy, the
spectrogram's gradient checked against finite differences, and the chroma of a C-major chord from
a constant-Q transform.
"""
import time

import numpy as np

from welkor import _cpu


def best_time(fn, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def rel_err(a, b):
    return float(np.linalg.norm(a - b) / max(np.linalg.norm(b), 1e-300))


def mel_filterbank(sr, n_fft, n_mels):
    """Triangles between mel-spaced edges (HTK scale) over the rfft bins."""
    mel = np.linspace(0, 2595 * np.log10(1 + sr / 2 / 700), n_mels + 2)
    edges = 700 * (10 ** (mel / 2595) - 1)
    freqs = np.fft.rfftfreq(n_fft, 1 / sr)
    lo, mid, hi = edges[:-2, None], edges[1:-1, None], edges[2:, None]
    return np.maximum(0, np.minimum((freqs - lo) / (mid - lo), (hi - freqs) / (hi - mid)))


def halfband_taps():
    """65-tap half-band low-pass (Kaiser-windowed sinc, unit gain at DC)."""
    h = np.sinc((np.arange(65) - 32) / 2) * np.kaiser(65, 8.0)
    return h / h.sum()


def cqt_plan(sr, hop, fmin, n_octaves, bins_per_octave=12):
    """A constant-Q plan: octave i from the top reads pyramid level i (sample rate sr / 2**i)
    at hop / 2**i; each bin's kernel row is the spectrum of a Hann-windowed complex
    exponential of Q periods, centred in the frame, normalised to unit L1 norm."""
    q = 1 / (2 ** (1 / bins_per_octave) - 1)
    octaves = []
    for i in range(n_octaves):
        my_sr = sr / 2**i
        lo = (n_octaves - 1 - i) * bins_per_octave
        freqs = fmin * 2 ** ((lo + np.arange(bins_per_octave)) / bins_per_octave)
        lengths = q * my_sr / freqs
        n_fft = int(2 ** np.ceil(np.log2(lengths.max())))
        basis = np.zeros((bins_per_octave, n_fft), dtype=complex)
        for k, (f, n) in enumerate(zip(freqs, lengths)):
            t = np.arange(-(int(n) // 2), int(n) - int(n) // 2)
            w = np.hanning(t.size) * np.exp(2j * np.pi * f * t / my_sr)
            basis[k, (n_fft - t.size) // 2:(n_fft - t.size) // 2 + t.size] = w / np.abs(w).sum()
        K = np.fft.fft(basis, axis=1)[:, :n_fft // 2 + 1] / n_fft
        octaves.append((i, hop // 2**i, n_fft, lo, K.real.copy(), K.imag.copy()))
    return n_octaves, octaves, n_octaves * bins_per_octave


def cuda_report():
    """What the CUDA module finds on this machine; it needs the GPU driver library to load."""
    try:
        from welkor import _cuda
    except ImportError as e:
        print(f"_cuda cannot load here ({e}): GPU FFT skipped; going on with _cpu\n")
        return
    print(_cuda.__doc__)
    major, minor = _cuda.nvrtc_version()
    print(f"  device available: {_cuda.available()}  NVRTC: {_cuda.nvrtc_available()} "
          f"({major}.{minor})  built with CUDA {_cuda.cuda_build_version()}")
    if not (_cuda.available() and _cuda.nvrtc_available()):
        print("  no usable GPU or NVRTC: GPU FFT skipped\n")
        return
    x = np.random.default_rng(0).standard_normal((64, 4096)).astype(np.complex64)
    err = rel_err(_cuda.fft_run(x, False), np.fft.fft(x))
    print(f"  fft_run on the GPU, 64 rows of 4096 points: rel. error {err:.1e}\n")


def main():
    cuda_report()
    print(_cpu.__doc__)
    print(f"abi_version={_cpu.abi_version()}  threads={_cpu.max_parallelism()}\n")
    rng = np.random.default_rng(0)

    print("FFTs against numpy (batch of rows; ratio = numpy time / welkor time)")
    for n in (1024, 1000, 1021):
        x = rng.standard_normal((256, n)) + 1j * rng.standard_normal((256, n))
        r = rng.standard_normal((256, n))
        for name, ours, ref in (
            ("cpu_fft ", lambda: _cpu.cpu_fft(x, False), lambda: np.fft.fft(x)),
            ("cpu_rfft", lambda: _cpu.cpu_rfft(r), lambda: np.fft.rfft(r)),
        ):
            err = rel_err(ours(), ref())
            ratio = best_time(ref) / best_time(ours)
            print(f"  {name} n={n:5d}  rel. error {err:.1e}  speed x{ratio:5.1f}")

    print("\nSpectrogram of a chirp (n_fft 1024, hop 256, Hann, centred, reflect padding)")
    sr, n_fft, hop = 22050, 1024, 256
    t = np.arange(5 * sr) / sr
    y = np.stack([np.sin(2 * np.pi * (200 + 400 * t) * t), np.cos(2 * np.pi * 1000 * t)])
    Z = _cpu.stft_run(y, "hann", n_fft, hop, True, "complex")
    print(f"  stft_run: {y.shape} -> {Z.shape} (batch, bins, frames), dtype {Z.dtype}")
    win = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n_fft) / n_fft)
    padded = np.pad(y, ((0, 0), (n_fft // 2, n_fft // 2)), mode="reflect")
    frames = np.lib.stride_tricks.sliding_window_view(padded, n_fft, axis=1)[:, ::hop]
    Z_ref = np.fft.rfft(frames * win, axis=-1).transpose(0, 2, 1)
    print(f"  against a numpy STFT: rel. error {rel_err(Z, Z_ref):.1e}")
    peak = np.argmax(np.abs(Z[1]).mean(axis=1)) * sr / n_fft
    print(f"  loudest bin of the 1 kHz tone: {peak:.0f} Hz")
    y_back = _cpu.istft_run(Z, "hann", n_fft, hop, True, y.shape[1], True)
    print(f"  istft_run round trip: max |error| {np.max(np.abs(y_back - y)):.1e}")

    print("\nGradient of the power spectrogram, loss = sum(weights * |STFT(y)|^2)")
    weights = rng.standard_normal(Z.shape)

    def loss(signal):
        return float(np.sum(weights * _cpu.stft_run(signal, "hann", n_fft, hop, True, "power")))

    grad = _cpu.stft_adjoint_mode_run(weights, y, "hann", n_fft, hop, True, "power",
                                      band_major=True)
    direction = rng.standard_normal(y.shape)
    h = 1e-6
    fd = (loss(y + h * direction) - loss(y - h * direction)) / (2 * h)
    exact = np.sum(grad * direction)
    print(f"  directional derivative: gradient {exact:.9e}, finite difference {fd:.9e} "
          f"(rel. {abs(exact - fd) / abs(fd):.1e})")
    G = rng.standard_normal(Z.shape) + 1j * rng.standard_normal(Z.shape)
    gy = _cpu.stft_adjoint_run(G, "hann", n_fft, hop, True, y.shape[1], band_major=True)
    lhs, rhs = np.sum(G.real * Z.real + G.imag * Z.imag), np.sum(gy * y)
    print(f"  complex STFT adjoint, <STFT y, G> - <y, STFT^T G>: rel. {abs(lhs - rhs) / abs(lhs):.1e}")

    print("\nMel spectrogram and MFCCs of the same chirp (64 triangular bands, 13 coefficients)")
    n_mels, n_mfcc, top_db = 64, 13, 80.0
    fb = mel_filterbank(sr, n_fft, n_mels)
    P = _cpu.mel_run(y, "hann", fb, n_fft, hop, True, 2.0, "power")
    P_ref = np.einsum("mk,bkt->bmt", fb, np.abs(Z_ref) ** 2)
    print(f"  mel_run: {P.shape} (batch, bands, frames), rel. error vs numpy fb @ |STFT|^2 "
          f"{rel_err(P, P_ref):.1e}")
    M = _cpu.mel_run(y, "hann", fb, n_fft, hop, True, 2.0, "db")
    M_ref = 10 * np.log10(P_ref + 1e-10)
    centres = np.argmax(fb, axis=1) * sr / n_fft
    track = centres[np.argmax(M[0], axis=0)]
    print(f"  loudest band of the chirp: {track[4]:.0f} Hz at 0.05 s, {track[-5]:.0f} Hz at 4.95 s")
    C = _cpu.cepstra_run(y, "hann", fb, n_fft, hop, True, n_mfcc, 0.0, top_db)
    floor = M_ref.max(axis=(1, 2), keepdims=True) - top_db
    k = np.arange(n_mfcc)[:, None]
    D = np.sqrt(2 / n_mels) * np.cos(np.pi * k * (2 * np.arange(n_mels) + 1) / (2 * n_mels))
    D[0] /= np.sqrt(2)
    C_ref = np.einsum("km,bmt->bkt", D, np.maximum(M_ref, floor))
    print(f"  cepstra_run: {C.shape} (batch, coefficients, frames), rel. error vs numpy DCT "
          f"{rel_err(C, C_ref):.1e}")

    print("\nChroma of a C-major chord (C4, E4, G4; 2 s at 22.05 kHz; CQT of 5 octaves from C2)")
    sr, hop = 22050, 512
    t = np.arange(2 * sr) / sr
    chord = sum(np.sin(2 * np.pi * 440 * 2 ** ((m - 69) / 12) * t) for m in (60, 64, 67))
    n_levels, octaves, n_bins = cqt_plan(sr, hop, 440 * 2 ** ((36 - 69) / 12), 5)
    taps = halfband_taps()
    frames = min((-(-chord.size // 2**o[0]) + 2 * (o[2] // 2) - o[2]) // o[1] + 1
                 for o in octaves)
    classes = np.arange(n_bins) % 12
    chroma = _cpu.chroma_run(chord[None], n_levels, octaves, taps, classes, n_bins, 12, frames)
    names = ("C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B")
    mean = chroma[0].mean(axis=1)
    for name, v in zip(names, mean):
        print(f"  {name:<2} {v:5.2f} {'#' * int(round(40 * v))}")
    print(f"  strongest classes: {', '.join(names[c] for c in np.argsort(mean)[::-1][:3])}")
    g = rng.standard_normal(chroma.shape)
    grad = _cpu.chroma_adjoint_run(g, chord[None], n_levels, octaves, taps, classes, n_bins, 12,
                                   frames)
    print(f"  chroma_adjoint_run: gradient {grad.shape} with respect to the signal, "
          f"|grad| = {np.linalg.norm(grad):.3e}")


if __name__ == "__main__":
    main()
