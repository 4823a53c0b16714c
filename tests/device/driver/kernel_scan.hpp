#pragma once
// Reads kernel text the way the host build needs it: finds the extern "C" kernels with their
// launch bounds, turns each `extern __shared__ T name[];` into the launch's dynamic shared memory,
// and appends one entry and one bound per kernel for the driver to look up.
#include <cctype>
#include <string>
#include <vector>

#include "welkor_emu/abi.hpp"

namespace welkor::emu {

struct KernelDecl {
  std::string name;
  std::string bounds;  // first __launch_bounds__ argument, empty when none
};

struct ScannedText {
  std::string host_text;
  std::vector<KernelDecl> kernels;
};

namespace scan_detail {

struct Token {
  std::size_t begin, end;
};

inline bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Tokens outside comments, string literals and preprocessor lines; punctuation is one character.
inline std::vector<Token> tokenize(const std::string& s) {
  std::vector<Token> out;
  std::size_t i = 0, n = s.size();
  bool line_start = true;
  while (i < n) {
    char c = s[i];
    if (c == '\n') { line_start = true; ++i; continue; }
    if (std::isspace(static_cast<unsigned char>(c))) { ++i; continue; }
    if (c == '#' && line_start) {  // skip the directive, with its continuation lines
      while (i < n && s[i] != '\n') i += (s[i] == '\\' && i + 1 < n) ? 2 : 1;
      continue;
    }
    line_start = false;
    if (c == '/' && i + 1 < n && s[i + 1] == '/') { while (i < n && s[i] != '\n') ++i; continue; }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      std::size_t e = s.find("*/", i + 2);
      i = e == std::string::npos ? n : e + 2;
      continue;
    }
    std::size_t b = i;
    if (c == '"' || c == '\'') {
      for (++i; i < n && s[i] != c; ++i)
        if (s[i] == '\\') ++i;
      i = i < n ? i + 1 : n;
    } else if (ident_char(c)) {
      while (i < n && ident_char(s[i])) ++i;
    } else {
      ++i;
    }
    out.push_back({b, i});
  }
  return out;
}

// Index of the token that closes the parenthesis opened at `open`.
inline std::size_t close_paren(const std::string& s, const std::vector<Token>& t, std::size_t open) {
  int depth = 0;
  for (std::size_t k = open; k < t.size(); ++k) {
    char c = s[t[k].begin];
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0) return k;
  }
  return t.size();
}

}  // namespace scan_detail

inline ScannedText scan_kernel_text(const std::string& text) {
  using namespace scan_detail;
  const std::vector<Token> t = tokenize(text);
  auto tok = [&](std::size_t k) { return k < t.size() ? text.substr(t[k].begin, t[k].end - t[k].begin) : std::string(); };

  ScannedText out;
  std::size_t copied = 0;
  for (std::size_t k = 0; k < t.size(); ++k) {
    const std::string w = tok(k);
    if (w == "extern" && tok(k + 1) == "__shared__") {
      // extern __shared__ [align] T name[];  ->  name is the launch's dynamic shared memory
      std::size_t semi = k + 2;
      while (semi < t.size() && tok(semi) != ";") ++semi;
      if (semi >= t.size() || semi < k + 6 || tok(semi - 1) != "]" || tok(semi - 2) != "[") continue;
      const std::string name = tok(semi - 3);
      std::string type;
      for (std::size_t j = k + 2; j < semi - 3; ++j) {
        const std::string part = tok(j);
        if (part == "__align__" || part == "alignas") { j = close_paren(text, t, j + 1); continue; }
        type += part + " ";
      }
      out.host_text.append(text, copied, t[k].begin - copied);
      out.host_text += "\n#undef " + name + "\n#define " + name + " (reinterpret_cast<" + type +
                       "*>(::welkor::emu::cur().dyn_smem))\n";
      copied = t[semi].end;
      k = semi;
    } else if (w == "__global__" && k >= 2 && tok(k - 1) == "\"C\"" && tok(k - 2) == "extern") {
      KernelDecl d;
      for (std::size_t j = k + 1; j < t.size(); ++j) {
        const std::string part = tok(j);
        if (!ident_char(part[0])) break;
        if (tok(j + 1) != "(") continue;
        if (part == "__launch_bounds__" || part == "__attribute__") {
          std::size_t close = close_paren(text, t, j + 1);
          if (part == "__launch_bounds__") {
            std::size_t a = j + 2, e = a;
            int depth = 0;
            for (; e < close; ++e) {
              char c = text[t[e].begin];
              if (c == '(') ++depth;
              if (c == ')') --depth;
              if (c == ',' && depth == 0) break;
            }
            if (e > a) d.bounds = text.substr(t[a].begin, t[e - 1].end - t[a].begin);
          }
          j = close;
          continue;
        }
        d.name = part;
        break;
      }
      bool seen = d.name.empty();
      for (const KernelDecl& o : out.kernels) seen = seen || o.name == d.name;
      if (!seen) out.kernels.push_back(d);
    }
  }
  out.host_text.append(text, copied, std::string::npos);

  out.host_text += "\n";
  for (const KernelDecl& d : out.kernels) {
    out.host_text += "extern \"C\" void " + std::string(kEntryPrefix) + d.name +
                     "(void** args) { ::welkor::emu::invoke(" + d.name + ", args); }\n";
    out.host_text += "extern \"C\" const unsigned " + std::string(kBoundsPrefix) + d.name + " = " +
                     (d.bounds.empty() ? std::string("0") : "(unsigned)(" + d.bounds + ")") + ";\n";
  }
  return out;
}

}  // namespace welkor::emu
