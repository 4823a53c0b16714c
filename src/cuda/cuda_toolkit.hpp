#pragma once
// The CUDA toolkit's header directory, which NVRTC needs for the half-precision header. Runs on
// every compilation (no cache); only the versioned default directory is looked for on disk, and
// the version-based candidates are skipped when NVRTC's version cannot be had.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cuda/nvrtc_dl.hpp"

namespace welkor::cuda {

inline std::string cuda_toolkit_include() {
  if (const char* v = std::getenv("WELKOR_CUDA_INCLUDE")) return v;
  int maj = 0, min = 0;
  const nvrtc_dl::Api* nv = nvrtc_dl::try_load();
  if (nv && nv->Version(&maj, &min) == NVRTC_SUCCESS && maj > 0) {
    char var[64];
    std::snprintf(var, sizeof var, "CUDA_PATH_V%d_%d", maj, min);
    if (const char* v = std::getenv(var)) return std::string(v) + "/include";
    char dir[64];
    std::snprintf(dir, sizeof dir, "/usr/local/cuda-%d.%d/include", maj, min);
    std::error_code ec;
    if (std::filesystem::exists(dir, ec)) return dir;
  }
  if (const char* v = std::getenv("CUDA_PATH")) return std::string(v) + "/include";
  if (const char* v = std::getenv("CUDA_HOME")) return std::string(v) + "/include";
  return "/usr/local/cuda/include";
}

}  // namespace welkor::cuda
