#pragma once
// NumPy helpers of every NumPy-facing entry point: output arrays backed by host-pool blocks
// (returned to the pool by the array's capsule) and the precision probe.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/host_pool.hpp"

namespace welkor::cpu {

namespace py = pybind11;

// Element count of a shape: 1 for (), 0 when any extent is 0; the first offending extent decides.
inline size_t checked_count(const std::vector<int64_t>& shape) {
  uint64_t count = 1;
  for (int64_t s : shape) {
    if (s < 0) throw std::invalid_argument("array dimension must be non-negative");
    if (s != 0 && count > std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(s))
      throw std::overflow_error("array size overflows");
    count *= static_cast<uint64_t>(s);
  }
  return static_cast<size_t>(count);
}

namespace detail {

template <typename T>
size_t checked_bytes(size_t count) {
  if (count > std::numeric_limits<size_t>::max() / sizeof(T))
    throw std::overflow_error("array size overflows");
  return count * sizeof(T);
}

// A writable array over a fresh host-pool block with the given byte strides; the capsule that
// becomes the array's base returns the block to the pool.
template <typename T>
py::array_t<T, py::array::forcecast> pooled_with_strides(const std::vector<int64_t>& shape,
                                                         std::vector<py::ssize_t> strides,
                                                         size_t count) {
  void* p = host_alloc(checked_bytes<T>(count));
  py::capsule owner;
  try {
    owner = py::capsule(p, [](void* q) { host_release(q); });
  } catch (...) {
    host_release(p);
    throw;
  }
  std::vector<py::ssize_t> dims(shape.begin(), shape.end());
  return py::array_t<T, py::array::forcecast>(std::move(dims), std::move(strides),
                                              static_cast<T*>(p), owner);
}

}  // namespace detail

template <typename T>
py::array_t<T, py::array::forcecast> pooled_array(const std::vector<int64_t>& shape) {
  const size_t count = checked_count(shape);
  // An empty shape passes the count check whatever its other extents: every stride must fit too.
  std::vector<py::ssize_t> strides(shape.size());
  py::ssize_t stride = sizeof(T);
  for (size_t d = shape.size(); d-- > 0;) {
    strides[d] = stride;
    if (d > 0 && __builtin_mul_overflow(stride, static_cast<py::ssize_t>(shape[d]), &stride))
      throw std::overflow_error("array size overflows");
  }
  return detail::pooled_with_strides<T>(shape, std::move(strides), count);
}

// (A, B, C) stored frame by frame: element (a, b, c) at a*B*C + c*B + b, so the transpose to
// (A, C, B) is C-contiguous.
template <typename T>
py::array_t<T, py::array::forcecast> pooled_array_fmajor(const std::vector<int64_t>& shape) {
  if (shape.size() != 3)
    throw std::invalid_argument("frame-major array needs a 3-D shape");
  const size_t count = checked_count(shape);
  // An empty shape passes the count check whatever its other extents: check the strides too.
  const py::ssize_t e = sizeof(T);
  py::ssize_t be, bce;
  if (__builtin_mul_overflow(static_cast<py::ssize_t>(shape[1]), e, &be) ||
      __builtin_mul_overflow(be, static_cast<py::ssize_t>(shape[2]), &bce))
    throw std::overflow_error("array size overflows");
  return detail::pooled_with_strides<T>(shape, {bce, e, be}, count);
}

// True when a's dtype is the native dtype of E by NumPy's equivalence (same kind, size and native
// byte order): an equal dtype that is another object (unpickled, with metadata) counts as well.
// NumPy's own descriptor of E (compared by address) and a dtype of another size settle most calls
// without NumPy's equivalence test.
template <typename E>
bool has_native_dtype(const py::array& a) {
  static PyObject* const native = py::dtype::of<E>().release().ptr();  // kept for the process
  PyObject* descr = reinterpret_cast<PyObject*>(py::detail::array_proxy(a.ptr())->descr);
  if (descr == native) return true;
  if (py::reinterpret_borrow<py::dtype>(descr).itemsize() != static_cast<py::ssize_t>(sizeof(E)))
    return false;
  return py::detail::npy_api::get().PyArray_EquivTypes_(descr, native);
}

// True when `o` is a C-contiguous NumPy array of the native dtype of E: usable as such, with no
// conversion.
template <typename E>
bool is_c_array_of(const py::handle& o) {
  if (!py::detail::npy_api::get().PyArray_Check_(o.ptr())) return false;
  const auto& a = py::reinterpret_borrow<py::array>(o);
  return (py::detail::array_proxy(o.ptr())->flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) &&
         has_native_dtype<E>(a);
}

// True when an entry point computes in double precision: float64 and complex128 inputs
// (including lists NumPy infers as such). float16 is refused.
inline bool wants_double(const py::object& o) {
  const auto& api = py::detail::npy_api::get();
  PyObject* arr = api.PyArray_FromAny_(o.ptr(), nullptr, 0, 0,
                                       py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_, nullptr);
  if (arr == nullptr) {
    PyErr_Clear();
    return false;
  }
  auto a = py::reinterpret_steal<py::array>(arr);
  const char kind = a.dtype().kind();
  const auto size = a.dtype().itemsize();
  if (kind == 'f' && size == 2)
    throw py::type_error("float16 input is not supported here; cast to float32");
  return (kind == 'f' && size == 8) || (kind == 'c' && size == 16);
}

}  // namespace welkor::cpu
