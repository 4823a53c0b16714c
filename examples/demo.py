"""A short tour of welkor's backends: the CUDA runtime where a driver is installed, then the CPU
backend's FFTs and a spectrogram round trip, checked against numpy."""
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


def cuda_report():
    """What the CUDA module finds on this machine; it needs the GPU driver library to load."""
    try:
        from welkor import _cuda
    except ImportError as e:
        print(f"_cuda cannot load here ({e}); going on with _cpu\n")
        return
    print(_cuda.__doc__)
    major, minor = _cuda.nvrtc_version()
    print(f"  device available: {_cuda.available()}  NVRTC: {_cuda.nvrtc_available()} "
          f"({major}.{minor})  built with CUDA {_cuda.cuda_build_version()}\n")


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


if __name__ == "__main__":
    main()
