#pragma once
// Module functions whose plainest call skips pybind11's general dispatch. The smallest
// transforms cost less than that dispatch (argument vectors, the overload loop, casters and their
// keep-alive list), so a call of positional arguments of exactly the types the function takes
// runs a direct body; any other call goes to the pybind11 function bound under the same name,
// whose conversions, keywords and messages therefore stay the only ones.
#include <pybind11/pybind11.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// The states of the functions running `body`, one per module that bound it. The function's `self`
// is its module, so it pickles by name like any module function; modules live as long as the
// process, and so do the states.
template <FastBody body>
std::vector<std::pair<PyObject*, FastCall*>>& fast_calls() {
  static auto* calls = new std::vector<std::pair<PyObject*, FastCall*>>();
  return *calls;
}

// The state slot of `module`, or null.
template <FastBody body>
FastCall** fast_call_slot(PyObject* module) {
  for (auto& [m, call] : fast_calls<body>())
    if (m == module) return &call;
  return nullptr;
}

template <FastBody body>
PyObject* fast_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  FastCall** slot = fast_call_slot<body>(self);
  const FastCall* call = slot ? *slot : nullptr;
  if (call == nullptr) {  // registered before the function was made: never
    PyErr_SetString(PyExc_SystemError, "welkor: fast call without its state");
    return nullptr;
  }
  if (kwnames == nullptr) {
    // The exceptions as pybind11's dispatcher turns them into Python errors.
    try {
      py::object result = body(*call, args, nargs);
      if (result) return result.release().ptr();
    } catch (py::error_already_set& e) {
      e.restore();
      return nullptr;
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
      throw;
#endif
    } catch (...) {
      py::detail::try_translate_exceptions();
      return nullptr;
    }
  }
  return PyObject_Vectorcall(call->general.ptr(), args, static_cast<size_t>(nargs), kwnames);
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
  // A module made anew may take the address of a freed one, whose functions (they hold their
  // module) are gone with it: its state is replaced.
  FastCall** slot = detail::fast_call_slot<body>(m.ptr());
  if (slot == nullptr) slot = &detail::fast_calls<body>().emplace_back(m.ptr(), nullptr).second;
  delete *slot;
  *slot = state.release();
  PyObject* fn = PyCFunction_NewEx(def, m.ptr(), m.attr("__name__").ptr());
  if (fn == nullptr) throw py::error_already_set();
  m.attr(name) = py::reinterpret_steal<py::object>(fn);
}

}  // namespace welkor::cpu
