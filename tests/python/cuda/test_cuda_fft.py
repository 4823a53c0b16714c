"""Complex FFTs of _cuda on the device stand-in (fft_run, fft_raw, FFTPlan) against numpy, the
launch memo, and the CPU FFT functions of _cuda. Each test runs in a child interpreter whose
driver is the stand-in."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


def run_child(env, body, extra_env=None):
    code = "import sys; sys.path.insert(0, %r)\n" % HERE + textwrap.dedent(body)
    r = subprocess.run([sys.executable, "-c", code], env={**env, **(extra_env or {})},
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr[-4000:]
    return json.loads(r.stdout.splitlines()[-1]), r.stderr


@pytest.fixture
def child(cuda_env, emu_cache):
    env = {**cuda_env, "WELKOR_EMU_CACHE_DIR": emu_cache}
    return lambda body, extra_env=None: run_child(env, body, extra_env)


def test_fft_run_against_numpy(child):
    # One length of each route class: square (64, 121), register with a schedule (96), cube in
    # double (343), Stockham (1..3, 100, 720, 1000, 9000), register (512, 4096).
    out, _ = child("""
        import numpy as np
        import welkor._cuda as c
        from cuda_child import fft_run_errors, report
        # a double row of 9000 points needs the two-factor split on any device
        cases = [(n, (np.complex64,) if n == 9000 else (np.complex64, np.complex128))
                 for n in [1, 2, 3, 64, 96, 100, 121, 343, 512, 720, 1000, 4096, 9000]]
        report(fft_run_errors(c, np.random.default_rng(1), cases, 3))
    """, {"WELKOR_EMU_SMEM_OPTIN": "101376"})  # 9000 points fit one block of such a device
    for case, err in out.items():
        n = max(int(case.split()[0]), 2)
        bound = 1e-14 if "complex128" in case else 2e-7 * max(1.0, __import__("math").log2(n))
        assert err < bound, (case, err)


def test_two_factor_route_against_numpy(child):
    # Rows too long for one block of a device with 8 KiB of shared memory: 3000 goes two-factor
    # only because of that limit, 9000 because its row does not fit, 16384 (double) and 65536
    # by size; half-precision rows of 32768 through fft_raw, and a transform in place.
    out, err = child("""
        import numpy as np
        import welkor._cuda as c
        from cuda_child import fft_run_errors, from_device, rel_err, report, to_device
        rng = np.random.default_rng(5)
        errs = fft_run_errors(c, rng, [(3000, (np.complex64, np.complex128)), (9000, (np.complex64,)),
                                       (16384, (np.complex128,)), (65536, (np.complex64,))], 2)
        n = 32768
        xh = (rng.standard_normal((2, n)) + 1j * rng.standard_normal((2, n))).astype(np.complex64)
        pairs = np.stack([xh.real, xh.imag], -1).astype(np.float16)
        xr = pairs[..., 0].astype(np.float64) + 1j * pairs[..., 1]
        for inv in (False, True):
            dx, dy = to_device(pairs), to_device(np.zeros_like(pairs))
            c.fft_raw(dx, dy, 2, n, inv, 0, 0, 0)
            got = from_device(dy, pairs.shape, np.float16).astype(np.float64)
            errs[f"half {n} {inv}"] = rel_err(got[..., 0] + 1j * got[..., 1], np.fft.ifft(xr) if inv else np.fft.fft(xr))
        x = rng.standard_normal((3, 16384)) + 1j * rng.standard_normal((3, 16384))
        d = to_device(x)
        c.fft_raw(d, d, 3, 16384, False, 2, 0, 0)
        errs["in place 16384 complex128 False"] = rel_err(from_device(d, x.shape, np.complex128), np.fft.fft(x))
        report(errs)
    """, {"WELKOR_EMU_SMEM_OPTIN": "8192", "WELKOR_ROUTE_DEBUG": "1"})
    for case, e in out.items():
        n = next(int(t) for t in case.split() if t.isdigit())
        bound = 2e-3 if case.startswith("half") else 1e-14 if "complex128" in case else 2e-7 * __import__("math").log2(n)
        assert e < bound, (case, e)
    # every length above ran as the two launches of the split, none as one kernel
    keys = [l.split()[2] for l in err.splitlines() if l.startswith("[welkor route]")]
    assert keys and all(k.startswith(("cfs1v2_", "cfs2v2_")) for k in keys), keys
    assert "cfs1v2_32768_1_00_f_2x128#welkor_fft#d0" in keys


def test_two_factor_refusal_and_row_slices(child):
    # On a device with 56 bytes of shared memory a row of 8 runs as 2 x 4 through the scratch,
    # and 12288 has no split that fits. 65537 rows run as two slices (65535 + 2), each with both
    # launches; a NaN row on either side of the slice boundary stays in its own row.
    out, _ = child("""
        import numpy as np
        import welkor._cuda as c
        from cuda_child import calls, rel_err, report
        res = {}
        try:
            c.fft_run(np.zeros((2, 12288), np.complex64), False)
        except ValueError as e:
            res["too_long"] = str(e)
        x = np.random.default_rng(6).standard_normal((65537, 8)).astype(np.complex64)
        c.fft_run(x[:1], False)  # kernels compiled
        x[65534, 3] = np.nan
        x[65536, 5] = np.nan
        before = calls("cuLaunchKernel")
        y = c.fft_run(x, False)
        res["launches"] = calls("cuLaunchKernel") - before
        nan_rows = np.isnan(y).any(axis=1)
        res["nan_rows"] = np.flatnonzero(nan_rows).tolist()
        res["err"] = rel_err(y[~nan_rows], np.fft.fft(x[~nan_rows].astype(np.complex128)))
        report(res)
    """, {"WELKOR_EMU_SMEM_OPTIN": "56"})
    assert out["too_long"] == "fft: n exceeds the device shared-memory limit"
    assert out["launches"] == 4
    assert out["nan_rows"] == [65534, 65536]
    assert out["err"] < 2e-7 * 3


def test_fft_run_dtypes_shapes_and_refusals(child):
    out, _ = child("""
        import numpy as np
        import welkor._cuda as c
        from cuda_child import report
        res = {}
        x = np.arange(16.0).reshape(2, 8)
        res["real64"] = c.fft_run(x, False).dtype.name
        res["empty"] = list(c.fft_run(np.zeros((0, 8), np.complex64), False).shape)
        for name, arg in [("1d", np.zeros(8, np.complex64)), ("n0", np.zeros((2, 0), np.complex64))]:
            try:
                c.fft_run(arg, False)
                res[name] = "no error"
            except ValueError as e:
                res[name] = str(e)
        # a wrong shape is refused before the input (strided: 16 MB to copy) is converted
        import tracemalloc
        big = np.zeros((1 << 21, 2), np.complex64)[:, 0]
        res["big1d"] = "no error"
        tracemalloc.start()
        tracemalloc.reset_peak()
        before = tracemalloc.get_traced_memory()[0]
        try:
            c.fft_run(big, False)
        except ValueError as e:
            res["big1d"] = str(e)
        res["big1d_peak"] = tracemalloc.get_traced_memory()[1] - before
        tracemalloc.stop()
        # extents the launcher cannot take are refused before the rows (a broadcast view of a
        # few bytes) are copied: 16 GB, beyond the address space left here
        import resource
        with open("/proc/self/status") as f:
            vm = int(next(l for l in f if l.startswith("VmSize")).split()[1]) << 10
        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        resource.setrlimit(resource.RLIMIT_AS, (vm + (1 << 30), hard))
        for name, shape in [("long", (1, 2**31)), ("tall", (2**31, 1))]:
            try:
                c.fft_run(np.broadcast_to(np.float32(0), shape), False)
                res[name] = "no error"
            except (ValueError, MemoryError) as e:
                res[name] = f"{type(e).__name__}: {e}"
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        # rows are independent: a NaN row leaves the others exact
        y = np.ones((3, 100), np.complex64); y[1, 5] = np.nan
        f = c.fft_run(y, False)
        res["nan_rows"] = [bool(np.isnan(f[i]).any()) for i in range(3)]
        res["clean"] = float(np.abs(f[0] - np.fft.fft(np.ones(100))).max())
        report(res)
    """)
    assert out["real64"] == "complex64"
    assert out["empty"] == [0, 8]
    assert out["1d"] == out["big1d"] == "fft: x must be [B, N] complex"
    assert out["big1d_peak"] < 1 << 20
    assert out["n0"] == "fft: n must be >= 1"
    assert out["long"] == "ValueError: fft: n must be at most 2147483647"
    assert out["tall"] == "ValueError: fft: batch exceeds 2147483647 rows"
    assert out["nan_rows"] == [False, True, False]
    assert out["clean"] < 1e-4


def test_plan_and_raw_entry(child):
    out, _ = child("""
        import numpy as np
        import welkor._cuda as c
        from cuda_child import from_device, rel_err, report, to_device
        rng = np.random.default_rng(2)
        res = {}
        p = c.FFTPlan(512, False)
        res["config"] = p.config()
        res["real_bins"] = c.FFTPlan(1024, True).bins()
        res["dev"] = [c.FFTPlan(8, False, d).config()["device"] for d in ("cuda:1", "cuda:", "gpu")]
        for n in (0, -8, 4294967297):  # no narrowing of a length beyond 32 bits
            try:
                c.FFTPlan(n, False)
            except ValueError as e:
                res[f"bad{n}"] = str(e)
        x = (rng.standard_normal((5, 512)) + 1j * rng.standard_normal((5, 512)))
        errs = {}
        for prec, dt in [(1, np.complex64), (5, np.complex64), (2, np.complex128)]:
            for inv in (False, True):
                dx, dy = to_device(x.astype(dt)), to_device(np.zeros_like(x, dt))
                p.run_ptr(dx, dy, 5, inv, prec, 0)
                ref = np.fft.ifft(x) if inv else np.fft.fft(x)
                errs[f"plan {prec} {inv}"] = rel_err(from_device(dy, x.shape, dt), ref)
        # half-precision elements: paired forward rows and register inverse rows
        for n in (1024, 4096):
            xh = (rng.standard_normal((4, n)) + 1j * rng.standard_normal((4, n))).astype(np.complex64)
            pairs = np.stack([xh.real, xh.imag], -1).astype(np.float16)
            xr = (pairs[..., 0].astype(np.float64) + 1j * pairs[..., 1])
            for inv in (False, True):
                dx, dy = to_device(pairs), to_device(np.zeros_like(pairs))
                c.fft_raw(dx, dy, 4, n, inv, 0, 0, 0)
                got = from_device(dy, pairs.shape, np.float16).astype(np.float64)
                ref = np.fft.ifft(xr) if inv else np.fft.fft(xr)
                errs[f"half {n} {inv}"] = rel_err(got[..., 0] + 1j * got[..., 1], ref)
        res["errs"] = errs
        for name, args in [("negB", (0, 0, -1, 8, False, 1, 0, 0)), ("n0", (0, 0, 1, 0, False, 1, 0, 0)),
                           ("bigB", (0, 0, 2**31, 8, False, 1, 0, 0))]:
            try:
                c.fft_raw(*args)
            except ValueError as e:
                res[name] = str(e)
        c.fft_raw(0, 0, 0, 8, False, 1, 0, 0)  # batch 0: nothing to do
        res["odd_ok"] = [c.real_fft_odd_ok(9), c.real_fft_odd_ok(8), c.real_fft_odd_ok(7),
                         c.real_fft_odd_ok(3125, True), c.real_fft_odd_ok(3125, f64=True)]
        res["blue_ok"] = [c.real_fft_bluestein_ok(3), c.real_fft_bluestein_ok(97)]
        try:
            c.fft_raw(0, 0, 1, 8, False, 1)
        except TypeError:
            res["six_args"] = "TypeError"
        report(res)
    """, {"WELKOR_EMU_DEVICES": "2"})
    assert out["config"] == {"n": 512, "real": False, "bins": 512, "device": 0}
    assert out["real_bins"] == 513 and out["bad4294967297"] == "n must be <= 2147483647"
    assert out["dev"] == [1, 0, 0]
    assert out["bad0"] == "n must be >= 1" and out["bad-8"] == "n must be >= 1"
    for case, err in out["errs"].items():
        bound = 2e-3 if case.startswith("half") else 1e-14 if " 2 " in case else 3e-6
        assert err < bound, (case, err)
    assert out["negB"] == "fft: batch must be >= 0"
    assert out["n0"] == "fft: n must be >= 1"
    assert out["bigB"] == "fft: batch exceeds 2147483647 rows"
    assert out["six_args"] == "TypeError"
    assert out["odd_ok"] == [True, False, False, True, True]
    assert out["blue_ok"] == [False, True]


def test_memo_one_switch_one_launch_and_one_entry_per_device(child):
    out, err = child("""
        import numpy as np
        import welkor._cuda as c
        from cuda_child import calls, from_device, rel_err, report, to_device
        x = np.random.default_rng(3).standard_normal((4, 512)).astype(np.complex64)
        plans = [c.FFTPlan(512, False, "cuda:0"), c.FFTPlan(512, False, "cuda:1")]
        bufs = []
        for p in plans:
            c.FFTPlan(512, False, "cuda:%d" % p.config()["device"])  # context current
            bufs.append((to_device(x), to_device(np.zeros_like(x))))
        res = {"err": []}
        for i, p in enumerate(plans):
            p.run_ptr(*bufs[i], 4, False, 1, 0)
        before = {k: calls(k) for k in ("cuLaunchKernel", "cuCtxSetCurrent", "host_compile")}
        plans[0].run_ptr(*bufs[0], 3, False, 1, 0)  # another batch, same entry
        res["delta"] = {k: calls(k) - v for k, v in before.items()}
        for i, p in enumerate(plans):
            p.run_ptr(*bufs[i], 4, False, 1, 0)
            res["err"].append(rel_err(from_device(bufs[i][1], x.shape, np.complex64), np.fft.fft(x)))
        report(res)
    """, {"WELKOR_EMU_DEVICES": "2", "WELKOR_ROUTE_DEBUG": "1"})
    assert out["delta"] == {"cuLaunchKernel": 1, "cuCtxSetCurrent": 1, "host_compile": 0}
    assert max(out["err"]) < 3e-6
    keys = [l for l in err.splitlines() if l.startswith("[welkor route] cregfft_512")]
    assert sorted(k.rsplit("#", 1)[1] for k in keys) == ["d0", "d1"]


def test_cpu_fft_functions(child):
    out, _ = child("""
        import numpy as np
        import welkor._cuda as c
        from cuda_child import rel_err, report
        rng = np.random.default_rng(4)
        res = {}
        x = rng.standard_normal((3, 30)) + 1j * rng.standard_normal((3, 30))
        res["fft64"] = rel_err(c.cpu_fft(x, False), np.fft.fft(x))
        res["roundtrip"] = rel_err(c.cpu_fft(c.cpu_fft(x, False), True), x)
        x32 = x.astype(np.complex64)
        out = np.empty((3, 30), np.complex64)
        res["same_out"] = c.cpu_fft(x32, False, out) is out
        r = rng.standard_normal((2, 7))
        X = c.cpu_rfft(r)
        res["rfft"] = [X.dtype.name, list(X.shape), rel_err(X, np.fft.rfft(r))]
        res["irfft"] = rel_err(c.cpu_irfft(X, 7), r)
        res["rfft32"] = c.cpu_rfft(r.astype(np.float32)).dtype.name
        for name, call in [("fft1d", lambda: c.cpu_fft(np.zeros(4, np.complex64), False)),
                           ("out_shape", lambda: c.cpu_fft(x32, False, np.empty((30, 3), np.complex64))),
                           ("rfft1d", lambda: c.cpu_rfft(np.zeros(4))),
                           ("irfft_bins", lambda: c.cpu_irfft(X, 8)),
                           ("irfft_n0", lambda: c.cpu_irfft(np.ones((2, 1), np.complex64), 0)),
                           ("irfft_neg", lambda: c.cpu_irfft(np.ones((2, 1), np.complex64), -1)),
                           ("irfft_huge", lambda: c.cpu_irfft(X, 2**32 + 7)),
                           ("readonly", lambda: c.cpu_fft(x32, False, np.frombuffer(bytes(720), np.complex64).reshape(3, 30)))]:
            try:
                call()
                res[name] = "no error"
            except ValueError as e:
                res[name] = str(e)
        report(res)
    """)
    assert out["fft64"] < 1e-14 and out["roundtrip"] < 1e-14
    assert out["same_out"] is True
    assert out["rfft"][:2] == ["complex128", [2, 4]] and out["rfft"][2] < 1e-14
    assert out["irfft"] < 1e-14
    assert out["rfft32"] == "complex64"
    assert out["fft1d"] == "cpu_fft: x must be [B, N] complex"
    assert out["out_shape"] == "cpu_fft: out must have the shape [B, N] of x"
    assert out["rfft1d"] == "cpu_rfft: x must be [B, n] real"
    assert out["irfft_bins"] == "cpu_irfft: X must be [B, n // 2 + 1] complex"
    assert out["irfft_n0"] == "cpu_irfft: n must be at least 1"
    assert out["irfft_neg"] == "array dimension must be non-negative"
    assert out["irfft_huge"] == "cpu_irfft: n must be at most 2147483647"
    assert out["readonly"] == "array is not writeable"
