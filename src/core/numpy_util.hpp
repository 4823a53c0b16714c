#pragma once
// NumPy helpers of every NumPy-facing entry point: output arrays backed by host-pool blocks
// (returned to the pool by the array's capsule) and the precision probe.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <climits>
#include <complex>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/host_pool.hpp"

namespace welkor::cpu {

namespace py = pybind11;

// The extents of an array, from a braced list ({B, n}) or a vector, kept without allocating.
class Shape {
 public:
  // NumPy's most dimensions of an array (NumPy 2's; NumPy 1 refuses beyond 32 itself).
  static constexpr size_t kMaxDims = 64;

  Shape(std::initializer_list<int64_t> dims) { assign(dims.begin(), dims.size()); }
  Shape(const std::vector<int64_t>& dims) { assign(dims.data(), dims.size()); }
  const int64_t* begin() const { return dims_; }
  const int64_t* end() const { return dims_ + size_; }
  size_t size() const { return size_; }
  int64_t operator[](size_t d) const { return dims_[d]; }

 private:
  void assign(const int64_t* dims, size_t size) {
    if (size > kMaxDims)
      throw std::invalid_argument("array has more dimensions than NumPy supports");
    std::copy(dims, dims + size, dims_);
    size_ = size;
  }
  int64_t dims_[kMaxDims];
  size_t size_;
};

// Element count of a shape: 1 for (), 0 when any extent is 0; the first offending extent decides.
inline size_t checked_count(const Shape& shape) {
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

// NumPy's descriptor of T, looked up once and kept for the process.
template <typename T>
PyObject* native_descr() {
  static PyObject* const descr = py::dtype::of<T>().release().ptr();
  return descr;
}

// The capsule destructor of every pooled array: hands the block (its address the capsule's
// pointer, its recorded size the capsule's context) back to the pool.
inline void release_pooled_block(PyObject* capsule) {
  host_release_block({PyCapsule_GetPointer(capsule, nullptr),
                      reinterpret_cast<size_t>(PyCapsule_GetContext(capsule))});
}

// A writable array over a fresh host-pool block with the given byte strides (null: C order, which
// NumPy fills in without the full flag update that given strides need); the capsule that becomes
// the array's base returns the block to the pool. Built with NumPy's C API directly: the general
// pybind11 constructors look the dtype up and copy shape and strides into vectors on every call,
// which is most of the cost of a small output.
template <typename T>
py::array_t<T, py::array::forcecast> pooled_with_strides(const Shape& shape,
                                                         const py::ssize_t* strides, size_t count) {
  static_assert(sizeof(int64_t) == sizeof(Py_intptr_t), "extents are passed to NumPy in place");
  const HostBlock block = host_alloc_block(checked_bytes<T>(count));
  void* p = block.p;
  PyObject* owner = PyCapsule_New(p, nullptr, release_pooled_block);
  if (owner == nullptr) {
    host_release_block(block);
    throw py::error_already_set();
  }
  PyCapsule_SetContext(owner, reinterpret_cast<void*>(block.size));  // cannot fail on a new capsule
  const auto& api = py::detail::npy_api::get();
  PyObject* descr = native_descr<T>();
  Py_INCREF(descr);  // stolen by NumPy
  PyObject* a = api.PyArray_NewFromDescr_(
      api.PyArray_Type_, descr, static_cast<int>(shape.size()),
      reinterpret_cast<Py_intptr_t*>(const_cast<int64_t*>(shape.begin())),
      const_cast<Py_intptr_t*>(strides), p, py::detail::npy_api::NPY_ARRAY_WRITEABLE_, nullptr);
  if (a == nullptr) {
    Py_DECREF(owner);
    throw py::error_already_set();
  }
  if (api.PyArray_SetBaseObject_(a, owner) != 0) {  // takes `owner` even when it fails
    Py_DECREF(a);
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::array_t<T, py::array::forcecast>>(a);
}

}  // namespace detail

template <typename T>
py::array_t<T, py::array::forcecast> pooled_array(const Shape& shape) {
  const size_t count = checked_count(shape);
  // An empty shape passes the count check whatever its other extents: every stride must fit too.
  py::ssize_t stride = sizeof(T);
  for (size_t d = shape.size(); d-- > 1;)
    if (__builtin_mul_overflow(stride, static_cast<py::ssize_t>(shape[d]), &stride))
      throw std::overflow_error("array size overflows");
  return detail::pooled_with_strides<T>(shape, nullptr, count);
}

// (A, B, C) stored frame by frame: element (a, b, c) at a*B*C + c*B + b, so the transpose to
// (A, C, B) is C-contiguous.
template <typename T>
py::array_t<T, py::array::forcecast> pooled_array_fmajor(const Shape& shape) {
  if (shape.size() != 3)
    throw std::invalid_argument("frame-major array needs a 3-D shape");
  const size_t count = checked_count(shape);
  // An empty shape passes the count check whatever its other extents: check the strides too.
  const py::ssize_t e = sizeof(T);
  py::ssize_t be, bce;
  if (__builtin_mul_overflow(static_cast<py::ssize_t>(shape[1]), e, &be) ||
      __builtin_mul_overflow(be, static_cast<py::ssize_t>(shape[2]), &bce))
    throw std::overflow_error("array size overflows");
  const py::ssize_t strides[3] = {bce, e, be};
  return detail::pooled_with_strides<T>(shape, strides, count);
}

// True when a's dtype is the native dtype of E by NumPy's equivalence (same kind, size and native
// byte order): an equal dtype that is another object (unpickled, with metadata) counts as well.
// NumPy's own descriptor of E (compared by address) and a dtype of another size settle most calls
// without NumPy's equivalence test.
template <typename E>
bool has_native_dtype(const py::array& a) {
  PyObject* const native = detail::native_descr<E>();
  PyObject* descr = reinterpret_cast<PyObject*>(py::detail::array_proxy(a.ptr())->descr);
  if (descr == native) return true;
  if (py::reinterpret_borrow<py::dtype>(descr).itemsize() != static_cast<py::ssize_t>(sizeof(E)))
    return false;
  return py::detail::npy_api::get().PyArray_EquivTypes_(descr, native);
}

// True when the array `a` is C-contiguous with the native dtype of E: usable as such, with no
// conversion.
template <typename E>
bool is_c_layout_of(const py::array& a) {
  return (py::detail::array_proxy(a.ptr())->flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) &&
         has_native_dtype<E>(a);
}

// The same for any object: false for one that is not a NumPy array.
template <typename E>
bool is_c_array_of(const py::handle& o) {
  return py::detail::npy_api::get().PyArray_Check_(o.ptr()) &&
         is_c_layout_of<E>(py::reinterpret_borrow<py::array>(o));
}

namespace detail {

// NumPy's conversion of `o` to a C-ordered array of E (a new reference), with forced casting when
// `force`; null with NumPy's error set when it fails.
template <typename E>
PyObject* to_c_array(PyObject* o, bool force) {
  using npy = py::detail::npy_api;
  PyObject* descr = native_descr<E>();
  Py_INCREF(descr);  // stolen by NumPy
  return npy::get().PyArray_FromAny_(
      o, descr, 0, 0,
      npy::NPY_ARRAY_C_CONTIGUOUS_ | npy::NPY_ARRAY_ENSUREARRAY_ |
          (force ? npy::NPY_ARRAY_FORCECAST_ : 0),
      nullptr);
}

}  // namespace detail

// True when `a` holds rows of (B, n) longer than an int length: the FFT entries refuse them from
// the shape alone, before a conversion copies the rows.
inline bool rows_too_long(const py::array& a) { return a.ndim() == 2 && a.shape(1) > INT_MAX; }

// `a` as a C-ordered array of E with forced casting when `shape_ok` (a test of a's shape, which
// no conversion changes); null when it is not, without converting, so that a request of the wrong
// shape fails at once however large the array, and null when NumPy cannot convert it. Running out
// of memory is no refusal of the array: NumPy's MemoryError propagates. An array that already is
// one is taken as it is, without NumPy's general conversion (most of the cost of a small call).
template <typename E>
py::array_t<E, py::array::c_style | py::array::forcecast> c_array_if(bool shape_ok,
                                                                     const py::array& a) {
  using Array = py::array_t<E, py::array::c_style | py::array::forcecast>;
  if (!shape_ok) return py::reinterpret_steal<Array>(py::handle());
  if (is_c_layout_of<E>(a)) return py::reinterpret_borrow<Array>(a);
  PyObject* converted = detail::to_c_array<E>(a.ptr(), true);
  if (converted == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw py::error_already_set();
    PyErr_Clear();
  }
  return py::reinterpret_steal<Array>(converted);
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
