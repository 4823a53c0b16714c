#pragma once
// The module image that the NVRTC stand-in returns as its "cubin" and the driver stand-in loads:
// a fixed header, the kernel text and a terminating NUL.
#include <cstdint>
#include <cstring>
#include <string>

namespace welkor::emu {

inline std::uint64_t fnv1a64(const void* data, std::size_t n, std::uint64_t h = 0xcbf29ce484222325ull) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

struct ImageHeader {
  char magic[8];            // kImageMagic
  std::uint32_t arch;       // 10 * major + minor of the architecture NVRTC compiled for
  std::uint32_t reserved;
  std::uint64_t text_bytes;
  std::uint64_t text_hash;  // fnv1a64 of the text
};
inline constexpr char kImageMagic[8] = {'W', 'K', 'E', 'M', 'U', 'I', 'M', '1'};

inline std::string make_image(const std::string& text, unsigned arch) {
  ImageHeader h{};
  std::memcpy(h.magic, kImageMagic, sizeof h.magic);
  h.arch = arch;
  h.text_bytes = text.size();
  h.text_hash = fnv1a64(text.data(), text.size());
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  out += text;
  out.push_back('\0');
  return out;
}

// Reads an image; false for anything else (a real cubin, a corrupt or foreign file). The magic
// is compared byte by byte so that a short foreign buffer is rejected at its first byte.
inline bool parse_image(const void* image, unsigned& arch, std::string& text) {
  const auto* p = static_cast<const char*>(image);
  for (std::size_t i = 0; i < sizeof kImageMagic; ++i)
    if (p[i] != kImageMagic[i]) return false;
  ImageHeader h;
  std::memcpy(&h, p, sizeof h);
  const char* body = p + sizeof h;
  if (h.text_bytes > (std::uint64_t(1) << 32) || body[h.text_bytes] != '\0') return false;
  if (fnv1a64(body, h.text_bytes) != h.text_hash) return false;
  arch = h.arch;
  text.assign(body, h.text_bytes);
  return true;
}

}  // namespace welkor::emu
