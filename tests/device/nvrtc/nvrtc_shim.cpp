// NVRTC for emulated runs: found first on the library path under NVRTC's own file name, it
// compiles every program with the real NVRTC (so text a GPU would refuse fails here too, with
// NVRTC's log) and hands out, as the cubin, a module image of the kernel text that the stand-in
// driver can run.
#include <dlfcn.h>
#include <nvrtc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "welkor_emu/image.hpp"

#ifndef WELKOR_EMU_REAL_NVRTC
#error "WELKOR_EMU_REAL_NVRTC must name the real NVRTC library"
#endif

struct _nvrtcProgram {
  nvrtcProgram real;
  std::string text;
  std::string image;  // empty until a compilation succeeded
  bool has_cubin;
};

namespace {

struct Real {
  decltype(&nvrtcVersion) Version;
  decltype(&nvrtcGetErrorString) GetErrorString;
  decltype(&nvrtcCreateProgram) CreateProgram;
  decltype(&nvrtcDestroyProgram) DestroyProgram;
  decltype(&nvrtcCompileProgram) CompileProgram;
  decltype(&nvrtcGetProgramLogSize) GetProgramLogSize;
  decltype(&nvrtcGetProgramLog) GetProgramLog;
  decltype(&nvrtcGetCUBINSize) GetCUBINSize;
  bool ok;
};

// The real library, by path (WELKOR_EMU_NVRTC or the toolkit's), never this file again.
const Real& real() {
  static const Real r = [] {
    Real x{};
    const char* env = std::getenv("WELKOR_EMU_NVRTC");
    const char* path = env && *env ? env : WELKOR_EMU_REAL_NVRTC;
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      std::fprintf(stderr, "welkor-emu: cannot load the real NVRTC %s: %s\n", path, dlerror());
      return x;
    }
    auto sym = [h](const char* name) { return dlsym(h, name); };
    x.Version = reinterpret_cast<decltype(x.Version)>(sym("nvrtcVersion"));
    x.GetErrorString = reinterpret_cast<decltype(x.GetErrorString)>(sym("nvrtcGetErrorString"));
    x.CreateProgram = reinterpret_cast<decltype(x.CreateProgram)>(sym("nvrtcCreateProgram"));
    x.DestroyProgram = reinterpret_cast<decltype(x.DestroyProgram)>(sym("nvrtcDestroyProgram"));
    x.CompileProgram = reinterpret_cast<decltype(x.CompileProgram)>(sym("nvrtcCompileProgram"));
    x.GetProgramLogSize = reinterpret_cast<decltype(x.GetProgramLogSize)>(sym("nvrtcGetProgramLogSize"));
    x.GetProgramLog = reinterpret_cast<decltype(x.GetProgramLog)>(sym("nvrtcGetProgramLog"));
    x.GetCUBINSize = reinterpret_cast<decltype(x.GetCUBINSize)>(sym("nvrtcGetCUBINSize"));
    x.ok = x.Version && x.GetErrorString && x.CreateProgram && x.DestroyProgram && x.CompileProgram &&
           x.GetProgramLogSize && x.GetProgramLog && x.GetCUBINSize && x.Version != &nvrtcVersion;
    if (!x.ok) std::fprintf(stderr, "welkor-emu: %s is not a usable NVRTC\n", path);
    return x;
  }();
  return r;
}

// The real architecture named by the options ("--gpu-architecture=sm_86", "-arch=sm_86" or
// "-arch sm_86"), as 10 * major + minor; 0 when there is none.
unsigned target_arch(int n, const char* const* opts) {
  for (int i = 0; i < n; ++i) {
    std::string o = opts[i];
    for (const char* flag : {"--gpu-architecture=", "-arch=", "--gpu-architecture", "-arch"}) {
      if (o.rfind(flag, 0) != 0) continue;
      std::string v = o.substr(std::strlen(flag));
      if (v.empty() && i + 1 < n) v = opts[i + 1];
      if (v.rfind("sm_", 0) == 0) return unsigned(std::strtoul(v.c_str() + 3, nullptr, 10));
      break;
    }
  }
  return 0;
}

}  // namespace

extern "C" {

nvrtcResult nvrtcVersion(int* major, int* minor) {
  return real().ok ? real().Version(major, minor) : NVRTC_ERROR_INTERNAL_ERROR;
}

const char* nvrtcGetErrorString(nvrtcResult result) {
  return real().ok ? real().GetErrorString(result) : "NVRTC_ERROR_INTERNAL_ERROR";
}

nvrtcResult nvrtcCreateProgram(nvrtcProgram* prog, const char* src, const char* name, int num_headers,
                               const char* const* headers, const char* const* include_names) {
  if (!real().ok) return NVRTC_ERROR_INTERNAL_ERROR;
  if (!prog || !src) return NVRTC_ERROR_INVALID_INPUT;
  nvrtcProgram inner = nullptr;
  nvrtcResult r = real().CreateProgram(&inner, src, name, num_headers, headers, include_names);
  if (r != NVRTC_SUCCESS) return r;
  *prog = new _nvrtcProgram{inner, src, std::string(), false};
  return NVRTC_SUCCESS;
}

nvrtcResult nvrtcDestroyProgram(nvrtcProgram* prog) {
  if (!prog || !*prog) return NVRTC_ERROR_INVALID_PROGRAM;
  nvrtcResult r = real().DestroyProgram(&(*prog)->real);
  delete *prog;
  *prog = nullptr;
  return r;
}

nvrtcResult nvrtcCompileProgram(nvrtcProgram prog, int num_options, const char* const* options) {
  if (!prog) return NVRTC_ERROR_INVALID_PROGRAM;
  nvrtcResult r = real().CompileProgram(prog->real, num_options, options);
  if (r != NVRTC_SUCCESS) return r;
  std::size_t real_cubin = 0;
  prog->has_cubin = real().GetCUBINSize(prog->real, &real_cubin) == NVRTC_SUCCESS && real_cubin > 0;
  prog->image = welkor::emu::make_image(prog->text, target_arch(num_options, options));
  return NVRTC_SUCCESS;
}

nvrtcResult nvrtcGetProgramLogSize(nvrtcProgram prog, size_t* size) {
  return prog ? real().GetProgramLogSize(prog->real, size) : NVRTC_ERROR_INVALID_PROGRAM;
}

nvrtcResult nvrtcGetProgramLog(nvrtcProgram prog, char* log) {
  return prog ? real().GetProgramLog(prog->real, log) : NVRTC_ERROR_INVALID_PROGRAM;
}

// A cubin exists exactly when the real compilation produced one (a real architecture was asked
// for); otherwise the real library's own answer is returned.
nvrtcResult nvrtcGetCUBINSize(nvrtcProgram prog, size_t* size) {
  if (!prog) return NVRTC_ERROR_INVALID_PROGRAM;
  if (!size) return NVRTC_ERROR_INVALID_INPUT;
  if (!prog->has_cubin) return real().GetCUBINSize(prog->real, size);
  *size = prog->image.size();
  return NVRTC_SUCCESS;
}

nvrtcResult nvrtcGetCUBIN(nvrtcProgram prog, char* cubin) {
  if (!prog) return NVRTC_ERROR_INVALID_PROGRAM;
  if (!cubin) return NVRTC_ERROR_INVALID_INPUT;
  if (!prog->has_cubin) return NVRTC_ERROR_INVALID_INPUT;
  std::memcpy(cubin, prog->image.data(), prog->image.size());
  return NVRTC_SUCCESS;
}

}  // extern "C"
