#pragma once
// Python binding of the CPU inverse STFT: istft_run.
#include <pybind11/pybind11.h>

#include <complex>
#include <string>

#include "bindings/bind_common_cpu.hpp"
#include "bindings/release_gil.hpp"
#include "cpu/ops/istft.hpp"

namespace welkor::cpu {

namespace {

// A band-major array stored frame by frame (as stft_run returns it) is read in place through
// its frame-major transpose instead of being copied to C order and gathered.
template <typename T>
py::object frame_major_view(const py::object& Z_obj, bool& band_major) {
  if (!band_major || !py::isinstance<py::array_t<std::complex<T>>>(Z_obj)) return Z_obj;
  const auto a = py::reinterpret_borrow<py::array>(Z_obj);
  if (a.ndim() != 3) return Z_obj;
  py::array t = a.attr("transpose")(0, 2, 1);
  if (!(t.flags() & py::array::c_style)) return Z_obj;
  band_major = false;
  return std::move(t);
}

template <typename T>
py::object istft_run_t(const py::object& Z_in, const WindowSpec& wspec, int n_fft, int hop,
                       bool center, int64_t length, bool band_major) {
  const py::object Z_obj = frame_major_view<T>(Z_in, band_major);
  const auto Z = as_work_array<std::complex<T>>(Z_obj);
  if (Z.ndim() != 3) throw std::invalid_argument("expected a 3-D (batch, frames, bins) array");
  const int64_t batch = Z.shape(0);
  const int64_t frames = band_major ? Z.shape(2) : Z.shape(1);
  const int64_t bins = band_major ? Z.shape(1) : Z.shape(2);
  const int half = n_fft / 2 + 1;
  if (bins != half)
    throw std::invalid_argument("spectrum has " + std::to_string(bins) +
                                " bins; expected n_fft/2+1 = " + std::to_string(half));
  const std::vector<T> win = make_window<T>(wspec, n_fft, n_fft);
  nola_check(win, n_fft, hop);
  const int64_t full = static_cast<int64_t>(hop) * (frames - 1) + n_fft;
  const int64_t pad = center ? n_fft / 2 : 0;
  const int64_t out_len = length >= 0 ? length : full - 2 * pad;
  auto out = pooled_array<T>({batch, out_len});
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

}  // namespace

// Registers istft_run; the ISTFT gradient function joins it here.
inline void bind_istft(py::module_& m) {
  m.def("istft_run", &istft_run, py::arg("Z"), py::arg("window"), py::arg("n_fft"),
        py::arg("hop"), py::arg("center"), py::arg("length") = -1,
        py::arg("band_major") = false);
}

}  // namespace welkor::cpu
