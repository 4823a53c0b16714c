#pragma once
// Device tables of a CQT plan given from Python: the half-band decimation taps, the complex
// kernel rows of every octave and, for chroma, the pitch class of every CQT bin. They are cached
// under the caller's plan_key (and the precision) and never refreshed, so every argument is
// checked against what the kernels will read, and a plan_key reused with arrays larger than its
// cached tables is refused rather than read past.
#include <cuda.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cuda/context.hpp"
#include "cuda/table_cache.hpp"

namespace welkor::cuda {

namespace py = pybind11;

// Taps the decimation kernels read: the centre tap is index 32.
constexpr std::size_t kCqtTaps = 65;

// One octave of a plan: its pyramid level, hop, frame length, first output bin, number of
// kernel rows and the device tables of the rows (rows x (n_fft/2 + 1) values of T each).
struct CqtOctave {
  int level, hop, n_fft, row_lo, rows;
  CUdeviceptr br, bi;
};

// What every octave of one call must fit.
struct CqtPlanShape {
  const char* op;  // prefix of every message
  int n_levels;    // pyramid levels: an octave reads level 0 .. n_levels - 1
  int n_bins;      // output rows: an octave writes rows row_lo .. row_lo + rows - 1
};

namespace detail {

using F64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
using I64Array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

[[noreturn]] inline void refuse(const char* op, const std::string& what) {
  throw std::invalid_argument(std::string(op) + ": " + what);
}

template <class T>
std::vector<T> converted(const F64Array& a) {
  return std::vector<T>(a.data(), a.data() + a.size());
}

// A cached table must hold at least what this call will read.
inline void require_cached(const char* op, const std::string& key, std::size_t cached_bytes, std::size_t need_bytes) {
  if (cached_bytes < need_bytes)
    refuse(op, "the tables cached under '" + key + "' are smaller than this call's arrays (" +
                   std::to_string(cached_bytes) + " < " + std::to_string(need_bytes) +
                   " bytes); a changed plan needs a new plan_key");
}

struct ParsedOctave {
  int level, hop, n_fft, row_lo;
  F64Array re, im;
};

inline std::string shape_text(const F64Array& a) {
  std::string s = "(";
  for (py::ssize_t d = 0; d < a.ndim(); ++d) s += (d ? ", " : "") + std::to_string(a.shape(d));
  return s + (a.ndim() == 1 ? ",)" : ")");
}

inline ParsedOctave parse_octave(const py::handle& item, std::size_t i, const CqtPlanShape& plan) {
  const py::tuple t = py::isinstance<py::tuple>(item) ? py::reinterpret_borrow<py::tuple>(item)
                                                      : py::tuple(py::reinterpret_borrow<py::object>(item));
  ParsedOctave o{t[0].cast<int>(), t[1].cast<int>(), t[2].cast<int>(), t[3].cast<int>(), F64Array(t[4]), F64Array(t[5])};
  const std::string where = "octave " + std::to_string(i) + ": ";
  if (o.level < 0 || o.level >= plan.n_levels)
    refuse(plan.op, where + "level " + std::to_string(o.level) + " outside [0, n_levels = " +
                        std::to_string(plan.n_levels) + ")");
  const py::ssize_t bins = py::ssize_t(o.n_fft / 2) + 1;
  if (o.re.ndim() != 2 || o.im.ndim() != 2 || o.re.shape(1) != bins || o.im.shape(0) != o.re.shape(0) ||
      o.im.shape(1) != bins)
    refuse(plan.op, where + "real and imaginary kernels must both be (rows, n_fft/2 + 1 = " + std::to_string(bins) +
                        ") arrays, got " + shape_text(o.re) + " and " + shape_text(o.im));
  const long long rows = o.re.shape(0);
  if (o.row_lo < 0 || o.row_lo + rows > plan.n_bins)
    refuse(plan.op, where + "rows " + std::to_string(o.row_lo) + " .. " + std::to_string(o.row_lo + rows - 1) +
                        " outside the " + std::to_string(plan.n_bins) + " output bins");
  return o;
}

}  // namespace detail

namespace detail {

inline std::vector<ParsedOctave> parse_octaves(const py::list& octaves, const CqtPlanShape& plan) {
  std::vector<ParsedOctave> parsed;
  for (std::size_t i = 0; i < octaves.size(); ++i) parsed.push_back(parse_octave(octaves[i], i, plan));
  return parsed;
}

// Kernel rows on the device, cached under pk + "_o<i>_re" and "_im" (shared by every entry
// point of a precision).
template <class T>
std::vector<CqtOctave> upload_octaves(const std::vector<ParsedOctave>& parsed, const std::string& pk, const char* op) {
  std::vector<CqtOctave> out;
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const ParsedOctave& o = parsed[i];
    const std::string key = pk + "_o" + std::to_string(i);
    const std::size_t need = std::size_t(o.re.size()) * sizeof(T);
    std::size_t re_bytes = 0, im_bytes = 0;
    const CUdeviceptr br = cached_table_build(key + "_re", [&] { return converted<T>(o.re); }, &re_bytes);
    const CUdeviceptr bi = cached_table_build(key + "_im", [&] { return converted<T>(o.im); }, &im_bytes);
    require_cached(op, key + "_re", re_bytes, need);
    require_cached(op, key + "_im", im_bytes, need);
    out.push_back({o.level, o.hop, o.n_fft, o.row_lo, int(o.re.shape(0)), br, bi});
  }
  return out;
}

}  // namespace detail

// The octaves of a plan with their kernel rows on the device. Every octave is checked before
// any table is built.
template <class T>
std::vector<CqtOctave> cqt_octaves_for(const py::list& octaves, const std::string& pk, const CqtPlanShape& plan) {
  return detail::upload_octaves<T>(detail::parse_octaves(octaves, plan), pk, plan.op);
}

// The entry points that own table caches: taps (and classes) are cached per entry point.
enum class CqtEntry { Cqt, Chroma, CqtAdjoint, ChromaAdjoint };

struct CqtTables {
  CUdeviceptr taps = 0;
  CUdeviceptr classes = 0;  // chroma only: n_bins 32-bit classes, each below n_chroma
  std::vector<CqtOctave> octaves;
};

namespace detail {

// The pitch classes of a chroma plan: n_bins values in [0, n_chroma), stored as 32-bit ints.
// The largest class of each cached table is kept, so a later call with fewer classes is refused.
template <CqtEntry E>
CUdeviceptr class_table(const char* op, const py::object& classes, const std::string& key, int n_bins,
                        int n_chroma) {
  const I64Array cls(classes);
  if (cls.size() != n_bins)
    refuse(op, "classes must hold n_bins = " + std::to_string(n_bins) + " values, got " + std::to_string(cls.size()));
  std::int64_t top = -1;
  for (py::ssize_t i = 0; i < cls.size(); ++i) {
    const std::int64_t c = cls.data()[i];
    if (c < 0 || c >= n_chroma)
      refuse(op, "class " + std::to_string(c) + " of bin " + std::to_string(i) + " outside [0, n_chroma = " +
                     std::to_string(n_chroma) + ")");
    top = std::max(top, c);
  }
  std::lock_guard<std::recursive_mutex> lock(g_mu);
  static std::map<std::pair<int, std::string>, std::int64_t> top_class;
  std::size_t bytes = 0;
  const CUdeviceptr p = cached_table_build(
      key, [&] { return std::vector<int>(cls.data(), cls.data() + cls.size()); }, &bytes);
  const auto stored = top_class.emplace(std::make_pair(pool_device(), key), top).first->second;
  require_cached(op, key, bytes, std::size_t(n_bins) * sizeof(int));
  if (stored >= n_chroma)
    refuse(op, "the classes cached under '" + key + "' reach " + std::to_string(stored) + ", beyond n_chroma = " +
                   std::to_string(n_chroma) + "; a changed plan needs a new plan_key");
  return p;
}

template <CqtEntry E, class T>
CqtTables cqt_tables_t(const CqtPlanShape& plan, const py::list& octaves, const F64Array& taps,
                       const py::object* classes, int n_chroma, const std::string& pk) {
  const std::vector<ParsedOctave> parsed = parse_octaves(octaves, plan);
  CqtTables t;
  if (classes) t.classes = class_table<E>(plan.op, *classes, pk + "_cls", plan.n_bins, n_chroma);
  t.taps = cached_table_build(pk + "_taps", [&] { return converted<T>(taps); });
  t.octaves = upload_octaves<T>(parsed, pk, plan.op);
  return t;
}

}  // namespace detail

// The table part of the CQT and chroma entry points: makes device `dev_id` current, checks the
// arguments and returns the plan's tables in the precision of `prec` (2: double, else float;
// the adjoint entries refuse 0). `classes` is null for the CQT entries.
template <CqtEntry E>
CqtTables cqt_tables(int dev_id, int n_levels, const py::list& octaves, const py::object& taps,
                     const py::object* classes, const std::string& plan_key, int n_bins, int n_chroma, int prec) {
  constexpr bool adjoint = E == CqtEntry::CqtAdjoint || E == CqtEntry::ChromaAdjoint;
  constexpr const char* op = E == CqtEntry::Cqt       ? "cqt"
                             : E == CqtEntry::Chroma  ? "chroma"
                             : E == CqtEntry::CqtAdjoint ? "cqt_adjoint"
                                                         : "chroma_adjoint";
  if (adjoint && prec == 0)
    throw std::invalid_argument("adjoint: half gradients compute in f32 - upcast the tensors (see _interop)");
  ensure_context(dev_id);
  if (n_levels < 1) detail::refuse(op, "n_levels must be >= 1, got " + std::to_string(n_levels));
  const detail::F64Array tp(taps);
  if (std::size_t(tp.size()) < kCqtTaps)
    detail::refuse(op, "taps must hold at least " + std::to_string(kCqtTaps) + " values, got " +
                           std::to_string(tp.size()));
  const CqtPlanShape plan{op, n_levels, n_bins};
  if (prec == 2) return detail::cqt_tables_t<E, double>(plan, octaves, tp, classes, n_chroma, plan_key + "_8");
  return detail::cqt_tables_t<E, float>(plan, octaves, tp, classes, n_chroma, plan_key + "_4");
}

}  // namespace welkor::cuda
