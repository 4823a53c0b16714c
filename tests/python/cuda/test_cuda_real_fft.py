"""Real FFTs of _cuda on the device stand-in (real_fft_raw and real FFTPlan) against numpy.fft.rfft
and irfft: every route (register and shared-memory kernels for odd and even lengths, chirp-z,
two-factor), binary16 elements, rows kept apart, the launch memo and the refusals. Each test runs
in a child interpreter whose driver is the stand-in."""
import math
import textwrap

import pytest

from .test_cuda_fft import run_child


@pytest.fixture
def child(cuda_env, emu_cache):
    env = {**cuda_env, "WELKOR_EMU_CACHE_DIR": emu_cache}
    return lambda body, extra_env=None: run_child(env, PRELUDE + textwrap.dedent(body), extra_env)


# Helpers of the children: device round trips of one real transform, with inverse input that is
# not Hermitian (imaginary parts in bin 0 and, for even n, bin n/2, which irfft ignores).
PRELUDE = textwrap.dedent("""
    import numpy as np
    import welkor._cuda as c
    from cuda_child import calls, from_device, rel_err, report, to_device
    c.FFTPlan(8, False)  # device 0's context current for the buffers
    rng = np.random.default_rng(7)
    CPLX = {np.float16: np.float16, np.float32: np.complex64, np.float64: np.complex128}

    def spectrum(B, n):
        return rng.standard_normal((B, n // 2 + 1)) + 1j * rng.standard_normal((B, n // 2 + 1))

    def as_pairs(z, dt):
        # binary16 spectra are (re, im) pairs of halves
        if dt != np.float16:
            return z.astype(CPLX[dt])
        return np.stack([z.real, z.imag], -1).astype(np.float16)

    def from_pairs(a, dt):
        a = np.asarray(a)
        return a[..., 0].astype(np.float64) + 1j * a[..., 1] if dt == np.float16 else a

    def run(fn, n, B, inverse, dt, src):
        # fn(dx, dy, B, inverse): one transform of rows src (reals forward, bins inverse)
        src = src if inverse else src.astype(dt)
        x_dev = as_pairs(src, dt) if inverse else src
        out_shape = (B, n) if inverse else (B, n // 2 + 1) + ((2,) if dt == np.float16 else ())
        out_dt = dt if inverse or dt == np.float16 else CPLX[dt]
        dx, dy = to_device(x_dev), to_device(np.zeros(out_shape, out_dt))
        fn(dx, dy, B, inverse)
        got = from_device(dy, out_shape, out_dt)
        return got.astype(np.float64) if inverse else from_pairs(got, dt)

    def check(fn, n, B, dt):
        # errors of forward and inverse against numpy, on inputs rounded to the element type
        x = rng.standard_normal((B, n)).astype(dt).astype(np.float64)
        fwd = rel_err(run(fn, n, B, False, dt, x), np.fft.rfft(x))
        X = from_pairs(as_pairs(spectrum(B, n), dt), dt)
        inv = rel_err(run(fn, n, B, True, dt, X), np.fft.irfft(X, n))
        return fwd, inv

    def raw(n, prec):
        return lambda dx, dy, B, inv: c.real_fft_raw(dx, dy, B, n, inv, prec, 0, 0)
""")


def bound(case):
    """Error bounds of issue 15: float64 near numpy's own error, float32 by log2 n, binary16 by
    the element rounding."""
    n, dt = int(case.split()[0]), case.split()[1]
    if dt == "float16":
        return 4e-3
    if dt == "float64":
        return 1e-14
    return 2e-7 * max(1.0, math.log2(n))


def test_real_fft_raw_every_route_against_numpy(child):
    # odd register (9), odd shared with a Rader radix (255), even register and shared (4, 64,
    # 1000, 4096), chirp-z (odd 7 without a schedule, 97 by the gate, 16386 through global
    # memory), two-factor (65536)
    out, err = child("""
        cases = [(n, np.float32) for n in (4, 7, 9, 64, 97, 255, 1000, 4096, 16386, 65536)]
        cases += [(n, np.float64) for n in (7, 9, 64, 255, 4096)]
        errs = {}
        for n, dt in cases:
            prec = 2 if dt == np.float64 else 1
            fwd, inv = check(raw(n, prec), n, 3, dt)
            errs[f"{n} {np.dtype(dt).name} forward"] = fwd
            errs[f"{n} {np.dtype(dt).name} inverse"] = inv
        report(errs)
    """, {"WELKOR_ROUTE_DEBUG": "1"})
    for case, e in out.items():
        assert e < bound(case), (case, e)
    keys = {l.split("] ")[1].split("#")[0] for l in err.splitlines() if l.startswith("[welkor route]")}
    for key in ["crfftregs_9_1e9r64o", "cirfftregs_9_2e9r64o", "crfft_255_1_1_31x1o",
                "crfftregs_64_1e4r8", "cirfft_64_1_1_16x4", "cirfftregs_64_2e8r16",
                "crfft_4_1_1_16x4", "crfftregs_1000_1e10r1", "cirfft_4096_1_1_256x1",
                "crblue_7_16_1_f_16_1", "crblue_97_256_1_i_16_1", "cgbpost_16386_65536_1_1_2_i",
                "cfr2_65536_1_1_16x256", "crpack_65536_1_1"]:
        assert key in keys, key


def test_half_precision_elements_and_plans(child):
    out, _ = child("""
        res = {}
        errs = {}
        # odd register, even register forward / shared inverse, chirp-z through global memory
        for n in (9, 64, 1000, 7):
            fwd, inv = check(raw(n, 0), n, 3, np.float16)
            errs[f"{n} float16 forward"], errs[f"{n} float16 inverse"] = fwd, inv
        # plans run the real launcher with the precision rule of the raw entries
        for n, prec, dt in [(1000, 1, np.float32), (1000, 5, np.float32), (64, 2, np.float64),
                            (64, 0, np.float16), (255, 2, np.float64)]:
            p = c.FFTPlan(n, True)
            fwd, inv = check(lambda dx, dy, B, inv: p.run_ptr(dx, dy, B, inv, prec, 0), n, 2, dt)
            errs[f"{n} {np.dtype(dt).name} plan{prec} forward"] = fwd
            errs[f"{n} {np.dtype(dt).name} plan{prec} inverse"] = inv
        res["errs"] = errs
        res["config"] = c.FFTPlan(9, True).config()
        for name, n in [("huge", 2**31), ("wrapped", 2**32 + 1), ("zero", 0)]:
            try:
                c.FFTPlan(n, True)
                res[name] = "no error"
            except ValueError as e:
                res[name] = str(e)
        res["largest"] = c.FFTPlan(2**31 - 1, False).bins()
        report(res)
    """)
    for case, e in out["errs"].items():
        assert e < bound(case), (case, e)
    assert out["config"] == {"n": 9, "real": True, "bins": 5, "device": 0}
    assert out["huge"] == out["wrapped"] == "n must be <= 2147483647"
    assert out["zero"] == "n must be >= 1"
    assert out["largest"] == 2**31 - 1


def test_rows_are_independent(child):
    # A row of NaN, one of inf and a loud row beside quiet rows: every other row is bit for bit
    # what it is alone, on each kind of kernel (odd rows share no transform).
    out, _ = child("""
        res = {}
        for n, prec, dt in [(9, 1, np.float32), (255, 2, np.float64), (64, 1, np.float32),
                            (1000, 1, np.float32), (7, 2, np.float64)]:
            fn = raw(n, prec)
            quiet = rng.standard_normal((4, n)).astype(dt)
            batch = np.concatenate([quiet[:2], np.full((1, n), np.nan, dt), quiet[2:3],
                                    np.full((1, n), np.inf, dt), 1e30 * quiet[3:4], quiet[3:]]).astype(dt)
            keep = [0, 1, 3, 6]
            for inverse in (False, True):
                if inverse:
                    quiet_in, batch_in = np.fft.rfft(quiet), np.fft.rfft(np.nan_to_num(batch))
                    batch_in[2] = np.nan
                    batch_in[keep] = quiet_in
                else:
                    quiet_in, batch_in = quiet, batch
                alone = np.concatenate([run(fn, n, 1, inverse, dt, quiet_in[i:i + 1]) for i in range(4)])
                together = run(fn, n, len(batch), inverse, dt, batch_in)
                res[f"{n} {inverse}"] = bool(np.array_equal(together[keep], alone))
        report(res)
    """)
    assert all(out.values()), out


def test_memo_one_switch_one_launch_per_call(child):
    out, err = child("""
        res = {}
        x = rng.standard_normal((4, 64)).astype(np.float32)
        X = np.fft.rfft(x).astype(np.complex64)
        # the odd length asks for device 0's limit only when it plans
        for n, inverse in [(64, False), (64, True), (9, False), (9, True)]:
            src = X[:, : n // 2 + 1] if inverse else x[:, :n]
            dst = np.zeros((4, n), np.float32) if inverse else np.zeros((4, n // 2 + 1), np.complex64)
            dx, dy = to_device(src), to_device(dst)
            c.real_fft_raw(dx, dy, 4, n, inverse, 1, 0, 0)
            before = {k: calls(k) for k in ("cuLaunchKernel", "cuCtxSetCurrent", "host_compile")}
            c.real_fft_raw(dx, dy, 3, n, inverse, 1, 0, 1)  # another batch and stream, same entry
            res[f"{n} {inverse}"] = {k: calls(k) - v for k, v in before.items()}
        # one entry per device: the second device compiles its own kernel
        p1 = c.FFTPlan(64, True, "cuda:1")
        d1x, d1y = to_device(x), to_device(np.zeros((4, 33), np.complex64))
        p1.run_ptr(d1x, d1y, 4, False, 1, 0)
        res["dev1"] = rel_err(from_device(d1y, (4, 33), np.complex64), np.fft.rfft(x))
        # batch 0 does nothing on any route, whatever the addresses
        before = calls("cuLaunchKernel")
        for n in (64, 9, 7, 65536):
            c.real_fft_raw(0, 0, 0, n, False, 1, 0, 0)
        res["empty"] = calls("cuLaunchKernel") - before
        report(res)
    """, {"WELKOR_EMU_DEVICES": "2", "WELKOR_ROUTE_DEBUG": "1"})
    for case in ("64 False", "64 True", "9 False", "9 True"):
        assert out[case] == {"cuLaunchKernel": 1, "cuCtxSetCurrent": 1, "host_compile": 0}, case
    assert out["dev1"] < 3e-6
    assert out["empty"] == 0
    keys = [l for l in err.splitlines() if l.startswith("[welkor route] crfftregs_64_1e4r8")]
    assert sorted(k.rsplit("#", 1)[1] for k in keys) == ["d0", "d1"]


def test_refusals(child):
    out, _ = child("""
        res = {}
        for name, args in [("n2", (0, 0, 1, 2, False, 1, 0, 0)), ("n3_empty", (0, 0, 0, 3, True, 2, 0, 0)),
                           ("n0", (0, 0, 1, 0, False, 1, 0, 0)), ("negB", (0, 0, -1, 64, False, 1, 0, 0)),
                           ("bigB", (0, 0, 2**31, 64, False, 1, 0, 0))]:
            try:
                c.real_fft_raw(*args)
                res[name] = "no error"
            except ValueError as e:
                res[name] = str(e)
        p = c.FFTPlan(3, True)
        try:
            p.run_ptr(0, 0, 1, False, 1, 0)
        except ValueError as e:
            res["plan3"] = str(e)
        try:
            c.real_fft_raw(0, 0, 1, 64, False, 1)
        except TypeError:
            res["six_args"] = "TypeError"
        report(res)
    """)
    assert out["n2"] == out["n3_empty"] == out["plan3"] == "rfft: no native schedule for this n"
    assert out["n0"] == "rfft: n must be >= 1"
    assert out["negB"] == "rfft: batch must be >= 0"
    assert out["bigB"] == "rfft: batch exceeds 2147483647 rows"
    assert out["six_args"] == "TypeError"


def test_tuning_values_that_cannot_serve_are_ignored(child):
    # Zero, negative, non-numeric or non-dividing values fall back to the defaults; valid ones
    # change the kernel, which stays right (7 rows: a partial block of 3).
    res = {}
    for env in ({"WELKOR_RFFT_EPT": "0", "WELKOR_RFFT_RPB": "-2", "WELKOR_RFFT_MIN": "x"},
                {"WELKOR_RFFT_EPT": "12", "WELKOR_RFFT_RPB": "0", "WELKOR_RFFT_MIN": "0"},
                {"WELKOR_RFFT_EPT": "8", "WELKOR_RFFT_RPB": "3", "WELKOR_RFFT_MIN": "16"}):
        out, err = child("""
            fwd, inv = check(raw(64, 1), 64, 7, np.float32)
            report({"fwd": fwd, "inv": inv})
        """, {**env, "WELKOR_ROUTE_DEBUG": "1"})
        assert max(out.values()) < 3e-6, (env, out)
        res[env["WELKOR_RFFT_EPT"]] = sorted(l.split("] ")[1].split("#")[0] for l in err.splitlines()
                                             if l.startswith("[welkor route] c"))
    assert res["0"] == res["12"] == ["cirfft_64_1_1_16x4", "crfftregs_64_1e4r8"]
    assert res["8"] == ["cirfftregs_64_1e8r3", "crfftregs_64_1e8r3"]
