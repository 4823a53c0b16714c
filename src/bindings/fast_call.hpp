#pragma once
// Module functions whose plainest call skips pybind11's general dispatch. The smallest
// transforms cost less than that dispatch (argument vectors, the overload loop, casters and their
// keep-alive list), so a call of positional arguments of exactly the types the function takes
// runs a direct body; any other call goes to the pybind11 function bound under the same name,
// whose conversions, keywords and messages therefore stay the only ones.
#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <memory>
#include <string>

namespace welkor::cpu {

namespace py = pybind11;

// What a fast function keeps: the pybind11 function it hands other calls to, the name its own
// messages use (`op`), and the method record of the Python function object.
struct FastCall {
  py::object general;
  std::string op;
  std::string doc;
  PyMethodDef def{};
};

// The direct body: the result, or a null object when the call is not of its plain kind.
using FastBody = py::object (*)(const FastCall&, PyObject* const* args, Py_ssize_t nargs);

namespace detail {

template <FastBody body>
PyObject* fast_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto& call = *static_cast<const FastCall*>(PyCapsule_GetPointer(self, nullptr));
  if (kwnames == nullptr) {
    // The exceptions as pybind11's dispatcher turns them into Python errors.
    try {
      py::object result = body(call, args, nargs);
      if (result) return result.release().ptr();
    } catch (py::error_already_set& e) {
      e.restore();
      return nullptr;
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      py::detail::try_translate_exceptions();
      return nullptr;
    }
  }
  return PyObject_Vectorcall(call.general.ptr(), args, static_cast<size_t>(nargs), kwnames);
}

inline void delete_fast_call(PyObject* capsule) {
  delete static_cast<FastCall*>(PyCapsule_GetPointer(capsule, nullptr));
}

}  // namespace detail

// Puts a function running `body` in place of m's function `name` (already bound with m.def),
// which takes every call `body` declines. The new function keeps the name, module and doc string.
template <FastBody body>
void speed_up_plain_calls(py::module_& m, const char* name, const std::string& op) {
  auto state = std::make_unique<FastCall>();
  state->general = m.attr(name);
  state->op = op;
  state->doc = py::str(state->general.attr("__doc__"));
  state->def = {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::fast_entry<body>)),
                METH_FASTCALL | METH_KEYWORDS, nullptr};
  state->def.ml_doc = state->doc.c_str();
  PyMethodDef* def = &state->def;
  // The capsule owns the state, and the function holds the capsule as its `self`.
  auto owner = py::reinterpret_steal<py::object>(PyCapsule_New(state.get(), nullptr, detail::delete_fast_call));
  if (!owner) throw py::error_already_set();
  state.release();
  PyObject* fn = PyCFunction_NewEx(def, owner.ptr(), m.attr("__name__").ptr());
  if (fn == nullptr) throw py::error_already_set();
  m.attr(name) = py::reinterpret_steal<py::object>(fn);
}

}  // namespace welkor::cpu
