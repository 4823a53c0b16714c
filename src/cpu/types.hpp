#pragma once
// Option enumerations of the CPU frame operators and their parsers for the Python-facing names,
// and the sparse filterbank band of the mel operators with the trim that finds it.
#include <stdexcept>
#include <string>
#include <vector>

namespace welkor::cpu {

// What a spectrum operator stores per bin.
enum class Output : int { Complex = 0, Magnitude = 1, Power = 2, DB = 3 };

// How a frame reads positions outside its signal: zeros, or a mirror without the edge sample.
enum class PadMode : int { Constant = 0, Reflect = 1 };

// One filterbank row: weights w of bins start .. start + w.size() - 1 (empty: the row is zero).
template <typename T>
struct Band {
  int start = 0;
  std::vector<T> w;
};

// The weights [start, end) of a row of n from its first to its last non-zero one, where
// is_zero(k) tells whether weight k is zero; start = end = 0 for a row of zeros. The backward
// scan stops at the first non-zero weight, so a row another thread zeroes meanwhile (the
// constant-Q kernels are read without the interpreter lock) cannot send it below the row.
struct NonzeroRun {
  int start, end;
};
template <typename IsZero>
NonzeroRun nonzero_run(int n, IsZero is_zero) {
  int start = 0;
  while (start < n && is_zero(start)) ++start;
  if (start == n) return {0, 0};
  int end = n;
  while (end > start + 1 && is_zero(end - 1)) --end;
  return {start, end};
}

inline Output parse_output(const std::string& s) {
  if (s == "complex") return Output::Complex;
  if (s == "magnitude") return Output::Magnitude;
  if (s == "power") return Output::Power;
  if (s == "db") return Output::DB;
  throw std::invalid_argument("output must be one of ('complex', 'magnitude', 'power', 'db'); got '" +
                              s + "'");
}

inline PadMode parse_pad_mode(const std::string& s) {
  if (s == "constant") return PadMode::Constant;
  if (s == "reflect") return PadMode::Reflect;
  throw std::invalid_argument("pad_mode must be 'constant' or 'reflect'; got '" + s + "'");
}

}  // namespace welkor::cpu
