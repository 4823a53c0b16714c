#pragma once
// Hashes behind every memo key of the CUDA side and behind the names of the on-disk cubin files.
// The byte hash names files that later runs and other processes read: it must never change.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace welkor {

// FNV-1a with a start value of its own (not the usual offset basis).
inline std::uint64_t fnv1a_bytes(const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  std::uint64_t h = 0x14650fb0739d0383ull;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ull;
  return h;
}

inline std::uint64_t fnv1a(const std::string& s) { return fnv1a_bytes(s.data(), s.size()); }

inline std::size_t hash_mix(std::size_t seed, std::size_t v) {
  return seed ^ (v + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2));
}

// A key folded with hash_mix from a seed naming its kind, then each value in order; integers
// enter sign-extended to 64 bits.
template <class... V>
std::size_t hash_chain(std::size_t seed, V... values) {
  std::size_t h = seed;
  ((h = hash_mix(h, std::size_t(static_cast<long long>(values)))), ...);
  return h;
}

// The exact bits of a floating-point parameter, so that values printing alike never share a key.
inline std::string eps_key(double eps) {
  unsigned long long bits;
  std::memcpy(&bits, &eps, sizeof bits);
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", bits);
  return buf;
}

// Identity of a row-major n_mels x nb float64 filterbank: every value and the shape.
inline std::size_t fb_id(const double* fb, long long n_mels, long long nb) {
  const std::uint64_t bytes = std::uint64_t(n_mels) * std::uint64_t(nb) * sizeof(double);
  std::size_t h = fnv1a_bytes(fb, bytes);
  h = hash_mix(h, std::size_t(n_mels));
  return hash_mix(h, std::size_t(nb));
}

}  // namespace welkor
