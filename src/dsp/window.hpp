#pragma once
// Analysis windows of the frame operators: a periodic window (or caller samples) of win_length
// samples centred in a zero frame of n_fft samples. Values are computed in double, stored as T.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace welkor::cpu {

enum class Window : int {
  Hann = 0,
  Hamming = 1,
  Blackman = 2,
  BlackmanHarris = 3,
  Nuttall = 4,
  Bartlett = 5,
  Boxcar = 6,
};

// A window choice: a kind, or caller samples that override it when non-empty.
struct WindowSpec {
  Window kind = Window::Hann;
  std::vector<double> custom;

  WindowSpec() = default;
  explicit WindowSpec(Window k) : kind(k) {}
  explicit WindowSpec(std::vector<double> c) : custom(std::move(c)) {}
};

// The kind a window name selects, matched exactly; "rect" is a second name for the box window.
inline Window parse_window(const std::string& name) {
  static const std::pair<const char*, Window> kNames[] = {
      {"hann", Window::Hann},         {"hamming", Window::Hamming},
      {"blackman", Window::Blackman}, {"blackmanharris", Window::BlackmanHarris},
      {"nuttall", Window::Nuttall},   {"bartlett", Window::Bartlett},
      {"boxcar", Window::Boxcar},     {"rect", Window::Boxcar}};
  for (const auto& [text, kind] : kNames)
    if (name == text) return kind;
  throw std::invalid_argument(
      "window must be one of ('hann', 'hamming', 'blackman', 'blackmanharris', 'nuttall', "
      "'bartlett', 'boxcar') or a float array; got '" +
      name + "'");
}

namespace detail {

// Value at sample i of the periodic window of length L (the sample closing the period is omitted).
inline double window_value(Window kind, double i, double L) {
  const double step = 6.283185307179586 / L;
  const double c1 = std::cos(i * step), c2 = std::cos(i * (2 * step)),
               c3 = std::cos(i * (3 * step));
  switch (kind) {
    case Window::Hann: return 0.5 - 0.5 * c1;
    case Window::Hamming: return 0.54 - 0.46 * c1;
    case Window::Blackman: return 0.42 - 0.5 * c1 + 0.08 * c2;
    case Window::BlackmanHarris: return 0.35875 - 0.48829 * c1 + 0.14128 * c2 - 0.01168 * c3;
    case Window::Nuttall:
      return 0.3635819 - 0.4891775 * c1 + 0.1365995 * c2 - 0.0106411 * c3;
    case Window::Bartlett: return 1 - std::abs(2 * i * (1 / L) - 1);
    case Window::Boxcar: return 1;
  }
  return 0;
}

}  // namespace detail

// The refusals of make_window, without building anything: callers that allocate large outputs
// check the arguments first and build the window last.
inline void check_window(const WindowSpec& w, int win_length, int n_fft) {
  if (win_length < 1 || win_length > n_fft)
    throw std::invalid_argument("win_length must be in [1, n_fft], got " +
                                std::to_string(win_length));
  if (!w.custom.empty() && w.custom.size() != static_cast<size_t>(win_length))
    throw std::invalid_argument("window array must have win_length (" +
                                std::to_string(win_length) + ") samples, got " +
                                std::to_string(w.custom.size()));
}

// n_fft values: zeros, with the window at offset (n_fft - win_length) / 2.
template <typename T>
std::vector<T> make_window(const WindowSpec& w, int win_length, int n_fft) {
  check_window(w, win_length, n_fft);
  std::vector<T> out(static_cast<size_t>(n_fft), T(0));
  const int offset = (n_fft - win_length) / 2;
  if (!w.custom.empty()) {
    std::transform(w.custom.begin(), w.custom.end(), out.begin() + offset,
                   [](double v) { return static_cast<T>(v); });  // win_length samples
    return out;
  }
  const double L = win_length;
  for (int i = 0; i < win_length; ++i)
    out[offset + i] = static_cast<T>(detail::window_value(w.kind, i, L));
  return out;
}

}  // namespace welkor::cpu
