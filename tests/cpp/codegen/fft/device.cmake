# Every generated FFT kernel run on the device stand-in against a long-double DFT, then
# samples rerun with reversed and random thread orders, with the generator switches that
# change the shared layout, and in the address-sanitized stand-in with instrumented kernels.
set(fft_dir ${CMAKE_SOURCE_DIR}/tests/cpp/codegen/fft)
set(fft_unset "")
foreach(var ${WELKOR_CODEGEN_SWITCHES})
  list(APPEND fft_unset "${var}=unset:")
endforeach()
set(fft_include "${WELKOR_CUDA_ROOT}/include")
# The runtime's cubin cache in the build tree, next to the stand-in's object cache.
set(fft_env ${WELKOR_EMU_ENV} "WELKOR_EMU_CUDA_INCLUDE=${fft_include}" "WELKOR_CUDA_INCLUDE=${fft_include}"
    "WELKOR_CACHE_DIR=${CMAKE_BINARY_DIR}/device/cubins")

function(fft_device_target name)
  welkor_add_gtest(${name} SOURCES ${fft_dir}/test_fft_device.cpp ${fft_dir}/test_fft_real_device.cpp
                   ${fft_dir}/test_fft_long_device.cpp ${fft_dir}/test_fft_bluestein_device.cpp
                   LIBS welkor_cuda_runtime welkor_emu_cuda ${ARGN})
  target_include_directories(${name} PRIVATE ${fft_dir} "${CMAKE_SOURCE_DIR}/tests/device"
                             "${CMAKE_SOURCE_DIR}/tests/device/include" "${fft_include}")
  add_dependencies(${name} welkor_emu_nvrtc)
endfunction()

# Registers test target `target` as `shards` CTest processes (gtest sharding) named `target`,
# `target_1`, ...; `fft_shard_names` gets their names. Compiling the kernels (NVRTC, then the host
# compiler, one kernel after another) is nearly all of a process's time: more processes make the
# longest test shorter.
function(fft_sharded_tests target shards cost env)
  set(names "")
  math(EXPR last "${shards} - 1")
  foreach(shard RANGE ${last})
    set(name ${target}_${shard})
    if(shard EQUAL 0)
      set(name ${target})
    else()
      add_test(NAME ${name} COMMAND ${target})
    endif()
    list(APPEND names ${name})
    set_tests_properties(${name} PROPERTIES COST ${cost}
      ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${shard}"
      ENVIRONMENT_MODIFICATION "${fft_unset}")
  endforeach()
  set(fft_shard_names "${names}" PARENT_SCOPE)
endfunction()

# The case table in eight processes.
fft_device_target(codegen_fft_device)
fft_sharded_tests(codegen_fft_device 8 200 "${fft_env}")
set(fft_case_table_tests ${fft_shard_names})

# name | gtest filter | extra environment. A missing barrier or a read before the write
# shows under another thread order; the switches change the shared layouts and the codelets.
set(fft_rader "Cases/Kernel.*/mixed_544_*:Cases/Kernel.*/mixed_97_*:Cases/Kernel.*/mixed_194_*:Cases/Kernel.*/mixed_51_*")
# Real, two-factor, mirror and chirp-z kernels: forward samples in one order, inverse in the other.
set(fft_long_fwd "Cases/Kernel.*/real_*fwd*:RealMirror.*:RealStages.*:BluesteinSingle.*")
set(fft_long_inv "Cases/Kernel.*/real_*inv*:TwoFactor.*:BluesteinGlobal.*:RealRows.*")
set(fft_reruns
  "reverse|${fft_rader}:Cases/Kernel.*/mixed_1024_f32_fwd*:Cases/Kernel.*/regs_*_fwd:Cases/Kernel.*/ept*_fwd:${fft_long_fwd}|WELKOR_EMU_THREAD_ORDER=reverse"
  "random|${fft_rader}:Cases/Kernel.*/mixed_210_*:Cases/Kernel.*/regs_*_inv:Cases/Kernel.*/ept*_inv:PrimeStage.*:${fft_long_inv}|WELKOR_EMU_THREAD_ORDER=random:5"
  "mixpad|${fft_rader}:Cases/Kernel.*/mixed_64_*:Cases/Kernel.*/mixed_60_*:Cases/Kernel.*/regs_cplx*:Rows.*:Cases/Kernel.*/real_1024_*:Cases/Kernel.*/real_63_*:RealRoundTrip.*|WELKOR_MIXPAD=1"
  "raderpad|${fft_rader}:Cases/Kernel.*/mixed_83_*|WELKOR_RADER_PAD=1"
  "modules|Cases/Kernel.*/codelets_r1to16_f32*:Cases/Kernel.*/codelets_r45_f32*:Cases/Kernel.*/regs_pair*:${fft_rader}|WELKOR_RADIX_MODULES=1")
foreach(entry ${fft_reruns})
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 tag)
  list(GET fields 1 filter)
  list(GET fields 2 extra)
  string(REGEX REPLACE "^([A-Z0-9_]+)=(.*)$" "\\1=set:\\2" mod "${extra}")
  add_test(NAME codegen_fft_device_${tag} COMMAND codegen_fft_device --gtest_filter=${filter})
  set_tests_properties(codegen_fft_device_${tag} PROPERTIES ENVIRONMENT "${fft_env}"
                       ENVIRONMENT_MODIFICATION "${fft_unset};${mod}" COST 150)
  # A thread order leaves the kernel text alone: after the case table, these reruns load its
  # kernels from the caches of the build tree instead of compiling them again.
  if(extra MATCHES "^WELKOR_EMU_THREAD_ORDER=")
    set_tests_properties(codegen_fft_device_${tag} PROPERTIES DEPENDS "${fft_case_table_tests}")
  endif()
endforeach()

set(fft_asan_sample "Cases/Kernel.*/mixed_544_*:Cases/Kernel.*/mixed_97_f32_*:Cases/Kernel.*/mixed_64_f32_iof16*:\
Cases/Kernel.*/regs_split_256_f32_fwd:Cases/Kernel.*/regs_cplx_w16*:Cases/Kernel.*/regs_pair_49*:\
Cases/Kernel.*/ept_121_f32_fwd:Cases/Kernel.*/ept3_343_f64_inv:\
Cases/Kernel.*/real_63_*:Cases/Kernel.*/real_4096_f64_fwd*:Cases/Kernel.*/real_regs_180_*:Cases/Kernel.*/real_regs_75_*:\
BluesteinSingle.*:RealMirror.*:RealStages.*:TwoFactor.*")
# Shared memory is sized exactly: a kernel that overruns its share of it fails here. Every kernel
# is built instrumented (nothing to share with the runs above): in three processes, first in
# CTest's queue.
fft_device_target(codegen_fft_device_asan SANITIZE address)
fft_sharded_tests(codegen_fft_device_asan 3 300
  "${fft_env};WELKOR_EMU_CXXFLAGS=-O1 -fsanitize=address -fno-omit-frame-pointer;GTEST_FILTER=${fft_asan_sample}")
