#pragma once
// FFTPlan: a batched FFT of fixed length, kind and device, run between caller-owned device
// buffers. It owns nothing on the device: kernels, tables and route memos belong to the launchers.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "cuda/context.hpp"
#include "cuda/raw.hpp"

namespace welkor::cuda {

namespace py = pybind11;

class FFTPlan {
 public:
  FFTPlan(int64_t n, bool real, const std::string& device) : n_(int(uint32_t(uint64_t(n)))), real_(real) {
    if (n_ < 1) throw std::invalid_argument("n must be >= 1");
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
    if (real_) throw std::invalid_argument("FFTPlan: real plans cannot run in this build yet");
    fft_raw(x, out, B, n_, inverse, prec, dev_id_, stream);
  }

 private:
  int n_;
  bool real_;
  int dev_id_ = 0;
};

}  // namespace welkor::cuda
