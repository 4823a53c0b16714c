#pragma once
// Python binding of the CPU STFT: stft_run.
#include <pybind11/pybind11.h>

#include <complex>
#include <string>

#include "bindings/bind_common_cpu.hpp"
#include "bindings/release_gil.hpp"
#include "cpu/ops/stft.hpp"

namespace welkor::cpu {

namespace {

template <typename T>
py::object stft_run_t(const py::object& y_obj, const WindowSpec& wspec, int n_fft, int hop,
                      bool center, Output mode, PadMode pad_mode, double eps) {
  const auto y = as_work_array<T>(y_obj);
  if (y.ndim() != 2) throw std::invalid_argument("expected a 2-D (batch, samples) array");
  const int64_t batch = y.shape(0), n = y.shape(1);
  const int half = n_fft / 2 + 1;
  const int64_t nf = stft_frame_count(n, n_fft, hop, center);
  check_window(wspec, n_fft, n_fft);
  if (batch > 0) check_reflect_source(n, pad_mode);
  // The output is allocated and the frame length checked before the window and the plans are
  // built, so an impossible request fails at once instead of after gigabytes of tables.
  auto run = [&](auto out) {
    if (cpu_engine::real_path(n_fft) == cpu_engine::RealPath::Bluestein)
      cpu_engine::detail::check_bluestein_length(n_fft, "stft");
    if (batch == 0 || nf == 0) return py::object(std::move(out));  // no frames: no window either
    const std::vector<T> win = make_window<T>(wspec, n_fft, n_fft);
    without_gil([&] {
      stft_forward<T>(y.data(), batch, n, win, n_fft, hop, center, pad_mode, mode, eps,
                      out.mutable_data());
    });
    return py::object(std::move(out));
  };
  if (mode == Output::Complex) return run(pooled_array_fmajor<std::complex<T>>({batch, half, nf}));
  return run(pooled_array_fmajor<T>({batch, half, nf}));
}

py::object stft_run(const py::object& y, const py::object& window, int n_fft, int hop,
                    bool center, const std::string& output, const std::string& pad_mode,
                    double eps) {
  const WindowSpec wspec = window_arg(window);
  const Output mode = parse_output(output);
  const PadMode pm = parse_pad_mode(pad_mode);
  return with_precision(y, [&](auto tag) {
    return stft_run_t<decltype(tag)>(y, wspec, n_fft, hop, center, mode, pm, eps);
  });
}

}  // namespace

// Registers stft_run; the STFT gradient functions join it here.
inline void bind_stft(py::module_& m) {
  m.def("stft_run", &stft_run, py::arg("y"), py::arg("window"), py::arg("n_fft"), py::arg("hop"),
        py::arg("center"), py::arg("output"), py::arg("pad_mode") = "reflect",
        py::arg("eps") = 1e-10);
}

}  // namespace welkor::cpu
