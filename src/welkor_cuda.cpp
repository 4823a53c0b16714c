// The _cuda extension module: the module-level functions of the CUDA runtime. Importing it
// touches no device, thread, pool or file; the driver library it links against must be present.
#include "bindings/module_init.hpp"
#include "cuda/context.hpp"
#include "cuda/cqt_tables.hpp"
#include "cuda/device_pool.hpp"
#include "cuda/mel_tables.hpp"
#include "cuda/nvrtc_dl.hpp"
#include "cuda/tables.hpp"
#include "cuda/window_tables.hpp"

#include <pybind11/stl.h>

#include <utility>

namespace py = pybind11;

PYBIND11_MODULE(_cuda, m) {
  m.doc() = "welkor CUDA runtime for numpy arrays (driver API + NVRTC)";
  m.def("abi_version", []() { return 1; });
  m.def("available", &welkor::cuda::cuda_available);
  m.def("nvrtc_available", []() { return welkor::nvrtc_dl::available(); });
  m.def("nvrtc_version", []() {
    int major = 0, minor = 0;
    if (const welkor::nvrtc_dl::Api* nv = welkor::nvrtc_dl::try_load()) nv->Version(&major, &minor);
    return std::make_pair(major, minor);
  });
  // The toolkit headers this module was built with.
  m.def("cuda_build_version", []() { return CUDA_VERSION; });
  m.def("drain_pool", &welkor::cuda::dev_pool_drain);
}
