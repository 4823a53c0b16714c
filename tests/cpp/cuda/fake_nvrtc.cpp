// A stand-in NVRTC for the loader and error-path tests. It reports version 12.4, records the
// options of the last compilation, fails the one call named by WELKOR_TEST_NVRTC_FAIL, and
// "compiles" every program to bytes that no driver loads. Built twice: complete, and without
// nvrtcGetCUBIN (WELKOR_FAKE_NVRTC_PARTIAL), as a library the loader must pass over.
#include <nvrtc.h>

#include <cstdlib>
#include <cstring>
#include <string>

struct _nvrtcProgram {};

namespace {
int g_live = 0;
std::string g_options;
constexpr char kLog[] = "fake log line\n";
constexpr char kCubin[] = "not a cubin at all";

bool fails(const char* call) {
  const char* f = std::getenv("WELKOR_TEST_NVRTC_FAIL");
  return f && std::strcmp(f, call) == 0;
}
}  // namespace

extern "C" {

int welkor_fake_nvrtc_live_programs() { return g_live; }
const char* welkor_fake_nvrtc_options() { return g_options.c_str(); }

nvrtcResult nvrtcVersion(int* major, int* minor) {
  *major = 12;
  *minor = 4;
  return NVRTC_SUCCESS;
}

const char* nvrtcGetErrorString(nvrtcResult r) { return r == NVRTC_SUCCESS ? "fake success" : "fake NVRTC error"; }

nvrtcResult nvrtcCreateProgram(nvrtcProgram* prog, const char*, const char*, int, const char* const*,
                               const char* const*) {
  if (fails("nvrtcCreateProgram")) return NVRTC_ERROR_OUT_OF_MEMORY;
  *prog = new _nvrtcProgram;
  ++g_live;
  return NVRTC_SUCCESS;
}

nvrtcResult nvrtcDestroyProgram(nvrtcProgram* prog) {
  delete *prog;
  *prog = nullptr;
  --g_live;
  return NVRTC_SUCCESS;
}

nvrtcResult nvrtcCompileProgram(nvrtcProgram, int n, const char* const* options) {
  g_options.clear();
  for (int i = 0; i < n; ++i) g_options += std::string(options[i]) + "|";
  return fails("nvrtcCompileProgram") ? NVRTC_ERROR_COMPILATION : NVRTC_SUCCESS;
}

nvrtcResult nvrtcGetProgramLogSize(nvrtcProgram, size_t* size) {
  *size = sizeof kLog;  // with the terminating NUL, as NVRTC counts it
  return NVRTC_SUCCESS;
}

nvrtcResult nvrtcGetProgramLog(nvrtcProgram, char* log) {
  std::memcpy(log, kLog, sizeof kLog);
  return NVRTC_SUCCESS;
}

nvrtcResult nvrtcGetCUBINSize(nvrtcProgram, size_t* size) {
  if (fails("nvrtcGetCUBINSize")) return NVRTC_ERROR_INVALID_INPUT;
  *size = sizeof kCubin;
  return NVRTC_SUCCESS;
}

#ifndef WELKOR_FAKE_NVRTC_PARTIAL
nvrtcResult nvrtcGetCUBIN(nvrtcProgram, char* cubin) {
  if (fails("nvrtcGetCUBIN")) return NVRTC_ERROR_INVALID_INPUT;
  std::memcpy(cubin, kCubin, sizeof kCubin);
  return NVRTC_SUCCESS;
}
#endif

}  // extern "C"
