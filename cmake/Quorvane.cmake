# Helpers shared by every area's CMakeLists.txt.
#
#   qv_library(wire SOURCES a.cc b.cc DEPS qv_other PUBLIC_DEPS ...)
#     -> static library qv_wire, include root src/, namespace quorvane::wire
#   qv_test(wire SOURCES a_test.cc DEPS ...)
#     -> test executable qv_wire_test, each GoogleTest case a CTest test
#   qv_fuzz(wire_reader SOURCES fuzz_wire_reader.cc DEPS qv_wire)
#     -> libFuzzer target fuzz_wire_reader (only with QV_FUZZ)

# Memory-aware parallelism. Test and fuzz sources (GoogleTest, whole-record
# round trips) are the compiles that need the most memory, and sanitizer
# links are large too: they run in Ninja job pools sized from the memory
# available when the build is configured, so a wide -j cannot ask for more
# memory than the machine has. Override with -DQV_HEAVY_JOBS=N -DQV_LINK_JOBS=N.
cmake_host_system_information(RESULT qv_avail_mb QUERY AVAILABLE_PHYSICAL_MEMORY)
math(EXPR qv_heavy_default "${qv_avail_mb} / 2500")
math(EXPR qv_link_default "${qv_avail_mb} / 2000")
foreach(pool heavy link)
  if(qv_${pool}_default LESS 1)
    set(qv_${pool}_default 1)
  endif()
  string(TOUPPER ${pool} upper)
  if(QV_${upper}_JOBS)
    set(qv_${pool}_default ${QV_${upper}_JOBS})
  endif()
endforeach()
set_property(GLOBAL PROPERTY JOB_POOLS qv_heavy=${qv_heavy_default} qv_link=${qv_link_default})
set(CMAKE_JOB_POOL_LINK qv_link)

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
if(QV_SANITIZE OR QV_FUZZ)
  # -O1, the level AddressSanitizer recommends: it compiles about a quarter
  # faster than the build type's -O2 and the tests run about as fast.
  target_compile_options(qv_options INTERFACE -O1 -fsanitize=address,undefined
                         -fno-omit-frame-pointer)
  target_link_options(qv_options INTERFACE -fsanitize=address,undefined)
endif()
if(QV_SANITIZE)
  target_compile_options(qv_options INTERFACE -fno-sanitize-recover=undefined)
endif()
if(QV_FUZZ)
  # One build serves the tests and the fuzz targets: the code fuzz targets
  # exercise carries GCC's trace-pc/trace-cmp hooks, which feed libFuzzer's
  # runtime (libclang-rt-14-dev) through fuzz/coverage_shim.cc; GCC because
  # clang 14 cannot compile libstdc++ 12's std::expected. Targets with the
  # property QV_NO_COVERAGE (test and benchmark sources, libraries
  # that no fuzz target links; see qv_limit_coverage) skip the instrumentation.
  target_compile_options(qv_options INTERFACE
    $<$<NOT:$<BOOL:$<TARGET_PROPERTY:QV_NO_COVERAGE>>>:-fsanitize-coverage=trace-pc,trace-cmp>)
endif()

function(qv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS;COMPILE_OPTIONS" ${ARGN})
  add_library(qv_${name} STATIC ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY QV_LIBRARIES qv_${name})
  target_link_libraries(qv_${name} PUBLIC qv_options ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  if(ARG_COMPILE_OPTIONS)
    target_compile_options(qv_${name} PRIVATE ${ARG_COMPILE_OPTIONS})
  endif()
endfunction()

function(qv_test name)
  if(NOT QV_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(qv_${name}_test ${ARG_SOURCES})
  set_target_properties(qv_${name}_test PROPERTIES QV_NO_COVERAGE ON JOB_POOL_COMPILE qv_heavy)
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
  set_target_properties(fuzz_${name} PROPERTIES JOB_POOL_COMPILE qv_heavy)
  set_property(GLOBAL APPEND PROPERTY QV_FUZZ_TARGETS fuzz_${name})
endfunction()

function(qv_bench name)
  if(NOT QV_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${ARG_SOURCES})
  set_target_properties(bench_${name} PROPERTIES QV_NO_COVERAGE ON)
  target_link_libraries(bench_${name} PRIVATE qv_options ${ARG_DEPS} benchmark::benchmark)
endfunction()

# qv_area(name [PUBLIC_DEPS ...] [DEPS ...] [TEST_DEPS ...] [COMPILE_OPTIONS ...])
# One call per area folder. Sources are found by name, so adding a file
# needs no CMake edit:
#   *.cc           the library qv_<name>
#   *_test.cc      one test executable qv_<name>_test (GoogleTest main)
#   *_bench.cc     one benchmark executable bench_<name> (benchmark main)
#   fuzz_*.cc      one libFuzzer target each, fuzz_<name>_<rest>
function(qv_area name)
  cmake_parse_arguments(ARG "SLOW_FUZZ" "" "PUBLIC_DEPS;DEPS;TEST_DEPS;COMPILE_OPTIONS" ${ARGN})
  # Areas whose fuzz targets take many minutes to compile under coverage
  # instrumentation (coroutine-heavy networking code) build them only with
  # -DQV_FUZZ_SLOW=ON.
  if(ARG_SLOW_FUZZ AND NOT QV_FUZZ_SLOW)
    set(skip_fuzz ON)
  else()
    set(skip_fuzz OFF)
  endif()
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_sources)
  set(test_sources)
  set(bench_sources)
  set(fuzz_sources)
  foreach(f IN LISTS all)
    get_filename_component(base ${f} NAME)
    if(base MATCHES "_test\\.cc$")
      list(APPEND test_sources ${f})
    elseif(base MATCHES "_bench\\.cc$")
      list(APPEND bench_sources ${f})
    elseif(base MATCHES "^fuzz_")
      if(NOT skip_fuzz)
        list(APPEND fuzz_sources ${f})
      endif()
    else()
      list(APPEND lib_sources ${f})
    endif()
  endforeach()
  if(lib_sources)
    qv_library(${name} SOURCES ${lib_sources} DEPS ${ARG_DEPS} PUBLIC_DEPS ${ARG_PUBLIC_DEPS}
               COMPILE_OPTIONS ${ARG_COMPILE_OPTIONS})
  else()
    add_library(qv_${name} INTERFACE)
    target_link_libraries(qv_${name} INTERFACE qv_options ${ARG_PUBLIC_DEPS})
  endif()
  if(test_sources)
    qv_test(${name} SOURCES ${test_sources} DEPS qv_${name} ${ARG_TEST_DEPS})
  endif()
  if(bench_sources AND QV_BENCH)
    add_executable(bench_${name} ${bench_sources})
    set_target_properties(bench_${name} PROPERTIES QV_NO_COVERAGE ON)
    target_link_libraries(bench_${name} PRIVATE qv_options qv_${name} ${ARG_TEST_DEPS}
                          benchmark::benchmark_main)
  endif()
  foreach(f IN LISTS fuzz_sources)
    get_filename_component(stem ${f} NAME_WE)
    string(REGEX REPLACE "^fuzz_" "" stem ${stem})
    qv_fuzz(${name}_${stem} SOURCES ${f} DEPS qv_${name} ${ARG_TEST_DEPS})
  endforeach()
endfunction()

# Coverage instrumentation only where a fuzz target can use it: every library
# of the system that no fuzz target links, directly or through another
# library, is compiled without it. Called once, after every area is declared.
function(qv_limit_coverage)
  get_property(fuzz_targets GLOBAL PROPERTY QV_FUZZ_TARGETS)
  set(seen)
  set(queue ${fuzz_targets})
  while(queue)
    list(POP_FRONT queue t)
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    set(deps)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${t} LINK_LIBRARIES)
    endif()
    get_target_property(ideps ${t} INTERFACE_LINK_LIBRARIES)
    foreach(d IN LISTS deps ideps)
      if(d AND TARGET ${d})
        list(APPEND queue ${d})
      endif()
    endforeach()
  endwhile()
  get_property(libraries GLOBAL PROPERTY QV_LIBRARIES)
  foreach(lib IN LISTS libraries)
    if(NOT lib IN_LIST seen)
      set_target_properties(${lib} PROPERTIES QV_NO_COVERAGE ON)
    endif()
  endforeach()
endfunction()
