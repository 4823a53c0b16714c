#pragma once
// Single precision to IEEE binary16, in software: round to nearest with ties to even, whatever
// the processor's rounding mode, so half-precision tables are the same on every machine.
#include <cstdint>
#include <cstring>
#include <vector>

namespace welkor {

inline std::uint16_t f32_to_f16(float f) {
  std::uint32_t x;
  std::memcpy(&x, &f, sizeof x);
  const std::uint16_t sign = std::uint16_t((x >> 16) & 0x8000u);
  const int e = int((x >> 23) & 0xffu);
  std::uint32_t m = x & 0x7fffffu;
  if (e == 255) return std::uint16_t(sign | 0x7c00u | (m ? 0x0200u : 0u));  // every NaN quiet
  const int eh = e - 112;  // rebias from 127 to 15
  if (eh > 30) return std::uint16_t(sign | 0x7c00u);
  if (eh <= 0) {
    if (eh < -10) return sign;
    m |= 0x800000u;
    const int s = 14 - eh;
    std::uint32_t h = m >> s;
    const std::uint32_t r = m & ((1u << s) - 1u);
    const std::uint32_t half = 1u << (s - 1);
    if (r > half || (r == half && (h & 1u))) ++h;
    return std::uint16_t(sign | h);
  }
  std::uint32_t h = (std::uint32_t(eh) << 10) | (m >> 13);
  const std::uint32_t r = x & 0x1fffu;
  if (r > 0x1000u || (r == 0x1000u && (h & 1u))) ++h;  // a mantissa carry raises the exponent
  return std::uint16_t(sign | h);
}

inline std::vector<std::uint16_t> half_vec(const std::vector<float>& v) {
  std::vector<std::uint16_t> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = f32_to_f16(v[i]);
  return out;
}

}  // namespace welkor
