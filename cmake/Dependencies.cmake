# Every outside library comes from Debian packages installed by scripts/setup.sh.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.81 REQUIRED)
if(QV_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(QV_BENCH)
  find_package(benchmark REQUIRED)
endif()

# BLAKE3: the official C implementation as Debian installs it (with its SIMD
# back ends), compiled from its installed location into a system library.
file(GLOB QV_BLAKE3_DIRS /usr/share/cargo/registry/blake3-*/c)
list(SORT QV_BLAKE3_DIRS)
list(POP_BACK QV_BLAKE3_DIRS QV_BLAKE3_DIR)
if(NOT QV_BLAKE3_DIR OR NOT EXISTS ${QV_BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 sources not found: run scripts/setup.sh (librust-blake3-dev)")
endif()
set(_b3 ${QV_BLAKE3_DIR})
add_library(blake3 STATIC
  ${_b3}/blake3.c ${_b3}/blake3_dispatch.c ${_b3}/blake3_portable.c
  ${_b3}/blake3_sse2_x86-64_unix.S ${_b3}/blake3_sse41_x86-64_unix.S
  ${_b3}/blake3_avx2_x86-64_unix.S ${_b3}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${_b3})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
