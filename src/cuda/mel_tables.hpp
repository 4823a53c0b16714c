#pragma once
// Mel filterbanks on the device: the sparse form of build_mel_csr, uploaded once per filterbank
// content, shape, n_fft, precision and half_io on each device. A filterbank is looked up by a
// hash of every weight and then compared weight by weight, so two filterbanks never share
// tables.
#include <cuda.h>
#include <pybind11/numpy.h>

#include <climits>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "core/half.hpp"
#include "cuda/table_cache.hpp"
#include "dsp/mel_csr.hpp"
#include "dsp/memo_key.hpp"

namespace welkor::cuda {

namespace py = pybind11;

// Device copy of a MelCsr. `w`, `w0`, `w1` hold binary16 patterns for single precision with
// half-precision input and output. The gradient kernels are exact only while
// max_bands_per_bin <= 2; their launchers refuse other filterbanks.
struct MelTables {
  CUdeviceptr lo = 0, off = 0, w = 0, b0 = 0, b1 = 0, w0 = 0, w1 = 0;
  int max_bands_per_bin = 0;
};

using Float64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The tables of a dense (n_mels, bins) float64 filterbank, built once per content, shape, n_fft,
// precision and half_io on each device. The reference stays valid for the life of the process.
template <class T>
const MelTables& mel_tables_for(const Float64Array& fb, int n_fft, bool half_io) {
  std::lock_guard<std::recursive_mutex> lock(g_mu);
  static CheckedMemo<std::pair<int, std::size_t>, MelTables> memo;
  const py::ssize_t n_mels = fb.shape(0), nb = fb.shape(1);
  if (n_mels > INT_MAX || nb > INT_MAX || (nb > 0 && n_mels > INT_MAX / nb))
    throw std::invalid_argument("mel: filterbank of " + std::to_string(n_mels) + " x " + std::to_string(nb) +
                                " weights exceeds the limit of " + std::to_string(INT_MAX));
  const double* data = fb.data();
  const std::size_t id = fb_id(data, n_mels, nb);
  const std::pair<int, std::size_t> key{pool_device(),
                                        hash_chain(0x88, static_cast<long long>(id), n_fft, sizeof(T), half_io)};
  // The shape, then every weight: a key collision can never hand out another filterbank's tables.
  const long long shape[2] = {n_mels, nb};
  std::string content = bytes_of(shape, 2) + bytes_of(data, std::size_t(n_mels) * std::size_t(nb));
  if (const MelTables* t = memo.find(key, content)) return *t;

  const MelCsr<T> csr = build_mel_csr<T>(data, int(n_mels), int(nb));
  char base[96];
  std::snprintf(base, sizeof base, "fbt_%016llx_%d_%d_%zu_%d", static_cast<unsigned long long>(key.second),
                int(n_mels), n_fft, sizeof(T), int(half_io));
  std::string prefix = base;
  if (std::size_t index = memo.next_index(key)) prefix += "_c" + std::to_string(index);
  auto put = [&](const char* suffix, const auto& v) {
    return cached_table(prefix + suffix, v.data(), v.size() * sizeof(v[0]));
  };
  MelTables t;
  t.lo = put("_lo", csr.lo);
  t.off = put("_off", csr.off);
  t.b0 = put("_b0", csr.b0);
  t.b1 = put("_b1", csr.b1);
  bool stored = false;
  if constexpr (std::is_same_v<T, float>) {
    if (half_io) {
      t.w = put("_w", half_vec(csr.w));
      t.w0 = put("_w0", half_vec(csr.w0));
      t.w1 = put("_w1", half_vec(csr.w1));
      stored = true;
    }
  }
  if (!stored) {
    t.w = put("_w", csr.w);
    t.w0 = put("_w0", csr.w0);
    t.w1 = put("_w1", csr.w1);
  }
  t.max_bands_per_bin = csr.max_bands_per_bin;
  return memo.insert(key, std::move(content), t);
}

}  // namespace welkor::cuda
