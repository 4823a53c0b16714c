#pragma once
// Wide lane values of the tile engine: one value holds the same element of 8 double or 16 float
// rows, as two 256-bit registers. Every operation acts on both halves alike; lanes never mix.
#include <immintrin.h>

#include <type_traits>

namespace welkor::simd {

struct v8d {
  __m256d a, b;
};

struct v16f {
  __m256 a, b;
};

// Half of a wide value (one 256-bit register): the passes may work on the two halves of a tile
// one after the other, which needs half the registers and gives the same results lane by lane;
// it is also the value of a half-wide tile.
struct v4d {
  __m256d a;
};
struct v8f {
  __m256 a;
};

// The wide type of a working precision and its lane count.
template <typename T>
struct wide_of;
template <>
struct wide_of<double> {
  using type = v8d;
  using half = v4d;
  static constexpr int lanes = 8;
};
template <>
struct wide_of<float> {
  using type = v16f;
  using half = v8f;
  static constexpr int lanes = 16;
};
template <typename T>
using wide_t = typename wide_of<T>::type;
template <typename T>
using half_t = typename wide_of<T>::half;
// The value of V lanes of T: the wide value or its half.
template <typename T, int V>
using lanes_t = std::conditional_t<V == wide_of<T>::lanes, wide_t<T>, half_t<T>>;

// Unaligned loads and stores of V consecutive values.
inline v8d load(const double* p) { return {_mm256_loadu_pd(p), _mm256_loadu_pd(p + 4)}; }
inline v16f load(const float* p) { return {_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)}; }
inline v4d load_half(const double* p) { return {_mm256_loadu_pd(p)}; }
inline v8f load_half(const float* p) { return {_mm256_loadu_ps(p)}; }
// A wide or half value W of lanes from p.
template <typename W, typename S>
inline W load_lanes(const S* p) {
  if constexpr (std::is_same_v<W, half_t<S>>)
    return load_half(p);
  else
    return load(p);
}
inline void store(double* p, v4d x) { _mm256_storeu_pd(p, x.a); }
inline void store(float* p, v8f x) { _mm256_storeu_ps(p, x.a); }
inline void store(double* p, v8d x) {
  _mm256_storeu_pd(p, x.a);
  _mm256_storeu_pd(p + 4, x.b);
}
inline void store(float* p, v16f x) {
  _mm256_storeu_ps(p, x.a);
  _mm256_storeu_ps(p + 8, x.b);
}

// One scalar in every lane.
inline v8d bcast(double s) {
  const __m256d v = _mm256_set1_pd(s);
  return {v, v};
}
inline v16f bcast(float s) {
  const __m256 v = _mm256_set1_ps(s);
  return {v, v};
}

// One scalar in every lane of a half.
inline v4d bcast_half(double s) { return {_mm256_set1_pd(s)}; }
inline v8f bcast_half(float s) { return {_mm256_set1_ps(s)}; }

// A double constant in every lane of W, rounded to W's precision.
template <typename W>
W splat(double s);
template <>
inline v8d splat<v8d>(double s) {
  return bcast(s);
}
template <>
inline v16f splat<v16f>(double s) {
  return bcast(static_cast<float>(s));
}
template <>
inline v4d splat<v4d>(double s) {
  return bcast_half(s);
}
template <>
inline v8f splat<v8f>(double s) {
  return bcast_half(static_cast<float>(s));
}

template <typename W>
W zero();
template <>
inline v8d zero<v8d>() {
  return {_mm256_setzero_pd(), _mm256_setzero_pd()};
}
template <>
inline v16f zero<v16f>() {
  return {_mm256_setzero_ps(), _mm256_setzero_ps()};
}
template <>
inline v4d zero<v4d>() {
  return {_mm256_setzero_pd()};
}
template <>
inline v8f zero<v8f>() {
  return {_mm256_setzero_ps()};
}

inline v8d operator+(v8d x, v8d y) { return {_mm256_add_pd(x.a, y.a), _mm256_add_pd(x.b, y.b)}; }
inline v8d operator-(v8d x, v8d y) { return {_mm256_sub_pd(x.a, y.a), _mm256_sub_pd(x.b, y.b)}; }
inline v8d operator*(v8d x, v8d y) { return {_mm256_mul_pd(x.a, y.a), _mm256_mul_pd(x.b, y.b)}; }
inline v16f operator+(v16f x, v16f y) { return {_mm256_add_ps(x.a, y.a), _mm256_add_ps(x.b, y.b)}; }
inline v16f operator-(v16f x, v16f y) { return {_mm256_sub_ps(x.a, y.a), _mm256_sub_ps(x.b, y.b)}; }
inline v16f operator*(v16f x, v16f y) { return {_mm256_mul_ps(x.a, y.a), _mm256_mul_ps(x.b, y.b)}; }

inline v4d operator+(v4d x, v4d y) { return {_mm256_add_pd(x.a, y.a)}; }
inline v4d operator-(v4d x, v4d y) { return {_mm256_sub_pd(x.a, y.a)}; }
inline v4d operator*(v4d x, v4d y) { return {_mm256_mul_pd(x.a, y.a)}; }
inline v8f operator+(v8f x, v8f y) { return {_mm256_add_ps(x.a, y.a)}; }
inline v8f operator-(v8f x, v8f y) { return {_mm256_sub_ps(x.a, y.a)}; }
inline v8f operator*(v8f x, v8f y) { return {_mm256_mul_ps(x.a, y.a)}; }

// fma(x, y, z) = x*y + z and fnma(x, y, z) = z - x*y, each with a single rounding.
inline v8d fma(v8d x, v8d y, v8d z) {
  return {_mm256_fmadd_pd(x.a, y.a, z.a), _mm256_fmadd_pd(x.b, y.b, z.b)};
}
inline v8d fnma(v8d x, v8d y, v8d z) {
  return {_mm256_fnmadd_pd(x.a, y.a, z.a), _mm256_fnmadd_pd(x.b, y.b, z.b)};
}
inline v16f fma(v16f x, v16f y, v16f z) {
  return {_mm256_fmadd_ps(x.a, y.a, z.a), _mm256_fmadd_ps(x.b, y.b, z.b)};
}
inline v16f fnma(v16f x, v16f y, v16f z) {
  return {_mm256_fnmadd_ps(x.a, y.a, z.a), _mm256_fnmadd_ps(x.b, y.b, z.b)};
}

inline v4d fma(v4d x, v4d y, v4d z) { return {_mm256_fmadd_pd(x.a, y.a, z.a)}; }
inline v4d fnma(v4d x, v4d y, v4d z) { return {_mm256_fnmadd_pd(x.a, y.a, z.a)}; }
inline v8f fma(v8f x, v8f y, v8f z) { return {_mm256_fmadd_ps(x.a, y.a, z.a)}; }
inline v8f fnma(v8f x, v8f y, v8f z) { return {_mm256_fnmadd_ps(x.a, y.a, z.a)}; }

}  // namespace welkor::simd
