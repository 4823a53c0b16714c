#pragma once
// Python bindings of the CPU mel spectrogram and its gradient: mel_run, mel_adjoint_run, and the
// per-frame rule that carries a mel gradient back to the frame's spectrum.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "bindings/bind_common_cpu.hpp"
#include "bindings/release_gil.hpp"
#include "cpu/ops/adjoint.hpp"
#include "cpu/ops/mel.hpp"

namespace welkor::cpu {

// The mel family's own refusal: an output mode other than power or dB.
inline void check_mel_output(Output mode) {
  if (mode != Output::Power && mode != Output::DB)
    throw std::invalid_argument("mel output must be 'power' or 'db'");
}


// What the mel gradient rule reads, owned by the binding for the whole call. gm is the mel
// gradient: (batch, nf, n_mels) in C order, or (batch, n_mels, nf) when band_major.
template <typename T>
struct MelGradConfig {
  int half;
  bool mag;  // magnitudes were summed (power 1.0), else squared magnitudes
  bool db;
  T epsT;
  const std::vector<Band<T>>& bands;
  FrameBins<T> gm;
};

// Per-frame rule of the mel gradient: from the gradient of a frame's band values to the gradient
// with respect to its recomputed spectrum X, back through the dB stage, the band sums and the
// magnitude or power of each bin. One rule per chunk; it owns that chunk's work rows.
template <typename T>
class MelGradRule {
 public:
  explicit MelGradRule(const MelGradConfig<T>& cfg) : cfg_(cfg), pw_(cfg.half), gP_(cfg.half) {}

  void operator()(int64_t i, const std::complex<T>* X, T* gre, T* gim) {
    const int half = cfg_.half;
    const int n_mels = static_cast<int>(cfg_.bands.size());
    power_row(X, half, pw_.data());
    if (cfg_.mag)
      for (T& v : pw_) v = std::sqrt(v);
    std::fill(gP_.begin(), gP_.end(), T(0));
    const T* gm = cfg_.gm(i);
    const int64_t s = cfg_.gm.stride();
    constexpr T kTenOverLn10 = static_cast<T>(4.342944819032518);
    for (int m = 0; m < n_mels; ++m) {
      const Band<T>& band = cfg_.bands[m];
      if (band.w.empty()) continue;
      T coef = gm[m * s];
      if (cfg_.db) coef = coef * (kTenOverLn10 / (band_sum(band, pw_.data()) + cfg_.epsT));
      T* g = gP_.data() + band.start;
      for (size_t j = 0; j < band.w.size(); ++j) g[j] += coef * band.w[j];
    }
    const Output stage = cfg_.mag ? Output::Magnitude : Output::Power;
    for (int k = 0; k < half; ++k) {
      const std::complex<T> d = mode_chain(stage, gP_[k], X[k], cfg_.epsT);
      gre[k] = d.real();
      gim[k] = d.imag();
    }
  }

 private:
  const MelGradConfig<T>& cfg_;
  std::vector<T> pw_;  // the frame's magnitudes or powers
  std::vector<T> gP_;  // the gradient with respect to them
};

namespace {

template <typename T>
py::object mel_run_t(const py::object& y_obj, const WindowSpec& wspec, const RealArrayT& fb,
                     int n_fft, int hop, bool center, double power, Output mode,
                     PadMode pad_mode, double eps) {
  const ArrayArg<T> y_arg(y_obj);
  if (y_arg.ndim() != 2) throw std::invalid_argument("expected a 2-D (batch, samples) array");
  const int64_t batch = y_arg.shape(0), n = y_arg.shape(1);
  const int half = n_fft / 2 + 1;
  const int n_mels = static_cast<int>(fb.shape(0));
  check_filterbank_bins(fb, half);
  const int64_t nf = stft_frame_count(n, n_fft, hop, center);
  check_window(wspec, n_fft, n_fft);
  if (batch > 0) check_reflect_source(n, pad_mode);
  auto out = pooled_array_fmajor<T>({batch, n_mels, nf});
  if (nothing_to_compute(out, n_fft, "mel")) return std::move(out);
  const auto y = y_arg.converted();
  const std::vector<T> win = make_window<T>(wspec, n_fft, n_fft);
  const std::vector<Band<T>> bands = compress_bands<T>(fb, n_mels, half);
  without_gil([&] {
    mel_forward<T>(y.data(), batch, n, win, bands, n_fft, hop, center, pad_mode, mode, power,
                   eps, out.mutable_data());
  });
  return std::move(out);
}

template <typename T>
py::object mel_adjoint_run_t(const py::object& gM_in, const py::object& x_obj,
                             const WindowSpec& wspec, const RealArrayT& fb, int n_fft, int hop,
                             bool center, double power, Output mode, double eps,
                             PadMode pad_mode, bool band_major) {
  const py::object gM_obj = frame_major_view<T>(gM_in, band_major);
  const ArrayArg<T> gM_arg(gM_obj), x_arg(x_obj);
  if (gM_arg.ndim() != 3 || x_arg.ndim() != 2 || gM_arg.shape(0) != x_arg.shape(0))
    throw std::invalid_argument("expected gM (batch, frames, mels) and x (batch, samples)");
  const int half = n_fft / 2 + 1;
  const int64_t batch = x_arg.shape(0), n = x_arg.shape(1);
  const int64_t nf = gM_arg.shape(band_major ? 2 : 1);
  const int64_t n_mels = gM_arg.shape(band_major ? 1 : 2);
  if (fb.shape(0) != n_mels || fb.shape(1) != half)
    throw std::invalid_argument("filterbank shape must be (n_mels, n_fft/2+1)");
  // The frames come from gM, not from a frame count: the hop and reflect limits of the framing
  // are checked here.
  check_hop(hop);
  check_window(wspec, n_fft, n_fft);
  if (batch > 0 && nf > 0) check_reflect_source(n, pad_mode);
  auto gx = pooled_array<T>({batch, n});
  if (nothing_to_compute(gx, n_fft, "mel_adjoint")) return std::move(gx);
  if (gM_arg.size() == 0) {
    // No mel values, no gradient; frame counts without data never size a scratch buffer.
    without_gil([&] { std::fill_n(gx.mutable_data(), batch * n, T(0)); });
    return std::move(gx);
  }
  const auto gM = gM_arg.converted();
  const auto x = x_arg.converted();
  const std::vector<T> win = make_window<T>(wspec, n_fft, n_fft);
  const std::vector<Band<T>> bands = compress_bands<T>(fb, static_cast<int>(n_mels), half);
  const MelGradConfig<T> cfg{half, power == 1.0, mode == Output::DB, static_cast<T>(eps), bands,
                             {gM.data(), nf, static_cast<int>(n_mels), band_major}};
  without_gil([&] {
    stft_adjoint_frames<T>(x.data(), batch, nf, win, n_fft, hop, center, pad_mode, n, true,
                           gx.mutable_data(), [&cfg] { return MelGradRule<T>(cfg); });
  });
  return std::move(gx);
}

// The arguments both mel functions check before the precision is chosen, in their order.
struct MelOptions {
  WindowSpec wspec;
  Output mode;
  PadMode pad_mode;
  RealArrayT fb;
};

MelOptions mel_options(const py::object& window, const std::string& output,
                       const std::string& pad_mode, const py::object& fb_obj) {
  WindowSpec wspec = window_arg(window);
  const Output mode = parse_output(output);
  const PadMode pm = parse_pad_mode(pad_mode);
  check_mel_output(mode);
  return {std::move(wspec), mode, pm,
          filterbank_arg(fb_obj, "filterbank must be 2-D (n_mels, bins)")};
}

py::object mel_run(const py::object& y, const py::object& window, const py::object& fb_obj,
                   int n_fft, int hop, bool center, double power, const std::string& output,
                   const std::string& pad_mode, double eps) {
  const MelOptions o = mel_options(window, output, pad_mode, fb_obj);
  return with_precision(y, [&](auto tag) {
    return mel_run_t<decltype(tag)>(y, o.wspec, o.fb, n_fft, hop, center, power, o.mode,
                                    o.pad_mode, eps);
  });
}

py::object mel_adjoint_run(const py::object& gM, const py::object& x, const py::object& window,
                           const py::object& fb_obj, int n_fft, int hop, bool center,
                           double power, const std::string& output, double eps,
                           const std::string& pad_mode, bool band_major) {
  const MelOptions o = mel_options(window, output, pad_mode, fb_obj);
  return with_precision(x, [&](auto tag) {
    return mel_adjoint_run_t<decltype(tag)>(gM, x, o.wspec, o.fb, n_fft, hop, center, power,
                                            o.mode, eps, o.pad_mode, band_major);
  });
}

}  // namespace

// Registers mel_run and mel_adjoint_run.
inline void bind_mel(py::module_& m) {
  m.def("mel_run", &mel_run, py::arg("y"), py::arg("window"), py::arg("fb"), py::arg("n_fft"),
        py::arg("hop"), py::arg("center"), py::arg("power"), py::arg("output"),
        py::arg("pad_mode") = "reflect", py::arg("eps") = 1e-10);
  m.def("mel_adjoint_run", &mel_adjoint_run, py::arg("gM"), py::arg("x"), py::arg("window"),
        py::arg("fb"), py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("power"),
        py::arg("output"), py::arg("eps") = 1e-10, py::arg("pad_mode") = "reflect",
        py::arg("band_major") = false);
}

}  // namespace welkor::cpu
