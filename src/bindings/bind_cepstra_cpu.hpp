#pragma once
// Python bindings of the CPU cepstra: cepstra_run and cepstra_gm_run.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "bindings/bind_common_cpu.hpp"
#include "bindings/release_gil.hpp"
#include "cpu/ops/cepstra.hpp"
#include "dsp/dct.hpp"

namespace welkor::cpu {

namespace {

constexpr const char* kCepstraFbNot2d = "filterbank must be 2-D (n_bands, bins)";
constexpr const char* kCepstraGradShape =
    "expected gC (batch, n_out, frames) and y (batch, samples)";

// What both cepstra functions derive from their arguments before any work.
template <typename T>
struct CepstraSetup {
  int64_t batch, n, nf;
  int n_in;
  std::vector<T> D;            // set by cepstra_build
  std::vector<T> win;          // set by cepstra_build
  std::vector<Band<T>> bands;  // set by cepstra_build
};

// Shapes and frame count, and every refusal; refuses a filterbank without rows (the coefficients
// would be sums over no band, and the work split divides by the band count). `check_gc` runs
// after the frame count, before the window's refusals. The DCT matrix, the window and the bands
// wait for cepstra_build, once the output exists and has values to compute: an empty batch
// builds no matrix of n_out x n_in cosines, and an output that cannot be had fails first.
template <typename T, typename CheckGc>
CepstraSetup<T> cepstra_setup(const ArrayArg<T>& y, const WindowSpec& wspec,
                              const RealArrayT& fb, int n_fft, int hop, bool center, int n_out,
                              PadMode pad_mode, CheckGc&& check_gc) {
  CepstraSetup<T> s;
  s.batch = y.shape(0);
  s.n = y.shape(1);
  const int half = n_fft / 2 + 1;
  s.n_in = static_cast<int>(fb.shape(0));
  check_filterbank_bins(fb, half);
  if (s.n_in < 1) throw std::invalid_argument("filterbank must have at least one band");
  s.nf = stft_frame_count(s.n, n_fft, hop, center);
  check_gc(s);
  check_window(wspec, n_fft, n_fft);
  if (s.batch > 0) check_reflect_source(s.n, pad_mode);
  check_dct_size<T>(n_out, s.n_in);  // the matrix's refusal comes before the output's
  return s;
}

// The DCT matrix, the window and the bands, built once the output exists and has values to
// compute.
template <typename T>
void cepstra_build(CepstraSetup<T>& s, const WindowSpec& wspec, const RealArrayT& fb, int n_fft,
                   int n_out, double lifter) {
  s.D = dct_rows<T>(n_out, s.n_in, lifter);
  s.win = make_window<T>(wspec, n_fft, n_fft);
  s.bands = compress_bands<T>(fb, s.n_in, n_fft / 2 + 1);
}

template <typename T>
py::object cepstra_run_t(const py::object& y_obj, const WindowSpec& wspec, const RealArrayT& fb,
                         int n_fft, int hop, bool center, int n_out, double lifter,
                         double top_db, double eps, PadMode pad_mode) {
  const ArrayArg<T> y_arg(y_obj);
  if (y_arg.ndim() != 2) throw std::invalid_argument("expected a 2-D (batch, samples) array");
  CepstraSetup<T> s =
      cepstra_setup(y_arg, wspec, fb, n_fft, hop, center, n_out, pad_mode,
                    [](const CepstraSetup<T>&) {});
  auto out = pooled_array_fmajor<T>({s.batch, n_out, s.nf});
  if (nothing_to_compute(out, n_fft, "cepstra")) return std::move(out);
  cepstra_build(s, wspec, fb, n_fft, n_out, lifter);
  const auto y = y_arg.converted();
  without_gil([&] {
    cepstra_forward<T>(y.data(), s.batch, s.n, s.win, s.bands, n_fft, hop, center, pad_mode, s.D,
                       n_out, top_db, eps, out.mutable_data());
  });
  return std::move(out);
}

template <typename T>
py::object cepstra_gm_run_t(const py::object& gc_obj, const py::object& y_obj,
                            const WindowSpec& wspec, const RealArrayT& fb, int n_fft, int hop,
                            bool center, int n_out, double lifter, double top_db, double eps,
                            PadMode pad_mode) {
  const ArrayArg<T> gc_arg(gc_obj), y_arg(y_obj);
  if (gc_arg.ndim() != 3 || y_arg.ndim() != 2) throw std::invalid_argument(kCepstraGradShape);
  CepstraSetup<T> s =
      cepstra_setup(y_arg, wspec, fb, n_fft, hop, center, n_out, pad_mode,
                    [&](const CepstraSetup<T>& s) {
                      if (n_out < 1)
                        throw std::invalid_argument("n_out must be at least 1, got " +
                                                    std::to_string(n_out));
                      if (gc_arg.shape(0) != s.batch || gc_arg.shape(1) != n_out ||
                          gc_arg.shape(2) != s.nf)
                        throw std::invalid_argument(kCepstraGradShape);
                    });
  auto gM = pooled_array<T>({s.batch, s.nf, s.n_in});
  if (nothing_to_compute(gM, n_fft, "cepstra_gm")) return std::move(gM);
  cepstra_build(s, wspec, fb, n_fft, n_out, lifter);
  const auto gc = gc_arg.converted();
  const auto y = y_arg.converted();
  without_gil([&] {
    cepstra_adjoint_gm<T>(gc.data(), y.data(), s.batch, s.n, s.win, s.bands, n_fft, hop, center,
                          pad_mode, s.D, n_out, top_db, eps, gM.mutable_data());
  });
  return std::move(gM);
}

py::object cepstra_run(const py::object& y, const py::object& window, const py::object& fb_obj,
                       int n_fft, int hop, bool center, int n_out, double lifter, double top_db,
                       double eps, const std::string& pad_mode) {
  const WindowSpec wspec = window_arg(window);
  const PadMode pm = parse_pad_mode(pad_mode);
  const RealArrayT fb = filterbank_arg(fb_obj, kCepstraFbNot2d);
  return with_precision(y, [&](auto tag) {
    return cepstra_run_t<decltype(tag)>(y, wspec, fb, n_fft, hop, center, n_out, lifter, top_db,
                                        eps, pm);
  });
}

py::object cepstra_gm_run(const py::object& gc, const py::object& y, const py::object& window,
                          const py::object& fb_obj, int n_fft, int hop, bool center, int n_out,
                          double lifter, double top_db, double eps,
                          const std::string& pad_mode) {
  const WindowSpec wspec = window_arg(window);
  const PadMode pm = parse_pad_mode(pad_mode);
  const RealArrayT fb = filterbank_arg(fb_obj, kCepstraFbNot2d);
  return with_precision(y, [&](auto tag) {
    return cepstra_gm_run_t<decltype(tag)>(gc, y, wspec, fb, n_fft, hop, center, n_out, lifter,
                                           top_db, eps, pm);
  });
}

}  // namespace

// Registers cepstra_run and cepstra_gm_run.
inline void bind_cepstra(py::module_& m) {
  m.def("cepstra_run", &cepstra_run, py::arg("y"), py::arg("window"), py::arg("fb"),
        py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("n_out"), py::arg("lifter"),
        py::arg("top_db"), py::arg("eps") = 1e-10, py::arg("pad_mode") = "reflect");
  m.def("cepstra_gm_run", &cepstra_gm_run, py::arg("gC"), py::arg("y"), py::arg("window"),
        py::arg("fb"), py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("n_out"),
        py::arg("lifter"), py::arg("top_db"), py::arg("eps") = 1e-10,
        py::arg("pad_mode") = "reflect");
}

}  // namespace welkor::cpu
