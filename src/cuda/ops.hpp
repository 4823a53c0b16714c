#pragma once
// fft_run of _cuda: a batched complex FFT of NumPy rows on device 0 and the default stream,
// copied back before it returns.
#include <cuda.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <complex>
#include <cstdint>
#include <stdexcept>

#include "core/numpy_util.hpp"
#include "cuda/device_pool.hpp"
#include "cuda/raw.hpp"

namespace welkor::cuda {

namespace py = pybind11;

template <class T>
py::object fft_np_t(const py::array& x_in, bool inverse) {
  using C = std::complex<T>;
  // The extents the launcher cannot take are refused before the rows are copied.
  if (cpu::rows_too_long(x_in)) throw std::invalid_argument("fft: n must be at most 2147483647");
  const bool two_d = x_in.ndim() == 2;
  const bool rows_to_do = two_d && fft_rows_to_do("fft", x_in.shape(0), int(x_in.shape(1)));
  const auto x = cpu::c_array_if<C>(two_d, x_in);
  if (!x) throw std::invalid_argument("fft: x must be [B, N] complex");
  const int64_t B = x.shape(0);
  const int N = int(x.shape(1));
  py::array_t<C> out({B, int64_t(N)});
  if (!rows_to_do) return std::move(out);
  ensure_context(0);
  const size_t bytes = size_t(B) * size_t(N) * sizeof(C);
  DBuf dx(bytes, nullptr), dy(bytes, nullptr);
  WELKOR_CUDA_CHECK(cuMemcpyHtoD(dx.p, x.data(), bytes));
  fft_raw(dx.p, dy.p, B, N, inverse, std::is_same_v<T, double> ? 2 : 1, 0, 0);
  WELKOR_CUDA_CHECK(cuStreamSynchronize(nullptr));
  WELKOR_CUDA_CHECK(cuMemcpyDtoH(out.mutable_data(), dy.p, bytes));
  return std::move(out);
}

inline py::object fft_np(const py::array& x, bool inverse) {
  if (x.dtype().ptr() == py::dtype::of<std::complex<double>>().ptr()) return fft_np_t<double>(x, inverse);
  return fft_np_t<float>(x, inverse);
}

}  // namespace welkor::cuda
