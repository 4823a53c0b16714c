#pragma once
// Python bindings of the CPU FFT convolution: conv_run and conv_cplx_run (convolution of real or
// complex rows) and conv_bwd_run and conv_cplx_bwd_run (the correlation their gradients need).
// The caller chooses nf and every offset; each is checked against nf here so that no value can
// make the operator read or write outside an array.
#include <pybind11/pybind11.h>

#include <climits>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "bindings/bind_common_cpu.hpp"
#include "cpu/fft/bluestein.hpp"
#include "cpu/ops/conv.hpp"

namespace welkor::cpu {

namespace {

// The two operands, rows of the first and 1 or as many rows of the second, with their shapes;
// converted to C-ordered arrays of E once every shape is checked.
template <typename E>
struct ConvOperands {
  ArrayArg<E> x_arg, k_arg;
  int64_t rows, len, k_rows, k_len;
};

template <typename E>
ConvOperands<E> conv_operands(const py::object& first, const py::object& second) {
  ArrayArg<E> x_arg(first), k_arg(second);
  if (x_arg.ndim() != 2 || k_arg.ndim() != 2)
    throw std::invalid_argument("expected 2-D (rows, samples) arrays");
  if (k_arg.shape(0) != 1 && k_arg.shape(0) != x_arg.shape(0))
    throw std::invalid_argument("conv: b rows must be 1 or match a");
  return {x_arg, k_arg, x_arg.shape(0), x_arg.shape(1), k_arg.shape(0), k_arg.shape(1)};
}

// The engine takes nf as an int and refuses Bluestein lengths past its limit: refuse both
// before any scratch is allocated.
inline void check_nf(int64_t nf) {
  if (nf < 1 || nf > INT_MAX)
    throw std::invalid_argument("conv: nf must be in [1, 2147483647], got " + std::to_string(nf));
  const int n = static_cast<int>(nf);
  if (n > cpu_engine::kMaxBluesteinLength && cpu_engine::needs_bluestein(n, false))
    throw std::invalid_argument("conv: nf = " + std::to_string(nf) +
                                " is too long for the Bluestein transform (at most " +
                                std::to_string(cpu_engine::kMaxBluesteinLength) + ")");
}

inline void check_row_fits(const char* rows, int64_t len, int64_t nf) {
  if (len > nf)
    throw std::invalid_argument(std::string("conv: ") + rows + " rows of " + std::to_string(len) +
                                " samples are longer than nf = " + std::to_string(nf));
}

// 0 <= pos and pos + len <= nf, without overflow; a negative len is left to the output shape.
inline void check_span(const char* pos_name, int64_t pos, const char* len_name, int64_t len,
                       int64_t nf) {
  if (pos < 0 || len > nf - pos)
    throw std::invalid_argument(std::string("conv: ") + pos_name + " = " + std::to_string(pos) +
                                " and " + len_name + " = " + std::to_string(len) +
                                " must satisfy 0 <= " + pos_name + " and " + pos_name + " + " +
                                len_name + " <= nf = " + std::to_string(nf));
}

template <typename E>
constexpr bool is_complex_v = !std::is_same_v<E, typename conv_detail::real_of<E>::type>;

template <typename E>
py::object conv_run_t(const py::object& a_in, const py::object& b_in, int64_t nf, int64_t start,
                      int64_t outlen) {
  const ConvOperands<E> op = conv_operands<E>(a_in, b_in);
  check_nf(nf);
  check_row_fits("a", op.len, nf);
  check_row_fits("b", op.k_len, nf);
  check_span("start", start, "outlen", outlen, nf);
  auto y = pooled_array<E>({op.rows, outlen});
  const auto x = op.x_arg.converted(), k = op.k_arg.converted();
  {
    py::gil_scoped_release release;
    if constexpr (is_complex_v<E>)
      conv_cplx_forward(x.data(), k.data(), op.rows, op.k_rows, op.len, op.k_len, nf, start,
                        outlen, y.mutable_data());
    else
      conv_forward(x.data(), k.data(), op.rows, op.k_rows, op.len, op.k_len, nf, start,
                   outlen, y.mutable_data());
  }
  return std::move(y);
}

template <typename E>
py::object conv_bwd_run_t(const py::object& gy_in, const py::object& w_in, int64_t nf,
                          int64_t off, int64_t sl_start, int64_t sl_len, bool sum_rows) {
  const ConvOperands<E> op = conv_operands<E>(gy_in, w_in);
  check_nf(nf);
  check_span("off", off, "leng", op.len, nf);
  check_row_fits("w", op.k_len, nf);
  check_span("sl_start", sl_start, "sl_len", sl_len, nf);
  auto out = pooled_array<E>({sum_rows ? 1 : op.rows, sl_len});
  const auto x = op.x_arg.converted(), k = op.k_arg.converted();
  {
    py::gil_scoped_release release;
    if constexpr (is_complex_v<E>)
      conv_cplx_bwd_forward(x.data(), k.data(), op.rows, op.k_rows, op.len, op.k_len, nf,
                            off, sl_start, sl_len, sum_rows, out.mutable_data());
    else
      conv_bwd_forward(x.data(), k.data(), op.rows, op.k_rows, op.len, op.k_len, nf, off,
                       sl_start, sl_len, sum_rows, out.mutable_data());
  }
  return std::move(out);
}

// Precision from the first array; `Complex` picks complex rows of that precision.
template <bool Complex>
py::object conv_run(const py::object& a, const py::object& b, int64_t nf, int64_t start,
                    int64_t outlen) {
  return with_precision(a, [&](auto tag) {
    using T = decltype(tag);
    using E = std::conditional_t<Complex, std::complex<T>, T>;
    return conv_run_t<E>(a, b, nf, start, outlen);
  });
}

template <bool Complex>
py::object conv_bwd_run(const py::object& gy, const py::object& w, int64_t nf, int64_t off,
                        int64_t sl_start, int64_t sl_len, bool sum_rows) {
  return with_precision(gy, [&](auto tag) {
    using T = decltype(tag);
    using E = std::conditional_t<Complex, std::complex<T>, T>;
    return conv_bwd_run_t<E>(gy, w, nf, off, sl_start, sl_len, sum_rows);
  });
}

}  // namespace

inline void bind_conv(py::module_& m) {
  m.def("conv_run", &conv_run<false>, py::arg("a"), py::arg("b"), py::arg("nf"), py::arg("start"),
        py::arg("outlen"));
  m.def("conv_cplx_run", &conv_run<true>, py::arg("a"), py::arg("b"), py::arg("nf"),
        py::arg("start"), py::arg("outlen"));
  m.def("conv_bwd_run", &conv_bwd_run<false>, py::arg("gy"), py::arg("w"), py::arg("nf"),
        py::arg("off"), py::arg("sl_start"), py::arg("sl_len"), py::arg("sum_rows"));
  m.def("conv_cplx_bwd_run", &conv_bwd_run<true>, py::arg("gy"), py::arg("w"), py::arg("nf"),
        py::arg("off"), py::arg("sl_start"), py::arg("sl_len"), py::arg("sum_rows"));
}

}  // namespace welkor::cpu
