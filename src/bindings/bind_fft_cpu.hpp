#pragma once
// FFT functions of _cpu: batched transforms of the rows of NumPy arrays. The precision is double
// only for a dtype equivalent to native complex128; every other dtype (float64 included) is
// converted to complex64.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <complex>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "bindings/fast_call.hpp"
#include "bindings/rfft_cpu.hpp"
#include "bindings/release_gil.hpp"
#include "core/numpy_util.hpp"
#include "cpu/fft/c2c.hpp"

namespace welkor::cpu {

namespace py = pybind11;

// `out` as a C-ordered array of E under NumPy's safe casting: used in place when it already is
// one, copied otherwise; NumPy's error propagates when it refuses the cast.
template <typename E>
py::array_t<E, py::array::c_style> out_array(const py::object& out) {
  using Array = py::array_t<E, py::array::c_style>;
  if (is_c_array_of<E>(out)) return py::reinterpret_borrow<Array>(out);
  PyObject* arr = detail::to_c_array<E>(out.ptr(), false);
  if (arr == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<Array>(arr);
}

// `op` names the function in messages (the two modules name it apart).
template <typename T>
py::object cpu_fft_t(const py::array& x_in, bool inverse, const py::object& out, const std::string& op) {
  using C = std::complex<T>;
  if (rows_too_long(x_in)) throw std::invalid_argument(op + ": N must be at most 2147483647");
  auto x = c_array_if<C>(x_in.ndim() == 2, x_in);
  if (!x) throw std::invalid_argument(op + ": x must be [B, N] complex");
  const int64_t B = x.shape(0), N = x.shape(1);
  if (N < 1) throw std::invalid_argument(op + ": N must be at least 1");

  using Out = py::array_t<C, py::array::c_style>;
  Out y = out.is_none() ? py::reinterpret_steal<Out>(pooled_array<C>({B, N}).release())  // C order
                        : out_array<C>(out);
  if (!out.is_none() && (y.ndim() != 2 || y.shape(0) != B || y.shape(1) != N))
    throw std::invalid_argument(op + ": out must have the shape [B, N] of x");
  C* dst = y.mutable_data();  // refuses a read-only destination
  const C* src = x.data();
  const size_t count = static_cast<size_t>(B) * static_cast<size_t>(N);
  // Jobs read and write rows independently, so only the very same array may be both.
  if (src != dst && src < dst + count && dst < src + count) {
    auto copy = pooled_array<C>({B, N});
    std::memcpy(copy.mutable_data(), src, count * sizeof(C));
    x = std::move(copy);
    src = x.data();
  }
  const cpu_engine::C2CRoute route(static_cast<int>(N), inverse);
  without_gil_if(!cpu_engine::c2c_brief<T>(B, route), [&] {
    cpu_engine::fft_c2c<T>(src, dst, B, route);
  });
  return std::move(y);
}

inline py::object cpu_fft(const py::array& x, bool inverse, const py::object& out, const std::string& op = "fft") {
  if (has_native_dtype<std::complex<double>>(x)) return cpu_fft_t<double>(x, inverse, out, op);
  return cpu_fft_t<float>(x, inverse, out, op);
}

namespace detail {

inline bool is_ndarray(PyObject* o) { return py::detail::npy_api::get().PyArray_Check_(o); }

// The plain calls of the three functions (see fast_call.hpp): arrays, an exact bool, an exact int
// that fits int64_t, positional.
inline py::object fft_plain_call(const FastCall& c, PyObject* const* a, Py_ssize_t nargs) {
  if ((nargs != 2 && nargs != 3) || !is_ndarray(a[0]) || (a[1] != Py_True && a[1] != Py_False))
    return {};
  return cpu_fft(py::reinterpret_borrow<py::array>(a[0]), a[1] == Py_True,
                 nargs == 3 ? py::reinterpret_borrow<py::object>(a[2]) : py::none(), c.op);
}

inline py::object rfft_plain_call(const FastCall& c, PyObject* const* a, Py_ssize_t nargs) {
  if (nargs != 1 || !is_ndarray(a[0])) return {};
  return cpu_rfft(py::reinterpret_borrow<py::array>(a[0]), c.op);
}

inline py::object irfft_plain_call(const FastCall& c, PyObject* const* a, Py_ssize_t nargs) {
  if (nargs != 2 || !is_ndarray(a[0]) || !PyLong_CheckExact(a[1])) return {};
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(a[1], &overflow);
  if (overflow != 0) return {};
  return cpu_irfft(py::reinterpret_borrow<py::array>(a[0]), n, c.op);
}

}  // namespace detail

// Messages name the functions "fft", "rfft" and "irfft" after `prefix` ("" in _cpu, "cpu_" in
// _cuda).
inline void bind_fft(py::module_& m, const std::string& prefix = "") {
  m.def(
      "cpu_fft",
      [op = prefix + "fft"](const py::array& x, bool inverse, const py::object& out) {
        return cpu_fft(x, inverse, out, op);
      },
      py::arg("x"), py::arg("inverse"), py::arg("out") = py::none());
  m.def(
      "cpu_rfft", [op = prefix + "rfft"](const py::array& x) { return cpu_rfft(x, op); },
      py::arg("x"));
  m.def(
      "cpu_irfft", [op = prefix + "irfft"](const py::array& X, int64_t n) { return cpu_irfft(X, n, op); },
      py::arg("X"), py::arg("n"));
  speed_up_plain_calls<detail::fft_plain_call>(m, "cpu_fft", prefix + "fft");
  speed_up_plain_calls<detail::rfft_plain_call>(m, "cpu_rfft", prefix + "rfft");
  speed_up_plain_calls<detail::irfft_plain_call>(m, "cpu_irfft", prefix + "irfft");
}

}  // namespace welkor::cpu
