#include "node/compress/fp_mode.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace quorvane::compress {

uint64_t fp_control_register() {
#if defined(__x86_64__) || defined(__i386__)
  return _mm_getcsr();
#elif defined(__aarch64__)
  uint64_t fpcr = 0;
  asm volatile("mrs %0, fpcr" : "=r"(fpcr));
  return fpcr;
#else
  return 0;
#endif
}

std::expected<void, CompressError> check_fp_mode() {
  const uint64_t reg = fp_control_register();
#if defined(__x86_64__) || defined(__i386__)
  // DAZ (bit 6), rounding control (bits 13-14), FTZ (bit 15).
  constexpr uint64_t kMask = (uint64_t{1} << 6) | (uint64_t{3} << 13) | (uint64_t{1} << 15);
#elif defined(__aarch64__)
  // FIZ (0), AH (1), RMode (22-23), FZ (24).
  constexpr uint64_t kMask = 1u | 2u | (uint64_t{3} << 22) | (uint64_t{1} << 24);
#else
  constexpr uint64_t kMask = 0;
#endif
  if (reg & kMask) return std::unexpected(CompressError::fp_mode(reg));
  return {};
}

}  // namespace quorvane::compress
