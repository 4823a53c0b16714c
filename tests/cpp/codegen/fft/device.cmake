# Every generated FFT kernel run on the device stand-in against a long-double DFT, then
# samples rerun with reversed and random thread orders, with the generator switches that
# change the shared layout, and in the address-sanitized stand-in with instrumented kernels.
set(fft_dir ${CMAKE_SOURCE_DIR}/tests/cpp/codegen/fft)
set(fft_unset "")
foreach(var ${WELKOR_CODEGEN_SWITCHES})
  list(APPEND fft_unset "${var}=unset:")
endforeach()
set(fft_env ${WELKOR_EMU_ENV} "WELKOR_EMU_CUDA_INCLUDE=${WELKOR_CUDA_INCLUDE}")

function(fft_device_target name)
  welkor_add_gtest(${name} SOURCES ${fft_dir}/test_fft_device.cpp ${CMAKE_SOURCE_DIR}/tests/device/test/emu_session.cpp
                   LIBS welkor_emu_cuda ${CMAKE_DL_LIBS} ${ARGN})
  target_include_directories(${name} PRIVATE ${fft_dir} "${CMAKE_SOURCE_DIR}/tests/device"
                             "${CMAKE_SOURCE_DIR}/tests/device/include" "${WELKOR_CUDA_INCLUDE}")
  add_dependencies(${name} welkor_emu_nvrtc)
endfunction()

fft_device_target(codegen_fft_device)
set_tests_properties(codegen_fft_device PROPERTIES ENVIRONMENT "${fft_env}"
                     ENVIRONMENT_MODIFICATION "${fft_unset}")

# name | gtest filter | extra environment
set(fft_reruns
  "reverse|Cases/Kernel.MatchesLongDoubleDft/mixed_*:Cases/Kernel.*/regs_*fwd:Cases/Kernel.*/ept*fwd|WELKOR_EMU_THREAD_ORDER=reverse"
  "random|Cases/Kernel.MatchesLongDoubleDft/mixed_*:Cases/Kernel.*/regs_*inv:Cases/Kernel.*/ept*inv|WELKOR_EMU_THREAD_ORDER=random:5"
  "mixpad|Cases/Kernel.*/mixed_*:Rows.*|WELKOR_MIXPAD=1"
  "raderpad|Cases/Kernel.*/mixed_*|WELKOR_RADER_PAD=1"
  "modules|Cases/Kernel.*/codelets_*f32*:Cases/Kernel.*/regs_pair*|WELKOR_RADIX_MODULES=1")
foreach(entry ${fft_reruns})
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 tag)
  list(GET fields 1 filter)
  list(GET fields 2 extra)
  string(REGEX REPLACE "^([A-Z0-9_]+)=(.*)$" "\\1=set:\\2" mod "${extra}")
  add_test(NAME codegen_fft_device_${tag} COMMAND codegen_fft_device --gtest_filter=${filter})
  set_tests_properties(codegen_fft_device_${tag} PROPERTIES ENVIRONMENT "${fft_env}"
                       ENVIRONMENT_MODIFICATION "${fft_unset};${mod}")
endforeach()

set(fft_asan_sample "Cases/Kernel.*/mixed_544_*:Cases/Kernel.*/mixed_97_f32_*:Cases/Kernel.*/mixed_64_f32_ioF16*:\
Cases/Kernel.*/regs_split_256_f32_fwd:Cases/Kernel.*/regs_cplx_w16*:Cases/Kernel.*/regs_pair_49*:\
Cases/Kernel.*/ept_121_f32_fwd:Cases/Kernel.*/ept3_343_f64_inv")
# Shared memory is sized exactly: an overrun or a read of a slot nobody wrote fails here.
fft_device_target(codegen_fft_device_asan SANITIZE address)
set_tests_properties(codegen_fft_device_asan PROPERTIES
  ENVIRONMENT "${fft_env};WELKOR_EMU_CXXFLAGS=-O1 -fsanitize=address -fno-omit-frame-pointer;GTEST_FILTER=${fft_asan_sample}"
  ENVIRONMENT_MODIFICATION "${fft_unset}")
