// The floating-point mode check of the lossy codecs: their bytes are only
// reproducible under the IEEE default (round to nearest even, subnormals
// kept on input and output).
//
//   if (auto ok = check_fp_mode(); !ok) return std::unexpected(ok.error());
#pragma once

#include <cstdint>
#include <expected>

#include "node/compress/compress_error.h"

namespace quorvane::compress {

// The calling thread's floating-point control register: MXCSR on x86-64,
// FPCR on arm64.
uint64_t fp_control_register();
// FpMode with the register when flush-to-zero, denormals-are-zero (or
// arm64's alternate half-precision and FIZ bits) or a rounding mode other
// than nearest-even is set.
std::expected<void, CompressError> check_fp_mode();

}  // namespace quorvane::compress
