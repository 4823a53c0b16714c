#pragma once
// FFT convolution of row batches and the correlation that carries its gradients. Rows are placed
// in zero rows of the transform length nf, each operand is transformed by one batched engine call
// (a shared kernel row once), the spectra are multiplied bin by bin and transformed back (the
// engine's inverse carries the 1/nf), and a slice of every result row is copied out or summed
// over the rows. Every length, offset and slice is the caller's: nothing here checks them.
//
// Requirements: 1 <= nf < 2^31; forward: n, m <= nf, 0 <= start, start + outlen <= nf;
// gradient: 0 <= off, off + leng <= nf, lenw <= nf, 0 <= sl_start, sl_start + sl_len <= nf; the
// second operand has 1 or R rows (at least 1 when R >= 1). The engine runs from the calling
// thread on its own job pool (never inside a parallel_for chunk); row copies, products and slices
// run on the parallel_for pool, the two pools one after the other.
#include <sys/mman.h>

#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "core/threadpool.hpp"
#include "cpu/fft/c2c.hpp"
#include "cpu/fft/real.hpp"
#include "cpu/simd.hpp"

namespace welkor::cpu {

namespace conv_detail {

// rows x width elements of E, zero-filled, owned by the call. An element count that overflows
// throws std::length_error, memory that cannot be had std::bad_alloc. Blocks of 4 MiB and more
// are mapped straight from the system in huge pages: such scratch is fresh memory on every call,
// its zeros come with the mapping, and 4 KiB page faults would cost more than the transforms.
template <typename E>
class RowBlock {
 public:
  RowBlock(int64_t rows, int64_t width) {
    const uint64_t r = rows > 0 ? static_cast<uint64_t>(rows) : 0;
    const uint64_t w = width > 0 ? static_cast<uint64_t>(width) : 0;
    uint64_t bytes;
    if (__builtin_mul_overflow(r, w, &bytes) || __builtin_mul_overflow(bytes, sizeof(E), &bytes) ||
        bytes > (uint64_t{1} << 62))
      throw std::length_error("conv: scratch size overflows");
    if (bytes >= kHugeBlock) {
      mapped_ = (bytes + kHugePage - 1) / kHugePage * kHugePage;
      void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      madvise(p, mapped_, MADV_HUGEPAGE);  // a hint: the block works without huge pages
      data_ = static_cast<E*>(p);
    } else {
      data_ = static_cast<E*>(std::calloc(bytes > 0 ? bytes : 1, 1));
      if (data_ == nullptr) throw std::bad_alloc();
    }
  }
  ~RowBlock() {
    if (mapped_)
      munmap(data_, mapped_);
    else
      std::free(data_);
  }
  RowBlock(const RowBlock&) = delete;
  RowBlock& operator=(const RowBlock&) = delete;

  E* data() { return data_; }

 private:
  static constexpr uint64_t kHugePage = uint64_t{1} << 21, kHugeBlock = uint64_t{1} << 22;
  E* data_ = nullptr;
  size_t mapped_ = 0;  // length of the mapping, 0 for a heap block
};

// What differs between real and complex rows: the engine calls, the bins kept per spectrum and
// how a gradient row is mirrored.
template <typename T>
struct RealRows {
  using E = T;
  static int64_t bins(int64_t nf) { return nf / 2 + 1; }
  static void forward(const T* x, std::complex<T>* X, int64_t rows, int n) {
    cpu_engine::rfft<T>(x, X, rows, n);
  }
  static void inverse(const std::complex<T>* X, T* x, int64_t rows, int n) {
    cpu_engine::irfft<T>(X, x, rows, n);
  }
  static T mirror(T v) { return v; }
};

template <typename T>
struct ComplexRows {
  using E = std::complex<T>;
  static int64_t bins(int64_t nf) { return nf; }
  static void forward(const E* x, E* X, int64_t rows, int n) {
    cpu_engine::fft_c2c<T>(x, X, rows, n, false);
  }
  static void inverse(const E* X, E* x, int64_t rows, int n) {
    cpu_engine::fft_c2c<T>(X, x, rows, n, true);
  }
  // Reversed and conjugated: a zero imaginary part becomes -0.
  static E mirror(E v) { return {v.real(), -v.imag()}; }
};

template <typename E>
struct real_of {
  using type = E;
};
template <typename T>
struct real_of<std::complex<T>> {
  using type = T;
};

template <typename E>
using RowsOf = std::conditional_t<std::is_same_v<E, typename real_of<E>::type>, RealRows<E>,
                                  ComplexRows<typename real_of<E>::type>>;

// Row j's `len` values copied to position `at` of row j of out (stride nf); nothing else written.
template <typename E>
void place_rows(const E* x, int64_t rows, int64_t len, int64_t nf, int64_t at, E* out) {
  if (len <= 0) return;
  parallel_for(rows, 1, [&](int64_t begin, int64_t end) {
    for (int64_t j = begin; j < end; ++j)
      std::memcpy(static_cast<void*>(out + j * nf + at), x + j * len,
                  static_cast<size_t>(len) * sizeof(E));
  });
}

}  // namespace conv_detail

// Row j's `len` values copied to the start of row j of out (stride nf); the other nf - len
// values of each row are not touched, so out must be zero-filled beforehand.
template <typename E>
void conv_pad_rows(const E* x, int64_t rows, int64_t len, int64_t nf, E* out) {
  conv_detail::place_rows(x, rows, len, nf, 0, out);
}

namespace conv_detail {

// Fa[i] *= Fb[i] (Fb[0] when Rb != R), bin by bin, nb bins per row; the plain complex product.
template <typename T>
void multiply_spectra(std::complex<T>* Fa, const std::complex<T>* Fb, int64_t R, int64_t Rb,
                      int64_t nb) {
  using V = cpu_engine::cvec<T>;
  parallel_for(R, 1, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      T* a = reinterpret_cast<T*>(Fa + i * nb);
      const T* b = reinterpret_cast<const T*>(Fb + (Rb == R ? i : 0) * nb);
      int64_t k = 0;
      for (; k + V::VC <= nb; k += V::VC)
        cpu_engine::cmulv(V::load(a + 2 * k), V::load(b + 2 * k)).store(a + 2 * k);
      for (; k < nb; ++k) {
        const T ar = a[2 * k], ai = a[2 * k + 1], br = b[2 * k], bi = b[2 * k + 1];
        a[2 * k] = ar * br - ai * bi;
        a[2 * k + 1] = ar * bi + ai * br;
      }
    }
  });
}

// pa[i] <- circular convolution of length nf of padded rows pa[i] and pb[i] (pb[0] when
// Rb != R); pb is left as it was. The padded rows are dead once transformed, so the result
// rows take their place instead of fresh memory.
template <typename K>
void circular_convolve(typename K::E* pa, const typename K::E* pb, int64_t R, int64_t Rb,
                       int64_t nf) {
  using T = typename real_of<typename K::E>::type;
  const int n = static_cast<int>(nf);
  const int64_t nb = K::bins(nf);
  RowBlock<std::complex<T>> Fa(R, nb), Fb(Rb, nb);
  K::forward(pa, Fa.data(), R, n);
  K::forward(pb, Fb.data(), Rb, n);
  multiply_spectra<T>(Fa.data(), Fb.data(), R, Rb, nb);
  K::inverse(Fa.data(), pa, R, n);
}

// out[i][j] = res[i][s0 + j] for j < len.
template <typename E>
void copy_slices(const E* res, int64_t R, int64_t nf, int64_t s0, int64_t len, E* out) {
  parallel_for(R, 1, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i)
      std::memcpy(static_cast<void*>(out + i * len), res + i * nf + s0,
                  static_cast<size_t>(len) * sizeof(E));
  });
}

// out[j] = sum over i ascending of res[i][s0 + j], from zero (all zero when R = 0).
template <typename E>
void sum_slices(const E* res, int64_t R, int64_t nf, int64_t s0, int64_t len, E* out) {
  parallel_for(len, 4096, [&](int64_t begin, int64_t end) {
    for (int64_t j = begin; j < end; ++j) out[j] = E(0);
    for (int64_t i = 0; i < R; ++i) {
      const E* r = res + i * nf + s0;
      for (int64_t j = begin; j < end; ++j) out[j] += r[j];
    }
  });
}

template <typename E>
void conv_rows(const E* a, const E* b, int64_t R, int64_t Rb, int64_t n, int64_t m, int64_t nf,
               int64_t start, int64_t outlen, E* y) {
  using K = RowsOf<E>;
  if (R <= 0 || outlen <= 0) return;  // nothing to write
  RowBlock<E> pa(R, nf), pb(Rb, nf);
  conv_pad_rows(a, R, n, nf, pa.data());
  conv_pad_rows(b, Rb, m, nf, pb.data());
  circular_convolve<K>(pa.data(), pb.data(), R, Rb, nf);
  copy_slices(pa.data(), R, nf, start, outlen, y);
}

template <typename E>
void conv_bwd_rows(const E* gy, const E* w, int64_t R, int64_t Rw, int64_t leng, int64_t lenw,
                   int64_t nf, int64_t off, int64_t sl_start, int64_t sl_len, bool sum_rows,
                   E* out) {
  using K = RowsOf<E>;
  if (sl_len <= 0) return;
  if (R <= 0) {
    if (sum_rows) sum_slices<E>(nullptr, 0, nf, sl_start, sl_len, out);
    return;
  }
  RowBlock<E> pg(R, nf), pw(Rw, nf);
  place_rows(gy, R, leng, nf, off, pg.data());
  if (lenw > 0)
    parallel_for(Rw, 1, [&](int64_t begin, int64_t end) {
      for (int64_t r = begin; r < end; ++r) {
        const E* src = w + r * lenw;
        E* dst = pw.data() + r * nf;
        for (int64_t j = 0; j < lenw; ++j) dst[j] = K::mirror(src[lenw - 1 - j]);
      }
    });
  circular_convolve<K>(pg.data(), pw.data(), R, Rw, nf);
  if (sum_rows)
    sum_slices(pg.data(), R, nf, sl_start, sl_len, out);
  else
    copy_slices(pg.data(), R, nf, sl_start, sl_len, out);
}

}  // namespace conv_detail

// y[i][j] = sum over p of pa[i][p] * pb[r][(start + j - p) mod nf], pa and pb the rows of a
// (n values) and b (m values) zero-padded to nf, r = i when Rb = R, else 0; R x outlen values.
// The linear convolution at start + j when nf >= n + m - 1.
template <typename T>
void conv_forward(const T* a, const T* b, int64_t R, int64_t Rb, int64_t n, int64_t m,
                  int64_t nf, int64_t start, int64_t outlen, T* y) {
  conv_detail::conv_rows(a, b, R, Rb, n, m, nf, start, outlen, y);
}

template <typename T>
void conv_cplx_forward(const std::complex<T>* a, const std::complex<T>* b, int64_t R, int64_t Rb,
                       int64_t n, int64_t m, int64_t nf, int64_t start, int64_t outlen,
                       std::complex<T>* y) {
  conv_detail::conv_rows(a, b, R, Rb, n, m, nf, start, outlen, y);
}

// Circular correlation of the gradient rows (each placed at `off` of a zero row of nf) with the
// rows of w: value k of row i is the sum over j of gy[i][j] * w[r][lenw - 1 - ((k - off - j) mod
// nf)] over the j with (k - off - j) mod nf < lenw, r = i when Rw = R, else 0. Values sl_start ..
// sl_start + sl_len - 1 of every row go to out (R x sl_len), or their sums over the rows
// (sl_len values, ascending row order) when sum_rows.
template <typename T>
void conv_bwd_forward(const T* gy, const T* w, int64_t R, int64_t Rw, int64_t leng, int64_t lenw,
                      int64_t nf, int64_t off, int64_t sl_start, int64_t sl_len, bool sum_rows,
                      T* out) {
  conv_detail::conv_bwd_rows(gy, w, R, Rw, leng, lenw, nf, off, sl_start, sl_len, sum_rows, out);
}

// As conv_bwd_forward with the rows of w also conjugated.
template <typename T>
void conv_cplx_bwd_forward(const std::complex<T>* gy, const std::complex<T>* w, int64_t R,
                           int64_t Rw, int64_t leng, int64_t lenw, int64_t nf, int64_t off,
                           int64_t sl_start, int64_t sl_len, bool sum_rows, std::complex<T>* out) {
  conv_detail::conv_bwd_rows(gy, w, R, Rw, leng, lenw, nf, off, sl_start, sl_len, sum_rows, out);
}

}  // namespace welkor::cpu
