"""conv_run, conv_cplx_run and their gradient functions against numpy.convolve,
scipy.signal.fftconvolve, the circular convolution formula and the numpy.correlate identities;
adjointness by the dot-product test; argument refusals; concurrent calls."""
import numpy as np
import pytest
import scipy.signal

from welkor import _cpu

COMPLEX_OF = {np.float32: np.complex64, np.float64: np.complex128}
TOL = {np.float32: 2e-5, np.float64: 1e-12}


def randn(rng, shape, complex_=False):
    x = rng.standard_normal(shape)
    return x + 1j * rng.standard_normal(shape) if complex_ else x


def rel_err(got, want):
    return np.abs(got - want).max() / max(np.abs(want).max(), 1e-300)


def circular(a, b, nf):
    """Row-wise circular convolution of length nf: sum over p of a[p] * b[(k - p) mod nf]."""
    pb = np.zeros(b.shape[:-1] + (nf,), np.result_type(a, b))
    pb[..., : b.shape[-1]] = b
    out = np.zeros(a.shape[:-1] + (nf,), pb.dtype)
    for p in range(a.shape[-1]):
        out += a[..., p : p + 1] * np.roll(pb, p, axis=-1)
    return out


def convolve(cplx, *args):
    return (_cpu.conv_cplx_run if cplx else _cpu.conv_run)(*args)


def correlate(cplx, *args):
    return (_cpu.conv_cplx_bwd_run if cplx else _cpu.conv_bwd_run)(*args)


# (n, m, nf): nf on every engine path (half-length row engine, even and odd tiles, Bluestein,
# odd and even), at the full length n + m - 1 and beyond it.
LINEAR_CASES = [(50, 20, 69), (50, 20, 96), (7, 9, 15), (7, 9, 22), (300, 1, 300),
                (1, 1, 1), (400, 300, 1021), (600, 400, 2042), (33, 64, 128)]


@pytest.mark.parametrize("cplx", [False, True])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("n, m, nf", LINEAR_CASES)
def test_full_and_sliced_linear_convolution(n, m, nf, dtype, cplx):
    rng = np.random.default_rng(n * 1000 + nf)
    a = randn(rng, (3, n), cplx)
    b = randn(rng, (3, m), cplx)
    wdt = COMPLEX_OF[dtype] if cplx else dtype
    full = n + m - 1
    for kernels in (b[:1], b):  # one kernel row for all rows, then one per row
        want = scipy.signal.fftconvolve(a, kernels, axes=-1)
        np.testing.assert_allclose(want[0], np.convolve(a[0], kernels[0]), atol=1e-12 * n)
        y = convolve(cplx, a.astype(wdt), kernels.astype(wdt), nf, 0, full)
        assert y.dtype == wdt and y.shape == (3, full)
        assert rel_err(y, want) < TOL[dtype], kernels.shape
        # any slice within nf: "same", "valid", a window reaching into the zero tail of nf
        for start, outlen in ((m // 2, n), (m - 1, max(n - m + 1, 0)), (nf - 3, 3), (5, 0)):
            if start < 0 or start + outlen > nf:
                continue
            ext = np.concatenate([want, np.zeros((3, nf - full))], axis=1)
            y = convolve(cplx, a.astype(wdt), kernels.astype(wdt), nf, start, outlen)
            assert y.shape == (3, outlen)
            if outlen:
                err = np.abs(y - ext[:, start : start + outlen]).max() / np.abs(want).max()
                assert err < TOL[dtype], (start, outlen)


@pytest.mark.parametrize("cplx", [False, True])
@pytest.mark.parametrize("n, m, nf", [(4, 3, 4), (10, 10, 10), (40, 25, 45), (40, 25, 48),
                                      (97, 60, 97), (64, 64, 100)])
def test_shorter_nf_wraps_around(n, m, nf, cplx):
    rng = np.random.default_rng(nf)
    a, b = randn(rng, (3, n), cplx), randn(rng, (3, m), cplx)
    for kernels in (b[:1], b):
        want = circular(a, kernels, nf)
        y = convolve(cplx, a, kernels, nf, 0, nf)
        assert rel_err(y, want) < 1e-12
        # position k holds the linear convolution at k plus the one at k + nf
        lin = scipy.signal.fftconvolve(a, kernels, axes=-1)
        lin = np.concatenate([lin, np.zeros((3, 2 * nf - lin.shape[1]))], axis=1)
        assert rel_err(y, lin[:, :nf] + lin[:, nf:]) < 1e-12


def test_wrap_around_example_and_real_equals_complex_on_odd_nf():
    a, b = np.array([[1.0, 2.0, 3.0, 4.0]]), np.array([[5.0, 6.0, 7.0]])
    y = _cpu.conv_run(a, b, 4, 0, 4)
    assert y[0, 0] == pytest.approx(1 * 5 + 3 * 7 + 4 * 6, rel=1e-14)
    rng = np.random.default_rng(1)
    a, b = rng.standard_normal((3, 9)), rng.standard_normal((1, 7))
    yr = _cpu.conv_run(a, b, 15, 0, 15)
    yc = _cpu.conv_cplx_run(a, b, 15, 0, 15)
    assert yc.dtype == np.complex128
    assert np.abs(yc.imag).max() < 1e-13 and rel_err(yr, yc.real) < 1e-13


# --- gradients ------------------------------------------------------------------------------


@pytest.mark.parametrize("cplx", [False, True])
@pytest.mark.parametrize("n, m, nf", [(50, 20, 69), (50, 20, 80), (16, 31, 61), (9, 9, 17)])
def test_gradients_match_correlate_identities(n, m, nf, cplx):
    """y = a * b (full): dL/da = correlate(gy, b, 'valid'), dL/db = sum over rows of
    correlate(gy, a, 'valid'); numpy.correlate conjugates its second argument like the complex
    gradient does."""
    rng = np.random.default_rng(n + nf)
    R, full = 4, n + m - 1
    a, b, gy = randn(rng, (R, n), cplx), randn(rng, (R, m), cplx), randn(rng, (R, full), cplx)
    ga_want = np.stack([np.correlate(gy[i], b[i], "valid") for i in range(R)])
    ga = correlate(cplx, gy, b, nf, 0, m - 1, n, False)
    assert ga.shape == (R, n) and rel_err(ga, ga_want) < 1e-12
    ga_shared = correlate(cplx, gy, b[:1], nf, 0, m - 1, n, False)
    assert rel_err(ga_shared, [np.correlate(g, b[0], "valid") for g in gy]) < 1e-12
    gb_rows = np.stack([np.correlate(gy[i], a[i], "valid") for i in range(R)])
    gb = correlate(cplx, gy, a, nf, 0, n - 1, m, False)
    assert rel_err(gb, gb_rows) < 1e-12
    gb_sum = correlate(cplx, gy, a, nf, 0, n - 1, m, True)
    assert gb_sum.shape == (1, m) and rel_err(gb_sum[0], gb_rows.sum(axis=0)) < 1e-12
    # a sliced forward (start, outlen) places its gradient at off = start
    start, outlen = m // 2, n
    g_sl = randn(rng, (R, outlen), cplx)
    g_full = np.zeros((R, full), g_sl.dtype)
    g_full[:, start : start + outlen] = g_sl
    want = np.stack([np.correlate(g_full[i], b[i], "valid") for i in range(R)])
    assert rel_err(correlate(cplx, g_sl, b, nf, start, m - 1, n, False), want) < 1e-12


def inner(u, v):
    return np.vdot(v, u)  # sum of u * conj(v)


# (n, m, nf, start, outlen), with and without wrap-around
ADJOINT_CASES = [(50, 20, 69, 0, 69), (50, 20, 75, 10, 40), (40, 25, 45, 3, 42), (33, 33, 33, 0, 33),
                 (12, 5, 15, 7, 8), (1, 7, 7, 6, 1)]


@pytest.mark.parametrize("cplx", [False, True])
@pytest.mark.parametrize("n, m, nf, start, outlen", ADJOINT_CASES)
def test_dot_product_adjointness(n, m, nf, start, outlen, cplx):
    """<A x, g> = <x, A^T g> for the forward map of the input rows and of the kernel rows, per row
    and summed over rows (one shared kernel). A^T reads the full correlation row: input sample p
    sits at (m - 1 + p) mod nf, kernel tap q at (n - 1 + q) mod nf."""
    rng = np.random.default_rng(nf * 7 + start)
    R = 5
    a, b, g = randn(rng, (R, n), cplx), randn(rng, (R, m), cplx), randn(rng, (R, outlen), cplx)
    a[2] = 0  # a zero row among the others
    for kernels in (b, b[:1]):
        y = convolve(cplx, a, kernels, nf, start, outlen)
        back = correlate(cplx, g, kernels, nf, start, 0, nf, False)
        ga = back[:, (m - 1 + np.arange(n)) % nf]
        lhs, rhs = inner(y, g), inner(a, ga)
        assert abs(lhs - rhs) <= 1e-12 * np.abs(y).sum() * np.abs(g).max(), kernels.shape
    for sum_rows, kernels in ((False, b), (True, b[:1])):
        y = convolve(cplx, a, kernels, nf, start, outlen)
        back = correlate(cplx, g, a, nf, start, 0, nf, sum_rows)
        gb = back[:, (n - 1 + np.arange(m)) % nf]
        lhs, rhs = inner(y, g), inner(kernels, gb)
        assert abs(lhs - rhs) <= 1e-12 * np.abs(y).sum() * np.abs(g).max(), sum_rows
    # finite differences of the (linear) loss <A a, g> on one input sample
    if not cplx:
        h, p = 1e-3, n // 2
        d = np.zeros_like(a)
        d[1, p] = h
        loss = [np.vdot(g, convolve(cplx, a + s * d, b, nf, start, outlen)) for s in (1, -1)]
        back = correlate(cplx, g, b, nf, start, 0, nf, False)
        assert (loss[0] - loss[1]) / (2 * h) == pytest.approx(back[1, (m - 1 + p) % nf],
                                                              rel=1e-9, abs=1e-9)


def test_gradient_examples_and_degenerate_rows():
    w0, w1 = 2.0, 3.0
    gy, w = np.array([[1.0, 0.0, 0.0]]), np.array([[w0, w1]])
    np.testing.assert_array_equal(_cpu.conv_bwd_run(gy, w, 4, 0, 0, 4, False), [[w1, w0, 0, 0]])
    np.testing.assert_array_equal(_cpu.conv_bwd_run(gy, w, 4, 1, 0, 4, False), [[0, w1, w0, 0]])
    rng = np.random.default_rng(2)
    g = randn(rng, (3, 6), True)
    out = _cpu.conv_cplx_bwd_run(g, np.array([[1 + 1j]]), 8, 0, 0, 6, False)
    assert rel_err(out, g * (1 - 1j)) < 1e-15
    # complex gradient of real data: real parts as the real gradient, imaginary parts zero
    gr, wr = rng.standard_normal((3, 20)), rng.standard_normal((3, 11))
    real = _cpu.conv_bwd_run(gr, wr, 37, 4, 2, 30, False)
    cplx = _cpu.conv_cplx_bwd_run(gr.astype(complex), wr.astype(complex), 37, 4, 2, 30, False)
    assert rel_err(cplx.real, real) < 1e-13 and np.abs(cplx.imag).max() < 1e-13
    # empty gradient or w rows give zeros; so do zero rows of the batch, summed or not
    for leng, lenw in ((0, 5), (5, 0)):
        for fn, dt in ((_cpu.conv_bwd_run, float), (_cpu.conv_cplx_bwd_run, complex)):
            out = fn(np.ones((2, leng), dt), np.ones((1, lenw), dt), 12, 1, 0, 12, False)
            np.testing.assert_array_equal(out, np.zeros((2, 12)))
    for fn, dt in ((_cpu.conv_bwd_run, np.float32), (_cpu.conv_cplx_bwd_run, np.complex128)):
        s = fn(np.zeros((0, 5), dt), np.zeros((0, 3), dt), 8, 0, 1, 6, True)
        assert s.shape == (1, 6) and s.dtype == dt
        np.testing.assert_array_equal(s, 0)
        assert fn(np.zeros((0, 5), dt), np.ones((1, 3), dt), 8, 0, 1, 6, False).shape == (0, 6)


def test_row_sums_equal_column_sums_of_the_rows():
    rng = np.random.default_rng(3)
    for R, sl_len in ((7, 5000), (3, 9000)):  # position chunks of 4096 and a partial one
        gy, w = rng.standard_normal((R, 6000)), rng.standard_normal((R, 3001))
        rows = _cpu.conv_bwd_run(gy, w, 9000, 0, 9000 - sl_len, sl_len, False)
        summed = _cpu.conv_bwd_run(gy, w, 9000, 0, 9000 - sl_len, sl_len, True)
        np.testing.assert_allclose(summed[0], rows.sum(axis=0), rtol=0, atol=1e-10)


# --- precision, layout, isolation -------------------------------------------------------------


@pytest.mark.parametrize(
    "fn, a_dtype, b_dtype, out_dtype",
    [
        ("conv_run", np.float32, np.float64, np.float32),
        ("conv_run", np.float64, np.float32, np.float64),
        ("conv_run", np.int64, np.float64, np.float32),
        ("conv_cplx_run", np.float64, np.float32, np.complex128),
        ("conv_cplx_run", np.complex64, np.complex128, np.complex64),
        ("conv_bwd_run", np.float32, np.float64, np.float32),
        ("conv_cplx_bwd_run", np.complex128, np.float32, np.complex128),
        ("conv_cplx_bwd_run", np.int32, np.float64, np.complex64),
    ],
)
def test_precision_follows_the_first_array(fn, a_dtype, b_dtype, out_dtype):
    a = np.arange(1, 21).reshape(2, 10).astype(a_dtype)
    b = np.array([[1.0, -2.0, 0.5]]).astype(b_dtype)
    args = (16, 0, 12) if "bwd" not in fn else (16, 0, 0, 12, False)
    y = getattr(_cpu, fn)(a, b, *args)
    assert y.dtype == out_dtype and y.shape == (2, 12)
    if "bwd" not in fn:
        want = scipy.signal.fftconvolve(a.real.astype(float), b.real.astype(float), axes=-1)
        np.testing.assert_allclose(y, want, rtol=1e-5, atol=1e-4)


def test_complex_input_to_the_real_function_drops_the_imaginary_part():
    a = np.arange(8.0).reshape(2, 4) + 3j
    with pytest.warns(np.exceptions.ComplexWarning):
        y = _cpu.conv_run(a, np.ones((1, 2)), 5, 0, 5)
    np.testing.assert_allclose(y, _cpu.conv_run(a.real, np.ones((1, 2)), 5, 0, 5), atol=1e-14)


def test_views_and_keywords():
    rng = np.random.default_rng(4)
    a, b = rng.standard_normal((6, 40)), rng.standard_normal((1, 9))
    want = _cpu.conv_run(a, b, 48, 0, 48)
    for view in (np.asfortranarray(a), a[:, ::1].copy(order="F")):
        np.testing.assert_array_equal(_cpu.conv_run(view, b, 48, 0, 48), want)
    np.testing.assert_array_equal(_cpu.conv_run(a=a, b=b, nf=48, start=0, outlen=48), want)
    g = _cpu.conv_bwd_run(gy=want, w=b, nf=48, off=0, sl_start=8, sl_len=40, sum_rows=False)
    assert g.shape == (6, 40)
    assert _cpu.conv_run(a, b, 48, 3, 0).shape == (6, 0)
    assert _cpu.conv_run(np.zeros((0, 4)), np.zeros((1, 2)), 8, 0, 8).shape == (0, 8)


# Half-length row engine and even tiles. Odd and Bluestein lengths are left out: the engine's
# real transforms pair two rows in one complex transform there, so a row's rounding (and a NaN)
# reaches its partner.
@pytest.mark.parametrize("nf", [96, 62])
def test_each_row_gets_the_result_it_gets_alone(nf):
    rng = np.random.default_rng(nf)
    a, b = rng.standard_normal((9, 40)), rng.standard_normal((9, 13))
    a[4] *= 1e12  # a huge row must not change its neighbours' rounding
    a[6, 7] = np.nan  # nor a NaN their values
    batch = _cpu.conv_run(a, b, nf, 0, nf)
    assert np.isnan(batch[6]).all()
    for i in (3, 5, 7):
        alone = _cpu.conv_run(a[i : i + 1], b[i : i + 1], nf, 0, nf)
        np.testing.assert_array_equal(batch[i], alone[0])


def test_every_pooled_element_is_written():
    rng = np.random.default_rng(5)
    cases = [(_cpu.conv_run, (rng.standard_normal((3, 500)), rng.standard_normal((1, 70)), 600, 7, 550)),
             (_cpu.conv_cplx_run, (randn(rng, (2, 64), True), randn(rng, (2, 9), True), 72, 0, 72)),
             (_cpu.conv_bwd_run, (rng.standard_normal((4, 90)), rng.standard_normal((4, 9)), 99, 1, 3, 96, True)),
             (_cpu.conv_cplx_bwd_run, (randn(rng, (4, 30), True), randn(rng, (1, 9), True), 40, 2, 5, 30, False))]
    for fn, args in cases:
        _cpu.drain_pool()  # an empty pool hands the freed block back to the next call
        first = fn(*args)
        want = first.copy()
        addr = first.__array_interface__["data"][0]
        first.fill(np.nan)
        del first
        again = fn(*args)
        assert again.__array_interface__["data"][0] == addr
        np.testing.assert_array_equal(again, want)


# --- refusals ---------------------------------------------------------------------------------

A, B = np.zeros((3, 10)), np.zeros((1, 4))
FWD = dict(a=A, b=B, nf=16, start=0, outlen=13)
BWD = dict(gy=np.zeros((3, 13)), w=np.zeros((3, 4)), nf=16, off=0, sl_start=3, sl_len=10,
           sum_rows=False)

# Each row breaks one or more arguments; the expected message is that of the first check.
FWD_ERRORS = [
    (dict(a=np.zeros((3, 10), np.float16), b=np.zeros(4)), TypeError,
     "float16 input is not supported here; cast to float32"),
    (dict(a=np.zeros(10), nf=0), ValueError, "expected 2-D (rows, samples) arrays"),
    (dict(b=np.zeros((1, 1, 4))), ValueError, "expected 2-D (rows, samples) arrays"),
    (dict(b=np.zeros((2, 4)), nf=0), ValueError, "conv: b rows must be 1 or match a"),
    (dict(b=np.zeros((0, 4))), ValueError, "conv: b rows must be 1 or match a"),
    (dict(nf=0, start=-1), ValueError, "conv: nf must be in [1, 2147483647], got 0"),
    (dict(nf=2**31), ValueError, "conv: nf must be in [1, 2147483647], got 2147483648"),
    (dict(a=np.zeros((0, 10)), nf=2**31 - 1, outlen=3), ValueError,
     "conv: nf = 2147483647 is too long for the Bluestein transform (at most 536870912)"),
    (dict(nf=9, outlen=-1), ValueError, "conv: a rows of 10 samples are longer than nf = 9"),
    (dict(b=np.zeros((1, 17))), ValueError, "conv: b rows of 17 samples are longer than nf = 16"),
    (dict(start=-1, outlen=-1), ValueError,
     "conv: start = -1 and outlen = -1 must satisfy 0 <= start and start + outlen <= nf = 16"),
    (dict(start=4), ValueError,
     "conv: start = 4 and outlen = 13 must satisfy 0 <= start and start + outlen <= nf = 16"),
    (dict(start=2**62, outlen=2**62), ValueError,
     "conv: start = 4611686018427387904 and outlen = 4611686018427387904 must satisfy "
     "0 <= start and start + outlen <= nf = 16"),
    (dict(outlen=-2), ValueError, "array dimension must be non-negative"),
    (dict(nf=1.5), TypeError, None),
]
BWD_ERRORS = [
    (dict(gy=np.zeros((3, 13), np.float16)), TypeError,
     "float16 input is not supported here; cast to float32"),
    (dict(w=np.zeros(4), nf=-1), ValueError, "expected 2-D (rows, samples) arrays"),
    (dict(w=np.zeros((2, 4)), nf=-1), ValueError, "conv: b rows must be 1 or match a"),
    (dict(nf=-1, off=-1), ValueError, "conv: nf must be in [1, 2147483647], got -1"),
    (dict(off=-1, w=np.zeros((1, 30))), ValueError,
     "conv: off = -1 and leng = 13 must satisfy 0 <= off and off + leng <= nf = 16"),
    (dict(off=4), ValueError,
     "conv: off = 4 and leng = 13 must satisfy 0 <= off and off + leng <= nf = 16"),
    (dict(w=np.zeros((3, 17)), sl_start=-5), ValueError,
     "conv: w rows of 17 samples are longer than nf = 16"),
    (dict(sl_start=-5), ValueError,
     "conv: sl_start = -5 and sl_len = 10 must satisfy 0 <= sl_start and sl_start + sl_len <= "
     "nf = 16"),
    (dict(sl_len=14), ValueError,
     "conv: sl_start = 3 and sl_len = 14 must satisfy 0 <= sl_start and sl_start + sl_len <= "
     "nf = 16"),
    (dict(sl_len=-1, sum_rows=True), ValueError, "array dimension must be non-negative"),
    (dict(sum_rows="yes"), TypeError, None),
]


@pytest.mark.parametrize("cplx", [False, True])
@pytest.mark.parametrize("gradient, change, exc, message",
                         [(False, *e) for e in FWD_ERRORS] + [(True, *e) for e in BWD_ERRORS])
def test_refusals(gradient, change, exc, message, cplx):
    base = BWD if gradient else FWD
    fn = {(False, False): _cpu.conv_run, (False, True): _cpu.conv_cplx_run,
          (True, False): _cpu.conv_bwd_run, (True, True): _cpu.conv_cplx_bwd_run}[gradient, cplx]
    with pytest.raises(exc) as info:
        fn(**{**base, **change})
    if message is not None:
        assert str(info.value) == message


def test_unconvertible_input_raises_numpy_error():
    with pytest.raises((ValueError, TypeError)) as info:
        _cpu.conv_run([[1.0, 2.0], [3.0]], [[1.0]], 4, 0, 4)
    assert "2-D" not in str(info.value)


# --- concurrency ------------------------------------------------------------------------------


def test_threads_running_conv_and_fft_get_the_serial_results(run_in_threads):
    rng = np.random.default_rng(6)
    conv_cases = [(rng.standard_normal((8, n)), rng.standard_normal((k, m)), nf)
                  for n, m, k, nf in ((4000, 300, 1, 4299), (1000, 1000, 8, 2048), (500, 77, 8, 576),
                                      (2000, 33, 1, 2047))]
    fft_cases = [randn(rng, (32, n), True) for n in (1000, 4096, 97)]
    conv_want = [_cpu.conv_run(a, b, nf, 0, nf) for a, b, nf in conv_cases]
    fft_want = [_cpu.cpu_fft(x, False) for x in fft_cases]
    failures = []

    def worker(seed):
        for i in range(12):
            if (seed + i) % 2:
                k = (seed + i) % len(conv_cases)
                a, b, nf = conv_cases[k]
                ok = np.array_equal(_cpu.conv_run(a, b, nf, 0, nf), conv_want[k])
            else:
                k = (seed + i) % len(fft_cases)
                ok = np.array_equal(_cpu.cpu_fft(fft_cases[k], False), fft_want[k])
            if not ok:
                failures.append((seed, i))

    run_in_threads(worker, 8)
    assert not failures
