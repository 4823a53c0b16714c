#pragma once
// Switch for non-temporal (cache-bypassing) output stores. WELKOR_NT, read once, forces them
// on (any value not starting with '0', also empty) or off ('0...'); unset follows the hint that
// the transform now running stores when its output is large.
#include <atomic>
#include <cstdlib>

namespace welkor::cpu_engine {

inline std::atomic<bool>& nt_hint() {
  static std::atomic<bool> v{false};
  return v;
}

inline bool nt_stores_on() {
  static const int env = [] {
    const char* s = std::getenv("WELKOR_NT");
    if (!s) return -1;
    return s[0] == '0' ? 0 : 1;
  }();
  if (env < 0) return nt_hint().load(std::memory_order_relaxed);
  return env != 0;
}

}  // namespace welkor::cpu_engine
