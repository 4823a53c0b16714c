#pragma once
// cpu_rfft and cpu_irfft of _cpu: batched real FFTs of NumPy rows. Double precision only for a
// dtype equivalent to native float64 (cpu_rfft) or complex128 (cpu_irfft); every other dtype,
// byte-swapped ones included, is converted to single precision.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "bindings/release_gil.hpp"
#include "core/numpy_util.hpp"
#include "cpu/fft/real.hpp"

namespace welkor::cpu {

namespace py = pybind11;

template <typename T>
py::object cpu_rfft_t(const py::array& x_in, const std::string& op) {
  if (rows_too_long(x_in)) throw std::invalid_argument(op + ": n must be at most 2147483647");
  auto x = c_array_if<T>(x_in.ndim() == 2, x_in);
  if (!x) throw std::invalid_argument(op + ": x must be [B, n] real");
  const int64_t B = x.shape(0), len = x.shape(1);
  if (len < 1) throw std::invalid_argument(op + ": n must be at least 1");
  const int n = static_cast<int>(len);
  auto y = pooled_array<std::complex<T>>({B, n / 2 + 1});
  const cpu_engine::RealRoute route(n);
  without_gil_if(!cpu_engine::real_brief<T>(B, route, false), [&] {
    cpu_engine::rfft<T>(x.data(), y.mutable_data(), B, route);
  });
  return std::move(y);
}

template <typename T>
py::object cpu_irfft_t(const py::array& X_in, int64_t n, const std::string& op) {
  if (n > INT_MAX) throw std::invalid_argument(op + ": n must be at most 2147483647");
  auto X = c_array_if<std::complex<T>>(X_in.ndim() == 2 && X_in.shape(1) == n / 2 + 1, X_in);
  if (!X) throw std::invalid_argument(op + ": X must be [B, n // 2 + 1] complex");
  if (n == 0) throw std::invalid_argument(op + ": n must be at least 1");
  const int64_t B = X.shape(0);
  auto y = pooled_array<T>({B, n});  // refuses a negative n
  const cpu_engine::RealRoute route(static_cast<int>(n));
  without_gil_if(!cpu_engine::real_brief<T>(B, route, true), [&] {
    cpu_engine::irfft<T>(X.data(), y.mutable_data(), B, route);
  });
  return std::move(y);
}

// `op` names the function in messages (the two modules name it apart).
inline py::object cpu_rfft(const py::array& x, const std::string& op = "rfft") {
  return has_native_dtype<double>(x) ? cpu_rfft_t<double>(x, op) : cpu_rfft_t<float>(x, op);
}

inline py::object cpu_irfft(const py::array& X, int64_t n, const std::string& op = "irfft") {
  return has_native_dtype<std::complex<double>>(X) ? cpu_irfft_t<double>(X, n, op)
                                                   : cpu_irfft_t<float>(X, n, op);
}

}  // namespace welkor::cpu
