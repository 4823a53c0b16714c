/*
 * Pins, character by character, the kernel text that Builder writes and the names it hands out. A
 * Builder gathers text, one counter for fresh names and a list of lookup tables; complex and
 * twiddle calls append statements and return a Val naming the result. The tests go from number
 * formatting and placeholder filling, on which the statements rest, up to twiddle factors. As the
 * counter starts at 0 in each Builder, expected names depend on the exact sequence of calls before
 * them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/builder.hpp"

using namespace welkor::codegen;

namespace {

const CudaBackend kCuda;

struct FmtCase {
  double v;
  const char* text;
};

TEST(Fmt, SeventeenDigitsGeneralNotation) {
  // General notation turns to an exponent below 1e-4 and from 1e17 on: 0.0001 and 1e16 are written
  // out, 0.00001 and 1e17 are not. The sign of a negative zero is kept.
  const FmtCase cases[] = {
      {0.5, "0.5"},
      {1.0, "1"},
      {-1.0, "-1"},
      {-0.0, "-0"},
      {0.0, "0"},
      {0.1, "0.10000000000000001"},
      {1e-10, "1e-10"},
      {0.00001, "1.0000000000000001e-05"},
      {0.0001, "0.0001"},
      {1e16, "10000000000000000"},
      {1e17, "1e+17"},
      {-6.283185307179586 / 8, "-0.78539816339744828"},
      {6.283185307179586, "6.2831853071795862"},
      {6.123233995736766e-17, "6.123233995736766e-17"},
      {1e300, "1.0000000000000001e+300"},
  };
  for (const auto& c : cases) EXPECT_EQ(Builder::fmt(c.v), c.text) << c.text;
}

// The same digits as the C library's %.17g in the classic locale, over a wide spread
// of magnitudes, subnormals included.
TEST(Fmt, MatchesPrintfOverManyValues) {
  std::mt19937_64 rng(7);
  // Random bit patterns, rather than random numbers, spread the values over all exponents. The
  // fixed seed repeats the same values in each run.
  std::uniform_int_distribution<uint64_t> bits;
  char ref[64];
  int checked = 0;
  for (int i = 0; i < 200000; ++i) {
    uint64_t u = bits(rng);
    double v;
    std::memcpy(&v, &u, sizeof v);
    // Infinities and NaNs have all exponent bits set, about one pattern in 2048. That drops
    // roughly 100 of the 200000 values, well within the floor of 190000 checked at the end.
    if (!std::isfinite(v)) continue;
    std::snprintf(ref, sizeof ref, "%.17g", v);
    ASSERT_EQ(Builder::fmt(v), ref);
    // Quotients from 0 to about 28571 add the everyday magnitudes that random bit patterns seldom
    // hit.
    std::snprintf(ref, sizeof ref, "%.17g", static_cast<double>(i) / 7.0);
    ASSERT_EQ(Builder::fmt(static_cast<double>(i) / 7.0), ref);
    ++checked;
  }
  EXPECT_GT(checked, 190000);
}

TEST(Subst, FillsPlaceholdersInOrder) {
  struct Case {
    const char* pat;
    std::vector<std::string> args;
    const char* out;
  };
  // Two adjacent marks are two placeholders, not an escaped dollar sign.
  const Case cases[] = {
      {"int tid = $;", {"threadIdx.x"}, "int tid = threadIdx.x;"},
      {"$$", {"ab", "cd"}, "abcd"},
      {"x = $ + $;", {"$", "y"}, "x = $ + y;"},  // arguments are not rescanned
      {"no marks", {}, "no marks"},
      {"", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Builder::subst(c.pat, c.args), c.out) << c.pat;
}

TEST(Subst, CountMismatchThrowsLogicErrorWithPattern) {
  struct Case {
    const char* pat;
    std::vector<std::string> args;
    const char* msg;
  };
  const Case cases[] = {
      {"a = $;", {}, "codegen format: too few args: a = $;"},
      {"$ $", {"x"}, "codegen format: too few args: $ $"},
      {"$", {"x", "y"}, "codegen format: too many args: $"},
      {"plain", {"x"}, "codegen format: too many args: plain"},
  };
  for (const auto& c : cases) {
    // Caught by hand because the message is compared too: it ends with the pattern, which tells
    // which template was called wrongly. An exception of another type is not caught here and fails
    // the test.
    try {
      Builder::subst(c.pat, c.args);
      ADD_FAILURE() << "no throw for " << c.pat;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.msg);
    }
  }
}

TEST(Builder, FormattedLinesConvertEveryArgumentKind) {
  Builder b(Dtype::F32, kCuda);
  const std::string s = "str";
  int i = -3;
  // f indents by two spaces and ends the line, fraw fills placeholders but adds neither, and raw
  // copies its text as it is. A Val is written as its name.
  b.f("$", 5);
  b.f("$", i);
  b.f("$ $ $ $ $", s, "chars", 0.5, b.expr("x3", Val::Complex), 7);
  b.f("no args");
  b.fraw("  if ($ < $) {\n", "tid", "N");
  b.raw("tail");
  EXPECT_EQ(b.str(),
            "  5\n"
            "  -3\n"
            "  str chars 0.5 x3 7\n"
            "  no args\n"
            "  if (tid < N) {\n"
            "tail");
}

TEST(Builder, FailedFormatWritesNothingAndKeepsEarlierText) {
  Builder b(Dtype::F32, kCuda);
  b.line("a;");
  // One call has too few arguments and the other too many. Both must throw before any text is
  // appended, or half a statement would stay in the kernel.
  EXPECT_THROW(b.f("x = $ + $;", 1), std::logic_error);
  EXPECT_THROW(b.fraw("$", 1, 2), std::logic_error);
  EXPECT_EQ(b.str(), "  a;\n");
  EXPECT_EQ(b.fresh("v"), "v0");
}

TEST(Builder, LoopsConditionalsAndBarrierAreFlat) {
  Builder b(Dtype::F32, kCuda);
  EXPECT_EQ(b.str(), "");
  // The callback receives the name of the loop variable. Nested blocks are not indented further,
  // and the last brace in the expected text comes from the separate line call, not from range.
  b.range("i", "tid", "256", "TPF", [&](const std::string& iv) {
    b.if_(iv + " < 3", [&] { b.f("x[$] = 0;", iv); });
    b.barrier();
  });
  b.line("}");
  const std::string want =
      "  for (int i = tid; i < 256; i += TPF) {\n"
      "  if (i < 3) {\n"
      "  x[i] = 0;\n"
      "  }\n"
      "  __syncthreads();\n"
      "  }\n"
      "  }\n";
  EXPECT_EQ(b.str(), want);
  EXPECT_EQ(b.str(), want);  // str() does not clear
}

TEST(Builder, FreshNamesShareOneCounter) {
  Builder b(Dtype::F32, kCuda);
  // The number alone makes a name unique, whatever its prefix. expr wraps given text and takes no
  // number, so the next name is wv3.
  EXPECT_EQ(b.fresh("v"), "v0");
  EXPECT_EQ(b.fresh("a"), "a1");
  EXPECT_EQ(b.fresh("v"), "v2");
  Val e = b.expr("k+1", Val::Int);
  EXPECT_EQ(e.name, "k+1");
  EXPECT_EQ(e.kind, Val::Int);
  EXPECT_EQ(b.fresh("wv"), "wv3");
}

TEST(Builder, TableLookupTakesFirstMultiple) {
  Builder one(Dtype::F32, kCuda);
  one.set_lut_table(8, "tw");
  // The stride is the table length over the denominator, 8 / 4 = 2. When no table fits, the stride
  // is 0 and the buffer name empty.
  EXPECT_EQ(one.lut_stride(4), 2);
  EXPECT_EQ(one.lut_buf(4), "tw");
  EXPECT_EQ(one.lut_stride(3), 0);
  EXPECT_EQ(one.lut_buf(3), "");
  EXPECT_EQ(one.lut_stride(0), 0);  // no table length is a multiple of 0
  // 8 % -2 is 0, so a bare remainder test would accept this denominator; the empty name shows that
  // it is turned down.
  EXPECT_EQ(one.lut_buf(-2), "");

  Builder two(Dtype::F32, kCuda);
  two.set_lut_table(6, "a");
  two.set_lut_table(12, "b");
  // Both tables are multiples of 3 and the one registered first wins, with stride 6 / 3 = 2. For 4
  // only the second fits, with stride 12 / 4 = 3.
  EXPECT_EQ(two.lut_stride(3), 2);
  EXPECT_EQ(two.lut_buf(3), "a");
  EXPECT_EQ(two.lut_stride(4), 3);
  EXPECT_EQ(two.lut_buf(4), "b");
}

TEST(Builder, ComplexStatements) {
  Builder b(Dtype::F32, kCuda);
  Val x = b.expr("x3", Val::Complex);
  Val p = b.expr("p", Val::Complex), q = b.expr("q", Val::Complex);
  EXPECT_EQ(b.cconst(1, 0).name, "v0");
  EXPECT_EQ(b.cscale(x, 0.5).name, "v1");
  // Takes two numbers from the counter, v2 for the constant and v3 for the product, and returns
  // the product.
  Val prod = b.cmul_const(b.expr("z", Val::Complex), 0, -1);
  EXPECT_EQ(prod.name, "v3");
  EXPECT_EQ(prod.kind, Val::Complex);
  b.csub(p, q);
  b.cadd(p, q);
  b.cmul(q, p);
  b.cmk("r", "i");
  b.load("mem", "j + 1");
  EXPECT_EQ(b.str(),
            "  cplx v0 = cmk((float)1, (float)0);\n"
            "  cplx v1 = cmk(x3.x*(float)0.5, x3.y*(float)0.5);\n"
            "  cplx v2 = cmk((float)0, (float)-1);\n"
            "  cplx v3 = cmul(z, v2);\n"
            "  cplx v4 = csub(p, q);\n"
            "  cplx v5 = cadd(p, q);\n"
            "  cplx v6 = cmul(q, p);\n"
            "  cplx v7 = cmk(r, i);\n"
            "  cplx v8 = mem[j + 1];\n");
}

TEST(Builder, ConstantsCastToTheKernelScalar) {
  struct Case {
    Dtype dt;
    const char* text;
  };
  const Case cases[] = {
      {Dtype::F64, "  cplx v0 = cmk((double)0.5, (double)-0.5);\n"},
      {Dtype::F16, "  cplx v0 = cmk((__half)0.5, (__half)-0.5);\n"},
      {Dtype::F32, "  cplx v0 = cmk((float)0.5, (float)-0.5);\n"},
  };
  for (const auto& c : cases) {
    Builder b(c.dt, kCuda);
    b.cconst(0.5, -0.5);
    EXPECT_EQ(b.str(), c.text);
  }
}

TEST(Builder, TwiddleForms) {
  struct Case {
    Dtype dt;
    std::vector<std::pair<int, std::string>> tables;
    const char* idx;
    int denom;
    bool use_lut, inverse;
    const char* text;
    const char* result;
  };
  // The angle is -2*pi/8 times k, with the sign turned for the inverse. A table of 16 serves
  // denominator 8 with stride 2; one of 12 does not divide evenly, so sine and cosine are
  // computed. Tables hold forward factors, which the inverse conjugates. With use_lut the factor
  // comes from twsh at the plain index, even if a fitting table is registered. F16 kernels compute
  // the angle in float and cast the result.
  const Case cases[] = {
      {Dtype::F32, {}, "k", 8, false, false,
       "  float a0 = (float)(-0.78539816339744828) * (float)(k);\n"
       "  float c1, s2; __sincosf(a0, &s2, &c1);\n"
       "  cplx v3 = cmk((float)c1, (float)s2);\n",
       "v3"},
      {Dtype::F32, {}, "k", 8, false, true,
       "  float a0 = (float)(0.78539816339744828) * (float)(k);\n"
       "  float c1, s2; __sincosf(a0, &s2, &c1);\n"
       "  cplx v3 = cmk((float)c1, (float)s2);\n",
       "v3"},
      {Dtype::F64, {}, "k", 8, false, false,
       "  double a0 = (double)(-0.78539816339744828) * (double)(k);\n"
       "  double c1, s2; sincos(a0, &s2, &c1);\n"
       "  cplx v3 = cmk((double)c1, (double)s2);\n",
       "v3"},
      {Dtype::F16, {}, "k", 8, false, false,
       "  float a0 = (float)(-0.78539816339744828) * (float)(k);\n"
       "  float c1, s2; __sincosf(a0, &s2, &c1);\n"
       "  cplx v3 = cmk((__half)c1, (__half)s2);\n",
       "v3"},
      {Dtype::F32, {{16, "tw"}}, "k", 8, false, false, "  cplx v0 = tw[(k) * 2];\n", "v0"},
      {Dtype::F32, {{16, "tw"}}, "k", 8, false, true,
       "  cplx v0 = tw[(k) * 2];\n  cplx v1 = cmk(v0.x, -v0.y);\n", "v1"},
      {Dtype::F32, {{12, "tw"}}, "k", 8, false, false,
       "  float a0 = (float)(-0.78539816339744828) * (float)(k);\n"
       "  float c1, s2; __sincosf(a0, &s2, &c1);\n"
       "  cplx v3 = cmk((float)c1, (float)s2);\n",
       "v3"},
      {Dtype::F32, {{64, "tw"}}, "j", 64, true, false, "  cplx v0 = twsh[j];\n", "v0"},
      {Dtype::F32, {}, "j", 64, true, true,
       "  cplx v0 = twsh[j];\n  cplx v1 = cmk(v0.x, -v0.y);\n", "v1"},
  };
  for (const auto& c : cases) {
    Builder b(c.dt, kCuda);
    for (const auto& t : c.tables) b.set_lut_table(t.first, t.second);
    Val v = b.twiddle(c.idx, c.denom, c.use_lut, c.inverse);
    EXPECT_EQ(b.str(), c.text);
    EXPECT_EQ(v.name, c.result);
    EXPECT_EQ(v.kind, Val::Complex);
  }
}

TEST(Builder, HostTwiddleConstants) {
  struct Case {
    int num, denom;
    bool inverse;
    const char* text;
  };
  // Sine and cosine are evaluated while generating, and the direction changes only the sign of the
  // imaginary part. A forward zero angle therefore gives -0, and a quarter turn keeps the 6.1e-17
  // left by the double cosine.
  const Case cases[] = {
      {1, 4, false, "  cplx v0 = cmk((float)6.123233995736766e-17, (float)-1);\n"},
      {1, 4, true, "  cplx v0 = cmk((float)6.123233995736766e-17, (float)1);\n"},
      {0, 7, false, "  cplx v0 = cmk((float)1, (float)-0);\n"},
      {0, 7, true, "  cplx v0 = cmk((float)1, (float)0);\n"},
      {1, 8, false, "  cplx v0 = cmk((float)0.70710678118654757, (float)-0.70710678118654746);\n"},
  };
  for (const auto& c : cases) {
    Builder b(Dtype::F32, kCuda);
    b.ctw(c.num, c.denom, c.inverse);
    EXPECT_EQ(b.str(), c.text) << c.num << "/" << c.denom;
  }
}

}  // namespace
