// The frame adjoint driver and its fold against the explicit transpose of the forward framing,
// windowing and one-sided DFT (a dense matrix built from long-double DFTs), plus the single-bin
// rows of the Hermitian packing and the driver's empty, throwing and no-signal cases.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "../engine/engine_instances.hpp"
#include "cpu/ops/adjoint.hpp"

using namespace welkor::cpu;

namespace {

// Compares stft_adjoint_frames with a plain matrix product. A Framing carries one geometry to both
// sides: forward_matrix turns it into a dense matrix A, and adjoint_of runs the driver on a chosen
// gradient. The expected output is A transposed times that gradient, so the order of rows in A
// must match the order of bins in the gradient. The remaining tests call the driver directly to
// check recomputed spectra, runs without frames and a rule that throws.
struct Framing {
  int n_fft, hop;
  bool center;
  PadMode pad_mode;
  int64_t n, batch;
  int64_t frames() const {
    return (n + (center ? 2 * (n_fft / 2) : 0) - n_fft) / hop + 1;
  }
};

// The seed fixes the sequence, so a failing case repeats on the next run.
std::vector<double> random_vector(size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> d;
  std::vector<double> v(count);
  for (double& e : v) e = d(rng);
  return v;
}

// Dense matrix of the forward transform of one signal: row (t * half + k) * 2 + part gives the
// real (part 0) or imaginary (part 1) bin k of frame t as a function of the n samples.
std::vector<long double> forward_matrix(const Framing& f, const std::vector<double>& win) {
  const int half = f.n_fft / 2 + 1;
  const int64_t nf = f.frames(), pad = f.center ? f.n_fft / 2 : 0;
  std::vector<long double> A(static_cast<size_t>(nf * half * 2 * f.n), 0.0L);
  const long double two_pi = 2 * std::acos(-1.0L);
  for (int64_t t = 0; t < nf; ++t)
    for (int j = 0; j < f.n_fft; ++j) {
      // Position of frame sample j in the signal, negative inside the left padding: with n_fft 8
      // and center, frame 0 starts at -4.
      const int64_t p = t * f.hop - pad + j;
      int64_t s = p;
      if (p < 0 || p >= f.n) {
        // Constant padding reads zeros, which depend on no signal sample, so the matrix gets no
        // entry.
        if (f.pad_mode == PadMode::Constant) continue;
        s = reflect_index(p, f.n);
      }
      for (int k = 0; k < half; ++k) {
        // Reducing j * k modulo n_fft in integers keeps the angle below one turn, so large
        // products cost no precision in cos and sin.
        const long double a = two_pi * ((static_cast<int64_t>(j) * k) % f.n_fft) / f.n_fft;
        const size_t row = static_cast<size_t>((t * half + k) * 2);
        // Entries accumulate because reflection can bring several positions of one frame to the
        // same signal sample.
        A[row * f.n + s] += win[j] * std::cos(a);
        A[(row + 1) * f.n + s] -= win[j] * std::sin(a);
      }
    }
  return A;
}

// Runs the driver with a rule that hands out a fixed complex gradient G[item][bin].
std::vector<double> adjoint_of(const Framing& f, const std::vector<double>& win,
                               const std::vector<std::complex<double>>& G) {
  const int half = f.n_fft / 2 + 1;
  // NaN fails every near comparison, so a sample the driver leaves unwritten cannot pass
  // unnoticed.
  std::vector<double> gx(static_cast<size_t>(f.batch * f.n), std::nan(""));
  stft_adjoint_frames<double>(nullptr, f.batch, f.frames(), win, f.n_fft, f.hop, f.center,
                              f.pad_mode, f.n, false, gx.data(), [&] {
                                return [&](int64_t i, const std::complex<double>* X, double* gre,
                                           double* gim) {
                                  // This run passes a null signal and false for the spectrum flag,
                                  // so the rule must receive no spectrum.
                                  EXPECT_EQ(X, nullptr);
                                  for (int k = 0; k < half; ++k) {
                                    // Item i counts frames across the whole batch: frame t of
                                    // signal b is b * frames + t.
                                    gre[k] = G[i * half + k].real();
                                    gim[k] = G[i * half + k].imag();
                                  }
                                };
                              });
  return gx;
}

// Crosses odd and even sizes with short and long signals. Lengths 1 and 3 can be shorter than the
// padding, which makes reflection fold repeatedly, and a hop of n_fft + 2 can leave samples that
// no frame reads, whose gradient must be 0.
std::vector<Framing> framings() {
  std::vector<Framing> out;
  for (int n_fft : {1, 2, 5, 8, 16})
    for (int hop : {1, 3, n_fft, n_fft + 2})
      for (bool center : {false, true})
        for (PadMode pm : {PadMode::Constant, PadMode::Reflect})
          for (int64_t n : {int64_t{1}, int64_t{3}, int64_t{n_fft + 1}, int64_t{4 * n_fft + 7}}) {
            // Without padding such a signal holds no full frame, yet frames() can still return 1
            // because division truncates toward zero: n 3, n_fft 8, hop 10 gives -5 / 10 + 1 = 1.
            if (!center && n < n_fft) continue;
            out.push_back({n_fft, hop, center, pm, n, 2});
          }
  return out;
}

}  // namespace

TEST(FrameAdjoint, IsTheTransposeOfTheForward) {
  unsigned seed = 0;
  for (const Framing& f : framings()) {
    const int half = f.n_fft / 2 + 1;
    const int64_t nf = f.frames();
    const std::vector<double> win = random_vector(f.n_fft, ++seed);
    const std::vector<long double> A = forward_matrix(f, win);
    std::vector<std::complex<double>> G(static_cast<size_t>(f.batch * nf * half));
    const std::vector<double> g = random_vector(2 * G.size(), ++seed);
    // g stores real and imaginary parts alternately, in the row order of A. With half 5, the
    // imaginary part of bin 2 in frame 1 is row (5 + 2) * 2 + 1 = 15, which is also g[15] for
    // signal 0.
    for (size_t i = 0; i < G.size(); ++i) G[i] = {g[2 * i], g[2 * i + 1]};
    const std::vector<double> gx = adjoint_of(f, win, G);
    for (int64_t b = 0; b < f.batch; ++b) {
      long double scale = 0;
      std::vector<long double> want(f.n, 0.0L);
      for (int64_t r = 0; r < nf * half * 2; ++r) {
        const long double gr = g[2 * (b * nf * half) + r];
        for (int64_t s = 0; s < f.n; ++s) want[s] += A[r * f.n + s] * gr;
      }
      // The tolerance follows the largest expected sample, since cancellation can make one sample
      // far smaller than the terms summed into it; the added 1 keeps a floor when all are small.
      for (long double w : want) scale = std::max(scale, std::fabs(w));
      for (int64_t s = 0; s < f.n; ++s)
        ASSERT_NEAR(gx[b * f.n + s], static_cast<double>(want[s]), 1e-13 * (1 + scale))
            << "n_fft " << f.n_fft << " hop " << f.hop << " center " << f.center << " pad "
            << static_cast<int>(f.pad_mode) << " n " << f.n << " sample " << s;
    }
  }
}

TEST(FrameAdjoint, RecomputedSpectraReachTheRule) {
  // The rule G = X (the gradient of |X|^2 / 2) gives A^T A x.
  for (const Framing& f : {Framing{8, 3, true, PadMode::Reflect, 29, 3},
                           Framing{5, 2, true, PadMode::Constant, 4, 2},
                           Framing{33, 7, false, PadMode::Reflect, 400, 4}}) {
    const int half = f.n_fft / 2 + 1;
    const int64_t nf = f.frames();
    const std::vector<double> win = random_vector(f.n_fft, 7);
    const std::vector<double> x = random_vector(f.batch * f.n, 8);
    const std::vector<long double> A = forward_matrix(f, win);
    std::vector<double> gx(f.batch * f.n);
    // Here the signal is passed and the flag is true, so the driver has to hand each frame's
    // spectrum to the rule.
    stft_adjoint_frames<double>(x.data(), f.batch, nf, win, f.n_fft, f.hop, f.center, f.pad_mode,
                                f.n, true, gx.data(), [&] {
                                  return [&](int64_t, const std::complex<double>* X, double* gre,
                                             double* gim) {
                                    for (int k = 0; k < half; ++k) {
                                      gre[k] = X[k].real();
                                      gim[k] = X[k].imag();
                                    }
                                  };
                                });
    const int64_t rows = nf * half * 2;
    for (int64_t b = 0; b < f.batch; ++b) {
      // Applying A and then its transpose gives the expected value without forming the n by n
      // product. The first case has 10 frames of 5 bins, so Ax holds 100 rows.
      std::vector<long double> Ax(rows, 0.0L), want(f.n, 0.0L);
      for (int64_t r = 0; r < rows; ++r)
        for (int64_t s = 0; s < f.n; ++s) Ax[r] += A[r * f.n + s] * x[b * f.n + s];
      for (int64_t r = 0; r < rows; ++r)
        for (int64_t s = 0; s < f.n; ++s) want[s] += A[r * f.n + s] * Ax[r];
      for (int64_t s = 0; s < f.n; ++s)
        ASSERT_NEAR(gx[b * f.n + s], static_cast<double>(want[s]), 1e-11 * std::fabs(want[s]) + 1e-11)
            << f.n_fft << " sample " << s;
    }
  }
}

TEST(FrameAdjoint, SingleBinRows) {
  // One frame covering the signal exactly: gx is the frame gradient itself.
  struct Case {
    int n_fft, bin;
    bool imag;
  };
  const Case cases[] = {{8, 0, false}, {8, 0, true}, {8, 4, false}, {8, 4, true}, {8, 2, false},
                        {8, 2, true},  {5, 1, false}, {5, 2, true}, {1, 0, false}, {2, 1, false},
                        {2, 1, true}};
  for (const Case& c : cases) {
    const int half = c.n_fft / 2 + 1;
    const std::vector<double> win = random_vector(c.n_fft, 3);
    std::vector<std::complex<double>> G(half);
    G[c.bin] = c.imag ? std::complex<double>(0, 1) : std::complex<double>(1, 0);
    // With n equal to n_fft, hop 1 and no padding, frames() gives 0 / 1 + 1 = 1.
    const Framing f{c.n_fft, 1, false, PadMode::Constant, c.n_fft, 1};
    const std::vector<double> gx = adjoint_of(f, win, G);
    // Bin 0, and bin n_fft / 2 when n_fft is even, have no imaginary part for a real signal. An
    // odd size such as 5 has only bin 0 of this kind.
    const bool real_bin = c.bin == 0 || 2 * c.bin == c.n_fft;
    for (int j = 0; j < c.n_fft; ++j) {
      const double a = 2 * M_PI * j * c.bin / c.n_fft;
      double want = c.imag ? -std::sin(a) : std::cos(a);
      // The sine is zero here in exact arithmetic, but a rounded multiple of pi leaves a small
      // residue, so the expected value is set outright.
      if (c.imag && real_bin) want = 0;
      // Interior bins carry weight 1, not 2, because the transpose counts each stored bin once.
      // For n_fft 8, bin 2, real part, j 2, the angle is pi and the result is -win[2].
      EXPECT_NEAR(gx[j], want * win[j], 1e-15)
          << "n_fft " << c.n_fft << " bin " << c.bin << " imag " << c.imag << " j " << j;
    }
  }
}

TEST(FrameAdjoint, NoFramesWritesZeros) {
  // hop > n_fft with no frames would give the fold a negative covered length.
  for (int64_t batch : {0, 2}) {
    for (int64_t nf : {0, 3}) {
      // Leaves the pairs (0, 0), (0, 3) and (2, 0), each with no item to process.
      if (batch * nf != 0) continue;
      std::vector<double> gx(2 * 10, std::nan(""));
      // With nf 0, hop 9 and n_fft 4, (nf - 1) * hop + n_fft is -5.
      stft_adjoint_frames<double>(nullptr, batch, nf, std::vector<double>(4, 1.0), 4, 9, false,
                                  PadMode::Reflect, 10, false, gx.data(), [] {
                                    return [](int64_t, const std::complex<double>*, double*,
                                              double*) { FAIL() << "rule called"; };
                                  });
      // With batch 0 nothing is compared, and the case only shows that the rule is not called.
      for (int64_t i = 0; i < batch * 10; ++i) EXPECT_EQ(gx[i], 0.0);
    }
  }
}

TEST(FrameAdjoint, ThrowingRuleLeavesOutputUntouched) {
  // The fill of -7 marks untouched output and is exact in float, so the final check can use
  // equality.
  std::vector<float> gx(3 * 5000, -7.0f);
  const std::vector<float> win(64, 1.0f);
  EXPECT_THROW(stft_adjoint_frames<float>(nullptr, 3, 300, win, 64, 16, true, PadMode::Reflect,
                                          5000, false, gx.data(),
                                          [] {
                                            return [](int64_t i, const std::complex<float>*,
                                                      float* gre, float* gim) {
                                              // Of the 900 items, 517 is frame 217 of the second
                                              // signal, so the failure comes in the middle of the
                                              // batch.
                                              if (i == 517) throw std::runtime_error("rule");
                                              // 33 is 64 / 2 + 1, the bins of one frame.
                                              std::fill_n(gre, 33, 1.0f);
                                              std::fill_n(gim, 33, 1.0f);
                                            };
                                          }),
               std::runtime_error);
  for (float v : gx) ASSERT_EQ(v, -7.0f);
}
