#pragma once
// Analysis windows of the GPU frame operators, given from Python as a name or an array: parsing,
// a 64-bit identity for cache keys, whether a kernel computes the window itself, and the samples
// as a device table or a host vector. The samples always span the whole frame. A window given as
// an array is looked up by its identity and then compared sample by sample, so two arrays whose
// identities collide never share a table.
#include <cuda.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "codegen/backend.hpp"
#include "core/half.hpp"
#include "cuda/table_cache.hpp"
#include "dsp/memo_key.hpp"
#include "dsp/window.hpp"

namespace welkor::cuda {

namespace py = pybind11;

using cpu::parse_window;

namespace detail {

// A window argument read once: a named kind, or samples as a contiguous float64 vector.
struct WindowArg {
  bool named = false;
  cpu::Window kind = cpu::Window::Hann;
  std::vector<double> samples;

  std::uint64_t id() const {
    return named ? 1000 + std::uint64_t(kind) : fnv1a_bytes(samples.data(), samples.size() * sizeof(double));
  }
  // What a cache entry keyed by id() must match: the identity is exact for names only.
  std::string content() const { return named ? std::string("n") : "a" + bytes_of(samples.data(), samples.size()); }
  cpu::WindowSpec spec() const { return named ? cpu::WindowSpec(kind) : cpu::WindowSpec(samples); }
};

inline WindowArg read_window(const py::object& w) {
  WindowArg a;
  if (py::isinstance<py::str>(w)) {
    a.named = true;
    a.kind = parse_window(w.cast<std::string>());
    return a;
  }
  auto arr = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(w);
  if (!arr || arr.ndim() != 1) throw std::invalid_argument("window must be a name or a 1-D float array");
  a.samples.assign(arr.data(), arr.data() + arr.size());
  return a;
}

}  // namespace detail

inline cpu::WindowSpec window_arg(const py::object& w) { return detail::read_window(w).spec(); }

// 1000 + the kind for a name ("rect" and "boxcar" share 1006); the byte hash of the samples of
// an array.
inline std::uint64_t window_id(const py::object& w) { return detail::read_window(w).id(); }

// 1, 2, 3 when a single-precision kernel computes the named Hann, Hamming or Blackman window
// itself; 0 when it reads a table (double precision, arrays and the other names).
inline int win_kind_of(const py::object& w, codegen::Dtype dt) {
  if (dt == codegen::Dtype::F64 || !py::isinstance<py::str>(w)) return 0;
  switch (parse_window(w.cast<std::string>())) {
    case cpu::Window::Hann: return 1;
    case cpu::Window::Hamming: return 2;
    case cpu::Window::Blackman: return 3;
    default: return 0;
  }
}

// A device table holding `v`, shared by every request with the same samples on this device.
template <class E>
CUdeviceptr window_table(const std::vector<E>& v) {
  std::lock_guard<std::recursive_mutex> lock(g_mu);
  static CheckedMemo<std::pair<int, std::string>, CUdeviceptr> memo;
  char key[64];
  std::snprintf(key, sizeof key, "win_%016llx_%zu_%zu",
                static_cast<unsigned long long>(fnv1a_bytes(v.data(), v.size() * sizeof(E))), v.size(), sizeof(E));
  const std::pair<int, std::string> k{pool_device(), key};
  std::string content = bytes_of(v.data(), v.size());
  if (CUdeviceptr* p = memo.find(k, content)) return *p;
  std::string text = key;
  if (std::size_t index = memo.next_index(k)) text += "_c" + std::to_string(index);
  return memo.insert(k, std::move(content), cached_table(text, v.data(), v.size() * sizeof(E)));
}

// Device address of the n_fft window samples in T, or in binary16 for single precision with
// half-precision input and output.
template <class T>
CUdeviceptr window_table_for(const py::object& wobj, int n_fft, bool half_io) {
  const detail::WindowArg arg = detail::read_window(wobj);
  const std::size_t key = hash_chain(0x77, static_cast<long long>(arg.id()), n_fft, sizeof(T), half_io);
  return memo_ptr(key, arg.content(), [&]() -> CUdeviceptr {
    const std::vector<T> v = cpu::make_window<T>(arg.spec(), n_fft, n_fft);
    if constexpr (std::is_same_v<T, float>)
      if (half_io) return window_table(half_vec(v));
    return window_table(v);
  });
}

// The n_fft window samples on the host, built once per window and length; the reference stays
// valid for the life of the process.
template <class T>
const std::vector<T>& cached_window_samples(const py::object& wobj, int n_fft) {
  std::lock_guard<std::recursive_mutex> lock(g_mu);
  static auto* memo = new CheckedMemo<std::size_t, std::vector<T>>;  // never destroyed
  const detail::WindowArg arg = detail::read_window(wobj);
  const std::size_t key = hash_chain(0x57, static_cast<long long>(arg.id()), n_fft, sizeof(T));
  std::string content = arg.content();
  if (const std::vector<T>* v = memo->find(key, content)) return *v;
  return memo->insert(key, std::move(content), cpu::make_window<T>(arg.spec(), n_fft, n_fft));
}

}  // namespace welkor::cuda
