find_package(GTest REQUIRED)

# welkor_add_gtest(<name> SOURCES <files...> [SANITIZE thread|address] [LIBS <targets...>] [ENV <VAR=value...>])
# Builds one GoogleTest executable and registers it with CTest.
function(welkor_add_gtest name)
  cmake_parse_arguments(ARG "" "SANITIZE" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE welkor_flags GTest::gtest GTest::gtest_main ${ARG_LIBS})
  if(ARG_SANITIZE)
    target_compile_options(${name} PRIVATE -fsanitize=${ARG_SANITIZE} -g -O1 -fno-omit-frame-pointer)
    # The job pool orders its wake-up checks with a seq_cst fence, which the thread sanitizer does
    # not model; the data a run hands to its workers go by release and acquire, which it checks.
    if(ARG_SANITIZE STREQUAL "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE -Wno-tsan)
    endif()
    target_link_options(${name} PRIVATE -fsanitize=${ARG_SANITIZE})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENV}")
endfunction()
