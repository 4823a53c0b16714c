// Test-only module: exposes the pooled arrays, the precision probe and the two pools to pytest.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <complex>
#include <string>

#include "core/host_pool.hpp"
#include "core/numpy_util.hpp"
#include "core/threadpool.hpp"
#include "cpu/fft/pool.hpp"

namespace py = pybind11;
using welkor::cpu::pooled_array;
using welkor::cpu::pooled_array_fmajor;

namespace {

// Builds pooled arrays by dtype name and runs index sums on the two thread pools, so that Python
// tests can compare results with known values. Array requests pass through one template that picks
// row or column order; the sums and pool counters need no array.
template <typename T>
py::object make(const std::vector<int64_t>& shape, bool fmajor) {
  return fmajor ? py::object(pooled_array_fmajor<T>(shape)) : py::object(pooled_array<T>(shape));
}

py::object pooled(const std::string& dtype, const std::vector<int64_t>& shape, bool fmajor) {
  if (dtype == "float64") return make<double>(shape, fmajor);
  if (dtype == "float32") return make<float>(shape, fmajor);
  if (dtype == "complex128") return make<std::complex<double>>(shape, fmajor);
  if (dtype == "complex64") return make<std::complex<float>>(shape, fmajor);
  // pybind11 turns this exception into a Python ValueError.
  throw std::invalid_argument("unknown dtype");
}

// Sum of i over `jobs` FFT-pool jobs, computed with the interpreter lock released.
long long job_pool_sum(int jobs) {
  // The workers must not touch Python objects while the lock is released; it is taken back on
  // return.
  py::gil_scoped_release nogil;
  std::atomic<long long> sum{0};
  // Each index must run exactly once for the sum to be jobs * (jobs - 1) / 2, so 5 jobs give 10.
  welkor::cpu_engine::Pool::get().run(jobs, [&](int i) { sum.fetch_add(i); });
  return sum.load();
}

long long parallel_for_sum(int64_t n) {
  py::gil_scoped_release nogil;
  std::atomic<long long> sum{0};
  welkor::parallel_for(n, 1, [&](int64_t b, int64_t e) {
    // Each range is summed locally and added once, so the total does not depend on the split.
    long long s = 0;
    for (int64_t i = b; i < e; ++i) s += i;
    sum.fetch_add(s);
  });
  return sum.load();
}

}  // namespace

PYBIND11_MODULE(_welkor_runtime_test, m) {
  m.def("pooled", &pooled, py::arg("dtype"), py::arg("shape"), py::arg("fmajor") = false);
  m.def("wants_double", &welkor::cpu::wants_double);
  m.def("job_pool_sum", &job_pool_sum);
  m.def("parallel_for_sum", &parallel_for_sum);
  m.def("cached_bytes", &welkor::host_pool_cached_bytes);
  m.def("drain", &welkor::host_pool_drain);
}
