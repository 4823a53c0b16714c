#pragma once
// Included by each module source before PYBIND11_MODULE: routes pybind11's import-time
// interpreter check through our own, unit-tested predicate (same text, same behaviour), and
// refuses a sub-interpreter. In one, pybind11's first step takes the GIL through the main
// interpreter's thread state (PyGILState_Ensure) while the importing thread holds it, and waits
// forever on Python 3.11; an ImportError is the answer a caller can act on.
#include <pybind11/pybind11.h>

#include "bindings/python_version.hpp"

#undef PYBIND11_CHECK_PYTHON_VERSION
#define PYBIND11_CHECK_PYTHON_VERSION                                                        \
  {                                                                                          \
    const char* compiled_ver =                                                               \
        PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);         \
    const char* runtime_ver = Py_GetVersion();                                               \
    if (!::welkor::python_version_matches(compiled_ver, runtime_ver)) {                      \
      PyErr_Format(PyExc_ImportError,                                                        \
                   "Python version mismatch: module was compiled for Python %s, "            \
                   "but the interpreter version is incompatible: %s.",                       \
                   compiled_ver, runtime_ver);                                               \
      return nullptr;                                                                        \
    }                                                                                        \
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {                             \
      PyErr_SetString(PyExc_ImportError,                                                     \
                      "welkor's native modules cannot be imported in a sub-interpreter");    \
      return nullptr;                                                                        \
    }                                                                                        \
  }
