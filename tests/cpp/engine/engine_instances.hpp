#pragma once
// The CPU FFT engine's entry points, compiled once per flag set into the test library
// welkor_engine_instances (ENGINE in welkor_add_gtest) instead of in every test that reaches
// them: a test that instantiates the whole engine takes about two minutes to compile, with these
// declared here 10-25 seconds. Tests that run the engine's inner parts still compile those.
#include <complex>
#include <cstdint>
#include <memory>

#include "cpu/fft/c2c.hpp"
#include "cpu/fft/real.hpp"

#define WELKOR_ENGINE_C2C(T) \
  void fft_c2c<T>(const std::complex<T>*, std::complex<T>*, int64_t, const C2CRoute&)
#define WELKOR_ENGINE_RFFT(T) void rfft<T>(const T*, std::complex<T>*, int64_t, const RealRoute&)
#define WELKOR_ENGINE_IRFFT(T) void irfft<T>(const std::complex<T>*, T*, int64_t, const RealRoute&)
// The chirp-z plans, which transform their filters with the row engine.
#define WELKOR_ENGINE_BLUESTEIN(T) \
  std::unique_ptr<BluesteinPlan<T>> build_bluestein_plan<T>(int, bool, int, int, int)

namespace welkor::cpu_engine {
extern template WELKOR_ENGINE_C2C(float);
extern template WELKOR_ENGINE_C2C(double);
extern template WELKOR_ENGINE_RFFT(float);
extern template WELKOR_ENGINE_RFFT(double);
extern template WELKOR_ENGINE_IRFFT(float);
extern template WELKOR_ENGINE_IRFFT(double);
extern template WELKOR_ENGINE_BLUESTEIN(float);
extern template WELKOR_ENGINE_BLUESTEIN(double);
}  // namespace welkor::cpu_engine
