// The _cpu extension module: module-level functions, then each operator family's bindings in a
// fixed order (fft, stft, istft, mel, cepstra, cqt, conv).
#include "bindings/module_init.hpp"
#include "bindings/bind_cepstra_cpu.hpp"
#include "bindings/bind_fft_cpu.hpp"
#include "bindings/bind_istft_cpu.hpp"
#include "bindings/bind_mel_cpu.hpp"
#include "bindings/bind_stft_cpu.hpp"
#include "core/host_pool.hpp"
#include "core/threadpool.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_cpu, m) {
  m.doc() = "welkor CPU backend (AVX2 real FFT, numpy in/out)";
  m.def("abi_version", []() { return 1; });
  m.def("set_num_threads", &welkor::set_num_threads, py::arg("n"));
  m.def("get_num_threads", &welkor::get_num_threads);
  m.def("max_parallelism", &welkor::max_parallelism);
  m.def("drain_pool", &welkor::host_pool_drain);
  welkor::cpu::bind_fft(m);
  welkor::cpu::bind_stft(m);
  welkor::cpu::bind_istft(m);
  welkor::cpu::bind_mel(m);
  welkor::cpu::bind_cepstra(m);
}
