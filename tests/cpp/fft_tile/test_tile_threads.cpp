// Concurrent first use of the tile engine's shared tables (also built with the thread sanitizer).
#include <gtest/gtest.h>

#include <thread>

#include "tile_reference.hpp"

using namespace welkor::cpu_engine;
using namespace tile_test;

// Threads that meet the plan caches for the first time at once get the single-thread results.
TEST(TileThreads, ConcurrentFirstUseOfTheCaches) {
  const std::vector<int> lengths = {29 * 3, 31 * 2, 37, 41 * 4, 43, 53, 61, 67 * 2, 59, 13 * 7};
  std::vector<std::vector<std::vector<std::complex<double>>>> got(lengths.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < lengths.size(); ++i)
    threads.emplace_back([&, i] {
      got[i] = run_tile<double>(random_rows(8, lengths[i], 11u), i % 2 == 1, factorize_cpu(lengths[i]));
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < lengths.size(); ++i) {
    const auto again =
        run_tile<double>(random_rows(8, lengths[i], 11u), i % 2 == 1, factorize_cpu(lengths[i]));
    EXPECT_EQ(got[i], again) << "n = " << lengths[i];
    const auto ref = naive_dft(random_rows(8, lengths[i], 11u)[3], i % 2 == 1);
    EXPECT_LE(rel_rms(again[3], ref), error_bound<double>(lengths[i]));
  }
}
