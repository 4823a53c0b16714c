#pragma once
// One check for every status-returning driver and NVRTC call: success passes silently, anything
// else throws std::runtime_error "<file>:<line>: <call>[ [<context>]] failed: <library's text>".
#include <cuda.h>
#include <nvrtc.h>

#include <cstddef>
#include <stdexcept>
#include <string>

#include "cuda/nvrtc_dl.hpp"

namespace welkor::cuda {

template <class T>
struct CudaErrorTraits;

template <>
struct CudaErrorTraits<CUresult> {
  static constexpr CUresult kSuccess = CUDA_SUCCESS;
  static std::string message(CUresult e) {
    const char* s = nullptr;
    cuGetErrorString(e, &s);
    return s ? s : "unknown CUDA driver error";
  }
};

template <>
struct CudaErrorTraits<nvrtcResult> {
  static constexpr nvrtcResult kSuccess = NVRTC_SUCCESS;
  // Reached after an NVRTC call failed, so the table is loaded.
  static std::string message(nvrtcResult e) {
    const nvrtc_dl::Api* nv = nvrtc_dl::try_load();
    const char* s = nv ? nv->GetErrorString(e) : nullptr;
    return s ? s : "unknown NVRTC error";
  }
};

template <class T>
void cuda_check(T r, const char* file, int line, const char* expr, const char* ctx) {
  if (r == CudaErrorTraits<T>::kSuccess) return;
  std::string msg = std::string(file) + ":" + std::to_string(line) + ": " + expr;
  if (ctx) msg += std::string(" [") + ctx + "]";
  msg += " failed: " + CudaErrorTraits<T>::message(r);
  throw std::runtime_error(msg);
}

namespace detail {

// The repository-relative path of a source file without its extension ("src/cuda/context"),
// cut out of __FILE__ at compile time.
struct SourcePath {
  char text[160] = {};
};
constexpr SourcePath source_path(const char* file) {
  std::size_t n = 0, start = 0, dot = 0;
  while (file[n]) ++n;
  for (std::size_t i = 0; i + 5 <= n; ++i)
    if (file[i] == '/' && file[i + 1] == 's' && file[i + 2] == 'r' && file[i + 3] == 'c' && file[i + 4] == '/')
      start = i + 1;
  for (std::size_t i = start; i < n; ++i) {
    if (file[i] == '/') dot = 0;
    if (file[i] == '.') dot = i;
  }
  const std::size_t end = dot ? dot : n;
  SourcePath p;
  for (std::size_t i = start; i < end && i - start + 1 < sizeof p.text; ++i) p.text[i - start] = file[i];
  return p;
}

}  // namespace detail

}  // namespace welkor::cuda

// Checks `call`, reporting it with its source text as written (driver names such as
// cuMemcpyHtoD are macros: the text is taken before they expand), where it stands and the context
// word `ctx` (a C string, or nullptr).
#define WELKOR_CUDA_CHECK_TEXT(call, call_text, ctx)                                               \
  ::welkor::cuda::cuda_check((call),                                                            \
                             [] {                                                               \
                               static constexpr auto p = ::welkor::cuda::detail::source_path(__FILE__); \
                               return p.text;                                                   \
                             }(),                                                               \
                             __LINE__, call_text, (ctx))
#define WELKOR_CUDA_CHECK_CTX(call, ctx) WELKOR_CUDA_CHECK_TEXT(call, #call, ctx)
#define WELKOR_CUDA_CHECK(call) WELKOR_CUDA_CHECK_TEXT(call, #call, nullptr)
