# Helpers shared by every area's CMakeLists.txt.
#
#   qv_library(wire SOURCES a.cc b.cc DEPS qv_other PUBLIC_DEPS ...)
#     -> static library qv_wire, include root src/, namespace quorvane::wire
#   qv_test(wire SOURCES a_test.cc DEPS ...)
#     -> test executable qv_wire_test, each GoogleTest case a CTest test
#   qv_fuzz(wire_reader SOURCES fuzz_wire_reader.cc DEPS qv_wire)
#     -> libFuzzer target fuzz_wire_reader (only with QV_FUZZ)

set(QV_LIBFUZZER_ARCHIVE /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a)

set(QV_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports false positives from inlined standard containers.
  list(APPEND QV_WARNINGS -Wno-maybe-uninitialized -Wno-stringop-overflow
       -Wno-array-bounds -Wno-restrict -Wno-dangling-reference)
endif()
if(QV_WERROR)
  list(APPEND QV_WARNINGS -Werror)
endif()

add_library(qv_options INTERFACE)
target_compile_options(qv_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:${QV_WARNINGS}>)
target_include_directories(qv_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
if(QV_SANITIZE)
  target_compile_options(qv_options INTERFACE -fsanitize=address,undefined
                         -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(qv_options INTERFACE -fsanitize=address,undefined)
endif()
if(QV_FUZZ)
  # Fuzz builds use GCC too (clang 14 cannot compile libstdc++ 12's
  # std::expected): GCC's trace-pc/trace-cmp hooks feed libFuzzer's runtime
  # from libclang-rt-14-dev through fuzz/coverage_shim.cc.
  target_compile_options(qv_options INTERFACE -fsanitize=address,undefined
                         -fsanitize-coverage=trace-pc,trace-cmp -fno-omit-frame-pointer)
  target_link_options(qv_options INTERFACE -fsanitize=address,undefined)
endif()

function(qv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS;COMPILE_OPTIONS" ${ARGN})
  add_library(qv_${name} STATIC ${ARG_SOURCES})
  target_link_libraries(qv_${name} PUBLIC qv_options ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  if(ARG_COMPILE_OPTIONS)
    target_compile_options(qv_${name} PRIVATE ${ARG_COMPILE_OPTIONS})
  endif()
endfunction()

function(qv_test name)
  if(QV_FUZZ OR NOT QV_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(qv_${name}_test ${ARG_SOURCES})
  target_link_libraries(qv_${name}_test PRIVATE qv_options ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(qv_${name}_test DISCOVERY_MODE PRE_TEST
                       WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                       PROPERTIES TIMEOUT ${ARG_TIMEOUT}
                       ENVIRONMENT "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

function(qv_fuzz name)
  if(NOT QV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${ARG_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE qv_options ${ARG_DEPS} qv_fuzz_runtime)
  set_property(GLOBAL APPEND PROPERTY QV_FUZZ_TARGETS fuzz_${name})
endfunction()

function(qv_bench name)
  if(QV_FUZZ OR NOT QV_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${ARG_SOURCES})
  target_link_libraries(bench_${name} PRIVATE qv_options ${ARG_DEPS} benchmark::benchmark)
endfunction()
