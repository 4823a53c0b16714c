#pragma once
// Process-wide caches of immutable FFT tables, and the tile engine's shared twiddle table.
#include <complex>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/fork.hpp"
#include "cpu/fft/unit_roots.hpp"

namespace welkor::cpu_engine {

template <typename Tag, typename Key, typename Value>
struct TableCacheState {
  std::mutex mu;
  std::unordered_map<Key, std::unique_ptr<const Value>> cache;
};

// The table stored under `key`, built by `build()` (under the cache lock) on first use. Entries are
// never removed or changed, so references stay valid for the life of the process. Each thread also
// remembers the tables it has seen, so repeated lookups in per-tile loops take no lock.
template <typename Value, typename Tag = Value, typename Key, typename Build>
const Value& cached_table(Key key, Build&& build) {
  thread_local std::unordered_map<Key, const Value*> seen;
  if (auto hit = seen.find(key); hit != seen.end()) return *hit->second;
  auto& st = fork_safe_instance<TableCacheState<Tag, Key, Value>>();
  const Value* table;
  {
    std::lock_guard<std::mutex> lk(st.mu);
    auto it = st.cache.find(key);
    if (it == st.cache.end()) it = st.cache.emplace(key, std::make_unique<const Value>(build())).first;
    table = it->second.get();
  }
  seen.emplace(key, table);
  return *table;
}

struct TwiddleTag;

// exp(-2*pi*i*k/n) for k = 0 .. n-1, in double for both working precisions. Requires n >= 1.
inline const std::vector<std::complex<double>>& twiddle_cache(int n) {
  return cached_table<std::vector<std::complex<double>>, TwiddleTag>(n, [n] {
    std::vector<std::complex<double>> tw(static_cast<size_t>(n));
    const UnitRoots root(n);
    for (int k = 0; k < n; ++k) tw[static_cast<size_t>(k)] = root(-k);
    return tw;
  });
}

}  // namespace welkor::cpu_engine
