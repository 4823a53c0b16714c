#pragma once
// One-time reads of the kernel-shape environment switches.
#include <cstdlib>
#include <optional>
#include <string>

namespace welkor::codegen::env {

// The variable's text, or nothing when it is unset (an empty value counts as set).
inline std::optional<std::string> text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Base-10 integer as strtol reads it (blanks and sign accepted, stops at the first
// non-digit), truncated to 32 bits; nothing when the text holds no digits.
inline std::optional<int> parse_int(const std::string& t) {
  const char* start = t.c_str();
  char* end = nullptr;
  long v = std::strtol(start, &end, 10);
  if (end == start) return std::nullopt;
  return static_cast<int>(v);
}

// Set and starting with `c`.
inline bool starts_with(const std::optional<std::string>& t, char c) {
  return t && !t->empty() && (*t)[0] == c;
}

// Set and not starting with '0' (an empty value is on).
inline bool on_unless_zero(const std::optional<std::string>& t) {
  return t && !starts_with(t, '0');
}

}  // namespace welkor::codegen::env
