"""Speed of _cpu.mel_run (power and dB output) and _cpu.cepstra_run against
librosa.feature.melspectrogram / power_to_db / mfcc and, when installed, torchaudio's
MelSpectrogram / AmplitudeToDB / MFCC (same thread count), all with a periodic Hann window,
centring, reflect padding and librosa's own (Slaney) mel filterbank.

Workload: a batch of 16 float32 signals of 10 s at 16 kHz (n_fft 400, hop 160, 80 bands) and at
22.05 kHz (n_fft 2048, hop 512, 128 bands); 20 coefficients, top_db 80. Prints the best time per
call in milliseconds and the ratio peer time / our time, then the peak resident memory each of
our calls adds (measured in a fresh process) next to the size of its output.

    PYTHONPATH=build/<dir>/python python3 bench/bench_mel.py [--quick] [--threads N]

--threads sets our thread count (and torch's); 0, the default, means one per physical core.
"""
import os
import sys

import numpy as np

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
    import torchaudio
except ImportError:  # pragma: no cover - optional peer
    torch = torchaudio = None

BATCH = 16
CONFIGS = [(16000, 400, 160, 80), (22050, 2048, 512, 128)]
N_MFCC, TOP_DB = 20, 80.0
OPS = ("mel power", "mel db", "cepstra")


def mel_filterbank(sr, n_fft, n_mels):
    if librosa is not None:
        return librosa.filters.mel(sr=sr, n_fft=n_fft, n_mels=n_mels)
    # Triangles on an HTK mel scale, for runs without librosa.
    mel = np.linspace(0, 2595 * np.log10(1 + sr / 2 / 700), n_mels + 2)
    edges = 700 * (10 ** (mel / 2595) - 1)
    freqs = np.fft.rfftfreq(n_fft, 1 / sr)
    lo, mid, hi = edges[:-2, None], edges[1:-1, None], edges[2:, None]
    return np.maximum(0, np.minimum((freqs - lo) / (mid - lo), (hi - freqs) / (hi - mid)))


def peers(y, sr, n_fft, hop, n_mels):
    """name -> (mel power, mel dB, cepstra) callables."""
    fb = mel_filterbank(sr, n_fft, n_mels)
    out = {"welkor": (
        lambda: _cpu.mel_run(y, "hann", fb, n_fft, hop, True, 2.0, "power"),
        lambda: _cpu.mel_run(y, "hann", fb, n_fft, hop, True, 2.0, "db"),
        lambda: _cpu.cepstra_run(y, "hann", fb, n_fft, hop, True, N_MFCC, 0.0, TOP_DB))}
    if librosa is not None:
        def lr_mel():
            return librosa.feature.melspectrogram(y=y, sr=sr, n_fft=n_fft, hop_length=hop,
                                                  window="hann", center=True,
                                                  pad_mode="reflect", n_mels=n_mels)
        out["librosa"] = (
            lr_mel, lambda: librosa.power_to_db(lr_mel(), amin=1e-10, top_db=None),
            lambda: librosa.feature.mfcc(y=y, sr=sr, n_mfcc=N_MFCC, n_fft=n_fft, hop_length=hop,
                                         n_mels=n_mels, pad_mode="reflect"))
    if torchaudio is not None:
        torch.set_num_threads(_cpu.max_parallelism())
        ty = torch.from_numpy(y)
        kw = dict(sample_rate=sr, n_fft=n_fft, hop_length=hop, n_mels=n_mels, center=True,
                  pad_mode="reflect", norm="slaney", mel_scale="slaney")
        t_mel = torchaudio.transforms.MelSpectrogram(**kw)
        t_db = torchaudio.transforms.AmplitudeToDB("power")
        t_mfcc = torchaudio.transforms.MFCC(sample_rate=sr, n_mfcc=N_MFCC, melkwargs={
            k: v for k, v in kw.items() if k != "sample_rate"})
        with torch.inference_mode():
            out["torchaudio"] = (lambda: t_mel(ty), lambda: t_db(t_mel(ty)), lambda: t_mfcc(ty))
    return out


def check_agreement(y, sr, n_fft, hop, n_mels):
    """Our mel spectrogram against librosa's, as a guard that the timed calls compute the same."""
    if librosa is None:
        return
    fb = mel_filterbank(sr, n_fft, n_mels)
    ours = _cpu.mel_run(y, "hann", fb, n_fft, hop, True, 2.0, "power")
    theirs = librosa.feature.melspectrogram(y=y, sr=sr, n_fft=n_fft, hop_length=hop,
                                            pad_mode="reflect", n_mels=n_mels)
    err = np.abs(ours - theirs).max() / np.abs(theirs).max()
    assert err < 1e-5, f"mel disagrees with librosa: {err:.2e}"


def speed(budget):
    rows, names = [], []
    for sr, n_fft, hop, n_mels in CONFIGS:
        y = np.random.default_rng(0).standard_normal((BATCH, 10 * sr)).astype(np.float32)
        check_agreement(y, sr, n_fft, hop, n_mels)
        impls = peers(y, sr, n_fft, hop, n_mels)
        names = [name for name in impls if name != "welkor"]
        times = {name: [best_time(f, budget) for f in fns] for name, fns in impls.items()}
        ours = times["welkor"]
        for k, op in enumerate(OPS):
            row = [f"{sr} Hz {n_fft}/{hop}, {n_mels} bands", op, f"{ours[k] * 1e3:.2f}"]
            row += [f"{times[p][k] * 1e3:.1f} ({times[p][k] / ours[k]:.1f}x)" for p in names]
            rows.append(row)
    header = ["signal", "operation", "welkor ms"] + [f"{p} ms (ratio)" for p in names]
    print(f"batch {BATCH} x 10 s float32, {_cpu.max_parallelism()} threads\n")
    print_table_header(header)
    for row in rows:
        print(table_row(row))


MEMORY_PROBE = """
sr, n_fft, hop, n_mels, op = ARGS
y = np.random.default_rng(0).standard_normal((16, 10 * sr)).astype(np.float32)
fb = np.random.default_rng(1).uniform(size=(n_mels, n_fft // 2 + 1))
_cpu.drain_pool()
before = reset_peak()
if op == "cepstra":
    out = _cpu.cepstra_run(y, "hann", fb, n_fft, hop, True, 20, 0.0, 80.0)
else:
    out = _cpu.mel_run(y, "hann", fb, n_fft, hop, True, 2.0, op)
report(before, out)
"""


def memory():
    print("\n| signal | call | output MiB | dense spectrogram MiB | peak RSS added MiB |\n"
          "|---|---|---|---|---|")
    for sr, n_fft, hop, n_mels in CONFIGS:
        frames = 10 * sr // hop + 1
        dense = BATCH * frames * (n_fft // 2 + 1) * 4 / 2**20
        for op in ("power", "db", "cepstra"):
            added, size = peak_rss(MEMORY_PROBE, [sr, n_fft, hop, n_mels, op])
            name = "cepstra_run" if op == "cepstra" else f"mel_run {op}"
            print(f"| {sr} Hz {n_fft}/{hop} | {name} | {size:.1f} | {dense:.1f} | {added:.1f} |")


def main():
    args = parse_bench_args()
    speed(0.5 if args.quick else 2.0)
    memory()


if __name__ == "__main__":
    main()
