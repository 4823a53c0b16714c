#pragma once
// What a test of the stand-in needs of a host program: the driver made ready on a device, NVRTC
// loaded by file name as the runtime loads it, kernel text compiled for the device and loaded.
#include <cuda.h>

#include <string>

extern "C" {
unsigned long long welkor_emu_call_count(const char* name);
int welkor_emu_reset(void);
const char* welkor_emu_last_error(void);
}

namespace welkor::emu::test {

// Status of the NVRTC compilation, its log, and on success the loaded module.
struct Compiled {
  int nvrtc_status = -1;
  std::string log;
  CUresult load_status = CUDA_ERROR_UNKNOWN;
  CUmodule module = nullptr;
};

// cuInit, then the primary context of `device` made current; returns the first failing status.
CUresult open_device(int device = 0);

// Compiles `text` with NVRTC for the current device's architecture (or `arch` when not 0) and
// loads the image with cuModuleLoadData.
Compiled compile(const std::string& text, int arch = 0);

CUfunction function(CUmodule m, const char* name);

// Re-reads the stand-in's environment after the given variables were changed (null unsets).
void reconfigure(std::initializer_list<std::pair<const char*, const char*>> vars);

}  // namespace welkor::emu::test
