/*
 * The entry points turn the window and the option strings into typed values, then with_precision
 * picks the element type and calls the template that does the work. The forward template frames
 * and transforms the samples into a complex or real array. The two gradient templates share
 * stft_adjoint_frames and differ in the per-frame rule they hand it: one copies a complex
 * gradient, the other first carries a real gradient back through the output mode, using the
 * spectrum recomputed from x. Every kernel runs without the GIL, after the checks and conversions
 * that need Python.
 */
#pragma once
// Python bindings of the CPU STFT and its gradients: stft_run, stft_adjoint_run and
// stft_adjoint_mode_run.
#include <pybind11/pybind11.h>

#include <complex>
#include <string>

#include "bindings/bind_common_cpu.hpp"
#include "bindings/release_gil.hpp"
#include "cpu/ops/adjoint.hpp"
#include "cpu/ops/stft.hpp"

namespace welkor::cpu {

namespace {

template <typename T>
py::object stft_run_t(const py::object& y_obj, const WindowSpec& wspec, int n_fft, int hop,
                      bool center, Output mode, PadMode pad_mode, double eps) {
  const ArrayArg<T> y_arg(y_obj);
  if (y_arg.ndim() != 2) throw std::invalid_argument("expected a 2-D (batch, samples) array");
  const int64_t batch = y_arg.shape(0), n = y_arg.shape(1);
  const int half = n_fft / 2 + 1;
  const int64_t nf = stft_frame_count(n, n_fft, hop, center);
  check_window(wspec, n_fft, n_fft);
  // An empty batch has no signal to pad, so the reflect limit on n applies only when there is at
  // least one row.
  if (batch > 0) check_reflect_source(n, pad_mode);
  // Generic over the result array, because the complex mode fills complex elements and the other
  // modes real ones. Both returns are wrapped in py::object so that the lambda has a single return
  // type.
  auto run = [&](auto out) {
    if (nothing_to_compute(out, n_fft, "stft")) return py::object(std::move(out));
    // Conversion may create Python objects, so it happens before the GIL is released; y and out
    // then stay alive until the kernel has finished.
    const auto y = y_arg.converted();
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
  // The window and both option strings are parsed before the precision is chosen, so a bad option
  // is refused whatever the type of y.
  const WindowSpec wspec = window_arg(window);
  const Output mode = parse_output(output);
  const PadMode pm = parse_pad_mode(pad_mode);
  return with_precision(y, [&](auto tag) {
    return stft_run_t<decltype(tag)>(y, wspec, n_fft, hop, center, mode, pm, eps);
  });
}

// Refusals shared by both gradient functions once the gradient's bins are known.
inline void check_gradient_bins(int64_t bins, int half, int hop) {
  // A real signal's transform keeps n_fft / 2 + 1 bins, so n_fft 512 needs a gradient with 257.
  if (bins != half) throw std::invalid_argument("gradient bins must be n_fft/2+1");
  // The gradient functions read their frame count from the gradient's shape and never call
  // stft_frame_count, so the hop needs its own check here.
  check_hop(hop);
}

template <typename T>
py::object stft_adjoint_run_t(const py::object& gX_in, const WindowSpec& wspec, int n_fft, int hop,
                              bool center, int64_t length, PadMode pm, bool band_major) {
  const py::object gX_obj = frame_major_view<std::complex<T>>(gX_in, band_major);
  const ArrayArg<std::complex<T>> gX_arg(gX_obj);
  if (gX_arg.ndim() != 3)
    throw std::invalid_argument("expected a 3-D (batch, frames, bins) array");
  const int half = n_fft / 2 + 1;
  const int64_t batch = gX_arg.shape(0);
  const int64_t nf = gX_arg.shape(band_major ? 2 : 1);
  check_gradient_bins(gX_arg.shape(band_major ? 1 : 2), half, hop);
  check_window(wspec, n_fft, n_fft);
  // The result has the shape of the original signal. The gradient holds frames rather than
  // samples, so length is supplied by the caller.
  auto gx = pooled_array<T>({batch, length});
  if (batch > 0) check_reflect_source(length, pm);
  if (nothing_to_compute(gx, n_fft, "stft_adjoint")) return std::move(gx);
  const auto gX = gX_arg.converted();
  const std::vector<T> win = make_window<T>(wspec, n_fft, n_fft);
  const FrameBins<std::complex<T>> bins{gX.data(), nf, half, band_major};
  without_gil([&] {
    // The transform is linear, so its gradient does not depend on the signal: x is null and the
    // flag before the result pointer is false, where the mode variant passes its samples and true.
    stft_adjoint_frames<T>(nullptr, batch, nf, win, n_fft, hop, center, pm, length, false,
                           gx.mutable_data(), [&] {
                             // The rule ignores the spectrum argument and only splits the complex
                             // gradient into real and imaginary rows. Stepping by s lets one loop
                             // serve both axis orders. It holds references to bins and half, which
                             // outlive the whole run, and has no scratch of its own.
                             return [&](int64_t i, const std::complex<T>*, T* gre, T* gim) {
                               const std::complex<T>* g = bins(i);
                               const int64_t s = bins.stride();
                               for (int k = 0; k < half; ++k) {
                                 gre[k] = g[k * s].real();
                                 gim[k] = g[k * s].imag();
                               }
                             };
                           });
  });
  return std::move(gx);
}

py::object stft_adjoint_run(const py::object& gX, const py::object& window, int n_fft, int hop,
                            bool center, int64_t length, const std::string& pad_mode,
                            bool band_major) {
  const WindowSpec wspec = window_arg(window);
  const PadMode pm = parse_pad_mode(pad_mode);
  return with_precision(gX, [&](auto tag) {
    return stft_adjoint_run_t<decltype(tag)>(gX, wspec, n_fft, hop, center, length, pm,
                                             band_major);
  });
}

template <typename T>
py::object stft_adjoint_mode_run_t(const py::object& gS_in, const py::object& x_obj,
                                   const WindowSpec& wspec, int n_fft, int hop, bool center,
                                   Output mode, double eps, PadMode pm, bool band_major) {
  const py::object gS_obj = frame_major_view<T>(gS_in, band_major);
  // The gradient and the signal are both read in precision T, which the caller takes from x, and
  // they must agree on the batch size.
  const ArrayArg<T> gS_arg(gS_obj), x_arg(x_obj);
  if (gS_arg.ndim() != 3 || x_arg.ndim() != 2 || gS_arg.shape(0) != x_arg.shape(0))
    throw std::invalid_argument("expected gS (batch, frames, bins) and x (batch, samples)");
  const int half = n_fft / 2 + 1;
  const int64_t batch = x_arg.shape(0), n = x_arg.shape(1);
  const int64_t nf = gS_arg.shape(band_major ? 2 : 1);
  check_gradient_bins(gS_arg.shape(band_major ? 1 : 2), half, hop);
  check_window(wspec, n_fft, n_fft);
  auto gx = pooled_array<T>({batch, n});
  if (batch > 0) check_reflect_source(n, pm);
  if (nothing_to_compute(gx, n_fft, "stft_adjoint_mode")) return std::move(gx);
  const auto gS = gS_arg.converted();
  const auto x = x_arg.converted();
  const std::vector<T> win = make_window<T>(wspec, n_fft, n_fft);
  const T epsT = static_cast<T>(eps);
  const FrameBins<T> bins{gS.data(), nf, half, band_major};
  without_gil([&] {
    // Here the samples are needed: the derivative of a magnitude, power or dB value depends on the
    // spectrum it came from, so each frame's X is recomputed from x. The window, hop, centring and
    // padding must therefore match those of the forward call.
    stft_adjoint_frames<T>(x.data(), batch, nf, win, n_fft, hop, center, pm, n, true,
                           gx.mutable_data(), [&] {
                             return [&](int64_t i, const std::complex<T>* X, T* gre, T* gim) {
                               const T* g = bins(i);
                               const int64_t s = bins.stride();
                               for (int k = 0; k < half; ++k) {
                                 // mode_chain turns the real gradient of one output value into a
                                 // complex gradient with respect to X[k]; the adjoint transform
                                 // then treats it just as stft_adjoint_run_t treats its input.
                                 const std::complex<T> d = mode_chain(mode, g[k * s], X[k], epsT);
                                 gre[k] = d.real();
                                 gim[k] = d.imag();
                               }
                             };
                           });
  });
  return std::move(gx);
}

py::object stft_adjoint_mode_run(const py::object& gS, const py::object& x,
                                 const py::object& window, int n_fft, int hop, bool center,
                                 const std::string& output, double eps,
                                 const std::string& pad_mode, bool band_major) {
  const WindowSpec wspec = window_arg(window);
  const Output mode = parse_output(output);
  const PadMode pm = parse_pad_mode(pad_mode);
  // A complex output needs no chain rule and its gradient is itself complex, while this path reads
  // gS as real values.
  if (mode == Output::Complex)
    throw std::invalid_argument("use stft_adjoint_run for complex gradients");
  return with_precision(x, [&](auto tag) {
    return stft_adjoint_mode_run_t<decltype(tag)>(gS, x, wspec, n_fft, hop, center, mode, eps,
                                                  pm, band_major);
  });
}

}  // namespace

// Registers stft_run and its two gradient functions, in this order.
inline void bind_stft(py::module_& m) {
  // The pad_mode and eps defaults here equal those of the gradient functions that take them.
  // Changing one alone would give callers who rely on defaults the gradient of a different
  // transform.
  m.def("stft_run", &stft_run, py::arg("y"), py::arg("window"), py::arg("n_fft"), py::arg("hop"),
        py::arg("center"), py::arg("output"), py::arg("pad_mode") = "reflect",
        py::arg("eps") = 1e-10);
  m.def("stft_adjoint_run", &stft_adjoint_run, py::arg("gX"), py::arg("window"), py::arg("n_fft"),
        py::arg("hop"), py::arg("center"), py::arg("length"), py::arg("pad_mode") = "reflect",
        py::arg("band_major") = false);
  m.def("stft_adjoint_mode_run", &stft_adjoint_mode_run, py::arg("gS"), py::arg("x"),
        py::arg("window"), py::arg("n_fft"), py::arg("hop"), py::arg("center"),
        py::arg("output"), py::arg("eps") = 1e-10, py::arg("pad_mode") = "reflect",
        py::arg("band_major") = false);
}

}  // namespace welkor::cpu
