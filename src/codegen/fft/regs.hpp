#pragma once
// Register-resident complex FFT kernels welkor_fft: every thread keeps its elements in
// registers from load to store and the threads of a row exchange them through shared
// memory between radix stages. The general form walks any radix schedule; the fixed forms
// transform squares E*E (two passes, one transpose) and cubes E*E*E (three passes).
// All are forward transforms inside; the inverse is conj(FFT(conj x)) / N.
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/backend.hpp"
#include "codegen/builder.hpp"
#include "codegen/dialect.hpp"
#include "codegen/env.hpp"
#include "codegen/epilogue.hpp"
#include "codegen/fft/radix.hpp"
#include "codegen/prologue.hpp"
#include "codegen/schedule.hpp"

namespace welkor::codegen {

namespace regs_detail {

// Paired half precision: each __half2 holds the same element of two rows. Real scalings
// multiply a __half2 component by a __half constant, which needs its own operator.
inline std::string paired_prelude(const Backend& be) {
  const std::string q = be.func_qual();
  return be.headers(Dtype::F16) + emit_dialect_defs(be) + "struct cplx { __half2 x, y; };\n" +
         "typedef __half2 iot;\n" + q +
         "cplx cmk(__half2 r, __half2 i){cplx z;z.x=r;z.y=i;return z;}\n" + q +
         "cplx cmk(__half r, __half i){return cmk(__half2half2(r), __half2half2(i));}\n" + q +
         "cplx cmk(float r, float i){return cmk(__float2half2_rn(r), __float2half2_rn(i));}\n" + q +
         "cplx cadd(cplx a, cplx b){return cmk(__hadd2(a.x,b.x), __hadd2(a.y,b.y));}\n" + q +
         "cplx csub(cplx a, cplx b){return cmk(__hsub2(a.x,b.x), __hsub2(a.y,b.y));}\n" + q +
         "cplx cmul(cplx a, cplx b){return cmk(__hsub2(__hmul2(a.x,b.x), __hmul2(a.y,b.y)), "
         "__hadd2(__hmul2(a.x,b.y), __hmul2(a.y,b.x)));}\n" +
         q + "__half2 operator*(__half2 a, __half s){return __hmul2(a, __half2half2(s));}\n";
}

// Prelude of the ordinary kernels: precision headers, complex helpers, the io type.
inline std::string plain_prelude(const Backend& be, Dtype dt, Dtype io) {
  return be.headers(io == Dtype::F16 ? Dtype::F16 : dt) + emit_cplx_helpers(be, dt) + "typedef " +
         (io == dt ? std::string("cplx") : be.vec2(io)) + " iot;\n";
}

inline std::string invsc_def(const Backend& be, Dtype dt, int N) {
  return "#define INVSC ((" + be.scalar(dt) + ")(1.0 / " + std::to_string(N) + "))\n";
}

inline std::string kernel_head(const Backend& be, int block, int minb) {
  std::string h = be.kernel_prefix() + " __launch_bounds__(" + std::to_string(block);
  if (minb != 0) h += ", " + std::to_string(minb);
  return h + ") welkor_fft(" + be.in_ptr("iot") + " x, " + be.out_ptr("iot") + " out, " +
         be.arg_ptr(true, "cplx", "tw", 2) + ", " + be.arg_scalar("int", "nrows", 3) + ") {\n";
}

// Load of element `idx` of row xb as a compute-precision value, conjugated for the inverse.
inline void load_elem(Builder& b, const std::string& tmp, const std::string& name,
                      const std::string& src, bool inverse) {
  const std::string S = b.be().scalar(b.dtype());
  b.f(inverse ? "iot $ = $; cplx $ = cmk(($)$.x, -($)$.y);" : "iot $ = $; cplx $ = cmk(($)$.x, ($)$.y);",
      tmp, src, name, S, tmp, S, tmp);
}

// Complex store of value y into dst, conjugated and scaled for the inverse.
inline std::string store_value(const Backend& be, Dtype io, Dtype dt, const std::string& dst,
                               const std::string& y, bool inverse) {
  return store_stmt(be, OutMode::Complex, io, be.scalar(dt), dst,
                    inverse ? y + ".x * INVSC" : y + ".x",
                    inverse ? "-(" + y + ".y * INVSC)" : y + ".y");
}

// Minimum resident blocks written as the second launch bound; 0 for none. Only a
// positive WELKOR_FFT_MINB overrides the computed value.
inline int regs_min_blocks(int N, int T, int W, int rpb, int wbytes, Dtype dt, Dtype io,
                           bool split, bool pair16) {
  if (!split && !pair16) return 0;
  int minb = 2LL * wbytes * rpb * (W + T + 32) <= 98304 ? 2 : 0;
  if (io == Dtype::F16 && dt != Dtype::F16) {
    if (N == 1024) minb = 12;
    if (N == 2048) minb = 6;
    if (N == 4096) minb = 4;
  }
  if (dt == Dtype::F16 && N == 4096) minb = pair16 ? 3 : 8;
  if (const char* e = std::getenv("WELKOR_FFT_MINB"))
    if (int v = env::parse_int(e).value_or(0); v > 0) minb = v;
  return minb;
}

// Text before the body of the fixed-shape kernels, and the body's first lines: the thread's
// position `pos` among the `group` threads of its row, the row (clamped for the surplus rows
// of the last block), its `slots` shared slots and its input.
inline std::string fixed_head(const Backend& be, Dtype dt, Dtype io, bool inverse, int N, int block) {
  return plain_prelude(be, dt, io) + (inverse ? invsc_def(be, dt, N) : "") +
         kernel_head(be, block, 0) + "  " + be.shared_decl("cplx", "shbuf") + "\n";
}

inline void fixed_row_setup(Builder& b, const std::string& pos, int group, int rpb, int slots, int N) {
  const std::string tx = b.be().tid_in_block();
  b.f("int $ = $ % $;", pos, tx, group);
  b.f("long long batch = (long long)$ * $ + $ / $;", b.be().block_x(), rpb, tx, group);
  b.line("long long brow = batch < nrows - 1 ? batch : nrows - 1;");
  b.f("cplx* sh = shbuf + ($ / $) * $;", tx, group, slots);
  b.f("const iot* xb = x + brow * $;", N);
}

// Complex exchange: slot dst of the row, moved only in the window pass (from lo, W slots)
// that holds it.
inline void window_write(Builder& b, const std::string& dst, const std::string& val, int lo, int W,
                         int passes) {
  if (passes == 1)
    b.f("v[SHP($)] = $;", dst, val);
  else
    b.f("{ int d = $; if (d >= $ && d < $) v[SHP(d - $)] = $; }", dst, lo, lo + W, lo, val);
}

}  // namespace regs_detail

// Register stages of an N-point forward FFT, T = N / ept threads per row (`tid`): stage 0
// takes its inputs from `load` (called with the element index expression, returns the name
// of a declared cplx), every stage is a set of straight-line butterflies, and the values
// change threads between stages through the row's shared buffer `v` (one scalar component
// at a time when `two`, with `wb` the thread's run; else cplx slots in windows of W). On
// return outs[l][k1] of butterfly l of the last stage holds element
// l * T + k1 * (N / radices.back()) in natural order when `two`; without `two` the digits of
// q[l] are still reversed.
struct RegStages {
  std::vector<Names> outs;
  std::vector<std::string> q, j;
  int r = 1, lpt = 1;
};

inline RegStages emit_register_stages(Builder& b, int N, const std::vector<int>& radices, int ept,
                                      bool two, int W,
                                      const std::function<std::string(const std::string&)>& load) {
  const Backend& be = b.be();
  const Dtype dt = b.dtype();
  const std::string scr = be.scalar(dt);
  const int T = N / ept, S = static_cast<int>(radices.size()), passes = N / W;
  std::vector<int> strides(S + 1, 1);
  for (int s = 0; s < S; ++s) strides[s + 1] = strides[s] * radices[s];
  auto cv = [](const std::string& n) { return Builder::expr(n, Val::Complex); };
  auto window_write = [&](const std::string& dst, const std::string& val, int lo) {
    regs_detail::window_write(b, dst, val, lo, W, passes);
  };
  // Stage 0 loads and butterflies.
  int r = radices[0], m = N / r, lpt = ept / r;
  std::vector<std::string> q(lpt, "0"), j(lpt);
  std::vector<Names> outs(lpt);
  for (int l = 0; l < lpt; ++l) {
    j[l] = b.fresh("j");
    b.f("int $ = tid + $;", j[l], l * T);
    Names in(r);
    for (int j1 = 0; j1 < r; ++j1) in[j1] = load(j[l] + " + " + std::to_string(j1 * m));
    outs[l] = emit_radix_dft(b, in, r, false);
  }

  for (int s = 0; s < S; ++s) {
    const int P = strides[s], M = N / P;
    r = radices[s];
    m = M / r;
    lpt = ept / r;
    if (m > 1) {
      const int ls = b.lut_stride(M);
      for (int l = 0; l < lpt; ++l) {
        Names& y = outs[l];
        if (dt == Dtype::F16 && ls == 0) {
          const std::string ag = b.fresh("ag"), br = b.fresh("br"), bi = b.fresh("bi"),
                            wr = b.fresh("wr"), wi = b.fresh("wi");
          b.f("float $ = (float)($) * $;", ag, j[l], Builder::fmt(-6.283185307179586 / M));
          b.f("float $, $; $", br, bi, be.sincos(Dtype::F32, ag, br, bi));
          b.f("float $ = $, $ = $;", wr, br, wi, bi);
          for (int k = 1; k < r; ++k) {
            Val w = b.cmk("(" + scr + ")" + wr, "(" + scr + ")" + wi);
            y[k] = b.cmul(cv(y[k]), w).name;
            if (k + 1 < r)
              b.f("{ float t = $ * $ - $ * $; $ = $ * $ + $ * $; $ = t; }", wr, br, wi, bi, wi,
                  wr, bi, wi, br, wr);
          }
        } else if (ls != 0) {
          for (int k = 1; k < r; ++k) {
            Val w = b.twiddle(j[l] + " * " + std::to_string(k), M, false, false);
            y[k] = b.cmul(cv(y[k]), w).name;
          }
        } else {
          Val wb = b.twiddle(j[l], M, false, false);
          Val w = wb;
          for (int k = 1; k < r; ++k) {
            if (k > 1) w = b.cmul(w, wb);
            y[k] = b.cmul(cv(y[k]), w).name;
          }
        }
      }
    }
    if (s == S - 1) break;

    const int P2 = P * r, M2 = N / P2, r2 = radices[s + 1], m2 = M2 / r2, lpt2 = ept / r2;
    const bool next_last = s + 1 == S - 1;
    std::vector<std::string> q2(lpt2), j2(lpt2);
    std::vector<Names> ins(lpt2);
    for (int l = 0; l < lpt2; ++l) {
      q2[l] = b.fresh("q");
      j2[l] = b.fresh("j");
      if (two && next_last) {
        b.f("int $ = 0; { int rem = tid + $;", q2[l], l * T);
        for (int t = s; t >= 0; --t) {
          const int bw = P2 / strides[t + 1];
          b.f("  { int d = rem / $; rem = rem % $; $ += d * $; }", strides[t], strides[t], q2[l],
              bw);
        }
        b.line("}");
        j2[l] = "0";
      } else if (two) {
        b.f("int $ = (tid + $) % $; int $ = (tid + $) / $;", q2[l], l * T, P2, j2[l], l * T, P2);
      } else if (lpt2 == 1) {
        b.f("int $ = tid / $; int $ = tid % $;", q2[l], m2, j2[l], m2);
      } else {
        b.f("int $ = (tid + $) / $; int $ = (tid + $) % $;", q2[l], l * T, m2, j2[l], l * T, m2);
      }
      for (int j1 = 0; j1 < r2; ++j1) {
        ins[l].push_back(b.fresh("u"));
        b.f("cplx $;", ins[l].back());
      }
    }
    if (two) {
      std::vector<std::string> e(lpt2), k(lpt2);
      for (int l = 0; l < lpt2; ++l) {
        e[l] = b.fresh("e");
        k[l] = b.fresh("k");
        b.f("int $ = $ / $ + $ * $;", e[l], q2[l], r, P, j2[l]);
        b.f("int $ = ($ % $) * $;", k[l], q2[l], r, lpt);
      }
      for (const char* comp : {"x", "y"}) {
        for (int l = 0; l < lpt; ++l)
          for (int kk = 0; kk < r; ++kk) b.f("v[wb + $] = $.$;", l + kk * lpt, outs[l][kk], comp);
        b.barrier();
        for (int l = 0; l < lpt2; ++l)
          for (int j1 = 0; j1 < r2; ++j1) {
            const int A = j1 * P * m2;
            b.f("$.$ = v[(($ + $) % $) * $ + ($ + $) / $ + $];", ins[l][j1], comp, e[l], A, T,
                ept + 1, e[l], A, T, k[l]);
          }
        if (comp[0] == 'x' || !next_last) b.barrier();
      }
    } else {
      for (int p = 0; p < passes; ++p) {
        const int lo = p * W;
        for (int l = 0; l < lpt; ++l)
          for (int kk = 0; kk < r; ++kk) {
            const std::string dst = "(" + q[l] + " * " + std::to_string(r) + " + " +
                                    std::to_string(kk) + ") * " + std::to_string(m) + " + " + j[l];
            window_write(dst, outs[l][kk], lo);
          }
        b.barrier();
        for (int l = 0; l < lpt2; ++l)
          for (int j1 = 0; j1 < r2; ++j1) {
            const std::string src = q2[l] + " * " + std::to_string(M2) + " + " + j2[l] + " + " +
                                    std::to_string(j1 * m2);
            if (passes == 1)
              b.f("$ = v[SHP($)];", ins[l][j1], src);
            else
              b.f("{ int d = $; if (d >= $ && d < $) $ = v[SHP(d - $)]; }", src, lo, lo + W,
                  ins[l][j1], lo);
          }
        b.barrier();
      }
    }
    outs.assign(lpt2, {});
    for (int l = 0; l < lpt2; ++l) outs[l] = emit_radix_dft(b, ins[l], r2, false);
    q = q2;
    j = j2;
  }

  RegStages res;
  res.outs = std::move(outs);
  res.q = std::move(q);
  res.j = std::move(j);
  res.r = r;
  res.lpt = lpt;
  return res;
}

// Shared-memory slots of one row of emit_fft_regs (elements of the exchange type: the
// compute scalar, __half or __half2 in the split and paired modes, cplx otherwise).
inline int fft_regs_pad(int N, int ept, int W, bool split, bool pair16) {
  if (W <= 0 || W > N) W = N;
  if (W < N) split = pair16 = false;
  const int T = N / ept;
  return split || pair16 ? (ept + 1) * T + 32 : W + W / 16 + 1;
}

// Batched register-resident FFT of length N = T * ept over the radix schedule `radices`
// (every radix divides ept). Exchange modes: complex (digit reversal at the store, window W
// of slots), split (one scalar component at a time) and paired half precision (two rows
// per thread, forward F16 only). Launch: blockDim T * rpb, rpb rows per block (paired: row
// pairs), rpb * fft_regs_pad(...) slots of shared memory.
inline std::string emit_fft_regs(int N, const std::vector<int>& radices, Dtype dt,
                                 const Backend& be, bool inverse, int rpb, int W, Dtype io,
                                 int ept, bool split, bool pair16) {
  using regs_detail::load_elem;
  if (io != Dtype::F16) io = dt;
  if (W <= 0 || W > N) W = N;
  if (W < N) split = pair16 = false;
  pair16 = pair16 && dt == Dtype::F16 && split && !inverse;

  const int T = N / ept, S = static_cast<int>(radices.size());
  std::vector<int> strides(S + 1, 1);
  for (int s = 0; s < S; ++s) strides[s + 1] = strides[s] * radices[s];
  const std::string scr = be.scalar(dt);
  const bool hx = split && io == Dtype::F16 && dt != Dtype::F16 && half_exchange_on();
  const std::string wsc = pair16 ? "__half2" : hx ? be.scalar(Dtype::F16) : scr;
  const int wbytes = pair16 ? 4 : hx ? 2 : cbytes_of(dt) / 2;
  const bool two = split || pair16;
  const int pad = fft_regs_pad(N, ept, W, split, pair16);
  const int passes = N / W;
  const std::string tx = be.tid_in_block(), bx = be.block_x();

  std::ostringstream o;
  o << (pair16 ? regs_detail::paired_prelude(be) : regs_detail::plain_prelude(be, dt, io));
  if (inverse) o << regs_detail::invsc_def(be, dt, N);
  o << shp_def();
  o << regs_detail::kernel_head(
      be, T * rpb, regs_detail::regs_min_blocks(N, T, W, rpb, wbytes, dt, io, split, pair16));
  o << "  " << be.shared_decl(two ? wsc : "cplx", "shbuf") << "\n";

  Builder b(dt, be);
  register_f64_luts(b, dt, N, "tw", {});
  b.f("int tid = $ % $;", tx, T);
  b.f("long long batch = (long long)$ * $ + $ / $;", bx, rpb, tx, T);
  if (pair16) {
    b.line("long long row0 = 2 * batch; long long row1 = row0 + 1;");
    b.line("long long r0c = row0 < nrows - 1 ? row0 : nrows - 1;");
    b.line("long long r1c = row1 < nrows - 1 ? row1 : nrows - 1;");
    b.f("const iot* xa = x + r0c * $;", N);
    b.f("const iot* xc = x + r1c * $;", N);
  } else {
    b.line("long long brow = batch < nrows - 1 ? batch : nrows - 1;");
    b.f("const iot* xb = x + brow * $;", N);
  }
  if (two) {
    b.f("$* v = shbuf + ($ / $) * $;", wsc, tx, T, pad);
    b.f("int wb = tid * $;", ept + 1);
  } else {
    b.f("cplx* v = shbuf + ($ / $) * $;", tx, T, pad);
  }

  RegStages st = emit_register_stages(b, N, radices, ept, two, W, [&](const std::string& c) {
    const std::string u = b.fresh("u");
    if (pair16)
      b.f("iot ta$ = xa[$]; iot tb$ = xc[$]; cplx $ = cmk(__halves2half2(ta$.x, tb$.x), "
          "__halves2half2(ta$.y, tb$.y));",
          u, c, u, c, u, u, u, u, u);
    else
      load_elem(b, "t" + u, u, "xb[" + c + "]", inverse);
    return u;
  });
  std::vector<Names>& outs = st.outs;
  std::vector<std::string>& q = st.q;
  const int r = st.r, lpt = st.lpt;

  // Store: butterfly l of the last stage holds the r final values of one sub-transform.
  const int last = strides[S - 1];
  auto idx = [&](int l, int kk) { return std::to_string(l * T + kk * last); };
  const std::string nrow = std::to_string(N);
  if (pair16) {
    for (int l = 0; l < lpt; ++l)
      for (int kk = 0; kk < r; ++kk) {
        const std::string& y = outs[l][kk];
        b.f("if (row0 < nrows) out[row0 * $ + tid + $] = __halves2half2(__low2half($.x), "
            "__low2half($.y));",
            N, idx(l, kk), y, y);
        b.f("if (row1 < nrows) out[row1 * $ + tid + $] = __halves2half2(__high2half($.x), "
            "__high2half($.y));",
            N, idx(l, kk), y, y);
      }
  } else if (split) {
    for (int l = 0; l < lpt; ++l)
      for (int kk = 0; kk < r; ++kk)
        b.f("if (batch < nrows) { $ }",
            regs_detail::store_value(be, io, dt, "out[batch * " + nrow + " + tid + " + idx(l, kk) + "]",
                                     outs[l][kk], inverse));
  } else {
    std::vector<std::string> o_names(lpt);
    for (int l = 0; l < lpt; ++l) {
      o_names[l] = b.fresh("o");
      if (S == 1) {  // a single sub-transform: no digits to reverse
        b.f("int $ = 0;", o_names[l]);
        continue;
      }
      b.f("int $ = 0; { int rem = $;", o_names[l], q[l]);
      int div = last;
      for (int t = 0; t + 1 < S; ++t) {
        div /= radices[t];
        b.f("  { int d = rem / $; rem = rem % $; $ += d * $; }", div, div, o_names[l], strides[t]);
      }
      b.line("}");
    }
    for (int p = 0; p < passes; ++p) {
      const int lo = p * W;
      for (int l = 0; l < lpt; ++l)
        for (int kk = 0; kk < r; ++kk) {
          const std::string dst = o_names[l] + " + " + std::to_string(kk * last);
          regs_detail::window_write(b, dst, outs[l][kk], lo, W, passes);
        }
      b.barrier();
      for (int i = 0; i < W / T; ++i)
        b.f("if (batch < nrows) { cplx t = v[SHP(tid + $)]; $ }", i * T,
            regs_detail::store_value(be, io, dt,
                                     "out[batch * " + nrow + " + " + std::to_string(lo) +
                                         " + tid + " + std::to_string(i * T) + "]",
                                     "t", inverse));
      if (p + 1 < passes) b.barrier();
    }
  }
  o << b.str() << "}\n";
  return o.str();
}

// Square length N = E * E: E threads per row with E elements each, two radix-E passes and
// one padded transpose. Launch: blockDim E * rpb, rpb * E * (E + 1) complex shared slots.
inline std::string emit_fft_ept(int N, int E, Dtype dt, const Backend& be, bool inverse, int rpb,
                                Dtype io) {
  if (io != Dtype::F16) io = dt;
  std::ostringstream o;
  o << regs_detail::fixed_head(be, dt, io, inverse, N, E * rpb);
  Builder b(dt, be);
  register_f64_luts(b, dt, N, "tw", {});
  auto cv = [](const std::string& n) { return Builder::expr(n, Val::Complex); };
  regs_detail::fixed_row_setup(b, "lane", E, rpb, E * (E + 1), N);
  Names loads(E);
  for (int i = 0; i < E; ++i) {
    loads[i] = b.fresh("v");
    regs_detail::load_elem(b, "t" + loads[i], loads[i], "xb[lane + " + std::to_string(i * E) + "]",
                           inverse);
  }
  Names y = emit_radix_dft(b, loads, E, false);
  const bool table = b.lut_stride(N) != 0;
  Val w1{"", Val::Complex};
  if (!table && E > 1) w1 = b.twiddle("lane", N, false, false);
  Val w = w1;
  for (int k = 0; k < E; ++k) {
    if (k == 0) {
      b.f("sh[lane] = $;", y[0]);
      continue;
    }
    if (table)
      w = b.twiddle("lane * " + std::to_string(k), N, false, false);
    else if (k >= 2)
      w = b.cmul(w, w1);
    Val t = b.cmul(cv(y[k]), w);
    b.f("sh[$ + lane] = $;", k * (E + 1), t);
  }
  b.barrier();
  Names z(E);
  for (int jj = 0; jj < E; ++jj) {
    z[jj] = b.fresh("z");
    b.f("cplx $ = sh[lane * $ + $];", z[jj], E + 1, jj);
  }
  Names out = emit_radix_dft(b, z, E, false);
  b.line("if (batch >= nrows) return;");
  for (int k1 = 0; k1 < E; ++k1)
    b.f("$", regs_detail::store_value(be, io, dt,
                                      "out[batch * " + std::to_string(N) + " + lane + " +
                                          std::to_string(k1 * E) + "]",
                                      out[k1], inverse));
  o << b.str() << "}\n";
  return o.str();
}

// Cube length N = E^3: E * E threads per row with E elements each, three radix-E passes and
// two transposes. Launch: blockDim E * E * rpb, rpb * N complex shared slots.
inline std::string emit_fft_ept3(int N, int E, Dtype dt, const Backend& be, bool inverse, int rpb,
                                 Dtype io) {
  if (io != Dtype::F16) io = dt;
  const int T = E * E;
  std::ostringstream o;
  o << regs_detail::fixed_head(be, dt, io, inverse, N, T * rpb);
  Builder b(dt, be);
  register_f64_luts(b, dt, N, "tw", {});
  auto cv = [](const std::string& n) { return Builder::expr(n, Val::Complex); };
  auto twiddled = [&](const std::string& v, const std::string& idx, int k) {
    if (k == 0) return v;
    Val w = b.twiddle(idx + " * " + std::to_string(k), N, false, false);
    return b.cmul(cv(v), w).name;
  };
  regs_detail::fixed_row_setup(b, "t", T, rpb, N, N);
  b.f("int t0 = t % $, t1 = t / $;", E, E);
  Names a(E);
  for (int i = 0; i < E; ++i) {
    a[i] = b.fresh("a");
    regs_detail::load_elem(b, "p" + a[i], a[i], "xb[t + " + std::to_string(i * T) + "]", inverse);
  }
  Names s1 = emit_radix_dft(b, a, E, false);
  for (int k0 = 0; k0 < E; ++k0)
    b.f("sh[(t0 * $ + $) * $ + t1] = $;", E, k0, E, twiddled(s1[k0], "t", k0));
  b.barrier();
  b.f("int te2 = $ * (t / $);", E, E);
  Names c(E);
  for (int jj = 0; jj < E; ++jj) {
    c[jj] = b.fresh("c");
    b.f("cplx $ = sh[t * $ + $];", c[jj], E, jj);
  }
  Names s2 = emit_radix_dft(b, c, E, false);
  Names kept(E);
  for (int k1 = 0; k1 < E; ++k1) kept[k1] = twiddled(s2[k1], "te2", k1);
  b.barrier();
  for (int k1 = 0; k1 < E; ++k1)
    b.f("sh[((t % $) * $ + $) * $ + t / $] = $;", E, E, k1, E, E, kept[k1]);
  b.barrier();
  Names d(E);
  for (int jj = 0; jj < E; ++jj) {
    d[jj] = b.fresh("d");
    b.f("cplx $ = sh[t * $ + $];", d[jj], E, jj);
  }
  Names s3 = emit_radix_dft(b, d, E, false);
  b.line("if (batch >= nrows) return;");
  for (int k2 = 0; k2 < E; ++k2)
    b.f("$", regs_detail::store_value(
                 be, io, dt,
                 "out[batch * " + std::to_string(N) + " + t / " + std::to_string(E) + " + " +
                     std::to_string(E) + " * (t % " + std::to_string(E) + ") + " +
                     std::to_string(k2) + " * " + std::to_string(E * E) + "]",
                 s3[k2], inverse));
  o << b.str() << "}\n";
  return o.str();
}

}  // namespace welkor::codegen
