#pragma once
// Window value at a sample of the frame, as a kernel expression. Named windows are
// periodic with period n_fft and computed in the kernel; kind 0 reads the table `win`.
#include <string>

#include "codegen/backend.hpp"
#include "codegen/builder.hpp"
#include "codegen/spec.hpp"

namespace welkor::codegen {

inline std::string window_expr(const Spec& s, const Backend& be, const std::string& sc,
                               const std::string& idx) {
  if (s.win_kind == 0) return "win[" + idx + "]";
  const bool f64 = s.dtype == Dtype::F64;
  const std::string ft = f64 ? "double" : "float";
  const std::string one = f64 ? "" : "f";
  // cos(2*pi*m*idx/n_fft) for harmonic m, with the constant folded on the host.
  auto cos_term = [&](double m_two_pi) {
    return be.cos_(s.dtype, "(" + ft + ")(" + Builder::fmt(m_two_pi / s.n_fft) + ")*(" + ft +
                                ")(" + idx + ")");
  };
  const std::string head = "(" + sc + ")(";
  const std::string cos1 = cos_term(6.283185307179586);
  if (s.win_kind == 1) return head + "0.5" + one + " - 0.5" + one + "*" + cos1 + ")";
  if (s.win_kind == 2) return head + "0.54" + one + " - 0.46" + one + "*" + cos1 + ")";
  return head + "0.42" + one + " - 0.5" + one + "*" + cos1 + " + 0.08" + one + "*" +
         cos_term(12.566370614359172) + ")";
}

}  // namespace welkor::codegen
