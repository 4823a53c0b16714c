#pragma once
// Python bindings of the CPU mel spectrogram: mel_run.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "bindings/bind_common_cpu.hpp"
#include "cpu/ops/mel.hpp"

namespace welkor::cpu {

// The mel family's own refusals: a mode other than power or dB, a filterbank that is not 2-D.
inline void check_mel_output(Output mode) {
  if (mode != Output::Power && mode != Output::DB)
    throw std::invalid_argument("mel output must be 'power' or 'db'");
}

inline RealArrayT filterbank_arg(const py::object& fb_obj, const char* message) {
  RealArrayT fb = as_work_array<double>(fb_obj);
  if (fb.ndim() != 2) throw std::invalid_argument(message);
  return fb;
}

// A filterbank over the half = n_fft / 2 + 1 bins of the one-sided spectrum.
inline void check_filterbank_bins(const RealArrayT& fb, int half) {
  if (fb.shape(1) != half)
    throw std::invalid_argument("filterbank has " + std::to_string(fb.shape(1)) +
                                " bins; expected n_fft/2+1 = " + std::to_string(half));
}

namespace {

template <typename T>
py::object mel_run_t(const py::object& y_obj, const WindowSpec& wspec, const RealArrayT& fb,
                     int n_fft, int hop, bool center, double power, Output mode,
                     PadMode pad_mode, double eps) {
  const auto y = as_work_array<T>(y_obj);
  if (y.ndim() != 2) throw std::invalid_argument("expected a 2-D (batch, samples) array");
  const int64_t batch = y.shape(0), n = y.shape(1);
  const int half = n_fft / 2 + 1;
  const int n_mels = static_cast<int>(fb.shape(0));
  check_filterbank_bins(fb, half);
  const int64_t nf = stft_frame_count(n, n_fft, hop, center);
  const std::vector<T> win = make_window<T>(wspec, n_fft, n_fft);
  if (batch > 0) check_reflect_source(n, pad_mode);
  const std::vector<Band<T>> bands = compress_bands<T>(fb, n_mels, half);
  auto out = pooled_array_fmajor<T>({batch, n_mels, nf});
  {
    py::gil_scoped_release release;
    mel_forward<T>(y.data(), batch, n, win, bands, n_fft, hop, center, pad_mode, mode, power,
                   eps, out.mutable_data());
  }
  return std::move(out);
}

py::object mel_run(const py::object& y, const py::object& window, const py::object& fb_obj,
                   int n_fft, int hop, bool center, double power, const std::string& output,
                   const std::string& pad_mode, double eps) {
  const WindowSpec wspec = window_arg(window);
  const Output mode = parse_output(output);
  const PadMode pm = parse_pad_mode(pad_mode);
  check_mel_output(mode);
  const RealArrayT fb = filterbank_arg(fb_obj, "filterbank must be 2-D (n_mels, bins)");
  return with_precision(y, [&](auto tag) {
    return mel_run_t<decltype(tag)>(y, wspec, fb, n_fft, hop, center, power, mode, pm, eps);
  });
}

}  // namespace

// Registers mel_run and mel_adjoint_run.
inline void bind_mel(py::module_& m) {
  m.def("mel_run", &mel_run, py::arg("y"), py::arg("window"), py::arg("fb"), py::arg("n_fft"),
        py::arg("hop"), py::arg("center"), py::arg("power"), py::arg("output"),
        py::arg("pad_mode") = "reflect", py::arg("eps") = 1e-10);
}

}  // namespace welkor::cpu
