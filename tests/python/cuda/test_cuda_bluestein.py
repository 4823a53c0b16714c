"""Complex chirp-z FFTs of _cuda (lengths with a large prime factor) on the device stand-in against
numpy: the single kernel and the global-memory route, half-precision rows, batches sliced at
65535 rows, rows independent of each other, kernels and tables found again on a repeated call and
kept per device, and the tuning switches. Each test runs in a child interpreter."""
import math

from .test_cuda_fft import child  # noqa: F401  (fixture)


def route_keys(stderr, prefix):
    return sorted(l.split("] ", 1)[1] for l in stderr.splitlines()
                  if l.startswith("[welkor route] " + prefix))


def f32_bound(n):
    return 2e-7 * max(1.0, math.log2(n))


def test_against_numpy_on_both_routes(child):
    # 41 and 47: M = 128; 94 = 2 * 47; 1009: M = 2048; 4099 (a prime above 4096): M = 16384, one
    # float row fits this device's block, a double row does not (global route).
    out, err = child("""
        import numpy as np
        import welkor._cuda as c
        from cuda_child import fft_run_errors, rel_err, report
        rng = np.random.default_rng(5)
        errs = fft_run_errors(c, rng, [(n, (np.complex64, np.complex128)) for n in [41, 47, 94, 1009, 4099]], 3)
        x = rng.standard_normal((2, 1009)) + 1j * rng.standard_normal((2, 1009))
        errs["roundtrip"] = rel_err(c.fft_run(c.fft_run(x, False), True), x)
        report(errs)
    """, {"WELKOR_EMU_SMEM_OPTIN": "232448", "WELKOR_ROUTE_DEBUG": "1"})
    for case, e in out.items():
        n = 1009 if case == "roundtrip" else int(case.split()[0])
        bound = 1e-14 if case == "roundtrip" or "complex128" in case else f32_bound(n)
        assert e < bound, (case, e)
    assert "cblue_4099_16384_1_f_1024x1#welkor_fft#d0" in route_keys(err, "cblue_")
    assert "cblue_1009_2048_2_i_128x1#welkor_fft#d0" in route_keys(err, "cblue_")
    assert route_keys(err, "cgbpre_") == ["cgbpre_4099_16384_2_2_0_f#welkor_bgpre#d0",
                                          "cgbpre_4099_16384_2_2_0_i#welkor_bgpre#d0"]


def test_global_route_slices_half_rows_and_independent_rows(child):
    # A block holds no row of M = 128 here: every length goes through global memory, and 70000
    # rows run in two slices of the grid's y range.
    out, err = child("""
        import numpy as np
        import welkor._cuda as c
        from cuda_child import from_device, rel_err, report, to_device
        rng = np.random.default_rng(6)
        res = {}
        x = (rng.standard_normal((70000, 41)) + 1j * rng.standard_normal((70000, 41))).astype(np.complex64)
        res["sliced"] = rel_err(c.fft_run(x, False), np.fft.fft(x.astype(np.complex128)))
        for dt in (np.complex64, np.complex128):
            y = rng.standard_normal((4, 47)).astype(dt)
            y[1, 7] = np.nan
            y[2] *= 1e5
            f = c.fft_run(y, True)
            res[f"alone {np.dtype(dt).name}"] = [bool(np.array_equal(f[i], c.fft_run(y[i:i + 1], True)[0]))
                                                 for i in (0, 3)]
            res[f"nan {np.dtype(dt).name}"] = [bool(np.isnan(f[i]).any()) for i in range(4)]
        # binary16 rows (pairs of halves): read and written in half precision, computed in float
        xh = (rng.standard_normal((3, 1009)) + 1j * rng.standard_normal((3, 1009))).astype(np.complex64)
        pairs = np.stack([xh.real, xh.imag], -1).astype(np.float16)
        xr = pairs[..., 0].astype(np.float64) + 1j * pairs[..., 1]
        for inv in (False, True):
            dx, dy = to_device(pairs), to_device(np.zeros_like(pairs))
            c.fft_raw(dx, dy, 3, 1009, inv, 0, 0, 0)
            got = from_device(dy, pairs.shape, np.float16).astype(np.float64)
            ref = np.fft.ifft(xr) if inv else np.fft.fft(xr)
            res[f"half {inv}"] = rel_err(got[..., 0] + 1j * got[..., 1], ref)
        report(res)
    """, {"WELKOR_EMU_SMEM_OPTIN": "1024", "WELKOR_ROUTE_DEBUG": "1"})
    assert out["sliced"] < f32_bound(41)
    for name in ("complex64", "complex128"):
        assert out["alone " + name] == [True, True]
        assert out["nan " + name] == [False, True, False, False]
    assert out["half False"] < 2e-3 and out["half True"] < 2e-3
    assert route_keys(err, "cblue_") == []
    assert "cgbpre_1009_2048_1_0_0_f#welkor_bgpre#d0" in route_keys(err, "cgbpre_")
    assert "cgbmul_128_2#welkor_bgmul#d0" in route_keys(err, "cgbmul_")


def test_repeat_call_and_two_devices(child):
    # Rows per block 2: a NaN row shares its block with a clean one. A repeated call compiles and
    # uploads nothing and launches one kernel; a second device gets its own kernel and tables.
    out, err = child("""
        import numpy as np
        import welkor._cuda as c
        from cuda_child import calls, from_device, rel_err, report, to_device
        rng = np.random.default_rng(7)
        res = {}
        x = (rng.standard_normal((4, 1009)) + 1j * rng.standard_normal((4, 1009))).astype(np.complex64)
        x[2, 3] = np.nan
        f = c.fft_run(x, False)
        res["alone"] = [bool(np.array_equal(f[i], c.fft_run(x[i:i + 1], False)[0])) for i in (0, 1, 3)]
        plans = [c.FFTPlan(1009, False, "cuda:0"), c.FFTPlan(1009, False, "cuda:1")]
        clean = x[[0, 1, 3]]
        errs = []
        for p in plans:
            c.FFTPlan(1009, False, "cuda:%d" % p.config()["device"])  # context current
            dx, dy = to_device(clean), to_device(np.zeros_like(clean))
            p.run_ptr(dx, dy, 3, False, 1, 0)
            before = {k: calls(k) for k in ("cuLaunchKernel", "cuMemcpyHtoD", "host_compile")}
            p.run_ptr(dx, dy, 3, False, 1, 0)
            res["delta %d" % p.config()["device"]] = {k: calls(k) - v for k, v in before.items()}
            errs.append(rel_err(from_device(dy, clean.shape, np.complex64), np.fft.fft(clean)))
        res["errs"] = errs
        report(res)
    """, {"WELKOR_EMU_DEVICES": "2", "WELKOR_FFT_RPB": "2", "WELKOR_ROUTE_DEBUG": "1"})
    assert out["alone"] == [True, True, True]
    for d in ("0", "1"):
        assert out["delta " + d] == {"cuLaunchKernel": 1, "cuMemcpyHtoD": 0, "host_compile": 0}
    assert max(out["errs"]) < f32_bound(1009)
    assert route_keys(err, "cblue_") == ["cblue_1009_2048_1_f_128x2#welkor_fft#d0",
                                         "cblue_1009_2048_1_f_128x2#welkor_fft#d1"]


def test_tuning_switches(child):
    # Threads per row and rows per block from the environment when a block can run them; values
    # that are zero, negative, not numbers or do not divide M are ignored. Rows per block shrink
    # until the rows fit the device (here 2 rows of M = 2048 floats, 17416 bytes each).
    body = """
        import numpy as np
        import welkor._cuda as c
        from cuda_child import rel_err, report
        x = np.random.default_rng(8).standard_normal((5, 1009)).astype(np.complex64)
        report(rel_err(c.fft_run(x, True), np.fft.ifft(x)))
    """
    cases = [({"WELKOR_FFT_TPF": "48", "WELKOR_FFT_RPB": "abc"}, "128x1"),
             ({"WELKOR_FFT_TPF": "-64", "WELKOR_FFT_RPB": "0"}, "128x1"),
             ({"WELKOR_FFT_TPF": "256", "WELKOR_FFT_RPB": "-2"}, "256x1"),
             ({"WELKOR_FFT_TPF": "256", "WELKOR_FFT_RPB": "2000000000"}, "256x4"),  # 1024 threads
             ({"WELKOR_FFT_TPF": "64", "WELKOR_FFT_RPB": "4", "WELKOR_EMU_SMEM_OPTIN": "40000"}, "64x2")]
    for env, shape in cases:
        e, err = child(body, {**env, "WELKOR_ROUTE_DEBUG": "1"})
        assert e < f32_bound(1009), env
        assert route_keys(err, "cblue_") == ["cblue_1009_2048_1_i_%s#welkor_fft#d0" % shape], env
