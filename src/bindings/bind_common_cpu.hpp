#pragma once
// Helpers every _cpu binding shares: the window argument, array conversion to the working
// precision, the filterbank arguments and their sparse bands, and the precision dispatch.
// Output arrays come from core/numpy_util.hpp.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <string>
#include <vector>

#include "core/numpy_util.hpp"
#include "cpu/fft/real.hpp"
#include "cpu/framing.hpp"
#include "cpu/types.hpp"
#include "dsp/window.hpp"

namespace welkor::cpu {

namespace py = pybind11;

// C-ordered array of element type E converted with forced casting; no copy when `o` already is
// one. NumPy's own error propagates when it cannot convert.
template <typename E>
using WorkArray = py::array_t<E, py::array::c_style | py::array::forcecast>;

// The type of every filterbank argument, whatever the working precision.
using RealArrayT = WorkArray<double>;

template <typename E>
WorkArray<E> as_work_array(const py::object& o) {
  if (is_c_array_of<E>(o)) return py::reinterpret_borrow<WorkArray<E>>(o);
  return WorkArray<E>(o);
}

// An operator's array argument whose shape is read before it is converted. Converting a numeric
// array (a copy when it is strided or of another type) cannot fail and changes no shape, so the
// operators check every shape first and convert last: a request of the wrong shape fails at once,
// however large the array. Anything else (a list, a string or object array) is converted at once,
// with NumPy's own casts and errors.
template <typename E>
class ArrayArg {
 public:
  explicit ArrayArg(const py::object& o) : a_(numeric_or_converted(o)) {}
  int ndim() const { return static_cast<int>(a_.ndim()); }
  int64_t shape(int d) const { return a_.shape(d); }
  int64_t size() const { return a_.size(); }
  WorkArray<E> converted() const { return as_work_array<E>(a_); }

 private:
  // Initialises a_ directly: a default-constructed py::array is a new empty NumPy array.
  static py::array numeric_or_converted(const py::object& o) {
    if (py::isinstance<py::array>(o)) {
      auto a = py::reinterpret_borrow<py::array>(o);
      const char kind = a.dtype().kind();
      if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c') return a;
    }
    return as_work_array<E>(o);
  }
  py::array a_;
};

// A window name, or a 1-D array of samples (empty means the default Hann window).
inline WindowSpec window_arg(const py::object& w) {
  if (py::isinstance<py::str>(w)) return WindowSpec(parse_window(w.cast<std::string>()));
  const auto samples = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(w);
  if (!samples || samples.ndim() != 1)
    throw std::invalid_argument("window must be a name or a 1-D float array");
  return WindowSpec(std::vector<double>(samples.data(), samples.data() + samples.shape(0)));
}

// True when a frame operator's output has no values to compute. The operators allocate their
// output before they build the window, the bands or any plan, which only work needs: an
// impossible output fails at once and an empty one builds nothing. The engine's refusal of a
// frame length it cannot transform comes first, whatever the batch, so that the answer does not
// depend on the data.
inline bool nothing_to_compute(const py::array& out, int n_fft, const char* op) {
  if (cpu_engine::real_path(n_fft) == cpu_engine::RealPath::Bluestein)
    cpu_engine::detail::check_bluestein_length(n_fft, op);
  return out.size() == 0;
}

// A filterbank argument as float64, refused with `message` unless it is 2-D.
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

// Row m of the (n_mels, half) filterbank `fb` as the run from its first to its last non-zero
// weight (inner zeros kept); an all-zero row gives an empty band. The caller checks the shape.
template <typename T>
std::vector<Band<T>> compress_bands(const RealArrayT& fb, int n_mels, int half) {
  std::vector<Band<T>> bands(n_mels);
  for (int m = 0; m < n_mels; ++m) {
    const double* row = fb.data() + static_cast<int64_t>(m) * half;
    const NonzeroRun run = nonzero_run(half, [row](int k) { return row[k] == 0.0; });
    bands[m].start = run.start;
    bands[m].w.assign(row + run.start, row + run.end);
  }
  return bands;
}

// A band-major array stored frame by frame (as stft_run returns it) is read in place through
// its frame-major transpose instead of being copied to C order and gathered; band_major is
// cleared when that view is taken.
template <typename E>
py::object frame_major_view(const py::object& obj, bool& band_major) {
  if (!band_major || !py::isinstance<py::array_t<E>>(obj)) return obj;
  const auto a = py::reinterpret_borrow<py::array>(obj);
  if (a.ndim() != 3) return obj;
  py::array t = a.attr("transpose")(0, 2, 1);
  if (!(t.flags() & py::array::c_style)) return obj;
  band_major = false;
  return std::move(t);
}

// The values of frame item i = b * nf + t of a gradient given as (batch, frames, bins), or as
// (batch, bins, frames) when band_major: bin k of item i is at (*this)(i)[k * stride()].
template <typename E>
struct FrameBins {
  const E* data;
  int64_t nf;
  int bins;
  bool band_major;
  int64_t stride() const { return band_major ? nf : 1; }
  const E* operator()(int64_t i) const {
    return band_major ? data + (i / nf) * bins * nf + i % nf : data + i * bins;
  }
};

// Calls f(T{}) with T = double when `dispatch` is float64 or complex128, float otherwise;
// float16 raises TypeError.
template <typename F>
auto with_precision(const py::object& dispatch, F&& f) {
  return wants_double(dispatch) ? f(double{}) : f(float{});
}

}  // namespace welkor::cpu
