#pragma once
// Kernel text to loaded GPU function, in three levels: the process's map of loaded functions,
// the on-disk cubin cache shared by all processes, and NVRTC for the device's own architecture.
// Loaded modules are never unloaded.
#include <cuda.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "cuda/context.hpp"
#include "cuda/cubin_cache.hpp"
#include "cuda/cuda_check.hpp"
#include "cuda/cuda_toolkit.hpp"
#include "cuda/nvrtc_dl.hpp"
#include "dsp/memo_key.hpp"

namespace welkor::cuda {

namespace detail {

// The function `name` of the cubin cached as `file`; null on any failure (missing, unreadable or
// empty file, a module the driver refuses, a module without the name).
inline CUfunction load_cached(const CubinDir& dir, const std::string& file, const std::string& name) {
  const std::vector<char> bytes = dir.read(file);
  CUmodule mod = nullptr;
  CUfunction fn = nullptr;
  if (bytes.empty() || cuModuleLoadData(&mod, bytes.data()) != CUDA_SUCCESS ||
      cuModuleGetFunction(&fn, mod, name.c_str()) != CUDA_SUCCESS)
    return nullptr;
  return fn;
}

// Compiles `source` to a cubin of the real architecture sm_<major><minor> (never PTX).
inline std::vector<char> nvrtc_compile(const std::string& source, const std::string& name, int major, int minor) {
  if (!nvrtc_dl::try_load())
    throw std::runtime_error("cannot compile " + name +
                             ": NVRTC is not available (libnvrtc.so.13, libnvrtc.so.12 or libnvrtc.so "
                             "could not be loaded)");
  const nvrtc_dl::Api& nv = nvrtc_dl::api();
  nvrtcProgram prog = nullptr;
  WELKOR_CUDA_CHECK(nv.CreateProgram(&prog, source.c_str(), (name + ".cu").c_str(), 0, nullptr, nullptr));
  struct Destroy {
    const nvrtc_dl::Api& nv;
    nvrtcProgram& prog;
    ~Destroy() { nv.DestroyProgram(&prog); }
  } destroy{nv, prog};

  char arch[64];
  std::snprintf(arch, sizeof arch, "--gpu-architecture=sm_%d%d", major, minor);
  const std::string include = "-I" + cuda_toolkit_include();
  const char* options[] = {arch, "--std=c++14", include.c_str()};
  if (nv.CompileProgram(prog, 3, options) != NVRTC_SUCCESS) {
    std::size_t n = 0;
    nv.GetProgramLogSize(prog, &n);
    std::string log(n, '\0');
    if (n) nv.GetProgramLog(prog, log.data());
    log.resize(std::strlen(log.c_str()));  // the reported size counts the terminating NUL
    throw std::runtime_error("welkor kernel compile failed:\n" + log);
  }
  std::size_t cubinSize = 0;
  WELKOR_CUDA_CHECK(nv.GetCUBINSize(prog, &cubinSize));
  std::vector<char> cubin(cubinSize);
  WELKOR_CUDA_CHECK(nv.GetCUBIN(prog, cubin.data()));
  return cubin;
}

}  // namespace detail

// The loaded function `name` (extern "C", defined in `source`) on device `dev` (the CUdevice of
// ensure_context, whose context is current). Throws std::runtime_error when compiling or loading
// fails. Holds g_mu throughout, so a text is compiled at most once per device in the process.
inline CUfunction compile_source(int dev, const std::string& source, const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(g_mu);
  static std::unordered_map<std::string, CUfunction> fns;
  const std::string key = std::to_string(dev) + '\x01' + name + '\x01' + source;
  if (auto it = fns.find(key); it != fns.end()) return it->second;

  int major = 0, minor = 0;
  WELKOR_CUDA_CHECK(cuDeviceGetAttribute(&major, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, dev));
  WELKOR_CUDA_CHECK(cuDeviceGetAttribute(&minor, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, dev));
  const std::string file = cubin_file_name(fnv1a(source + "\n" + name), major, minor);
  const CubinDir dir = CubinDir::open();
  if (CUfunction fn = detail::load_cached(dir, file, name)) return fns[key] = fn;

  const std::vector<char> cubin = detail::nvrtc_compile(source, name, major, minor);
  CUmodule mod = nullptr;
  const CUresult r = cuModuleLoadData(&mod, cubin.data());
  if (r != CUDA_SUCCESS)
    throw std::runtime_error("cuModuleLoadData failed for " + name + " (" + std::to_string(cubin.size()) +
                             "-byte cubin compiled for sm_" + std::to_string(major) + std::to_string(minor) +
                             "): " + CudaErrorTraits<CUresult>::message(r));
  CUfunction fn = nullptr;
  WELKOR_CUDA_CHECK(cuModuleGetFunction(&fn, mod, name.c_str()));
  // Published only once it is known to load and to hold the kernel: a bad cubin is never re-read.
  dir.write(file, cubin.data(), cubin.size());
  return fns[key] = fn;
}

// The one door to a compiled kernel: `key` names every launcher parameter that changes the text,
// `emit` writes the text and runs only when this key, kernel name and device were never seen.
// An exception from `emit` or the compiler propagates and stores nothing.
inline CUfunction cached_fn(const std::string& key, int dev, const std::function<std::string()>& emit,
                            const char* name) {
  std::lock_guard<std::recursive_mutex> lock(g_mu);
  static std::unordered_map<std::string, CUfunction> cache;
  const std::string full = key + "#" + name + "#d" + std::to_string(dev);
  if (auto it = cache.find(full); it != cache.end()) return it->second;
  static const bool dbg = std::getenv("WELKOR_ROUTE_DEBUG") != nullptr;  // read on the first miss
  if (dbg) std::fprintf(stderr, "[welkor route] %s\n", full.c_str());
  const CUfunction fn = compile_source(dev, emit(), name);
  cache.emplace(full, fn);
  return fn;
}

}  // namespace welkor::cuda
