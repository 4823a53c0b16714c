#pragma once
// Frame count of a padded signal, with the argument checks every framing caller needs.
#include <climits>
#include <stdexcept>
#include <string>

namespace welkor {

// Frames of `L` samples framed by `n_fft` and `hop` after `pad` samples at each end. Throws
// std::invalid_argument prefixed by `op` for a hop below 1, a signal too short for reflect
// padding or for one frame, and a count that does not fit in an int.
inline int stft_frames_checked(long long L, int n_fft, int hop, int pad, const char* op) {
  const std::string o(op);
  if (hop < 1) throw std::invalid_argument(o + ": hop must be >= 1, got " + std::to_string(hop));
  if (pad > 0 && L <= pad)
    throw std::invalid_argument(o + ": signal length must exceed pad for reflect padding");
  if (L + 2LL * pad < n_fft) throw std::invalid_argument(o + ": signal too short for n_fft");
  const long long frames = (L + 2LL * pad - n_fft) / hop + 1;
  if (frames > INT_MAX)
    throw std::invalid_argument(o + ": " + std::to_string(frames) + " frames exceed the limit of " +
                                std::to_string(INT_MAX));
  return int(frames);
}

}  // namespace welkor
