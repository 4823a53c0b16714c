find_package(GTest REQUIRED)

# welkor_sanitizer_flags(<target> thread|address)
# An interface library with the compile and link flags of one sanitizer, made once.
function(welkor_sanitizer_flags target kind)
  if(TARGET ${target})
    return()
  endif()
  add_library(${target} INTERFACE)
  target_compile_options(${target} INTERFACE -fsanitize=${kind} -g -O1 -fno-omit-frame-pointer)
  # The job pool orders its wake-up checks with a seq_cst fence, which the thread sanitizer does
  # not model; the data a run hands to its workers go by release and acquire, which it checks.
  if(kind STREQUAL "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} INTERFACE -Wno-tsan)
  endif()
  target_link_options(${target} INTERFACE -fsanitize=${kind})
endfunction()

# welkor_engine_instances(<target> <sanitizer interface library or "">)
# The static library of the FFT engine's entry points (tests/cpp/engine), made once per flag set.
function(welkor_engine_instances target sanitizer)
  if(TARGET ${target})
    return()
  endif()
  add_library(${target} STATIC ${CMAKE_SOURCE_DIR}/tests/cpp/engine/engine_c2c.cpp
                               ${CMAKE_SOURCE_DIR}/tests/cpp/engine/engine_real.cpp)
  target_link_libraries(${target} PRIVATE welkor_flags ${sanitizer})
endfunction()

# welkor_add_gtest(<name> SOURCES <files...> [SANITIZE thread|address] [ENGINE] [LIBS <targets...>]
#                  [ENV <VAR=value...>])
# Builds one GoogleTest executable and registers it with CTest. ENGINE: its sources include
# tests/cpp/engine/engine_instances.hpp and link the engine's entry points compiled once.
function(welkor_add_gtest name)
  cmake_parse_arguments(ARG "ENGINE" "SANITIZE" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set(sanitizer "")
  if(ARG_SANITIZE)
    set(sanitizer welkor_sanitize_${ARG_SANITIZE})
    welkor_sanitizer_flags(${sanitizer} ${ARG_SANITIZE})
  endif()
  set(engine "")
  if(ARG_ENGINE)
    set(engine welkor_engine_instances)
    if(ARG_SANITIZE)
      set(engine welkor_engine_instances_${ARG_SANITIZE})
    endif()
    welkor_engine_instances(${engine} "${sanitizer}")
  endif()
  # The sanitizer's flags come last: its -O1 must follow welkor_flags' -O3 to hold (at -O3 the
  # instrumented tests took 2-3 times as long to compile).
  target_link_libraries(${name} PRIVATE welkor_flags GTest::gtest GTest::gtest_main ${engine}
                        ${ARG_LIBS} ${sanitizer})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENV}")
endfunction()
