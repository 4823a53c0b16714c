// Single passes driven by hand: a later pass (Ls > 1) with a twiddle table longer than n, and
// passes given fewer elements than their radix.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "tile_reference.hpp"

using namespace welkor::cpu_engine;
using namespace tile_test;

namespace {

using cd = std::complex<double>;
// A pass reads the split planes ar/ai and writes br/bi, with n elements in each lane. Ls is the
// product of the radices already applied: 1 for a first pass, 3 after a radix-3 pass. Erasing the
// type puts passes with the radix built in beside those that need r captured.
template <typename T>
using Pass = std::function<void(const T*, const T*, T*, T*, int n, int Ls, const cd* twn, int n_tw,
                                bool inverse)>;

// Every pass kind with its radix: fixed, symmetric prime, Rader, direct and generic small radix.
template <typename T>
std::vector<std::pair<int, Pass<T>>> all_passes() {
  constexpr int V = lanes<T>;
  // Static storage lets the lambda below use this buffer without capturing it, and keeps it alive
  // after the list is returned. Passes of one T share it, so they must run one after another.
  static std::vector<T> scratch;
  const auto prime = [](int r) -> Pass<T> {
    return [r](const T* ar, const T* ai, T* br, T* bi, int n, int Ls, const cd* twn, int n_tw,
               bool inv) {
      // The order of these tests matters: 11 and 13 are also at most 16 and would otherwise fall
      // into tpassR, which is meant here for 6 and 15.
      if (r == 11 || r == 13)
        tpass_prime_real<T, V>(ar, ai, br, bi, n, r, Ls, twn, n_tw, inv, prime_tab<T>(r), scratch);
      else if (r <= 16)
        tpassR<T, V>(ar, ai, br, bi, n, r, Ls, twn, n_tw, inv);
      else if (rader_ok(r))
        tpass_rader<T, V>(ar, ai, br, bi, n, r, Ls, twn, n_tw, inv, rader_plan<T>(r, inv), scratch);
      else
        tpass_prime<T, V>(ar, ai, br, bi, n, r, Ls, twn, n_tw, inv, scratch);
    };
  };
  return {{2, tpass2<T, V>},   {3, tpass3<T, V>},  {4, tpass4<T, V>},   {5, tpass5<T, V>},
          {7, tpass7<T, V>},   {9, tpass9<T, V>},  {16, tpass16<T, V>}, {25, tpass25<T, V>},
          {11, prime(11)},     {13, prime(13)},    {17, prime(17)},     {23, prime(23)},
          {47, prime(47)},     {6, prime(6)},      {15, prime(15)}};
}

// Radix 3 then radix r (Ls = 3) over n = 3r, with a table of 3n entries whose entry 0, never to
// be read, is NaN.
template <typename T>
void check_second_pass() {
  constexpr int V = lanes<T>;
  for (const auto& [r, pass] : all_passes<T>()) {
    const int n = 3 * r;
    // With r = 5, n is 15 and the table has 45 entries, so a pass has to step through it n_tw / n
    // = 3 times as fast. One that took n_tw to equal n would pick the wrong roots.
    const int n_tw = 3 * n;
    std::vector<cd> tw(n_tw);
    for (int k = 0; k < n_tw; ++k) tw[k] = std::polar(1.0, -6.283185307179586 * k / n_tw);
    // A NaN factor would spread to the outputs and to the error, and EXPECT_LE fails on NaN.
    tw[0] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
    const auto rows = random_rows(V, n, 300u + r);
    for (bool inverse : {false, true}) {
      std::vector<std::complex<T>> x;
      for (const auto& row : rows)
        for (const auto& v : row) x.emplace_back(static_cast<T>(v.real()), static_cast<T>(v.imag()));
      std::vector<T> planes(4 * V * n);
      T *ar = planes.data(), *ai = ar + V * n, *br = ai + V * n, *bi = br + V * n;
      tile_in(x.data(), 0, V, n, ar, ai);
      tpass3<T, V>(ar, ai, br, bi, n, 1, tw.data(), n_tw, inverse);
      // The first pass left its result in br/bi, so this one reads those and writes back to ar/ai,
      // where the check below looks.
      pass(br, bi, ar, ai, n, 3, tw.data(), n_tw, inverse);
      // The step visits the first and the last lane: 0 and 7 when V is 8. It needs V > 1, or the
      // loop would not advance.
      for (int v = 0; v < V; v += V - 1) {
        std::vector<std::complex<T>> y(n);
        for (int k = 0; k < n; ++k) y[k] = {ar[k * V + v], ai[k * V + v]};
        EXPECT_LE(rel_rms(y, naive_dft(rows[v], inverse)), error_bound<T>(n))
            << "radix " << r << " lane " << v << (inverse ? " inverse" : " forward");
      }
    }
  }
}

}  // namespace

TEST(TilePasses, LaterPassWithLongerTable) {
  check_second_pass<double>();
  check_second_pass<float>();
}

TEST(TilePasses, FewerElementsThanTheRadixWriteNothing) {
  constexpr int V = 8;
  const auto& tw = twiddle_cache(1);
  for (const auto& [r, pass] : all_passes<double>()) {
    // One element per lane cannot fill a butterfly of radix 2 or more. The marker -7 differs from
    // the input 1, so even a plain copy of the input would show.
    std::vector<double> src(2 * V, 1.0), dst(2 * V, -7.0);
    pass(src.data(), src.data() + V, dst.data(), dst.data() + V, 1, 1, tw.data(), 1, false);
    for (double d : dst) EXPECT_EQ(d, -7.0) << "radix " << r;
  }
}
