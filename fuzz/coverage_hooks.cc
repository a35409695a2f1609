// Do-nothing coverage hooks for the programs, tests and benchmarks of a
// build whose libraries carry fuzzing instrumentation (QV_FUZZ): GCC's
// -fsanitize-coverage=trace-pc,trace-cmp calls these, and only fuzz targets
// give them a use (coverage_shim.cc and libFuzzer's runtime, whose
// definitions win over these weak ones). Compiled without instrumentation.
#include <cstdint>

#define QV_HOOK extern "C" __attribute__((weak, used))

QV_HOOK void __sanitizer_cov_trace_pc() {}
QV_HOOK void __sanitizer_cov_trace_cmp1(uint8_t, uint8_t) {}
QV_HOOK void __sanitizer_cov_trace_cmp2(uint16_t, uint16_t) {}
QV_HOOK void __sanitizer_cov_trace_cmp4(uint32_t, uint32_t) {}
QV_HOOK void __sanitizer_cov_trace_cmp8(uint64_t, uint64_t) {}
QV_HOOK void __sanitizer_cov_trace_const_cmp1(uint8_t, uint8_t) {}
QV_HOOK void __sanitizer_cov_trace_const_cmp2(uint16_t, uint16_t) {}
QV_HOOK void __sanitizer_cov_trace_const_cmp4(uint32_t, uint32_t) {}
QV_HOOK void __sanitizer_cov_trace_const_cmp8(uint64_t, uint64_t) {}
QV_HOOK void __sanitizer_cov_trace_cmpf(float, float) {}
QV_HOOK void __sanitizer_cov_trace_cmpd(double, double) {}
QV_HOOK void __sanitizer_cov_trace_switch(uint64_t, uint64_t*) {}
