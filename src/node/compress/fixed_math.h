// Single-precision logarithm, sine and cosine with fixed results: ports of
// musl's logf, sinf and cosf (MIT licence), so every node regenerates the
// same sketch matrix bit for bit whatever its C library. Plain double
// arithmetic, compiled without contraction into fused multiply-adds.
//
//   float l = fixed_logf(0.25f);       // musl's logf(0.25f), exactly
//   float s = fixed_sinf(1.0f), c = fixed_cosf(1.0f);
#pragma once

namespace quorvane::compress {

// musl's logf for every positive normal or subnormal input; 1 gives +0,
// 0 gives -inf, +inf gives +inf, negative or NaN gives NaN.
float fixed_logf(float x);
// musl's sinf and cosf for |x| <= 9*pi/4 (about 7.0686); NaN beyond (the
// sketch only asks for arguments in [0, 2*pi)).
float fixed_sinf(float x);
float fixed_cosf(float x);

}  // namespace quorvane::compress
