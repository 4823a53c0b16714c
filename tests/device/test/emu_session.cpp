/*
 * Drives the CUDA driver API and NVRTC the way a host program does, for tests to build on.
 * open_device must succeed before compile, which asks the current context for its architecture,
 * runs the text through NVRTC and loads the resulting image as a module. function then looks up
 * kernels in that module. reconfigure changes the environment and resets the driver, after which a
 * device has to be opened again.
 */
#include "test/emu_session.hpp"

#include <dlfcn.h>
#include <nvrtc.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace welkor::emu::test {

namespace {

struct Nvrtc {
  decltype(&nvrtcCreateProgram) create;
  decltype(&nvrtcCompileProgram) compile;
  decltype(&nvrtcGetProgramLogSize) log_size;
  decltype(&nvrtcGetProgramLog) log;
  decltype(&nvrtcGetCUBINSize) cubin_size;
  decltype(&nvrtcGetCUBIN) cubin;
  decltype(&nvrtcDestroyProgram) destroy;
};

// By file name, found on the library path as the runtime finds it.
const Nvrtc& nvrtc() {
  // Loaded on first use and kept for the process. If the initialiser throws, the static stays
  // unset and the next call tries again.
  static const Nvrtc n = [] {
    void* h = dlopen("libnvrtc.so.13", RTLD_NOW | RTLD_GLOBAL);
    if (!h) throw std::runtime_error(std::string("libnvrtc.so.13: ") + dlerror());
    auto get = [h](const char* s) {
      void* p = dlsym(h, s);
      if (!p) throw std::runtime_error(std::string("missing ") + s);
      return p;
    };
    // The initialisers are positional and must stay in the order of the struct's fields.
    return Nvrtc{reinterpret_cast<decltype(&nvrtcCreateProgram)>(get("nvrtcCreateProgram")),
                 reinterpret_cast<decltype(&nvrtcCompileProgram)>(get("nvrtcCompileProgram")),
                 reinterpret_cast<decltype(&nvrtcGetProgramLogSize)>(get("nvrtcGetProgramLogSize")),
                 reinterpret_cast<decltype(&nvrtcGetProgramLog)>(get("nvrtcGetProgramLog")),
                 reinterpret_cast<decltype(&nvrtcGetCUBINSize)>(get("nvrtcGetCUBINSize")),
                 reinterpret_cast<decltype(&nvrtcGetCUBIN)>(get("nvrtcGetCUBIN")),
                 reinterpret_cast<decltype(&nvrtcDestroyProgram)>(get("nvrtcDestroyProgram"))};
  }();
  return n;
}

}  // namespace

CUresult open_device(int device) {
  // Each step runs only while the previous ones succeeded, so r keeps the first failure.
  CUresult r = cuInit(0);
  CUdevice dev = 0;
  CUcontext ctx = nullptr;
  if (r == CUDA_SUCCESS) r = cuDeviceGet(&dev, device);
  if (r == CUDA_SUCCESS) r = cuDevicePrimaryCtxRetain(&ctx, dev);
  if (r == CUDA_SUCCESS) r = cuCtxSetCurrent(ctx);
  return r;
}

Compiled compile(const std::string& text, int arch) {
  Compiled out;
  if (arch == 0) {
    CUdevice dev = 0;
    int major = 0, minor = 0;
    cuCtxGetDevice(&dev);
    cuDeviceGetAttribute(&major, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, dev);
    cuDeviceGetAttribute(&minor, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, dev);
    // The same encoding as in the sm_ names: 8 and 6 give 86.
    arch = major * 10 + minor;
  }
  const Nvrtc& nv = nvrtc();
  nvrtcProgram prog = nullptr;
  out.nvrtc_status = nv.create(&prog, text.c_str(), "test.cu", 0, nullptr, nullptr);
  // load_status and module keep their defaults, so a caller that checks only the load still sees a
  // failure.
  if (out.nvrtc_status != NVRTC_SUCCESS) return out;
  const std::string arch_opt = "--gpu-architecture=sm_" + std::to_string(arch);
  const char* inc = std::getenv("WELKOR_EMU_CUDA_INCLUDE");
  const std::string inc_opt = std::string("-I") + (inc ? inc : "/usr/local/cuda/include");
  const char* opts[] = {arch_opt.c_str(), "--std=c++14", inc_opt.c_str()};
  out.nvrtc_status = nv.compile(prog, 3, opts);
  // The log is fetched after a failed compilation too, since that is when tests search it. The
  // reported size includes the terminating NUL, which stays in the string.
  std::size_t n = 0;
  nv.log_size(prog, &n);
  out.log.assign(n, '\0');
  nv.log(prog, out.log.data());
  // There is no image to load after a failed compilation, so module stays null.
  if (out.nvrtc_status == NVRTC_SUCCESS) {
    std::size_t bytes = 0;
    nv.cubin_size(prog, &bytes);
    std::vector<char> image(bytes);
    nv.cubin(prog, image.data());
    out.load_status = cuModuleLoadData(&out.module, image.data());
  }
  nv.destroy(&prog);
  return out;
}

CUfunction function(CUmodule m, const char* name) {
  CUfunction f = nullptr;
  if (cuModuleGetFunction(&f, m, name) != CUDA_SUCCESS) throw std::runtime_error(std::string("no kernel ") + name);
  return f;
}

void reconfigure(std::initializer_list<std::pair<const char*, const char*>> vars) {
  for (const auto& [name, value] : vars) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  // Comes after the whole loop, so the driver reads all the new values together.
  welkor_emu_reset();
}

}  // namespace welkor::emu::test
