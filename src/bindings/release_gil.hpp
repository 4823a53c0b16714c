#pragma once
// Runs the native part of a binding with the interpreter lock released. Taking the lock back is
// where CPython ends a daemon thread whose call outlived the interpreter (pthread_exit, a forced
// unwind); that must neither pass through a destructor (std::terminate) nor run the destructors
// of Python objects without the lock, so the thread is parked for good instead, as CPython parks
// its own daemon threads, and the process exits cleanly.
#include <pybind11/pybind11.h>
#include <unistd.h>

#include <exception>
#include <utility>

namespace welkor::cpu {

namespace detail {

inline void restore_thread(PyThreadState* ts) {
  try {
    PyEval_RestoreThread(ts);
  } catch (...) {  // only abi::__forced_unwind can come out of this C function
    for (;;) pause();  // the process is exiting; leaving this handler would abort it
  }
}

}  // namespace detail

// f() without the interpreter lock; an exception of f is rethrown once the lock is held again.
template <typename F>
void without_gil(F&& f) {
  std::exception_ptr error;
  PyThreadState* ts = PyEval_SaveThread();
  try {
    std::forward<F>(f)();
  } catch (...) {
    error = std::current_exception();
  }
  detail::restore_thread(ts);
  if (error) std::rethrow_exception(error);
}

// f() without the interpreter lock when `release`, else with it held (for calls so short that
// releasing and taking back the lock would cost more than other threads could gain).
template <typename F>
void without_gil_if(bool release, F&& f) {
  if (release)
    without_gil(std::forward<F>(f));
  else
    std::forward<F>(f)();
}

}  // namespace welkor::cpu
