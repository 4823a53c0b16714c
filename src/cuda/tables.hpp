#pragma once
// The device tables the generated kernels read that are named by sizes alone: twiddles (with
// the Rader constants of a large prime factor) and DCT matrices, each built on the host in double precision
// once per key and device and kept for the life of the process (see table_cache.hpp).
#include <cuda.h>

#include <complex>
#include <cstdio>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "codegen/schedule.hpp"
#include "cuda/table_cache.hpp"
#include "dsp/dct.hpp"
#include "dsp/memo_key.hpp"
#include "dsp/twiddles.hpp"

namespace welkor::cuda {

// ---- twiddles ---------------------------------------------------------------------------------

// Uploads the twiddle table of kernels of tag `tag` and length `n`. Double-precision kernels read
// `table`; single-precision kernels compute their twiddles and get one complex zero, shared by
// every request of the tag and length.
template <class T>
CUdeviceptr twiddle_table(char tag, int n, const std::vector<std::complex<double>>& table) {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>);
  char key[64];
  if constexpr (std::is_same_v<T, double>) {
    std::snprintf(key, sizeof key, "tw%c_%d_%zu_%zu", tag, n, table.size(), sizeof(T));
    return cached_table(key, table.data(), table.size() * sizeof(table[0]));
  } else {
    static const std::complex<float> zero{};
    std::snprintf(key, sizeof key, "tw%c_%d_%zu_%zu", tag, n, std::size_t(1), sizeof(T));
    return cached_table(key, &zero, sizeof zero);
  }
}

namespace detail {

// Memoised twiddle table: `host` runs (in double only) on the first request for `key`.
template <class T, class Host>
CUdeviceptr twiddle_memo(std::size_t key, char tag, int n, Host host) {
  return memo_ptr(key, [&] {
    if constexpr (std::is_same_v<T, double>) return twiddle_table<T>(tag, n, host());
    else return twiddle_table<T>(tag, n, {});
  });
}

// Length and Rader prime of the full table of an STFT-family kernel of frame n_fft: an odd frame
// is transformed at twice its length, an even one as n_fft/2 complex points.
inline std::pair<int, int> stft_table_shape(int n_fft) {
  if (n_fft % 2) return {2 * n_fft, codegen::rader_prime_of(n_fft)};
  return {n_fft, codegen::rader_prime_of(n_fft / 2)};
}

}  // namespace detail

// Twiddles of the FFT kernels of length D, with the Rader blocks of prime rader_p (0: none).
template <class T>
CUdeviceptr fft_lut(int D, int rader_p) {
  return detail::twiddle_memo<T>(hash_chain(0x23, D, sizeof(T), 'f', rader_p), 'f', D,
                                 [&] { return full_twiddles<double>(D, rader_p); });
}

// Twiddles of the fused STFT and mel kernels.
template <class T>
CUdeviceptr stft_lut(int n_fft) {
  return detail::twiddle_memo<T>(hash_chain(0x21, n_fft, sizeof(T), 's'), 's', n_fft, [&] {
    if ((n_fft & (n_fft - 1)) == 0) return pow2_twiddles<double>(n_fft);
    const auto [L, p] = detail::stft_table_shape(n_fft);
    return full_twiddles<double>(L, p);
  });
}

// Twiddles of the ISTFT kernels (no power-of-two layout).
template <class T>
CUdeviceptr istft_lut(int n_fft) {
  return detail::twiddle_memo<T>(hash_chain(0x22, n_fft, sizeof(T), 'i'), 'i', n_fft, [&] {
    const auto [L, p] = detail::stft_table_shape(n_fft);
    return full_twiddles<double>(L, p);
  });
}

// Twiddles of the fused adjoint kernels: length 2 n_fft with the Rader blocks of n_fft's prime.
template <class T>
CUdeviceptr adjoint_lut(int n_fft) {
  return detail::twiddle_memo<T>(hash_chain(0x23, n_fft, sizeof(T), 'a'), 'a', n_fft, [&] {
    return full_twiddles<double>(2 * n_fft, codegen::rader_prime_of(n_fft));
  });
}

// ---- DCT ----------------------------------------------------------------------------------------

// The n_out x n_in DCT-II matrix (row-major, liftered when lifter > 0) of the cepstra kernels.
template <class T>
CUdeviceptr dct_table_for(int n_out, int n_in, double lifter) {
  const std::string key = "dct_" + std::to_string(n_out) + "_" + std::to_string(n_in) + "_" + eps_key(lifter) +
                          "_" + std::to_string(sizeof(T));
  return cached_table_build(key, [&] { return dct_rows<T>(n_out, n_in, lifter); });
}

}  // namespace welkor::cuda
