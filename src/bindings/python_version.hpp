#pragma once
// The import-time interpreter check of both modules: the runtime version string must begin with
// the compiled "major.minor" and must not continue with another digit ("3.11.4" matches "3.11",
// "3.110" does not).
#include <cstring>

namespace welkor {

inline bool python_version_matches(const char* compiled, const char* runtime) {
  const size_t len = std::strlen(compiled);
  if (std::strncmp(runtime, compiled, len) != 0) return false;
  return !(runtime[len] >= '0' && runtime[len] <= '9');
}

}  // namespace welkor
