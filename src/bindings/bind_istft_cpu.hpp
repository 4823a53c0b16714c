/*
 * Each Python entry point parses the window once, then with_precision picks the element type from
 * the main array argument and runs the matching template. The template checks shapes and
 * parameters, takes a pooled result array and returns early if there is nothing to compute. Only
 * then does it build the window, check its overlap and convert the input. The numeric kernel runs
 * last, without the GIL, on buffers that the template's local variables keep alive.
 */
#pragma once
// Python bindings of the CPU inverse STFT and its gradient: istft_run and istft_adjoint_run.
#include <pybind11/pybind11.h>

#include <complex>
#include <string>

#include "bindings/bind_common_cpu.hpp"
#include "bindings/release_gil.hpp"
#include "cpu/ops/adjoint.hpp"
#include "cpu/ops/istft.hpp"

namespace welkor::cpu {

namespace {

template <typename T>
py::object istft_run_t(const py::object& Z_in, const WindowSpec& wspec, int n_fft, int hop,
                       bool center, int64_t length, bool band_major) {
  const py::object Z_obj = frame_major_view<std::complex<T>>(Z_in, band_major);
  const ArrayArg<std::complex<T>> Z_arg(Z_obj);
  if (Z_arg.ndim() != 3) throw std::invalid_argument("expected a 3-D (batch, frames, bins) array");
  const int64_t batch = Z_arg.shape(0);
  // With band_major the bins are axis 1 and the frames axis 2, without it the reverse; the strides
  // passed to istft_forward must follow the same choice.
  const int64_t frames = band_major ? Z_arg.shape(2) : Z_arg.shape(1);
  const int64_t bins = band_major ? Z_arg.shape(1) : Z_arg.shape(2);
  const int half = n_fft / 2 + 1;
  if (bins != half)
    throw std::invalid_argument("spectrum has " + std::to_string(bins) +
                                " bins; expected n_fft/2+1 = " + std::to_string(half));
  check_window(wspec, n_fft, n_fft);
  check_inversion_hop(n_fft, hop);
  // The overlapped frames span hop * (frames - 1) + n_fft samples, and centring drops n_fft / 2 at
  // each end: n_fft 8, hop 2 and 5 frames give 16 samples, or 8 when centred. A length of zero or
  // more overrides this. The cast keeps the product in 64 bits.
  const int64_t full = static_cast<int64_t>(hop) * (frames - 1) + n_fft;
  const int64_t pad = center ? n_fft / 2 : 0;
  const int64_t out_len = length >= 0 ? length : full - 2 * pad;
  auto out = pooled_array<T>({batch, out_len});
  if (nothing_to_compute(out, n_fft, "istft")) return std::move(out);
  const std::vector<T> win = make_window<T>(wspec, n_fft, n_fft);
  nola_check(win, n_fft, hop);
  const auto Z = Z_arg.converted();
  // Element steps between batches, bins and frames. With band_major, n_fft 8 (5 bins) and 10
  // frames they are 50, 10 and 1; otherwise the bins of a frame are adjacent and -1 is passed for
  // the other two.
  const int64_t zb = band_major ? half * frames : -1;
  const int64_t zk = band_major ? frames : 1;
  const int64_t zt = band_major ? 1 : -1;
  without_gil([&] {
    istft_forward<T>(Z.data(), batch, frames, win, n_fft, hop, center, out.mutable_data(),
                     out_len, zb, zk, zt);
  });
  return std::move(out);
}

py::object istft_run(const py::object& Z, const py::object& window, int n_fft, int hop,
                     bool center, int64_t length, bool band_major) {
  const WindowSpec wspec = window_arg(window);
  return with_precision(Z, [&](auto tag) {
    return istft_run_t<decltype(tag)>(Z, wspec, n_fft, hop, center, length, band_major);
  });
}

template <typename T>
py::object istft_adjoint_run_t(const py::object& gy_obj, const WindowSpec& wspec, int n_fft,
                               int hop, bool center, int64_t n_frames) {
  const ArrayArg<T> gy_arg(gy_obj);
  if (gy_arg.ndim() != 2) throw std::invalid_argument("expected a 2-D (batch, samples) array");
  const int64_t batch = gy_arg.shape(0), out_len = gy_arg.shape(1);
  check_window(wspec, n_fft, n_fft);
  check_inversion_hop(n_fft, hop);
  // The frame count has to come from the caller: istft_run accepts an explicit length, so the
  // number of samples in gy does not determine it.
  auto gZ = pooled_array_fmajor<std::complex<T>>({batch, n_fft / 2 + 1, n_frames});
  if (nothing_to_compute(gZ, n_fft, "istft_adjoint")) return std::move(gZ);
  const std::vector<T> win = make_window<T>(wspec, n_fft, n_fft);
  nola_check(win, n_fft, hop);
  const auto gy = gy_arg.converted();
  without_gil([&] {
    istft_adjoint<T>(gy.data(), batch, n_frames, win, n_fft, hop, center, out_len,
                     gZ.mutable_data());
  });
  return std::move(gZ);
}

py::object istft_adjoint_run(const py::object& gy, const py::object& window, int n_fft, int hop,
                             bool center, int64_t n_frames) {
  const WindowSpec wspec = window_arg(window);
  return with_precision(gy, [&](auto tag) {
    return istft_adjoint_run_t<decltype(tag)>(gy, wspec, n_fft, hop, center, n_frames);
  });
}

}  // namespace

// Registers istft_run and its gradient function, in this order.
inline void bind_istft(py::module_& m) {
  m.def("istft_run", &istft_run, py::arg("Z"), py::arg("window"), py::arg("n_fft"),
        py::arg("hop"), py::arg("center"), py::arg("length") = -1,
        py::arg("band_major") = false);
  m.def("istft_adjoint_run", &istft_adjoint_run, py::arg("gy"), py::arg("window"),
        py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("n_frames"));
}

}  // namespace welkor::cpu
