#pragma once
// NVRTC found at run time: the module never links against the runtime compiler, so importing it
// and running kernels found in the caches work on machines without one. Only a compilation
// needs the table below.
#include <dlfcn.h>
#include <nvrtc.h>

#include <type_traits>

namespace welkor::nvrtc_dl {

// The entry points the runtime uses, with NVRTC's own signatures.
struct Api {
  decltype(&nvrtcVersion) Version;
  decltype(&nvrtcGetErrorString) GetErrorString;
  decltype(&nvrtcCreateProgram) CreateProgram;
  decltype(&nvrtcDestroyProgram) DestroyProgram;
  decltype(&nvrtcCompileProgram) CompileProgram;
  decltype(&nvrtcGetProgramLogSize) GetProgramLogSize;
  decltype(&nvrtcGetProgramLog) GetProgramLog;
  decltype(&nvrtcGetCUBINSize) GetCUBINSize;
  decltype(&nvrtcGetCUBIN) GetCUBIN;
};

namespace detail {

inline void* sym(void* handle, const char* name) { return dlsym(handle, name); }

// Binds all nine names from `handle`; false when any is missing (the table is then partial and
// is simply overwritten by the next candidate).
inline bool fill(Api& a, void* handle) {
  auto bind = [handle](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym(handle, name));
    return slot != nullptr;
  };
  bool ok = true;
  ok = bind(a.Version, "nvrtcVersion") && ok;
  ok = bind(a.GetErrorString, "nvrtcGetErrorString") && ok;
  ok = bind(a.CreateProgram, "nvrtcCreateProgram") && ok;
  ok = bind(a.DestroyProgram, "nvrtcDestroyProgram") && ok;
  ok = bind(a.CompileProgram, "nvrtcCompileProgram") && ok;
  ok = bind(a.GetProgramLogSize, "nvrtcGetProgramLogSize") && ok;
  ok = bind(a.GetProgramLog, "nvrtcGetProgramLog") && ok;
  ok = bind(a.GetCUBINSize, "nvrtcGetCUBINSize") && ok;
  ok = bind(a.GetCUBIN, "nvrtcGetCUBIN") && ok;
  return ok;
}

// The process's global symbols first (another component may have loaded NVRTC already), then
// the library by its versioned and unversioned names. Opened handles are never closed.
inline bool load(Api& a) {
  const char* const candidates[] = {nullptr, "libnvrtc.so.13", "libnvrtc.so.12", "libnvrtc.so"};
  for (const char* file : candidates) {
    void* h = dlopen(file, RTLD_NOW | RTLD_GLOBAL);
    if (h && fill(a, h)) return true;
  }
  return false;
}

}  // namespace detail

// The table once NVRTC is loaded, else null. A failure is not remembered: a library installed
// or put on the path later is found by the next call. No lock of its own: callers hold the
// runtime's lock (or the interpreter lock).
inline const Api* try_load() {
  static Api a{};
  static bool ok = false;
  if (ok) return &a;
  ok = detail::load(a);
  return ok ? &a : nullptr;
}

inline bool available() { return try_load() != nullptr; }

// For callers that have already made sure NVRTC is loaded.
inline const Api& api() { return *try_load(); }

}  // namespace welkor::nvrtc_dl
