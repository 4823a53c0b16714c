"""Speed of _cpu.stft_run (complex and power output) and _cpu.istft_run against librosa.stft /
istft, scipy.signal.ShortTimeFFT and, when installed, torch.stft / torch.istft (same thread
count), all with a periodic Hann window, centring and reflect padding. Then the gradients
(stft_adjoint_run, stft_adjoint_mode_run in power mode, istft_adjoint_run) against the forward
call they differentiate and, when torch is installed, against torch autograd's backward pass
through torch.stft / torch.istft. Then istft_run's speed-up from one thread to all, for one
10-minute signal and for the same samples as 16 signals (one long signal must scale alike).

Workload: a batch of 16 float32 signals of 10 s at 16 kHz (n_fft 400, hop 160; odd 1021/160) and
22.05 kHz (1024/256, 2048/512; odd 1025/256). Prints the best time per call in milliseconds and the ratio peer time /
our time, then the peak resident memory each of our calls adds (measured in a fresh process)
next to the size of its output.

    PYTHONPATH=build/<dir>/python python3 bench/bench_stft.py [--quick] [--threads N]

--threads sets our thread count (and torch's); 0, the default, means one per physical core.
"""
import os
import sys

import numpy as np
import scipy.signal

from welkor import _cpu

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import (best_time, parse_bench_args, peak_rss, print_table_header,  # noqa: E402
                    table_row)

try:
    import librosa
except ImportError:  # pragma: no cover - optional peer
    librosa = None
try:
    import torch
except ImportError:  # pragma: no cover - optional peer
    torch = None

BATCH = 16
# The last two frame lengths are odd: 1025 = 5²·41 runs on the tile engine, 1021 (prime) on
# Bluestein's algorithm.
CONFIGS = [(16000, 400, 160), (22050, 1024, 256), (22050, 2048, 512), (22050, 1025, 256),
           (16000, 1021, 160)]


def peers(y, n_fft, hop, sr):
    """name -> (stft complex, stft power, istft) callables; None where a peer lacks one."""
    n = y.shape[1]
    win = scipy.signal.get_window("hann", n_fft, fftbins=True).astype(np.float32)
    Z = _cpu.stft_run(y, "hann", n_fft, hop, True, "complex")  # (batch, bins, frames)
    nf = Z.shape[2]
    Zf = Z.transpose(0, 2, 1)  # the frame-major memory of stft_run's result, read without a copy
    out = {"welkor": (lambda: _cpu.stft_run(y, "hann", n_fft, hop, True, "complex"),
                      lambda: _cpu.stft_run(y, "hann", n_fft, hop, True, "power"),
                      lambda: _cpu.istft_run(Zf, "hann", n_fft, hop, True, n))}
    if librosa is not None:
        def lr_stft():
            return librosa.stft(y, n_fft=n_fft, hop_length=hop, window="hann", center=True,
                                pad_mode="reflect")
        out["librosa"] = (lr_stft, lambda: np.abs(lr_stft()) ** 2,
                          lambda: librosa.istft(Z, hop_length=hop, n_fft=n_fft, window="hann",
                                                center=True, length=n))
    sft = scipy.signal.ShortTimeFFT(win, hop, sr, mfft=n_fft, fft_mode="onesided")
    # ShortTimeFFT reconstructs only up to the last sample its slices cover (short of n for some
    # odd windows)
    k1 = min(n, (nf + sft.p_min - 1) * hop + sft.m_num - sft.m_num_mid)
    out["ShortTimeFFT"] = (lambda: sft.stft(y, p0=0, p1=nf, padding="even", axis=-1),
                           lambda: sft.spectrogram(y, p0=0, p1=nf, padding="even", axis=-1),
                           lambda: sft.istft(Z, k1=k1, f_axis=-2, t_axis=-1))
    if torch is not None:
        torch.set_num_threads(_cpu.max_parallelism())
        ty, tw, tz = torch.from_numpy(y), torch.from_numpy(win), torch.from_numpy(Z)

        def t_stft():
            return torch.stft(ty, n_fft, hop, window=tw, center=True, pad_mode="reflect",
                              return_complex=True)
        out["torch"] = (t_stft, lambda: t_stft().abs().square(),
                        lambda: torch.istft(tz, n_fft, hop, window=tw, center=True, length=n))
    return out


def check_agreement(y, n_fft, hop, sr):
    """Our complex STFT against librosa's, as a guard that the timed calls compute the same."""
    if librosa is None:
        return
    ours = _cpu.stft_run(y, "hann", n_fft, hop, True, "complex")
    theirs = librosa.stft(y, n_fft=n_fft, hop_length=hop, window="hann", center=True,
                          pad_mode="reflect")
    err = np.abs(ours - theirs).max() / np.abs(theirs).max()
    assert err < 1e-5, f"stft disagrees with librosa: {err:.2e}"


def speed(budget):
    rows = []
    for sr, n_fft, hop in CONFIGS:
        y = np.random.default_rng(0).standard_normal((BATCH, 10 * sr)).astype(np.float32)
        check_agreement(y, n_fft, hop, sr)
        impls = peers(y, n_fft, hop, sr)
        times = {name: [best_time(f, budget) for f in fns] for name, fns in impls.items()}
        ours = times["welkor"]
        for k, op in enumerate(("stft complex", "stft power", "istft")):
            row = [f"{sr} Hz {n_fft}/{hop}", op, f"{ours[k] * 1e3:.2f}"]
            for name in impls:
                if name != "welkor":
                    row.append(f"{times[name][k] * 1e3:.1f} ({times[name][k] / ours[k]:.1f}x)")
            rows.append(row)
        header = ["signal", "operation", "welkor ms"] + [f"{p} ms (ratio)" for p in impls
                                                          if p != "welkor"]
    print(f"batch {BATCH} x 10 s float32, {_cpu.max_parallelism()} threads\n")
    print_table_header(header)
    for row in rows:
        print(table_row(row))


def gradient_peers(y, n_fft, hop):
    """name -> (forward, gradient) callables per operation; torch times its backward pass only."""
    n = y.shape[1]
    Z = _cpu.stft_run(y, "hann", n_fft, hop, True, "complex")  # (batch, bins, frames)
    P = _cpu.stft_run(y, "hann", n_fft, hop, True, "power")
    Zf = Z.transpose(0, 2, 1)
    ops = {
        "stft complex": (lambda: _cpu.stft_run(y, "hann", n_fft, hop, True, "complex"),
                         lambda: _cpu.stft_adjoint_run(Z, "hann", n_fft, hop, True, n,
                                                       band_major=True)),
        "stft power": (lambda: _cpu.stft_run(y, "hann", n_fft, hop, True, "power"),
                       lambda: _cpu.stft_adjoint_mode_run(P, y, "hann", n_fft, hop, True,
                                                          "power", band_major=True)),
        "istft": (lambda: _cpu.istft_run(Zf, "hann", n_fft, hop, True, n),
                  lambda: _cpu.istft_adjoint_run(y, "hann", n_fft, hop, True, Z.shape[2])),
    }
    torch_grads = {}
    if torch is not None:
        tw = torch.from_numpy(scipy.signal.get_window("hann", n_fft, fftbins=True)
                              .astype(np.float32))
        ty = torch.from_numpy(y).requires_grad_()
        tz = torch.from_numpy(Z).requires_grad_()
        X = torch.stft(ty, n_fft, hop, window=tw, center=True, pad_mode="reflect",
                       return_complex=True)
        S = X.abs().square()
        Y = torch.istft(tz, n_fft, hop, window=tw, center=True, length=n)
        gX, gS, gY = torch.from_numpy(Z), torch.from_numpy(P), torch.from_numpy(y)
        torch_grads = {
            "stft complex": lambda: torch.autograd.grad(X, ty, gX, retain_graph=True),
            "stft power": lambda: torch.autograd.grad(S, ty, gS, retain_graph=True),
            "istft": lambda: torch.autograd.grad(Y, tz, gY, retain_graph=True),
        }
    return ops, torch_grads


def gradient_speed(budget):
    peer = "torch autograd" if torch is not None else None
    header = ["signal", "gradient", "welkor ms", "forward ms", "gradient / forward"]
    if peer:
        header.append("torch backward ms (ratio)")
    print(f"\nGradients: batch {BATCH} x 10 s float32, {_cpu.max_parallelism()} threads; "
          + ("torch backward timed at equal threads" if peer else
             "torch is not installed, so each gradient is compared to our own forward call"))
    print()
    print_table_header(header)
    for sr, n_fft, hop in CONFIGS:
        y = np.random.default_rng(0).standard_normal((BATCH, 10 * sr)).astype(np.float32)
        ops, torch_grads = gradient_peers(y, n_fft, hop)
        for name, (fwd, grad) in ops.items():
            # Alternate the two so that a change of machine load reaches both alike.
            t_fwd = t_grad = float("inf")
            for _ in range(3):
                t_fwd = min(t_fwd, best_time(fwd, budget / 3))
                t_grad = min(t_grad, best_time(grad, budget / 3))
            row = [f"{sr} Hz {n_fft}/{hop}", name, f"{t_grad * 1e3:.2f}", f"{t_fwd * 1e3:.2f}",
                   f"{t_grad / t_fwd:.2f}"]
            if peer:
                t_torch = best_time(torch_grads[name], budget)
                row.append(f"{t_torch * 1e3:.1f} ({t_torch / t_grad:.1f}x)")
            print(table_row(row))


MEMORY_PROBE = """
sr, n_fft, hop, op = ARGS
y = np.random.default_rng(0).standard_normal((16, 10 * sr)).astype(np.float32)
Z = _cpu.stft_run(y, "hann", n_fft, hop, True, "complex") if op == "istft" else None
_cpu.drain_pool()
before = reset_peak()
if op == "istft":
    out = _cpu.istft_run(Z.transpose(0, 2, 1), "hann", n_fft, hop, True, y.shape[1])
else:
    out = _cpu.stft_run(y, "hann", n_fft, hop, True, op)
report(before, out)
"""


def memory():
    print("\n| signal | call | output MiB | peak RSS added MiB |\n|---|---|---|---|")
    for sr, n_fft, hop in CONFIGS:
        for op in ("complex", "power", "db", "istft"):
            added, size = peak_rss(MEMORY_PROBE, [sr, n_fft, hop, op])
            name = "istft_run" if op == "istft" else f"stft_run {op}"
            print(f"| {sr} Hz {n_fft}/{hop} | {name} | {size:.1f} | {added:.1f} |")


def long_signal_scaling(budget, threads):
    """istft_run of one 10-minute signal against the same samples cut into 16 signals, on one
    thread and on `threads`: the speed-up shows whether one long signal uses every core."""
    sr, n_fft, hop = 22050, 1024, 256
    y = np.random.default_rng(0).standard_normal((1, 600 * sr)).astype(np.float32)
    print(f"\nistft_run scaling: 10 min at {sr} Hz, {n_fft}/{hop}, float32\n")
    print_table_header(["signals", "1 thread ms", f"{threads} threads ms", "speed-up"])
    for batch in (1, 16):
        yb = y.reshape(batch, -1)
        Zf = _cpu.stft_run(yb, "hann", n_fft, hop, True, "complex").transpose(0, 2, 1)
        times = []
        for t in (1, threads):
            _cpu.set_num_threads(t)
            times.append(best_time(lambda: _cpu.istft_run(Zf, "hann", n_fft, hop, True,
                                                          yb.shape[1]), budget))
        _cpu.set_num_threads(threads)
        print(table_row([f"{batch} x {600 // batch} s", f"{times[0] * 1e3:.1f}",
                         f"{times[1] * 1e3:.1f}", f"{times[0] / times[1]:.2f}x"]))


def main():
    args = parse_bench_args()
    speed(0.5 if args.quick else 2.0)
    long_signal_scaling(0.5 if args.quick else 2.0, _cpu.max_parallelism())
    gradient_speed(0.5 if args.quick else 2.0)
    memory()


if __name__ == "__main__":
    main()
