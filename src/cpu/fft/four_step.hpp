#pragma once
// The four-step split of one long complex row, n = n1 * n2, so that one row can use every thread
// of the job pool and each sub-transform stays in cache:
//  1. columns: the n2 strided columns x[j1*n2 + j2] (n1 points each) are transformed, multiplied
//     by the twiddles w^(j2*k1), w = exp(-+2*pi*i/n), and stored as rows j2 of a middle array;
//  2. rows: the n1 columns mid[j2*n1 + k1] (n2 points each) are transformed and stored to
//     y[k1 + n1*k2], the same places, so this stage may run in place.
// Each stage works on blocks of adjacent columns (B in stage 1, W in stage 2): the first pass of
// their transforms reads them in place and writes contiguous scratch rows. The split depends on
// n and the precision alone; stage 2 may narrow its blocks for the pool (stage2_width), and
// either stage moves its block edges onto the cache lines of the row it reads or writes
// (stage1_edge, stage2_edge), but each column is transformed on its own, so any width and any
// distribution of the blocks over threads give the same bits.
#include <immintrin.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <complex>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "cpu/fft/block_transpose.hpp"
#include "cpu/fft/cache_size.hpp"
#include "cpu/fft/jobs.hpp"
#include "cpu/fft/pool.hpp"
#include "cpu/fft/prefetch.hpp"
#include "cpu/fft/row_engine.hpp"
#include "cpu/fft/table_cache.hpp"
#include "cpu/fft/tile_layout.hpp"
#include "cpu/fft/unit_roots.hpp"
#include "cpu/simd.hpp"

namespace welkor::cpu_engine {

// Shortest row the split serves: below it the whole row fits in the core's cache and one row
// engine pass over it is cheaper than the strided passes, the transposed store and a second
// pool run (on one thread a double row of 4096 up to 1.4x, a float row of 8192 up to 1.5x).
// Complex double rows of 8192 and 16384 points run whole all the same (complex_four_step_split,
// c2c.hpp): the split's twiddle loop and transposed store leave it 1.15-1.6x slower there on one
// core. Half-length rows of real transforms take the split from here.
template <typename T>
constexpr int kFourStepMinLength = sizeof(T) == 4 ? 16384 : 8192;

// n = n1 * n2 with both factors row engine lengths, one of them the largest up to sqrt(n); B
// columns per stage-1 block (a common divisor of n1 and n2), W per widest stage-2 block (a
// multiple of B dividing n1; see stage2_width); B_from_memory columns per stage-1 block of a
// row run whole on one thread whose input comes from memory (a common divisor of n1 and n2, a
// multiple of B). n1 == 0: no split.
struct FourStepSplit {
  int n1 = 0, n2 = 0, B = 0, W = 0, B_from_memory = 0;
  explicit operator bool() const { return n1 > 0; }
};

// Stage 2 stores each block transposed, a few values into each of n2 output rows n1 values apart.
// With n1 a power of two all those rows fall in the same sets of the level-1 cache, and stores
// waiting on lines that other stores of the block evict ran 2-3x slower than loads of the same
// pattern: blocks of 32 columns (512 bytes per row in double) instead of 8 cut that store from
// 69-117 to 38-40 us for a double row of 2^16 points on one core (the whole row 1.15x faster,
// float 1.16x, 2^15 and 2^17 1.1-1.16x; 16 columns gained little). Other n1 take blocks of 16
// (one core: double 3 * 2^15 1.09x, float 3 * 2^14 1.06x, double 3 * 2^14 level). Stage 2 keeps
// at least this many blocks, one per thread of an eight-core pool.
constexpr int kFourStepRowBlocksMin = 8;

// A pool run of stage 2 narrows its blocks (to no fewer than B columns) until each thread has at
// least this many: with one block per thread, a thread that wakes late holds up the whole stage.
// One row of 2^16 points on 8 threads in 8 blocks of 32 columns ran 1.15-1.25x slower than in 32
// of 8 (float and double); on 2 threads 8 blocks of 32 ran 1.05-1.2x faster than 16 of 16. The
// block width changes no bits: each column's transform is the same whatever its neighbours.
constexpr int kFourStepBlocksPerThread = 4;

// Stage-2 blocks of at most this many bytes ask for their whole input into the level-2 cache
// before they transform it, in pool runs of 3 or 4 threads: there 2/3 to 3/4 of a block's lines
// sit in other cores' caches, and the first pass, reading a few lines from each of a few rows at
// a time, waited on them in turn; asked for at once, their fetches overlap. One row of 2^16 points,
// separate processes alternated (29 pairs, medians, loaded machine): complex128 on 4 threads
// 132 -> 121 us, complex64 78 -> 74.5; on 3 threads 1.14x and 1.09x; rfft float64 1.08x (float32
// level). On 2 threads it ran level or slower (0.94-0.98x); 8 threads and other lengths were not
// timed (see rows() for a prefetch that lost on 8).
constexpr size_t kFourStepAskBlockBytes = size_t{64} << 10;

namespace detail {

// choose_four_step_factors past its length test. The longer factor is n1, so that stage 2 has
// the shorter columns to read and store transposed, and more of them to share among threads.
// Against the factors the other way round (alternated processes, medians): one row on 8 threads,
// complex 2^15 1.22x (float) and 1.34x (double) faster, rfft of 2^16 1.34x (float32) and 1.28x
// (float64), of 2^14 float64 1.37x; on 2 threads 1.04-1.14x; on one thread, and 16 rows on 1
// or 8, 0.95-1.09x. Earlier, on one core: double 2^17 as 512 x 256 1.02-1.3x, 3 * 2^15 as
// 384 x 256 1.01-1.17x.
inline FourStepSplit search_four_step_factors(int n) {
  // At most 2^20 points in the longer factor, so that a stage's blocks over the pool's rows stay
  // an int count.
  const int d_min = std::max(16, n >> 20);
  int d = static_cast<int>(std::sqrt(static_cast<double>(n)));
  for (; d >= d_min; --d) {
    if (n % d != 0 || !row_engine_ok(d) || !row_engine_ok(n / d)) continue;
    // Blocks of 8 columns beat 16 and 4 at every length measured, in both precisions.
    const int B = d % 8 == 0 && (n / d) % 8 == 0 ? 8 : 4;
    const int n1 = n / d;
    const bool power_of_two = (n1 & (n1 - 1)) == 0;
    int W = B;
    for (int w : {16, 32})
      if (n1 % w == 0 && (w == 16 || power_of_two) && n1 / w >= kFourStepRowBlocksMin) W = w;
    // Stage 1 reads each row of its block from another page; from memory, a wider block reads
    // more of each page per visit. One thread, batches of 16 to 64 complex double rows of 2^16
    // points: 1.1-1.15x faster in blocks of 32 than of 8 (16: 1.05x; 64 level with 32), rfft
    // 1.1-1.15x, rows of 2^18 1.1x; float rows of 2^16 level. Rows shared among threads in
    // blocks (four_step_batch) keep B: there blocks of 32 ran level or slower.
    int B_from_memory = B;
    for (int w : {16, 32})
      if (n1 % w == 0 && d % w == 0) B_from_memory = w;
    return {n1, n / n1, B, W, B_from_memory};
  }
  return {};
}

}  // namespace detail

// The split of a row of n values of T, or none for rows the row engine serves whole (complex rows
// ask complex_four_step_split, c2c.hpp, which keeps some longer ones whole). It depends
// on n and T alone, so a row gets the same bits in any batch and on any number of threads. The
// length test stays inline: the "none" of every short row then costs no call (its returned
// struct, stored in halves and loaded whole, stalled the store forwarding for about 2% of a
// 64-point real call).
template <typename T>
inline FourStepSplit choose_four_step_factors(int n) {
  if (n < kFourStepMinLength<T> || !row_engine_ok(n)) return {};
  return detail::search_four_step_factors(n);
}

// The twiddle w^(j2*k1) of column j2 and element k1 = h*F + l, as lead[j2][h] * tail[j2][l]: two
// tables of about n / F and n2 * F values instead of one of n, so that a stage's twiddles stay in
// the core's cache next to its data (at 2^16 double points 192 KiB instead of 1 MiB). Both hold
// correctly rounded roots, and an element is multiplied by the tail, then by the lead: the rms
// error of a whole transform grows by 2-4% over one multiplication by the correctly rounded
// w^(j2*k1) (still below numpy's).
template <typename T>
struct FourStepTwiddles {
  int F = 0;            // tail length: a divisor of n1 and a multiple of 4 near sqrt(n1)
  std::vector<T> lead;  // w^(j2*F*h) at j2*(n1/F) + h, interleaved (re, im)
  // w^(j2*l) at j2*F + l, interleaved (re, im)
  std::vector<T> tail;
  size_t bytes() const { return vector_bytes(lead, tail); }
};

template <typename T>
const FourStepTwiddles<T>& four_step_twiddles(const FourStepSplit& sp, bool inverse) {
  const int64_t n = int64_t{sp.n1} * sp.n2;
  return cached_table<FourStepTwiddles<T>>(2 * n + (inverse ? 1 : 0), [&] {
    FourStepTwiddles<T> t;
    t.F = 4;  // n1 is a row engine length, so a multiple of 4
    for (int f = 8; f * f <= sp.n1; f += 4)
      if (sp.n1 % f == 0) t.F = f;
    const int64_t F = t.F, heads = sp.n1 / F;
    t.lead.resize(2 * static_cast<size_t>(sp.n2 * heads));
    t.tail.resize(2 * static_cast<size_t>(sp.n2 * F));
    const UnitRoots root(n);
    const int64_t dir = inverse ? 1 : -1;
    const auto w = [&](int64_t e) { return root(dir * (e % n)); };
    for (int64_t j2 = 0; j2 < sp.n2; ++j2) {
      for (int64_t h = 0; h < heads; ++h) {
        const std::complex<double> v = w(j2 * F * h);
        t.lead[2 * (j2 * heads + h)] = static_cast<T>(v.real());
        t.lead[2 * (j2 * heads + h) + 1] = static_cast<T>(v.imag());
      }
      T* tail = t.tail.data() + 2 * j2 * F;
      for (int64_t l = 0; l < F; ++l) {
        const std::complex<double> v = w(j2 * l);
        tail[2 * l] = static_cast<T>(v.real());
        tail[2 * l + 1] = static_cast<T>(v.imag());
      }
    }
    return t;
  });
}

namespace detail {

// 32-byte stores, or two 16-byte halves (Halves) for rows off a 32-byte boundary, as NumPy's
// large arrays sit 16 bytes past a page: there every other whole store straddles two cache lines,
// each of them 4 KiB from the last. On 8 threads stage 2 of a 2^16 row 16 bytes off ran 1.3-1.9x
// slower than on an aligned row; halves win back about half of that.
template <bool Halves>
inline void store_lanes(double* p, __m256d v) {
  if constexpr (Halves) store_halves(p, p + 2, v);
  else _mm256_storeu_pd(p, v);
}

// Scratch rows start 32-byte aligned (grow() gives 64) and stay so: transposed's aligned loads.
static_assert(kScratchGap * sizeof(float) % 32 == 0);

// Transposes a VC x VC block of complex values: row i at src + i*ss becomes column i at dst
// (element j of row i to dst + j*ds + i); strides count values of T.
template <bool StoreHalves, typename T>
inline void transpose_block(const T* src, size_t ss, T* dst, size_t ds) {
  constexpr int VC = cvec<T>::VC;
  cvec<T> e[VC];
  transposed(src, static_cast<ptrdiff_t>(ss), e);
  for (int j = 0; j < VC; ++j)
    store_lanes<StoreHalves>(reinterpret_cast<double*>(dst + j * ds),
                             _mm256_castsi256_pd(cvec<T>::ops::bits(e[j].v)));
}

// Copies `len` rows of `width` complex values at src (32-byte aligned rows, stride ss values)
// transposed to dst (row stride ds values): element b of row i goes to dst + b*ds + 2*i. len and
// width are multiples of VC. Each row of dst is written whole before the next.
template <typename T>
void transpose(const T* src, size_t ss, T* dst, size_t ds, int len, int width) {
  constexpr int VC = cvec<T>::VC;
  const auto run = [&](auto store_halves) {
    for (int b = 0; b < width; b += VC)
      for (int i = 0; i < len; i += VC)
        transpose_block<store_halves()>(src + i * ss + 2 * b, ss, dst + b * ds + 2 * i, ds);
  };
  if ((reinterpret_cast<uintptr_t>(dst) | ds * sizeof(T)) % 32 != 0) return run(std::true_type{});
  run(std::false_type{});
}

// transpose for a `len` below VC, a value at a time.
template <typename T>
void transpose_few(const T* src, size_t ss, T* dst, size_t ds, int len, int width) {
  for (int b = 0; b < width; ++b)
    for (int i = 0; i < len; ++i) {
      dst[b * ds + 2 * i] = src[i * ss + 2 * b];
      dst[b * ds + 2 * i + 1] = src[i * ss + 2 * b + 1];
    }
}

}  // namespace detail

// The tables one call of a four-step transform reads; valid while the caller's TableUse lives.
template <typename T>
struct FourStep {
  FourStepSplit sp;
  const RowPlan<T>& p1;  // n1 points
  const RowPlan<T>& p2;  // n2 points
  const FourStepTwiddles<T>& tw;
  bool inverse;
  FourStep(const FourStepSplit& split, bool inv)
      : sp(split),
        p1(row_plan<T>(split.n1, inv)),
        p2(row_plan<T>(split.n2, inv)),
        tw(four_step_twiddles<T>(split, inv)),
        inverse(inv) {}

  int blocks1() const { return sp.n2 / sp.B; }

  // The same transform with stage-1 blocks of B columns (a common divisor of n1 and n2): each
  // column is transformed on its own, so any width gives the same bits.
  FourStep with_stage1_width(int B) const {
    FourStep f = *this;
    f.sp.B = B;
    return f;
  }
  int blocks2(int W) const { return sp.n1 / W; }

  // Stage 2's block width for a pool run over `batch_rows` rows on `threads` threads: the split's
  // W, halved down to B while the threads would get fewer than kFourStepBlocksPerThread blocks
  // each.
  int stage2_width(int64_t batch_rows, int threads) const {
    int W = sp.W;
    while (W > sp.B && batch_rows * blocks2(W) < int64_t{kFourStepBlocksPerThread} * threads)
      W /= 2;
    return W;
  }

  // Whether a pool run of stage 2 on `threads` threads in blocks of W columns asks for each
  // block's input first (see kFourStepAskBlockBytes).
  bool stage2_asks(int W, int threads) const {
    const size_t block_bytes = 2 * sizeof(T) * static_cast<size_t>(W) * sp.n2;
    return threads >= 3 && threads <= 4 && block_bytes <= kFourStepAskBlockBytes;
  }

  // What stage 1 asks the level-2 cache for while it runs a block: nothing (!on), or the lines the
  // next block reads and writes: those of block blk + 1, or for the last block those of block 0
  // of the next row (its input next_src and middle array next_mid; null: none).
  struct Ahead {
    bool on = false;
    const T* next_src = nullptr;
    const T* next_mid = nullptr;
  };

  // Stage 1 for block blk (columns from stage1_edge): src (n values) to mid (n values; mid !=
  // src). An input out of the level-2 cache stalls the first pass on every row of a block, each in
  // another page, unless asked for ahead (one core, 16 double rows of 2^16: stage 1 430 us per
  // row, 165 us with the input in that cache, 215 us asked for ahead); middle rows out of it stall
  // the stores.
  void columns(const T* src, T* mid, int blk, const Ahead& ahead) const {
    const int c0 = stage1_edge(src, blk), c1 = stage1_edge(src, blk + 1);
    // The block after this one: after this row's last, the next row's first, whose input (where
    // it is no scratch row: a staged input lands where this one did) and middle rows come from
    // `ahead`.
    NextBlock next;
    if (ahead.on && blk + 1 < blocks1())
      next = {src + 2 * c1, stage1_edge(src, blk + 2) - c1,
              mid + 2 * static_cast<size_t>(c1) * sp.n1};
    else if (ahead.on)
      next = {ahead.next_src, stage1_edge(ahead.next_src ? ahead.next_src : src, 1),
              ahead.next_mid};
    vector_parts(c0, c1, [&](int c, int w, int skip) {
      columns_part(src, mid, c, w, skip, skip != 0 ? NextBlock{} : next);
    });
  }

  // First column of stage-1 block blk (blocks1() of them). Where src starts inside a cache line,
  // the edges fall on its line boundaries, as stage2_edge's on dst's: NumPy's large arrays start
  // 16 bytes past a page, and blocks of 8 double columns from there read three lines of each row
  // instead of two, and every other load straddles two. One core, one row from such an array:
  // stage 1 of 2^15 double points 104-110 -> 90-97 us (aligned 86-89), of 2^16 211 -> 181 us
  // (aligned 176). Whole calls on NumPy's arrays, alternated processes: 8 threads 1.04-1.11x
  // faster (one row or 16 of 2^16, either precision, rfft), 2 threads 1.0-1.11x, one 1.0-1.1x.
  int stage1_edge(const T* src, int blk) const {
    return line_edge(src, blk, sp.B, blocks1(), sp.n2);
  }

  // Stage 2 for block blk of W columns of mid (n2 rows of n1; W from stage2_width or sp.W; its
  // columns from stage2_edge): mid to dst, times scale; dst may be mid. Every block reads all n2
  // rows, written in stage 1 by every thread; the first pass reads rows n2 / R apart at once (R
  // its radix), so each thread reads from several cores' caches at any time. Its output lines
  // asked for owned before the block transforms (they sit in the caches of the cores that wrote
  // them in stage 1 and are fetched twice, shared then owned) ran 1.07-1.14x faster on 4 threads
  // but 1.15x slower on 8. ask_first: the block's input is asked for into the level-2 cache
  // before the transforms (stage2_asks).
  void rows(const T* mid, T* dst, int blk, int W, T scale, bool ask_first = false) const {
    const int c0 = stage2_edge(dst, blk, W), c1 = stage2_edge(dst, blk + 1, W);
    vector_parts(c0, c1, [&](int c, int w, int skip) {
      rows_part(mid, dst, c, w, skip, scale, ask_first);
    });
  }

  // First column of stage-2 block blk of W columns (blocks2(W): n1). Where dst starts inside a
  // cache line, the blocks' edges fall on line boundaries of dst (line_edge). Edges inside a line
  // had two threads store into each such line of every output row: one row of 2^16 points with
  // its output 16 bytes off ran 1.15-1.3x slower on 4 and 8 threads than an aligned one
  // (complex64 1.25-1.5x).
  int stage2_edge(const T* dst, int blk, int W) const {
    return line_edge(dst, blk, W, blocks2(W), sp.n1);
  }

 private:
  // Transforms the w columns of mid from c0 on (w a multiple of VC) and stores those from c0 + skip
  // on to dst (skip 0, or w - skip below VC).
  void rows_part(const T* mid, T* dst, int c0, int w, int skip, T scale, bool ask_first) const {
    const T* src = mid + 2 * c0;
    if (ask_first) ask_rows<Prefetch::L2>(src, sp.n1, 0, sp.n2, w);
    const Block g = transform_columns(src, sp.n1, sp.n2, w, p2, scale, [](int) {}, scratch(w));
    const size_t ds = 2 * static_cast<size_t>(sp.n1);
    if (skip == 0)
      detail::transpose(g.buf, g.ld, dst + 2 * c0, ds, w, sp.n2);
    else
      detail::transpose_few(g.row(skip), g.ld, dst + 2 * (c0 + skip), ds, w - skip, sp.n2);
  }

  // Tail vectors stage 1 holds in registers at once.
  static constexpr int kTailVectors = 8;

  // A block's transformed rows (stride ld values).
  struct Block {
    const T* buf;
    size_t ld;
    const T* row(int b) const { return buf + b * ld; }
  };

  // First column of block blk of `blocks` blocks of W columns out of `total`, the columns
  // starting at p. Where p starts inside a cache line, the edges move by up to a line so that
  // they fall on line boundaries, the first block taking the columns before its edge and the last
  // what is left (the one before it too, when that is fewer than a vector).
  static int line_edge(const T* p, int blk, int W, int blocks, int total) {
    constexpr size_t kLine = kCacheLineBytes, value = 2 * sizeof(T);
    const size_t off = reinterpret_cast<uintptr_t>(p) % kLine;
    if (blk == 0) return 0;
    if (blk >= blocks) return total;
    if (off == 0 || off % value != 0 || W * value % kLine != 0) return blk * W;
    const int edge = static_cast<int>((kLine - off) / value) + blk * W;
    return total - edge < cvec<T>::VC ? total : edge;
  }

  // Calls part(c, w, skip) over the columns [c0, c1) of a block, w a multiple of VC, keeping the
  // columns from c + skip on. A block whose width is off the vector also transforms its last VC
  // columns apart, keeping only the last (c1 - c0) % VC; first, so that where a stage writes its
  // input those still hold it.
  template <typename Part>
  static void vector_parts(int c0, int c1, const Part& part) {
    constexpr int VC = cvec<T>::VC;
    if (c1 == c0) return;
    const int odd = (c1 - c0) % VC;
    if (odd != 0) part(c1 - VC, VC, VC - odd);
    part(c0, c1 - c0 - odd, 0);
  }

  // The block stage 1 runs next: w columns of the input from src on, whose middle rows start at
  // mid (null: none to ask for).
  struct NextBlock {
    const T* src = nullptr;
    int w = 0;
    const T* mid = nullptr;
  };

  // Stage 1's transforms of the w columns of src from c0 on (w a multiple of VC), their twiddles
  // stored to mid from column c0 + skip on; asking for the next block's lines meanwhile.
  void columns_part(const T* src, T* mid, int c0, int w, int skip, const NextBlock& next) const {
    constexpr int VC = cvec<T>::VC;
    const int n1 = sp.n1, F = tw.F, heads = n1 / F;
    const Block g = transform_columns(
        src + 2 * c0, sp.n2, n1, w, p1, T(1),
        [&](int b) {  // the next block's input rows and middle rows, a share per column
          const auto share = [&](int rows, int i) {
            return static_cast<int>(int64_t{i} * rows / w);
          };
          if (next.src)
            ask_rows<Prefetch::L2>(next.src, sp.n2, share(n1, b), share(n1, b + 1), next.w);
          if (next.mid)
            ask_rows<Prefetch::L2>(next.mid, n1, share(next.w, b), share(next.w, b + 1), n1);
        },
        scratch(w, n1));
    // The loop below is about a seventh of a float row of 2^16 on one core (mostly its stores to
    // the middle array, which the column transform's last pass would have to make instead) and a
    // tenth of a double row of 2^15 (mostly its multiplies). Tails stored duplicated, for loads
    // without shuffles, and asking for the middle rows owned while the block transforms both ran
    // level.
    for (int b = skip; b < w; ++b) {
      const T* row = g.row(b);
      const T* lead = tw.lead.data() + 2 * static_cast<size_t>(c0 + b) * heads;
      const T* tail = tw.tail.data() + 2 * static_cast<size_t>(c0 + b) * F;
      T* out = mid + 2 * static_cast<size_t>(c0 + b) * n1;
      for (int l0 = 0; l0 < F; l0 += kTailVectors * VC)
        twiddle_elements(std::make_integer_sequence<int, kTailVectors>{},
                        std::min(kTailVectors, (F - l0) / VC), row + 2 * l0, out + 2 * l0, lead,
                        tail + 2 * l0, heads, F);
    }
  }

  // Stage 1's twiddles for elements l0 .. l0 + NV*VC - 1 of every head of one row: row, out and
  // tail at element l0 of the row, of its middle row and of its tails; lead at its leads. The NV
  // tail vectors are loaded once for all the heads: loaded in the loop, they were read again
  // after every store (which may alias them), and whole rows ran 1.015-1.09x slower (one core,
  // one row of 2^15 or 2^16 points, either precision; the same bits).
  template <int NV>
  static void twiddle_part(const T* row, T* out, const T* lead, const T* tail, int heads, int F) {
    constexpr int VC = cvec<T>::VC;
    cvec<T> tv[NV];
    for (int v = 0; v < NV; ++v) tv[v] = cvec<T>::load(tail + 2 * v * VC);
    for (int h = 0; h < heads; ++h) {
      // Copies: read through `lead` after each store (which may alias it), the lead would be
      // loaded and broadcast again for every vector (the loop alone 1.1x slower, whole rows
      // 1.0-1.025x).
      const T lead_re = lead[2 * h], lead_im = lead[2 * h + 1];
      for (int v = 0; v < NV; ++v) {
        const size_t k = static_cast<size_t>(h) * F + v * VC;
        cmuls(cmulv(cvec<T>::load(row + 2 * k), tv[v]), lead_re, lead_im).store(out + 2 * k);
      }
    }
  }
  // twiddle_part<nv> for nv = 1 .. sizeof...(I). F is a multiple of 4, so of VC: nv is never 0.
  static_assert(4 % cvec<T>::VC == 0);
  template <int... I, typename... Args>
  static void twiddle_elements(std::integer_sequence<int, I...>, int nv, Args... args) {
    ((nv == I + 1 ? twiddle_part<I + 1>(args...) : void()), ...);
  }

  // The thread's scratch for a block of w columns of len points.
  static T* scratch(int w, int len) {
    return tile_scratch<T>().grow((w + 2) * (2 * static_cast<size_t>(len) + kScratchGap));
  }
  T* scratch(int w) const { return scratch(w, sp.n2); }

  // Transforms (plan pl, len points, times scale) the first w columns of the len rows at src,
  // `stride` complex values apart, into rows of buf. The first pass reads the
  // columns in place (rpass_first_columns) rather than from a transposed copy, writing row b's
  // output to scratch row b + 1; row b's later steps then end in row b, which row b - 1 has left.
  // before(b) runs before row b's later steps. buf: w + 2 rows of 2 * len + kScratchGap values.
  template <typename Before>
  Block transform_columns(const T* src, int stride, int len, int w, const RowPlan<T>& pl,
                          T scale, const Before& before, T* buf) const {
    const size_t ld = 2 * static_cast<size_t>(len) + kScratchGap;
    T* spare = buf + (w + 1) * ld;
    rpass_first_columns(src, 2 * static_cast<size_t>(stride), buf + ld, ld, len, w, pl.sched[0],
                        cvec<T>::imask(inverse), inverse);
    const RowSteps<T> steps(pl, len, inverse, scale);
    // Step 0 of RowSteps writes s0 when the steps are even in number, else s1 (the row being its
    // own input, it is no scratch row).
    const bool even = steps.count() % 2 == 0;
    assert(steps.count() >= 2);  // every schedule from 16 points; one step would end in row b + 1
    for (int b = 0; b < w; ++b) {
      before(b);
      T* y = buf + b * ld;
      T* first = y + ld;
      for (int q = 1; q < steps.count(); ++q)
        steps.run(q, y, y, even ? first : spare, even ? spare : first, PassSlice{});
    }
    return {buf, ld};
  }

  // Prefetches (K) rows i0 .. i1 of the w columns at src, rows `stride` complex values apart.
  template <Prefetch K>
  static void ask_rows(const T* src, int stride, int i0, int i1, int w) {
    for (int i = i0; i < i1; ++i)
      prefetch_lines<K>(src + 2 * static_cast<size_t>(i) * stride,
                                     2 * sizeof(T) * static_cast<size_t>(w));
  }
};

// No pass over a row before or after its transform. Such a pass is called in parts, with the
// same bits for every cut: before (the real merge), pass(r, p, parts, row) writes part p of
// `parts` of row r's input into `row`; after (the real split), pass(r, p, parts, row) rewrites
// part p of row r's output `row` in place.
struct NoRowPass {};

// Batches of rows longer than this run stage by stage too, in groups of rows: with one whole row
// per thread, each thread's input, middle and output rows overflow its core's cache, and eight
// rows of 2^16 double points on eight threads ran 1.6x slower than cut into column blocks (16 rows
// 1.15x, 2 threads 1.15x). Shorter rows fit the core's cache and run whole from one row per thread
// on. Rows of just this size run whole where every thread gets the same number of them within a
// sixteenth: on 4 threads 4 and 16 real float rows of 2^16 (a half-length row of 256 KiB) ran
// 1.08-1.14x faster so than in stages (irfft 1.18x, 2 threads 1.05x), 128 of them 1.10x; but 5 to
// 7 rows on 4 threads and 9 or 12 on 8 ran 1.05-1.4x slower.
constexpr size_t kFourStepWholeRowBytes = size_t{256} << 10;
// Longer rows, up to kFourStepWholeRowMaxBytes, run whole too where every thread gets at least
// kFourStepWholeRowsPerThread of them: then cutting them into blocks moves every row between the
// cores' caches twice, while whole rows stay on one core and leave few idle at the end. Double
// rows of 2^16 (1 MiB complex, 512 KiB half-length real), medians of alternated processes: 4
// rows per thread ran 1.15x (complex, rfft on 2, irfft on 4) to 1.35x (rfft on 8) faster or
// level; 8 and more 1.1-1.3x faster on 2 to 8 threads; rows of 2 MiB level to 1.2x faster. Two
// rows per thread ran level to 1.15x slower.
constexpr size_t kFourStepWholeRowMaxBytes = size_t{2} << 20;
constexpr int64_t kFourStepWholeRowsPerThread = 4;
// Inputs past this many bytes, or past what the threads keep in the caches where that is less,
// have stage 1 ask for its lines ahead (FourStep::Ahead): they come from memory, where a smaller
// batch stays in the last-level cache from call to call and the requests only cost. One core, double rows: 16 of
// 2^16 1.3x faster, 4 of 2^18 1.25x; 8 of 2^16 level (before stage 1 read inputs from memory in
// wider blocks); 4 MiB inputs (one row of 2^18, two of 2^17, float two of 2^18) 0.8-0.92x. One
// thread asks from fewer bytes (cached_batch_bytes: 6 MiB of 32 MiB of cache), as one core keeps
// only 8-12 MiB of the last-level cache (NumPy reads measured), less than such a batch's input and
// output together. One pinned thread, 9 alternated process pairs: 7 and 8 complex double rows of
// 2^16 1.29x and 1.23x faster, 14 of 2^15 1.18x, rfft of 16 float64 rows of 2^16 1.10x,
// complex64 1.08x, irfft level. On 2 threads, whole rows each, the same 8 MiB batches ran
// 0.78-1.0x asking ahead: two cores keep twice as much.
constexpr uint64_t kFourStepAheadBytes = uint64_t{8} << 20;
// Rows of one stage-by-stage group, in bytes: what one stage leaves for the next to read.
constexpr size_t kFourStepGroupBytes = size_t{16} << 20;

// kFourStepGroupBytes, or half the last-level cache where that is less, so that what a stage
// leaves stays in that cache for the next. On eight cores sharing 8 MiB, 16 and 64 irfft rows of
// 2^16 double points ran 1.4-1.7x faster in groups of 4 MiB than of 16 (2 threads 1.15-1.25x),
// where the merge's staged rows and the middle arrays went to memory and back; rfft and complex
// rows of 2^16 ran level to 1.2x faster; groups of 2 or 3 MiB ran slower than 4.
inline size_t four_step_group_bytes() {
  static const size_t bytes = [] {
    const uint64_t half = last_level_cache_bytes() / 2;
    return half > 0 && half < kFourStepGroupBytes ? static_cast<size_t>(half)
                                                  : kFourStepGroupBytes;
  }();
  return bytes;
}

// Runs `rows` rows through the four-step transform: row r from src(r) to dst(r) (n complex values
// each) times scale. in_place: src(r) == dst(r), and the middle array is scratch instead of dst(r).
// A Pre pass stages row r's input in scratch (pre(r, .., row)) in place of src(r), which is then
// not read; the middle array is dst(r) and stage 2 runs there in place,
// which ran 1.08-1.14x faster on 8 threads and 1.13-1.2x on 2 (one row or 16 rows of 2^15 double
// points) than the input in dst(r) and the middle array in scratch; level on one thread.
// One row, or a batch of long rows, is cut into column blocks across the pool, stage by stage,
// group of rows after group; a batch of shorter rows, one with enough long rows for every thread
// (kFourStepWholeRowsPerThread) or a serial caller runs whole rows, one job per share of rows.
// Either way every row gets the same bits. A Post pass then runs over each output row
// (post(r, .., dst(r))).
template <typename T, typename Src, typename Dst, typename Pre = NoRowPass,
          typename Post = NoRowPass>
void four_step_batch(const FourStep<T>& fs, int64_t rows, T scale, bool in_place, Src src, Dst dst,
                     Pre pre = {}, Post post = {}) {
  constexpr bool staged = !std::is_same_v<Pre, NoRowPass>;
  constexpr bool post_pass = !std::is_same_v<Post, NoRowPass>;
  const bool mid_in_scratch = in_place && !staged;
  const size_t len = 2 * static_cast<size_t>(fs.sp.n1) * fs.sp.n2;  // values of one row
  const size_t row_bytes = len * sizeof(T);
  const int threads = fft_serial_flag() ? 1 : Pool::get().threads();
  const bool ahead = static_cast<uint64_t>(rows) * row_bytes >
                     cached_batch_bytes(kFourStepAheadBytes, threads);
  const int64_t rounds = (rows + threads - 1) / threads;  // whole rows of the fullest thread
  const bool even = rounds * threads * 16 <= rows * 17;
  const bool whole = row_bytes < kFourStepWholeRowBytes ||
                     (row_bytes == kFourStepWholeRowBytes && even) ||
                     (row_bytes <= kFourStepWholeRowMaxBytes &&
                      rows >= kFourStepWholeRowsPerThread * threads);
  if (threads == 1 || (rows >= threads && whole)) {
    const FourStep<T> first = ahead ? fs.with_stage1_width(fs.sp.B_from_memory) : fs;
    const JobCut cut = cut_jobs<T>(rows, static_cast<int64_t>(len / 2));
    const int64_t rpj = cut.per_job;
    Pool::get().run(cut.jobs, [&](int j) {
      std::vector<T>& keep = tile_scratch<T>().rows;
      if ((staged || in_place) && keep.size() < len) keep.resize(len);
      for (int64_t r = j * rpj, end = std::min(rows, r + rpj); r < end; ++r) {
        if constexpr (staged) pre(r, 0, 1, keep.data());
        const T* in = staged ? keep.data() : src(r);
        T* mid = mid_in_scratch ? keep.data() : dst(r);
        // The next row's input and middle array, where they are not this row's scratch.
        const bool more = r + 1 < end;
        const typename FourStep<T>::Ahead next{ahead, more && !staged ? src(r + 1) : nullptr,
                                               more && !mid_in_scratch ? dst(r + 1) : nullptr};
        for (int b = 0; b < first.blocks1(); ++b) first.columns(in, mid, b, next);
        for (int b = 0; b < fs.blocks2(fs.sp.W); ++b) fs.rows(mid, dst(r), b, fs.sp.W, scale);
        if constexpr (post_pass) post(r, 0, 1, dst(r));
      }
    }, cut.threads);
    return;
  }
  const int64_t group =
      std::max<int64_t>(1, std::min<int64_t>(rows, four_step_group_bytes() / row_bytes));
  std::vector<T>& keep = tile_scratch<T>().rows;  // the caller's: read by every job below
  if ((staged || in_place) && keep.size() < group * len) keep.resize(group * len);
  constexpr int kParts = 16;
  for (int64_t r0 = 0; r0 < rows; r0 += group) {
    const int64_t count = std::min(group, rows - r0);
    const auto scratch = [&](int64_t r) { return keep.data() + (r - r0) * len; };
    const auto in = [&](int64_t r) -> const T* { return staged ? scratch(r) : src(r); };
    const auto mid = [&](int64_t r) { return mid_in_scratch ? scratch(r) : dst(r); };
    const auto run = [&](int per_row, const auto& part) {
      Pool::get().run(static_cast<int>(count * per_row),
                      [&](int j) { part(r0 + j / per_row, j % per_row); });
    };
    if constexpr (staged) run(kParts, [&](int64_t r, int p) { pre(r, p, kParts, scratch(r)); });
    run(fs.blocks1(), [&](int64_t r, int b) {
      const bool more = r + 1 < r0 + count;
      fs.columns(in(r), mid(r), b,
                 {ahead, more ? in(r + 1) : nullptr, more ? mid(r + 1) : nullptr});
    });
    const int W = fs.stage2_width(count, threads);
    const bool ask = fs.stage2_asks(W, threads);
    run(fs.blocks2(W), [&](int64_t r, int b) { fs.rows(mid(r), dst(r), b, W, scale, ask); });
    if constexpr (post_pass) run(kParts, [&](int64_t r, int p) { post(r, p, kParts, dst(r)); });
  }
}

}  // namespace welkor::cpu_engine
