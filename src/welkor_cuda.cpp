// The _cuda extension module: the module-level functions of the CUDA runtime. Importing it
// touches no device, thread, pool or file; the driver library it links against must be present.
#include "bindings/bind_fft_cpu.hpp"
#include "bindings/module_init.hpp"
#include "cuda/context.hpp"
#include "cuda/cqt_tables.hpp"
#include "cuda/device_pool.hpp"
#include "cuda/fft_plan.hpp"
#include "cuda/mel_tables.hpp"
#include "cuda/nvrtc_dl.hpp"
#include "cuda/ops.hpp"
#include "cuda/raw.hpp"
#include "cuda/real_raw.hpp"
#include "cuda/tables.hpp"
#include "cuda/window_tables.hpp"

#include <pybind11/stl.h>

#include <utility>

namespace py = pybind11;

// Gives Python three routes to the GPU FFT: fft_run on x alone, raw calls that also take out,
// sizes, dev and stream, and an FFTPlan object that is built once and then run. The CPU FFT
// bindings are registered in the same module. Argument names given here are Python keywords, so
// renaming one breaks callers that pass it by name.
PYBIND11_MODULE(_cuda, m) {
  m.doc() = "welkor CUDA runtime for numpy arrays (driver API + NVRTC)";
  m.def("abi_version", []() { return 1; });
  m.def("available", &welkor::cuda::cuda_available);
  m.def("nvrtc_available", []() { return welkor::nvrtc_dl::available(); });
  m.def("nvrtc_version", []() {
    int major = 0, minor = 0;
    // A null result from try_load leaves both numbers at 0, so Python gets (0, 0) instead of an
    // exception.
    if (const welkor::nvrtc_dl::Api* nv = welkor::nvrtc_dl::try_load()) nv->Version(&major, &minor);
    return std::make_pair(major, minor);
  });
  // The toolkit headers this module was built with.
  m.def("cuda_build_version", []() { return CUDA_VERSION; });
  m.def("fft_run", &welkor::cuda::fft_np, py::arg("x"), py::arg("inverse"));
  m.def("fft_raw", &welkor::cuda::fft_raw, py::arg("x"), py::arg("out"), py::arg("B"), py::arg("N"),
        py::arg("inverse"), py::arg("prec"), py::arg("dev"), py::arg("stream"));
  m.def("real_fft_raw", &welkor::cuda::real_fft_raw, py::arg("x"), py::arg("out"), py::arg("B"), py::arg("N"),
        py::arg("inverse"), py::arg("prec"), py::arg("dev"), py::arg("stream"));
  // A call with n alone asks with f64 false.
  m.def("real_fft_odd_ok", &welkor::cuda::real_fft_odd_ok, py::arg("n"), py::arg("f64") = false);
  m.def("real_fft_bluestein_ok", &welkor::cuda::real_fft_bluestein_ok, py::arg("n"));
  // The _cpu module calls this same function without the second argument.
  welkor::cpu::bind_fft(m, "cpu_");
  m.def("drain_pool", &welkor::cuda::dev_pool_drain);

  using welkor::cuda::FFTPlan;
  // The constructor fixes n, real and device, so run_ptr takes neither a length nor a device;
  // another length needs another plan.
  py::class_<FFTPlan>(m, "FFTPlan")
      .def(py::init<int64_t, bool, const std::string&>(), py::arg("n"), py::arg("real"), py::arg("device") = "cuda")
      .def("run_ptr", &FFTPlan::run_ptr, py::arg("x"), py::arg("out"), py::arg("B"), py::arg("inverse"),
           py::arg("prec"), py::arg("stream"))
      .def("bins", &FFTPlan::bins)
      .def("config", &FFTPlan::config);
}
