// Coverage for libFuzzer from GCC-instrumented code. GCC's
// -fsanitize-coverage=trace-pc calls __sanitizer_cov_trace_pc at every basic
// block; libFuzzer no longer reads that hook, so this one folds consecutive
// block addresses into edge counters in libFuzzer's extra-counters section.
// This file is compiled without instrumentation.
#include <cstdint>

extern "C" {
__attribute__((section("__libfuzzer_extra_counters"), used)) uint8_t qv_edge_counters[1 << 16];

namespace {
thread_local uintptr_t prev_block = 0;
}

void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  const uintptr_t block = ((pc ^ (pc >> 17)) * 0x9E3779B97F4A7C15ull) >> 48;
  ++qv_edge_counters[(block ^ prev_block) & 0xFFFF];
  prev_block = block >> 1;
}
}

// GCC's trace-cmp also reports floating-point comparisons, which libFuzzer
// has no use for.
extern "C" {
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
}
