#pragma once
// The emulated machine, read from the test layer's environment variables.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "driver/block_runner.hpp"

namespace welkor::emu {

struct Config {
  int devices = 1;
  int cc_major = 8, cc_minor = 6;
  int smem_optin = 0;          // opt-in dynamic shared memory per block, bytes
  long long l2_bytes = 4 << 20;
  ThreadOrder order = ThreadOrder::Forward;
  unsigned seed = 1;
  unsigned workers = 1;
  std::string error;           // why the configuration is unusable; empty when it is fine
};

namespace config_detail {

inline bool parse_int(const char* s, long long lo, long long hi, long long& out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s, &end, 10);
  if (errno || *end || v < lo || v > hi) return false;
  out = v;
  return true;
}

// The opt-in shared memory per block of the real parts of each architecture.
inline int default_smem_optin(int major, int minor) {
  if (major == 7) return 65536;
  if (major == 8 && minor == 0) return 166912;
  if (major >= 9 && minor == 0) return 232448;
  return 101376;
}

}  // namespace config_detail

// WELKOR_EMU_DEVICES (count, 0 for a machine without a device), WELKOR_EMU_CC ("major.minor",
// at least 7.5), WELKOR_EMU_SMEM_OPTIN (bytes), WELKOR_EMU_L2_BYTES, WELKOR_EMU_THREAD_ORDER
// (forward, reverse or random[:seed]) and WELKOR_EMU_THREADS (OS threads that run blocks).
inline Config read_config() {
  using namespace config_detail;
  Config c;
  long long v;
  auto bad = [&](const char* var, const char* val) {
    c.error = std::string("invalid ") + var + "=" + val;
    return c;
  };
  if (const char* s = std::getenv("WELKOR_EMU_DEVICES")) {
    if (!parse_int(s, 0, 64, v)) return bad("WELKOR_EMU_DEVICES", s);
    c.devices = int(v);
  }
  if (const char* s = std::getenv("WELKOR_EMU_CC")) {
    int major = 0, minor = 0;
    char tail = 0;
    if (std::sscanf(s, "%d.%d%c", &major, &minor, &tail) != 2 || minor < 0 || minor > 9 ||
        major * 10 + minor < 75)
      return bad("WELKOR_EMU_CC", s);
    c.cc_major = major;
    c.cc_minor = minor;
  }
  c.smem_optin = default_smem_optin(c.cc_major, c.cc_minor);
  if (const char* s = std::getenv("WELKOR_EMU_SMEM_OPTIN")) {
    if (!parse_int(s, 0, 1 << 30, v)) return bad("WELKOR_EMU_SMEM_OPTIN", s);
    c.smem_optin = int(v);
  }
  if (const char* s = std::getenv("WELKOR_EMU_L2_BYTES")) {
    if (!parse_int(s, 0, 1ll << 40, v)) return bad("WELKOR_EMU_L2_BYTES", s);
    c.l2_bytes = v;
  }
  if (const char* s = std::getenv("WELKOR_EMU_THREAD_ORDER")) {
    if (!std::strcmp(s, "reverse")) {
      c.order = ThreadOrder::Reverse;
    } else if (!std::strncmp(s, "random", 6)) {
      c.order = ThreadOrder::Random;
      if (s[6] == ':' && parse_int(s + 7, 0, 0xffffffffll, v)) c.seed = unsigned(v);
      else if (s[6]) return bad("WELKOR_EMU_THREAD_ORDER", s);
    } else if (std::strcmp(s, "forward")) {
      return bad("WELKOR_EMU_THREAD_ORDER", s);
    }
  }
  c.workers = std::max(1u, std::thread::hardware_concurrency());
  if (const char* s = std::getenv("WELKOR_EMU_THREADS")) {
    if (!parse_int(s, 1, 1024, v)) return bad("WELKOR_EMU_THREADS", s);
    c.workers = unsigned(v);
  }
  return c;
}

}  // namespace welkor::emu
