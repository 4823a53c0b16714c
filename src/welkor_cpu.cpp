// The _cpu extension module: module-level functions, then each operator family's bindings in a
// fixed order (fft, stft, istft, mel, cepstra, cqt, conv).
#include <malloc.h>

#include "bindings/module_init.hpp"
#include "bindings/bind_cepstra_cpu.hpp"
#include "bindings/bind_conv_cpu.hpp"
#include "bindings/bind_cqt_cpu.hpp"
#include "bindings/bind_fft_cpu.hpp"
#include "bindings/bind_istft_cpu.hpp"
#include "bindings/bind_mel_cpu.hpp"
#include "bindings/bind_stft_cpu.hpp"
#include "core/host_pool.hpp"
#include "core/threadpool.hpp"
#include "cpu/fft/table_cache.hpp"
#include "cpu/fft/tile_layout.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_cpu, m) {
  m.doc() = "welkor CPU backend (AVX2 real FFT, numpy in/out)";
  m.def("abi_version", []() { return 1; });
  m.def("set_num_threads", &welkor::set_num_threads, py::arg("n"));
  m.def("get_num_threads", &welkor::get_num_threads);
  m.def("max_parallelism", &welkor::max_parallelism);
  m.def("drain_pool", [] {
    welkor::host_pool_drain();
    welkor::cpu_engine::drain_tables();
    welkor::cpu_engine::release_engine_scratch();
    malloc_trim(0);  // hand the freed blocks back to the system, not only to malloc
  });
  welkor::cpu::bind_fft(m);
  welkor::cpu::bind_stft(m);
  welkor::cpu::bind_istft(m);
  welkor::cpu::bind_mel(m);
  welkor::cpu::bind_cepstra(m);
  welkor::cpu::bind_cqt(m);
  welkor::cpu::bind_conv(m);
}
