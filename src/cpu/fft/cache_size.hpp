#pragma once
// The size of the last-level cache the engine's threads share, read once. The kernel's cache
// description of the first CPU comes first: it gives the cache shared by the cores that share it
// (8 MiB on a virtual machine of eight EPYC cores, where the C library's sysconf reports the
// socket's 64 MiB); sysconf is the fallback where that description is missing.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

namespace welkor::cpu_engine {

// Bytes of one cache line on the x86-64 cores the engine targets.
constexpr size_t kCacheLineBytes = 64;

namespace detail {

// "8192K", "32M" or a plain count of bytes; 0 for anything else.
inline uint64_t parse_cache_size(const std::string& s) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return 0;  // stoull would take "-1" and " 1"
  size_t used = 0;
  uint64_t v = 0;
  try {
    v = std::stoull(s, &used);
  } catch (...) {
    return 0;
  }
  const std::string unit = s.substr(used);
  if (unit.empty()) return v;
  if (unit == "K") return v << 10;
  if (unit == "M") return v << 20;
  return 0;
}

// The size of the highest cache level the kernel describes for CPU 0, or 0.
inline uint64_t sysfs_last_level_cache_bytes() {
  int best_level = 0;
  uint64_t bytes = 0;
  for (int i = 0; i < 8; ++i) {
    const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(i) + "/";
    std::ifstream level_file(dir + "level"), size_file(dir + "size");
    int level = 0;
    std::string size;
    if (!(level_file >> level) || !(size_file >> size)) continue;
    if (level > best_level) best_level = level, bytes = parse_cache_size(size);
  }
  return bytes;
}

}  // namespace detail

// Bytes of the last-level cache, 0 when neither source tells.
inline uint64_t last_level_cache_bytes() {
  static const uint64_t bytes = [] {
    if (const uint64_t b = detail::sysfs_last_level_cache_bytes()) return b;
    const long llc = sysconf(_SC_LEVEL3_CACHE_SIZE);
    return llc > 0 ? static_cast<uint64_t>(llc) : uint64_t{0};
  }();
  return bytes;
}

}  // namespace welkor::cpu_engine
