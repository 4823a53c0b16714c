"""Window, DCT, mel filterbank and CQT/chroma tables of the CUDA runtime, built from Python
objects on the device stand-in and read back."""
import numpy as np
import pytest
import scipy.fft

import _welkor_cuda_tables_test as t

NAMES = ["hann", "hamming", "blackman", "blackmanharris", "nuttall", "bartlett", "boxcar", "rect"]
KINDS = [0, 1, 2, 3, 4, 5, 6, 6]
WINDOW_ERROR = ("window must be one of ('hann', 'hamming', 'blackman', 'blackmanharris', "
                "'nuttall', 'bartlett', 'boxcar') or a float array; got 'Hann'")


@pytest.fixture(autouse=True)
def device0():
    t.ensure_context(0)


def fnv1a(data):
    h = 0x14650fb0739d0383
    for b in data:
        h = ((h ^ b) * 0x100000001b3) % 2**64
    return h


def read(ptr, n, dtype):
    return np.frombuffer(t.read(ptr, n * np.dtype(dtype).itemsize), dtype=dtype)


def periodic(name, n):
    x = 2 * np.pi * np.arange(n) / n
    coeffs = {"hann": [0.5, 0.5], "hamming": [0.54, 0.46], "blackman": [0.42, 0.5, 0.08],
              "blackmanharris": [0.35875, 0.48829, 0.14128, 0.01168],
              "nuttall": [0.3635819, 0.4891775, 0.1365995, 0.0106411]}
    if name in ("boxcar", "rect"):
        return np.ones(n)
    if name == "bartlett":
        return 1 - np.abs(2 * np.arange(n) / n - 1)
    return sum((-1) ** k * c * np.cos(k * x) for k, c in enumerate(coeffs[name]))


# ---- windows ----------------------------------------------------------------------------------


def test_window_names_kinds_and_identity():
    for name, kind in zip(NAMES, KINDS):
        assert t.parse_window(name) == kind
        assert t.window_arg(name) == (kind, [])
        assert t.window_id(name) == 1000 + kind
    for bad in ("Hann", "hann ", "", "kaiser"):
        with pytest.raises(ValueError) as e:
            t.parse_window(bad)
        assert str(e.value) == WINDOW_ERROR.replace("'Hann'", repr(bad))
    with pytest.raises(ValueError, match=r"got 'Hann'$"):
        t.window_id("Hann")


@pytest.mark.parametrize("w, samples", [
    ([0.25, 0.5, 1.0], [0.25, 0.5, 1.0]),                        # list of floats
    (np.array([1, 2, 3], dtype=np.int32), [1.0, 2.0, 3.0]),      # cast
    (np.arange(6.0)[::2], [0.0, 2.0, 4.0]),                      # strided: made contiguous
    (np.array([], dtype=np.float64), []),                        # no samples: falls back to Hann
])
def test_window_arrays(w, samples):
    assert t.window_arg(w) == (0, samples)
    assert t.window_id(w) == fnv1a(np.asarray(samples, dtype=np.float64).tobytes())


@pytest.mark.parametrize("w", [np.ones((2, 2)), None, object(), np.float64(3.0)])
def test_window_refusals(w):
    for f in (t.window_arg, t.window_id):
        with pytest.raises(ValueError, match="^window must be a name or a 1-D float array$"):
            f(w)


def test_win_kind_of():
    assert [t.win_kind_of(n, 1) for n in NAMES] == [1, 2, 3, 0, 0, 0, 0, 0]
    assert t.win_kind_of("hamming", 0) == 2
    assert t.win_kind_of("hamming", 2) == 0
    assert t.win_kind_of(np.ones(4), 1) == 0
    with pytest.raises(ValueError, match="got 'Hann'"):
        t.win_kind_of("Hann", 1)
    assert t.win_kind_of("Hann", 2) == 0  # double precision reads a table without parsing


@pytest.mark.parametrize("name", NAMES)
def test_window_tables_hold_the_periodic_window(name):
    n = 48
    ref = periodic(name, n)
    d = read(t.window_table_for(name, n, False, True), n, np.float64)
    np.testing.assert_allclose(d, ref, rtol=0, atol=1e-15)
    f = read(t.window_table_for(name, n, False, False), n, np.float32)
    np.testing.assert_array_equal(f, d.astype(np.float32))
    h = read(t.window_table_for(name, n, True, False), n, np.float16)
    np.testing.assert_array_equal(h, f.astype(np.float16))
    # half_io changes only the key in double precision.
    np.testing.assert_array_equal(read(t.window_table_for(name, n, True, True), n, np.float64), d)


def test_window_tables_are_shared_by_content():
    n = 64
    assert t.window_table_for("rect", n, False, False) == t.window_table_for("boxcar", n, False, False)
    hann = t.window_table_for("hann", n, False, True)
    samples = read(hann, n, np.float64).copy()
    assert t.window_table_for(samples, n, False, True) == hann  # equal samples, one table
    other = samples.copy()
    other[5] += 1e-3
    custom = t.window_table_for(other, n, False, True)
    assert custom != hann
    np.testing.assert_array_equal(read(custom, n, np.float64), other)
    copies = t.calls("cuMemcpyHtoD")
    assert t.window_table_for(other.tolist(), n, False, True) == custom
    assert t.calls("cuMemcpyHtoD") == copies
    # An empty array is the Hann window under another identity.
    np.testing.assert_array_equal(read(t.window_table_for(np.array([]), n, False, True), n, np.float64),
                                  samples)


def test_window_of_the_wrong_length_is_refused_and_not_cached():
    with pytest.raises(ValueError, match=r"^window array must have win_length \(8\) samples, got 3$"):
        t.window_table_for([1.0, 2.0, 3.0], 8, False, False)
    with pytest.raises(ValueError, match="got 3$"):
        t.cached_window_samples([1.0, 2.0, 3.0], 8, True)
    assert t.cached_window_samples([1.0, 2.0, 3.0], 3, True)[0] == [1.0, 2.0, 3.0]


def test_cached_window_samples():
    v, addr = t.cached_window_samples("blackman", 20, True)
    np.testing.assert_allclose(v, periodic("blackman", 20), atol=1e-15)
    assert t.cached_window_samples("blackman", 20, True)[1] == addr
    assert t.cached_window_samples("blackman", 21, True)[1] != addr
    f, faddr = t.cached_window_samples("blackman", 20, False)
    np.testing.assert_array_equal(f, np.float32(v))
    a, aaddr = t.cached_window_samples(np.linspace(0, 1, 20), 20, True)
    b, baddr = t.cached_window_samples(np.linspace(0, 2, 20), 20, True)
    assert aaddr != baddr and b[-1] == 2.0


# ---- DCT ----------------------------------------------------------------------------------------


@pytest.mark.parametrize("n_out, n_in, lifter", [(13, 40, 0.0), (20, 20, 22.0), (5, 128, -1.0), (1, 1, 0.0)])
def test_dct_table_matches_scipy(n_out, n_in, lifter):
    basis = scipy.fft.dct(np.eye(n_in), type=2, norm="ortho", axis=0)[:n_out]
    if lifter > 0:
        basis = basis * (1 + lifter / 2 * np.sin(np.pi * np.arange(1, n_out + 1) / lifter))[:, None]
    d = read(t.dct_table_for(n_out, n_in, lifter, True), n_out * n_in, np.float64)
    np.testing.assert_allclose(d.reshape(n_out, n_in), basis, rtol=0, atol=1e-14 * max(1, lifter))
    f = read(t.dct_table_for(n_out, n_in, lifter, False), n_out * n_in, np.float32)
    np.testing.assert_array_equal(f, d.astype(np.float32))


def test_dct_keys():
    assert t.dct_table_for(4, 8, 0.0, True) != t.dct_table_for(4, 8, -0.0, True)
    assert t.dct_table_for(4, 8, 1.5, True) == t.dct_table_for(4, 8, 1.5, True)
    assert t.dct_table_for(4, 8, 1.5, False) != t.dct_table_for(4, 8, 1.5, True)
    with pytest.raises(ValueError, match="cannot create std::vector larger than max_size"):
        t.dct_table_for(-1, 8, 0.0, True)


# ---- mel ------------------------------------------------------------------------------------------


def test_mel_csr_spans_and_band_tables():
    fb = np.zeros((4, 10))
    fb[0, [3, 6]] = [0.5, 0.25]        # interior zeros at 4 and 5 are stored
    fb[2, [6, 7]] = [1.0, 2.0]         # row 1 stays empty
    fb[3, [6]] = [3.0]                  # bin 6: three bands
    fb[3, 9] = np.nan                   # a NaN is no weight
    c = t.build_mel_csr(fb, True)
    assert c["lo"] == [3, 0, 6, 6]
    assert c["off"] == [0, 4, 4, 6, 7]
    assert c["w"] == [0.5, 0.0, 0.0, 0.25, 1.0, 2.0, 3.0]
    assert c["b0"] == [-1, -1, -1, 0, -1, -1, 0, 2, -1, -1]
    assert c["b1"] == [-1] * 6 + [3] + [-1] * 3   # the second band on bin 6 is not recorded
    assert c["w0"][3] == 0.5 and c["w0"][6] == 0.25 and c["w1"][6] == 3.0
    assert c["max_bands_per_bin"] == 3
    fb[3, 6] = 0
    assert t.build_mel_csr(fb, False)["max_bands_per_bin"] == 2
    assert t.build_mel_csr(np.zeros((2, 5)), True)["max_bands_per_bin"] == 0


def triangular_fb(n_mels, bins, seed=0):
    rng = np.random.default_rng(seed)
    fb = np.zeros((n_mels, bins))
    edges = np.linspace(0, bins - 1, n_mels + 2).astype(int)
    for m in range(n_mels):
        lo, hi = edges[m], edges[m + 2]
        fb[m, lo:hi] = rng.uniform(0.1, 1.0, hi - lo)
    return fb


@pytest.mark.parametrize("f64, half_io", [(True, False), (False, False), (False, True)])
def test_mel_tables_hold_the_csr(f64, half_io):
    fb = triangular_fb(12, 65)
    tab = t.mel_tables_for(fb, 128, half_io, f64)
    c = t.build_mel_csr(fb, f64)
    wt = np.float64 if f64 else (np.float16 if half_io else np.float32)
    for name in ("lo", "off", "b0", "b1"):
        np.testing.assert_array_equal(read(tab[name], len(c[name]), np.int32), c[name])
    for name in ("w", "w0", "w1"):
        np.testing.assert_array_equal(read(tab[name], len(c[name]), wt),
                                      np.asarray(c[name]).astype(wt))
    assert tab["max_bands_per_bin"] == 2
    assert t.mel_tables_for(fb, 128, half_io, f64)["address"] == tab["address"]


def test_mel_tables_keys():
    fb = triangular_fb(8, 33)
    base = t.mel_tables_for(fb, 64, False, False)
    assert t.mel_tables_for(fb, 65, False, False)["w"] != base["w"]
    assert t.mel_tables_for(fb, 64, True, False)["w"] != base["w"]
    d = t.mel_tables_for(fb, 64, False, True)
    assert t.mel_tables_for(fb, 64, True, True)["address"] != d["address"]  # half_io is in the key
    # The shape is part of the identity: the same values laid out as 33 x 8.
    assert t.mel_tables_for(fb.reshape(33, 8), 64, False, False)["address"] != base["address"]
    with pytest.raises(IndexError):
        t.mel_tables_for(fb[0], 64, False, False)


def test_large_filterbanks_differing_anywhere_get_their_own_tables():
    fb = triangular_fb(64, 513, seed=1)
    a = t.mel_tables_for(fb, 1024, False, True)
    other = fb.copy()
    other[40, 300] += 0.125            # beyond the first 512 values, between samples
    b = t.mel_tables_for(other, 1024, False, True)
    assert b["address"] != a["address"]
    c = t.build_mel_csr(other, True)
    np.testing.assert_array_equal(read(b["w"], len(c["w"]), np.float64), c["w"])


def test_three_bands_on_a_bin_are_flagged():
    fb = np.zeros((3, 9))
    fb[:, 4] = [0.2, 0.3, 0.4]
    assert t.mel_tables_for(fb, 16, False, False)["max_bands_per_bin"] == 3


# ---- CQT and chroma -------------------------------------------------------------------------------

TAPS = np.sin(np.arange(65) * 0.1)


def octave(level, n_fft, rows, row_lo, seed=0, hop=64):
    rng = np.random.default_rng(seed)
    re = rng.standard_normal((rows, n_fft // 2 + 1))
    return (level, hop, n_fft, row_lo, re, -re)


def test_cqt_tables_convert_and_share():
    octs = [octave(0, 64, 4, 0), octave(1, 32, 3, 4, seed=1)]
    nested_taps = TAPS.reshape(5, 13).tolist()      # nested Python floats, flattened row-major
    f = t.cqt_tables(0, 2, octs, nested_taps, None, "cqt_a", 7, 0, 1)
    np.testing.assert_array_equal(read(f["taps"], 65, np.float32), TAPS.astype(np.float32))
    assert [o[:5] for o in f["octaves"]] == [(0, 64, 64, 0, 4), (1, 64, 32, 4, 3)]
    for o, (_, _, _, _, re, im) in zip(f["octaves"], octs):
        np.testing.assert_array_equal(read(o[5], re.size, np.float32), re.astype(np.float32).ravel())
        np.testing.assert_array_equal(read(o[6], im.size, np.float32), im.astype(np.float32).ravel())
    d = t.cqt_tables(0, 2, octs, TAPS, None, "cqt_a", 7, 0, 2)
    np.testing.assert_array_equal(read(d["taps"], 65, np.float64), TAPS)
    assert d["octaves"][0][5] != f["octaves"][0][5]
    # prec 0 and 1 share the single-precision tables; the adjoint has its own taps table but
    # the same kernel rows.
    assert t.cqt_tables(0, 2, octs, TAPS, None, "cqt_a", 7, 0, 0) == f
    adj = t.cqt_adjoint_tables(0, 2, octs, TAPS, None, "cqt_a", 7, 0, 1)
    assert adj["taps"] != f["taps"] and adj["octaves"] == f["octaves"]
    # Seven items read like six; an empty list uploads nothing.
    long_octs = [tuple(octs[0]) + ("extra",), list(octs[1])]
    assert t.cqt_tables(0, 2, long_octs, TAPS, None, "cqt_a", 7, 0, 1)["octaves"] == f["octaves"]
    copies = t.calls("cuMemcpyHtoD")
    assert t.cqt_tables(0, 1, [], TAPS, None, "cqt_a", 7, 0, 1)["octaves"] == []
    assert t.calls("cuMemcpyHtoD") == copies


def test_chroma_classes():
    octs = [octave(0, 32, 6, 0)]
    classes = [0.0, 1.0, 2.0, 11.0, 3.0, 3.0]        # floats are cast
    c = t.chroma_tables(0, 1, octs, TAPS, classes, "chr_a", 6, 12, 1)
    np.testing.assert_array_equal(read(c["classes"], 6, np.int32), [0, 1, 2, 11, 3, 3])
    d = t.chroma_tables(0, 1, octs, TAPS, classes, "chr_a", 6, 12, 2)
    assert d["classes"] != c["classes"]
    np.testing.assert_array_equal(read(d["classes"], 6, np.int32), [0, 1, 2, 11, 3, 3])
    adj = t.chroma_adjoint_tables(0, 1, octs, TAPS, classes, "chr_a", 6, 12, 1)
    assert adj["classes"] != c["classes"] and adj["octaves"] == c["octaves"]


REFUSALS = [
    # (function, n_levels, octaves, taps, classes, n_bins, n_chroma, prec, message)
    ("cqt_tables", 1, [octave(0, 32, 2, 0)], TAPS[:64], None, 4, 0, 1,
     "^cqt: taps must hold at least 65 values, got 64$"),
    ("cqt_tables", 0, [], TAPS, None, 4, 0, 1, "^cqt: n_levels must be >= 1, got 0$"),
    ("cqt_tables", 2, [octave(2, 32, 2, 0)], TAPS, None, 4, 0, 1,
     r"^cqt: octave 0: level 2 outside \[0, n_levels = 2\)$"),
    ("cqt_tables", 2, [octave(-1, 32, 2, 0)], TAPS, None, 4, 0, 1, "level -1 outside"),
    ("cqt_tables", 1, [(0, 8, 32, 0, np.ones(17), np.ones(17))], TAPS, None, 4, 0, 1,
     r"^cqt: octave 0: real and imaginary kernels must both be \(rows, n_fft/2 \+ 1 = 17\) arrays, "
     r"got \(17,\) and \(17,\)$"),
    ("cqt_tables", 1, [(0, 8, 32, 0, np.ones((2, 17)), np.ones((3, 17)))], TAPS, None, 4, 0, 1,
     r"got \(2, 17\) and \(3, 17\)$"),
    ("cqt_tables", 1, [(0, 8, 32, 0, np.ones((2, 16)), np.ones((2, 16)))], TAPS, None, 4, 0, 1,
     "n_fft/2 \\+ 1 = 17"),
    ("cqt_tables", 1, [octave(0, 32, 3, 2)], TAPS, None, 4, 0, 1,
     r"^cqt: octave 0: rows 2 \.\. 4 outside the 4 output bins$"),
    ("chroma_tables", 1, [octave(0, 32, 3, 0)], TAPS, [0, 1], 3, 12, 1,
     "^chroma: classes must hold n_bins = 3 values, got 2$"),
    ("chroma_tables", 1, [octave(0, 32, 3, 0)], TAPS, [0, 12, 1], 3, 12, 1,
     r"^chroma: class 12 of bin 1 outside \[0, n_chroma = 12\)$"),
    ("chroma_tables", 1, [octave(0, 32, 3, 0)], TAPS, [0, 2**32 + 5, 1], 3, 12, 1,
     "class 4294967301 of bin 1"),
    ("chroma_tables", 1, [octave(0, 32, 3, 0)], TAPS, [0, -1, 1], 3, 12, 1, "class -1 of bin 1"),
    ("chroma_adjoint_tables", 1, [octave(0, 32, 3, 0)], TAPS, [0, 1, 1], 3, 1, 2,
     r"^chroma_adjoint: class 1 of bin 1 outside \[0, n_chroma = 1\)$"),
]


@pytest.mark.parametrize("case", REFUSALS, ids=lambda c: c[-1][:40])
def test_cqt_refusals_upload_nothing(case):
    fn, n_levels, octs, taps, classes, n_bins, n_chroma, prec, message = case
    copies = t.calls("cuMemcpyHtoD")
    with pytest.raises(ValueError, match=message):
        getattr(t, fn)(0, n_levels, octs, taps, classes, "refused", n_bins, n_chroma, prec)
    assert t.calls("cuMemcpyHtoD") == copies


def test_bad_octave_items_raise_the_python_error():
    with pytest.raises(IndexError):
        t.cqt_tables(0, 1, [(0, 8, 32, 0, np.ones((1, 17)))], TAPS, None, "short", 4, 0, 1)
    with pytest.raises(TypeError):
        t.cqt_tables(0, 1, [5], TAPS, None, "not_a_sequence", 4, 0, 1)
    with pytest.raises(ValueError, match="could not convert"):
        t.cqt_tables(0, 1, [octave(0, 32, 1, 0)], "not numbers", None, "bad_taps", 4, 0, 1)


def test_adjoint_refuses_half_before_any_device_work():
    calls = t.calls("cuCtxSetCurrent")
    for fn in (t.cqt_adjoint_tables, t.chroma_adjoint_tables):
        with pytest.raises(ValueError, match=r"^adjoint: half gradients compute in f32 - upcast the "
                                             r"tensors \(see _interop\)$"):
            fn(0, 1, [octave(0, 32, 1, 0)], TAPS, [0], "half", 1, 12, 0)
    assert t.calls("cuCtxSetCurrent") == calls


def test_reused_plan_key_with_larger_arrays_is_refused():
    t.cqt_tables(0, 1, [octave(0, 32, 2, 0)], TAPS, None, "grow", 8, 0, 1)
    # Fewer rows: the cached tables cover them.
    assert t.cqt_tables(0, 1, [octave(0, 32, 1, 0)], TAPS, None, "grow", 8, 0, 1)["octaves"][0][4] == 1
    with pytest.raises(ValueError, match=r"^cqt: the tables cached under 'grow_4_o0_re' are smaller than "
                                         r"this call's arrays \(136 < 204 bytes\)"):
        t.cqt_tables(0, 1, [octave(0, 32, 3, 0)], TAPS, None, "grow", 8, 0, 1)
    t.chroma_tables(0, 1, [octave(0, 32, 2, 0)], TAPS, [0, 11], "grow_c", 2, 12, 1)
    with pytest.raises(ValueError, match="^chroma: the tables cached under 'grow_c_4_cls' are smaller"):
        t.chroma_tables(0, 1, [octave(0, 32, 3, 0)], TAPS, [0, 1, 2], "grow_c", 3, 12, 1)
    with pytest.raises(ValueError, match="^chroma: the classes cached under 'grow_c_4_cls' reach 11, "
                                         "beyond n_chroma = 6"):
        t.chroma_tables(0, 1, [octave(0, 32, 2, 0)], TAPS, [0, 1], "grow_c", 2, 6, 1)


def test_tables_are_per_device():
    octs = [octave(0, 32, 2, 0)]
    a = t.chroma_tables(0, 1, octs, TAPS, [0, 1], "dev_k", 2, 12, 2)
    b = t.chroma_tables(1, 1, octs, TAPS, [0, 1], "dev_k", 2, 12, 2)
    assert a["taps"] != b["taps"] and a["classes"] != b["classes"]
    assert a["octaves"][0][5] != b["octaves"][0][5]
    np.testing.assert_array_equal(read(b["taps"], 65, np.float64), TAPS)
