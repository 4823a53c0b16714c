#pragma once
// Helpers every _cpu binding shares: the window argument, array conversion to the working
// precision and the precision dispatch. Output arrays come from core/numpy_util.hpp.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <string>
#include <vector>

#include "core/numpy_util.hpp"
#include "cpu/framing.hpp"
#include "cpu/types.hpp"
#include "dsp/window.hpp"

namespace welkor::cpu {

namespace py = pybind11;

// C-ordered array of element type E converted with forced casting; no copy when `o` already is
// one. NumPy's own error propagates when it cannot convert.
template <typename E>
using WorkArray = py::array_t<E, py::array::c_style | py::array::forcecast>;

template <typename E>
WorkArray<E> as_work_array(const py::object& o) {
  return WorkArray<E>(o);
}

// A window name, or a 1-D array of samples (empty means the default Hann window).
inline WindowSpec window_arg(const py::object& w) {
  if (py::isinstance<py::str>(w)) return WindowSpec(parse_window(w.cast<std::string>()));
  const auto samples = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(w);
  if (!samples || samples.ndim() != 1)
    throw std::invalid_argument("window must be a name or a 1-D float array");
  return WindowSpec(std::vector<double>(samples.data(), samples.data() + samples.shape(0)));
}

// Calls f(T{}) with T = double when `dispatch` is float64 or complex128, float otherwise;
// float16 raises TypeError.
template <typename F>
auto with_precision(const py::object& dispatch, F&& f) {
  return wants_double(dispatch) ? f(double{}) : f(float{});
}

}  // namespace welkor::cpu
