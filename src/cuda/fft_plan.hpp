#pragma once
// FFTPlan: a batched FFT of fixed length, kind and device, run between caller-owned device
// buffers. It owns nothing on the device: kernels, tables and route memos belong to the launchers.
#include <pybind11/pybind11.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "cuda/context.hpp"
#include "cuda/raw.hpp"
#include "cuda/real_raw.hpp"

namespace welkor::cuda {

namespace py = pybind11;

class FFTPlan {
 public:
  // A length beyond the kernels' 32-bit sizes is refused rather than narrowed to another length.
  FFTPlan(int64_t n, bool real, const std::string& device) : n_(checked_length(n)), real_(real) {
    if (const auto colon = device.find(':'); colon != std::string::npos)
      dev_id_ = int(std::strtol(device.c_str() + colon + 1, nullptr, 10));
    ensure_context(dev_id_);
  }

  int bins() const { return real_ ? n_ / 2 + 1 : n_; }

  py::dict config() const {
    py::dict d;
    d["n"] = n_;
    d["real"] = real_;
    d["bins"] = bins();
    d["device"] = dev_id_;
    return d;
  }

  void run_ptr(std::uintptr_t x, std::uintptr_t out, int64_t B, bool inverse, int prec, std::uintptr_t stream) const {
    if (real_) real_fft_raw(x, out, B, n_, inverse, prec, dev_id_, stream);
    else fft_raw(x, out, B, n_, inverse, prec, dev_id_, stream);
  }

 private:
  static int checked_length(int64_t n) {
    if (n < 1) throw std::invalid_argument("n must be >= 1");
    if (n > INT_MAX) throw std::invalid_argument("n must be <= 2147483647");
    return int(n);
  }

  int n_;
  bool real_;
  int dev_id_ = 0;
};

}  // namespace welkor::cuda
