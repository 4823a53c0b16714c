// Test-only module: the Python-facing table builders of the CUDA runtime (windows, DCT, mel
// filterbanks, CQT and chroma plans) on the device stand-in, plus reading device memory back.
#include <cuda.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cuda/context.hpp"
#include "cuda/cqt_tables.hpp"
#include "cuda/cuda_check.hpp"
#include "cuda/mel_tables.hpp"
#include "cuda/tables.hpp"
#include "cuda/window_tables.hpp"

extern "C" unsigned long long welkor_emu_call_count(const char* name);

namespace py = pybind11;
using namespace welkor::cuda;

namespace {

// Takes an address as the plain integer the table builders below return. The copy needs a current
// CUDA context, so Python calls ensure_context first; the result is raw bytes, and the caller must
// know the element type.
py::bytes read_device(std::uintptr_t p, std::size_t bytes) {
  std::string out(bytes, '\0');
  WELKOR_CUDA_CHECK(cuMemcpyDtoH(out.data(), CUdeviceptr(p), bytes));
  return py::bytes(out);
}

// Uses the same keys as mel_tables below, but holds the table contents where that one holds device
// addresses, so a test can read each address and compare.
template <class T>
py::dict csr_dict(const welkor::MelCsr<T>& c) {
  py::dict d;
  d["lo"] = c.lo;
  d["off"] = c.off;
  d["w"] = c.w;
  d["b0"] = c.b0;
  d["b1"] = c.b1;
  d["w0"] = c.w0;
  d["w1"] = c.w1;
  d["max_bands_per_bin"] = c.max_bands_per_bin;
  return d;
}

py::dict mel_tables(const Float64Array& fb, int n_fft, bool half_io, bool f64) {
  // Bound by reference because the address of t goes out below: a local copy would hide whether
  // two calls returned the same object.
  const MelTables& t = f64 ? mel_tables_for<double>(fb, n_fft, half_io) : mel_tables_for<float>(fb, n_fft, half_io);
  py::dict d;
  // The first element spells out std::pair so that the list's type can be deduced; the bare braces
  // after it then convert to that type.
  for (auto [name, p] : {std::pair{"lo", t.lo}, {"off", t.off}, {"w", t.w}, {"b0", t.b0}, {"b1", t.b1},
                         {"w0", t.w0}, {"w1", t.w1}})
    d[name] = std::uintptr_t(p);
  d["max_bands_per_bin"] = t.max_bands_per_bin;
  d["address"] = reinterpret_cast<std::uintptr_t>(&t);
  return d;
}

template <CqtEntry E>
py::dict cqt(int dev, int n_levels, const py::list& octaves, const py::object& taps, const py::object& classes,
             const std::string& plan_key, int n_bins, int n_chroma, int prec) {
  // Python's None becomes a null pointer, which is how a plan without chroma classes is passed.
  const CqtTables t =
      cqt_tables<E>(dev, n_levels, octaves, taps, classes.is_none() ? nullptr : &classes, plan_key, n_bins, n_chroma, prec);
  py::list octs;
  // Python unpacks these tuples by position, so the order of the fields is part of the interface.
  for (const CqtOctave& o : t.octaves)
    octs.append(py::make_tuple(o.level, o.hop, o.n_fft, o.row_lo, o.rows, std::uintptr_t(o.br), std::uintptr_t(o.bi)));
  py::dict d;
  d["taps"] = std::uintptr_t(t.taps);
  d["classes"] = std::uintptr_t(t.classes);
  d["octaves"] = octs;
  return d;
}

}  // namespace

// Templates cannot be bound as such, so a flag f64 picks double or float at run time, and device
// pointers leave as integers that "read" accepts.
PYBIND11_MODULE(_welkor_cuda_tables_test, m) {
  m.def("emu_lib_dir", [] { return std::string(WELKOR_TEST_EMU_LIB_DIR); });
  m.def("cuda_include", [] { return std::string(WELKOR_TEST_CUDA_INCLUDE); });
  m.def("ensure_context", &ensure_context);
  m.def("calls", [](const std::string& name) { return welkor_emu_call_count(name.c_str()); });
  m.def("read", &read_device);
  m.def("parse_window", [](const std::string& s) { return int(parse_window(s)); });
  m.def("window_arg", [](const py::object& w) {
    const welkor::cpu::WindowSpec s = window_arg(w);
    return py::make_tuple(int(s.kind), s.custom);
  });
  m.def("window_id", &window_id);
  // dt is the numeric value of the Dtype enumerator; the cast does not check its range.
  m.def("win_kind_of", [](const py::object& w, int dt) { return win_kind_of(w, welkor::codegen::Dtype(dt)); });
  m.def("window_table_for", [](const py::object& w, int n_fft, bool half_io, bool f64) {
    return std::uintptr_t(f64 ? window_table_for<double>(w, n_fft, half_io) : window_table_for<float>(w, n_fft, half_io));
  });
  m.def("cached_window_samples", [](const py::object& w, int n_fft, bool f64) -> py::tuple {
    if (f64) {
      // The reference matters: the second tuple item is the address of the returned vector itself,
      // which shows whether a later call reuses it.
      const auto& v = cached_window_samples<double>(w, n_fft);
      return py::make_tuple(v, reinterpret_cast<std::uintptr_t>(&v));
    }
    const auto& v = cached_window_samples<float>(w, n_fft);
    return py::make_tuple(v, reinterpret_cast<std::uintptr_t>(&v));
  });
  m.def("dct_table_for", [](int n_out, int n_in, double lifter, bool f64) {
    return std::uintptr_t(f64 ? dct_table_for<double>(n_out, n_in, lifter) : dct_table_for<float>(n_out, n_in, lifter));
  });
  m.def("build_mel_csr", [](const Float64Array& fb, bool f64) {
    // fb must be two-dimensional, mels first: shape (80, 201) gives n_mels 80 and bins 201.
    const int n_mels = int(fb.shape(0)), bins = int(fb.shape(1));
    return f64 ? csr_dict(welkor::build_mel_csr<double>(fb.data(), n_mels, bins))
               : csr_dict(welkor::build_mel_csr<float>(fb.data(), n_mels, bins));
  });
  m.def("mel_tables_for", &mel_tables);
  m.def("cqt_tables", &cqt<CqtEntry::Cqt>);
  m.def("chroma_tables", &cqt<CqtEntry::Chroma>);
  m.def("cqt_adjoint_tables", &cqt<CqtEntry::CqtAdjoint>);
  m.def("chroma_adjoint_tables", &cqt<CqtEntry::ChromaAdjoint>);
}
