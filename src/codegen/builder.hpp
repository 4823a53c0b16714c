#pragma once
// Writer of CUDA kernel bodies. The text is hashed into kernel cache names, so the
// same sequence of calls must always give byte-identical text.
#include <charconv>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "codegen/backend.hpp"

namespace welkor::codegen {

class Builder {
 public:
  Builder(Dtype dt, const Backend& be) : dt_(dt), be_(be) {}
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  Dtype dtype() const { return dt_; }
  const Backend& be() const { return be_; }
  std::string str() const { return o_.str(); }

  // ---- writing text -------------------------------------------------------------

  void line(const std::string& s) { o_ << "  " << s << "\n"; }
  void raw(const std::string& s) { o_ << s; }

  // Fills the `$` marks of `pat` with the arguments and writes it as a statement line.
  template <class... A>
  void f(std::string_view pat, const A&... args) {
    line(subst(pat, {arg_text(args)...}));
  }
  // The same, appended verbatim.
  template <class... A>
  void fraw(std::string_view pat, const A&... args) {
    raw(subst(pat, {arg_text(args)...}));
  }

  template <class Body>
  void range(const std::string& iv, const std::string& lo, const std::string& hi,
             const std::string& step, Body&& body) {
    line("for (int " + iv + " = " + lo + "; " + iv + " < " + hi + "; " + iv + " += " + step +
         ") {");
    body(iv);
    line("}");
  }

  template <class Body>
  void if_(const std::string& cond, Body&& body) {
    line("if (" + cond + ") {");
    body();
    line("}");
  }

  void barrier() { line(be_.barrier()); }

  // Every `$` takes the next argument verbatim; there is no escape.
  static std::string subst(std::string_view pat, const std::vector<std::string>& args) {
    std::string out;
    size_t next = 0;
    for (char ch : pat) {
      if (ch != '$') {
        out += ch;
        continue;
      }
      if (next == args.size())
        throw std::logic_error("codegen format: too few args: " + std::string(pat));
      out += args[next++];
    }
    if (next != args.size())
      throw std::logic_error("codegen format: too many args: " + std::string(pat));
    return out;
  }

  // ---- names and values ---------------------------------------------------------

  std::string fresh(const char* prefix) { return prefix + std::to_string(tmp_++); }
  static Val expr(std::string e, Val::Kind k) { return Val{std::move(e), k}; }

  // ---- twiddle tables -----------------------------------------------------------

  // (D, buf) promises buf[k] = exp(-2*pi*i*k/D) for 0 <= k < D.
  void set_lut_table(int D, std::string buf) { luts_.emplace_back(D, std::move(buf)); }

  // D / denom of the first table whose length is a multiple of denom; 0 when none.
  int lut_stride(int denom) const {
    const auto* e = find_lut(denom);
    return e ? e->first / denom : 0;
  }
  // Registered tables (length, buffer expression) in registration order.
  const std::vector<std::pair<int, std::string>>& luts() const { return luts_; }
  const std::string& lut_buf(int denom) const {
    static const std::string none;
    const auto* e = find_lut(denom);
    return e ? e->second : none;
  }

  // ---- complex statements -------------------------------------------------------

  Val cmk(const std::string& re, const std::string& im) {
    std::string v = fresh("v");
    line("cplx " + v + " = cmk(" + re + ", " + im + ");");
    return cplx_val(v);
  }
  Val cadd(const Val& a, const Val& b) { return call2("cadd", a, b); }
  Val csub(const Val& a, const Val& b) { return call2("csub", a, b); }
  Val cmul(const Val& a, const Val& b) { return call2("cmul", a, b); }

  Val load(const std::string& mem, const std::string& idx) {
    std::string v = fresh("v");
    line("cplx " + v + " = " + mem + "[" + idx + "];");
    return cplx_val(v);
  }

  Val cconst(double cr, double ci) {
    const std::string cast = "(" + be_.scalar(dt_) + ")";
    std::string v = fresh("v");
    line("cplx " + v + " = cmk(" + cast + fmt(cr) + ", " + cast + fmt(ci) + ");");
    return cplx_val(v);
  }

  Val cmul_const(const Val& a, double cr, double ci) { return cmul(a, cconst(cr, ci)); }

  Val cscale(const Val& a, double c) {
    const std::string k = "(" + be_.scalar(dt_) + ")" + fmt(c);
    std::string v = fresh("v");
    line("cplx " + v + " = cmk(" + a.name + ".x*" + k + ", " + a.name + ".y*" + k + ");");
    return cplx_val(v);
  }

  // exp(-2*pi*i*idx/denom), conjugated when `inverse`: from the staged table, from a
  // registered table of a multiple length, or computed with sincos, in that order.
  Val twiddle(const std::string& idx, int denom, bool use_lut, bool inverse) {
    const int stride = use_lut ? 0 : lut_stride(denom);
    if (!use_lut && stride == 0) return sincos_twiddle(idx, denom, inverse);
    Val v = use_lut ? load("twsh", idx)
                    : load(lut_buf(denom), "(" + idx + ") * " + std::to_string(stride));
    return inverse ? cmk(v.name + ".x", "-" + v.name + ".y") : v;
  }

  // Twiddle computed on the host and written as a constant.
  Val ctw(int num, int denom, bool inverse) {
    double ang = (static_cast<double>(num) * angle_sign(inverse)) * (1.0 / denom);
    double s, c;
    ::sincos(ang, &s, &c);
    return cconst(c, s);
  }

  // %.17g in the classic locale: 17 significant digits, no suffix.
  static std::string fmt(double v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
    return std::string(buf, res.ptr);
  }

 private:
  static constexpr double kTwoPi = 6.283185307179586;

  static double angle_sign(bool inverse) { return inverse ? kTwoPi : -kTwoPi; }
  static Val cplx_val(std::string name) { return Val{std::move(name), Val::Complex}; }

  // The angle's sign carries `inverse`, so no conjugation follows.
  Val sincos_twiddle(const std::string& idx, int denom, bool inverse) {
    const std::string t = dt_ == Dtype::F64 ? "double" : "float";
    const std::string s = be_.scalar(dt_);
    std::string a = fresh("a"), c = fresh("c"), sn = fresh("s");
    line(t + " " + a + " = (" + t + ")(" + fmt(angle_sign(inverse) / denom) + ") * (" + t + ")(" +
         idx + ");");
    line(t + " " + c + ", " + sn + "; " + be_.sincos(dt_, a, c, sn));
    return cmk("(" + s + ")" + c, "(" + s + ")" + sn);
  }

  Val call2(const char* fn, const Val& a, const Val& b) {
    std::string v = fresh("v");
    line("cplx " + v + " = " + fn + "(" + a.name + ", " + b.name + ");");
    return cplx_val(v);
  }

  const std::pair<int, std::string>* find_lut(int denom) const {
    if (denom <= 0) return nullptr;
    for (const auto& e : luts_)
      if (e.first % denom == 0) return &e;
    return nullptr;
  }

  // Template arguments become text: strings as they are, integers in decimal,
  // doubles through fmt, Vals by name.
  static std::string arg_text(const std::string& s) { return s; }
  static std::string arg_text(const char* s) { return s; }
  static std::string arg_text(double v) { return fmt(v); }
  static std::string arg_text(const Val& v) { return v.name; }
  template <class I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
  static std::string arg_text(I v) {
    return std::to_string(static_cast<int>(v));
  }

  Dtype dt_;
  const Backend& be_;
  std::ostringstream o_;
  int tmp_ = 0;
  std::vector<std::pair<int, std::string>> luts_;
};

}  // namespace welkor::codegen
