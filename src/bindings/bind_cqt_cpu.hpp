/*
 * Carries a constant-Q or chroma call from Python to the operators in two stages. The outer
 * functions parse the output mode, fix the types of the taps and class map and pick float or
 * double from the signal; the _t templates then check shapes, build the plan, allocate the result
 * and run the operator with the interpreter lock released. Python objects are touched only while
 * the lock is held, so conversions come before the release and the return comes after it. The
 * octave records hold bare pointers into NumPy arrays, which the plan keeps referenced until the
 * operator returns.
 */
#pragma once
// Python bindings of the CPU constant-Q transform and chroma with their gradients: cqt_run,
// cqt_adjoint_run, chroma_run, chroma_adjoint_run. The caller plans the transform; the bindings
// convert it into octave records and refuse, before any work, a plan that would make the
// operators read or write outside their buffers.
#include <pybind11/pybind11.h>

#include <complex>
#include <string>
#include <vector>

#include "bindings/bind_common_cpu.hpp"
#include "cpu/ops/chroma.hpp"
#include "cpu/ops/cqt.hpp"

namespace welkor::cpu {

namespace {

// The octave records of `octaves`, each item a sequence (level, hop, n_fft, row_lo, re, im).
// The converted kernels are kept in `pin`, which must outlive every use of the records.
std::vector<CqtOctaveHost> parse_octaves(const py::list& octaves, std::vector<RealArrayT>& pin) {
  std::vector<CqtOctaveHost> octs;
  octs.reserve(octaves.size());
  // Two arrays per octave: re goes to an even index of pin and im to the odd index after it.
  pin.reserve(2 * octaves.size());
  for (const py::handle item : octaves) {
    // PySequence_Tuple returns a new reference, which the tuple takes over, or null with a Python
    // error set, which the next line rethrows. An item with fewer than six fields raises
    // IndexError at the first missing one; fields past the sixth are ignored.
    const auto t = py::reinterpret_steal<py::tuple>(PySequence_Tuple(item.ptr()));
    if (!t) throw py::error_already_set();
    CqtOctaveHost o{};
    o.level = t[0].cast<int>();
    o.hop = t[1].cast<int>();
    o.n_fft = t[2].cast<int>();
    o.row_lo = t[3].cast<int>();
    pin.push_back(as_work_array<double>(t[4]));
    // The row count comes from re alone; im is held to it by the size test below.
    o.rows = static_cast<int>(pin.back().shape(0));
    // The pointer leads into the NumPy buffer, not into the vector, so it stays good when pin is
    // moved as part of the plan.
    o.re = pin.back().data();
    pin.push_back(as_work_array<double>(t[5]));
    o.im = pin.back().data();
    // Every kernel value the operators read lies inside the arrays.
    const int64_t want = static_cast<int64_t>(o.rows) * (o.n_fft / 2 + 1);
    // At this point re is the last but one entry of pin and im the last. With 12 rows and n_fft =
    // 512, each must hold 12 x 257 = 3084 values. The total is compared, and the product is formed
    // in 64 bits so that large plans do not wrap.
    if (o.n_fft >= 1 && (pin[pin.size() - 2].size() != want || pin.back().size() != want))
      throw std::invalid_argument("octave " + std::to_string(octs.size()) +
                                  ": re and im must each hold rows x (n_fft/2+1) = " +
                                  std::to_string(want) + " values");
    // The push comes after the test, so octs.size() in the message above is the zero-based index
    // of the octave being refused.
    octs.push_back(o);
  }
  return octs;
}

// A converted and checked CQT plan; its arrays stay referenced while the records are in use.
struct CqtPlan {
  RealArrayT taps;
  // Owns the kernels that the re and im pointers of octs lead into; dropping an entry leaves its
  // record dangling.
  std::vector<RealArrayT> pin;
  std::vector<CqtOctaveHost> octs;
};

// Takes taps by value so that callers can move their reference in. Any refusal leaves as an
// exception, so a returned plan has passed each test here.
CqtPlan cqt_plan(RealArrayT taps, const py::list& octaves, int64_t L, int n_levels, int n_bins,
                 int64_t nf) {
  CqtPlan plan{std::move(taps), {}, {}};
  // The plan is created first with an empty pin because the parser fills that member in place
  // while it returns the records.
  plan.octs = parse_octaves(octaves, plan.pin);
  if (plan.taps.size() < kHalfBandTaps)
    throw std::invalid_argument("taps must hold at least 65 values, got " +
                                std::to_string(plan.taps.size()));
  // Needs the parsed records, so it runs last; it ties them to the signal length L, the bin count
  // and the frame count.
  check_cqt_plan(L, n_levels, plan.octs, n_bins, nf);
  return plan;
}

// Chroma's class map: n_bins >= 1 entries, each in [0, n_chroma), n_chroma >= 1.
void check_classes(const std::vector<int64_t>& classes, int n_bins, int n_chroma) {
  if (n_bins < 1 || n_chroma < 1)
    throw std::invalid_argument("n_bins and n_chroma must be at least 1, got " +
                                std::to_string(n_bins) + " and " + std::to_string(n_chroma));
  // Compared in 64 bits, since narrowing the size to int could make a huge map look like the right
  // length. It must precede the loop, which reads n_bins entries.
  if (static_cast<int64_t>(classes.size()) != n_bins)
    throw std::invalid_argument("classes must hold n_bins = " + std::to_string(n_bins) +
                                " entries, got " + std::to_string(classes.size()));
  const int64_t* c = classes.data();
  for (int j = 0; j < n_bins; ++j)
    if (c[j] < 0 || c[j] >= n_chroma)
      throw std::invalid_argument("classes[" + std::to_string(j) + "] = " +
                                  std::to_string(c[j]) + " outside [0, n_chroma = " +
                                  std::to_string(n_chroma) + ")");
}

// An output gradient must hold exactly the values of the result it is the gradient of.
void check_gradient_size(py::ssize_t size, int64_t batch, int64_t bands, int64_t nf,
                         const char* what) {
  // Only the number of values is compared, not the shape: for batch 2, 84 bands and 100 frames, g
  // must hold 16800 values, read in C order.
  if (size != batch * bands * nf)
    throw std::invalid_argument(std::string("g must hold batch x ") + what + " x frames = " +
                                std::to_string(batch * bands * nf) + " values, got " +
                                std::to_string(size));
}

template <typename T>
ArrayArg<T> signals_arg(const py::object& y_obj) {
  // The rank is tested before the callers read shape(0) and shape(1); no conversion of a numeric
  // array happens yet.
  ArrayArg<T> y(y_obj);
  if (y.ndim() != 2) throw std::invalid_argument("expected a 2-D (batch, samples) array");
  return y;
}

// A copy of the class map: the operators index with it once the interpreter lock is released, so
// the values checked must be the values used, whatever another thread writes to the caller's array.
std::vector<int64_t> classes_arg(const py::object& classes) {
  // The forced cast truncates fractions, so 2.7 becomes class 2, and an array of more than one
  // dimension is flattened in C order.
  const auto c = as_work_array<int64_t>(classes);
  return std::vector<int64_t>(c.data(), c.data() + c.size());
}

template <typename T>
py::object cqt_run_t(const py::object& y_obj, int n_levels, const py::list& octaves,
                     RealArrayT taps, int n_bins, int64_t nf, Output mode, double eps) {
  const auto y_arg = signals_arg<T>(y_obj);
  const int64_t B = y_arg.shape(0), L = y_arg.shape(1);
  const CqtPlan plan = cqt_plan(std::move(taps), octaves, L, n_levels, n_bins, nf);
  // Both branches are wrapped as py::array because the conditional needs one type; the element
  // type is then known only through mode.
  py::array out = mode == Output::Complex
                      ? py::array(pooled_array<std::complex<T>>({B, n_bins, nf}))
                      : py::array(pooled_array<T>({B, n_bins, nf}));
  const auto y = y_arg.converted();
  // An untyped pointer, so mode must reach cqt_forward unchanged: it alone says whether these are
  // complex or real values.
  void* const dst = out.mutable_data();
  {
    // The inner scope takes the lock back at its closing brace, before the result is returned and
    // the array references are dropped.
    py::gil_scoped_release release;
    cqt_forward<T>(y.data(), B, L, n_levels, plan.octs, plan.taps.data(), n_bins, nf, mode, eps,
                   dst);
  }
  // The move converts to py::object by handing over the reference.
  return std::move(out);
}

// Returns the gradient with respect to y, shaped (B, L) like the signal. It needs y as well as g,
// and both are converted to the precision T.
template <typename T>
py::object cqt_adjoint_run_t(const py::object& g_obj, const py::object& y_obj, int n_levels,
                             const py::list& octaves, RealArrayT taps, int n_bins, int64_t nf,
                             Output mode, double eps) {
  const auto y_arg = signals_arg<T>(y_obj);
  const int64_t B = y_arg.shape(0), L = y_arg.shape(1);
  const CqtPlan plan = cqt_plan(std::move(taps), octaves, L, n_levels, n_bins, nf);
  auto gx = pooled_array<T>({B, L});
  // The argument serves only to carry the element type. The size is tested before the conversion,
  // so a gradient of the wrong size is refused without copying a numeric array.
  const auto checked_gradient = [&](auto element) {
    const ArrayArg<decltype(element)> g_arg(g_obj);
    check_gradient_size(g_arg.size(), B, n_bins, nf, "n_bins");
    return py::array(g_arg.converted());
  };
  // A complex output takes a complex gradient and the other modes a real one. The result is
  // untyped, so g.data() below is a void pointer that the operator reads according to mode.
  const py::array g =
      mode == Output::Complex ? checked_gradient(std::complex<T>{}) : checked_gradient(T{});
  const auto y = y_arg.converted();
  {
    py::gil_scoped_release release;
    cqt_adjoint_forward<T>(y.data(), g.data(), B, L, n_levels, plan.octs, plan.taps.data(),
                           n_bins, nf, mode, eps, gx.mutable_data());
  }
  return std::move(gx);
}

template <typename T>
py::object chroma_run_t(const py::object& y_obj, int n_levels, const py::list& octaves,
                        RealArrayT taps, const std::vector<int64_t>& classes, int n_bins,
                        int n_chroma, int64_t nf) {
  const auto y_arg = signals_arg<T>(y_obj);
  const int64_t B = y_arg.shape(0), L = y_arg.shape(1);
  const CqtPlan plan = cqt_plan(std::move(taps), octaves, L, n_levels, n_bins, nf);
  // Must pass before the operator runs, because the class values serve as indices into the
  // n_chroma output rows.
  check_classes(classes, n_bins, n_chroma);
  auto out = pooled_array<T>({B, n_chroma, nf});
  const auto y = y_arg.converted();
  {
    py::gil_scoped_release release;
    chroma_forward<T>(y.data(), B, L, n_levels, plan.octs, plan.taps.data(), n_bins, nf,
                      classes.data(), n_chroma, out.mutable_data());
  }
  return std::move(out);
}

template <typename T>
py::object chroma_adjoint_run_t(const py::object& g_obj, const py::object& y_obj, int n_levels,
                                const py::list& octaves, RealArrayT taps,
                                const std::vector<int64_t>& classes, int n_bins, int n_chroma,
                                int64_t nf) {
  const auto y_arg = signals_arg<T>(y_obj);
  const int64_t B = y_arg.shape(0), L = y_arg.shape(1);
  const CqtPlan plan = cqt_plan(std::move(taps), octaves, L, n_levels, n_bins, nf);
  const ArrayArg<T> g_arg(g_obj);
  check_classes(classes, n_bins, n_chroma);
  // The gradient is counted in chroma rows, not CQT bins: one signal, 12 classes and 50 frames
  // need 600 values.
  check_gradient_size(g_arg.size(), B, n_chroma, nf, "n_chroma");
  auto gx = pooled_array<T>({B, L});
  const auto g = g_arg.converted();
  const auto y = y_arg.converted();
  {
    py::gil_scoped_release release;
    // Here g comes before y, the reverse of cqt_adjoint_forward. Both are pointers to T, so
    // swapping them would still compile.
    chroma_backward<T>(g.data(), y.data(), B, L, n_levels, plan.octs, plan.taps.data(), n_bins,
                       nf, classes.data(), n_chroma, gx.mutable_data());
  }
  return std::move(gx);
}

py::object cqt_run(const py::object& y, int n_levels, const py::list& octaves,
                   const py::object& taps, int n_bins, int64_t frames, const std::string& output,
                   double eps) {
  const Output mode = parse_output(output);
  // The taps stay float64 whatever the precision of y.
  RealArrayT t = as_work_array<double>(taps);
  return with_precision(y, [&](auto tag) {
    // Moving t out of a lambda that captured it by reference works because with_precision calls
    // the lambda exactly once.
    return cqt_run_t<decltype(tag)>(y, n_levels, octaves, std::move(t), n_bins, frames, mode,
                                    eps);
  });
}

py::object cqt_adjoint_run(const py::object& g, const py::object& y, int n_levels,
                           const py::list& octaves, const py::object& taps, int n_bins,
                           int64_t frames, const std::string& output, double eps) {
  const Output mode = parse_output(output);
  RealArrayT t = as_work_array<double>(taps);
  // The precision follows y, not g: a float64 gradient with a float32 signal is cast down and the
  // result is float32.
  return with_precision(y, [&](auto tag) {
    return cqt_adjoint_run_t<decltype(tag)>(g, y, n_levels, octaves, std::move(t), n_bins,
                                            frames, mode, eps);
  });
}

py::object chroma_run(const py::object& y, int n_levels, const py::list& octaves,
                      const py::object& taps, const py::object& classes, int n_bins,
                      int n_chroma, int64_t frames) {
  RealArrayT t = as_work_array<double>(taps);
  // The copy is made once, before the dispatch, and passed on by const reference, so the check and
  // the operator see the same values.
  const auto cls = classes_arg(classes);
  return with_precision(y, [&](auto tag) {
    return chroma_run_t<decltype(tag)>(y, n_levels, octaves, std::move(t), cls, n_bins,
                                       n_chroma, frames);
  });
}

py::object chroma_adjoint_run(const py::object& g, const py::object& y, int n_levels,
                              const py::list& octaves, const py::object& taps,
                              const py::object& classes, int n_bins, int n_chroma,
                              int64_t frames) {
  RealArrayT t = as_work_array<double>(taps);
  const auto cls = classes_arg(classes);
  return with_precision(y, [&](auto tag) {
    return chroma_adjoint_run_t<decltype(tag)>(g, y, n_levels, octaves, std::move(t), cls,
                                               n_bins, n_chroma, frames);
  });
}

}  // namespace

// Registers cqt_adjoint_run, cqt_run, chroma_run and chroma_adjoint_run, in this order.
inline void bind_cqt(py::module_& m) {
  // The argument names are the keywords Python callers may use, so renaming one breaks them;
  // frames arrives as nf in the templates. Only the two CQT functions take output and eps.
  m.def("cqt_adjoint_run", &cqt_adjoint_run, py::arg("g"), py::arg("y"), py::arg("n_levels"),
        py::arg("octaves"), py::arg("taps"), py::arg("n_bins"), py::arg("frames"),
        py::arg("output"), py::arg("eps") = 1e-10);
  m.def("cqt_run", &cqt_run, py::arg("y"), py::arg("n_levels"), py::arg("octaves"),
        py::arg("taps"), py::arg("n_bins"), py::arg("frames"), py::arg("output"),
        py::arg("eps") = 1e-10);
  m.def("chroma_run", &chroma_run, py::arg("y"), py::arg("n_levels"), py::arg("octaves"),
        py::arg("taps"), py::arg("classes"), py::arg("n_bins"), py::arg("n_chroma"),
        py::arg("frames"));
  m.def("chroma_adjoint_run", &chroma_adjoint_run, py::arg("g"), py::arg("y"),
        py::arg("n_levels"), py::arg("octaves"), py::arg("taps"), py::arg("classes"),
        py::arg("n_bins"), py::arg("n_chroma"), py::arg("frames"));
}

}  // namespace welkor::cpu
