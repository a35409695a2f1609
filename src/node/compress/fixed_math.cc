// Ported from musl libc (src/math/logf.c, logf_data.c, sinf.c, cosf.c,
// __sindf.c, __cosdf.c), itself from ARM optimized-routines and FreeBSD.
// Copyright (c) 2017-2018 Arm Limited; 1993 Sun Microsystems; MIT licence.
#include "node/compress/fixed_math.h"

#include <bit>
#include <cstdint>
#include <limits>

namespace quorvane::compress {
namespace {

struct LogfEntry {
  double invc, logc;
};

constexpr LogfEntry kLogfTab[16] = {
    {0x1.661ec79f8f3bep+0, -0x1.57bf7808caadep-2}, {0x1.571ed4aaf883dp+0, -0x1.2bef0a7c06ddbp-2},
    {0x1.49539f0f010bp+0, -0x1.01eae7f513a67p-2},  {0x1.3c995b0b80385p+0, -0x1.b31d8a68224e9p-3},
    {0x1.30d190c8864a5p+0, -0x1.6574f0ac07758p-3}, {0x1.25e227b0b8eap+0, -0x1.1aa2bc79c81p-3},
    {0x1.1bb4a4a1a343fp+0, -0x1.a4e76ce8c0e5ep-4}, {0x1.12358f08ae5bap+0, -0x1.1973c5a611cccp-4},
    {0x1.0953f419900a7p+0, -0x1.252f438e10c1ep-5}, {0x1p+0, 0x0p+0},
    {0x1.e608cfd9a47acp-1, 0x1.aa5aa5df25984p-5},  {0x1.ca4b31f026aap-1, 0x1.c5e53aa362eb4p-4},
    {0x1.b2036576afce6p-1, 0x1.526e57720db08p-3},  {0x1.9c2d163a1aa2dp-1, 0x1.bc2860d22477p-3},
    {0x1.886e6037841edp-1, 0x1.1058bc8a07ee1p-2},  {0x1.767dcf5534862p-1, 0x1.4043057b6ee09p-2},
};
constexpr double kLn2 = 0x1.62e42fefa39efp-1;
constexpr double kLogfPoly[3] = {-0x1.00ea348b88334p-2, 0x1.5575b0be00b6ap-2,
                                 -0x1.ffffef20a4123p-2};
constexpr uint32_t kOff = 0x3f330000;

// |sin(x)/x - s(x)| < 2**-37.5
constexpr double kS1 = -0x15555554cbac77.0p-55;
constexpr double kS2 = 0x111110896efbb2.0p-59;
constexpr double kS3 = -0x1a00f9e2cae774.0p-65;
constexpr double kS4 = 0x16cd878c3b46a7.0p-71;
// |cos(x) - c(x)| < 2**-34.1
constexpr double kC0 = -0x1ffffffd0c5e81.0p-54;
constexpr double kC1 = 0x155553e1053a42.0p-57;
constexpr double kC2 = -0x16c087e80f1e27.0p-62;
constexpr double kC3 = 0x199342e0ee5069.0p-68;

constexpr double kPio2_1 = 1 * 1.57079632679489661923;
constexpr double kPio2_2 = 2 * 1.57079632679489661923;
constexpr double kPio2_3 = 3 * 1.57079632679489661923;
constexpr double kPio2_4 = 4 * 1.57079632679489661923;

float sindf(double x) {
  const double z = x * x;
  const double w = z * z;
  const double r = kS3 + z * kS4;
  const double s = z * x;
  return static_cast<float>((x + s * (kS1 + z * kS2)) + s * w * r);
}

float cosdf(double x) {
  const double z = x * x;
  const double w = z * z;
  const double r = kC2 + z * kC3;
  return static_cast<float>(((1.0 + z * kC0) + w * kC1) + (w * z) * r);
}

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

}  // namespace

float fixed_logf(float x) {
  uint32_t ix = std::bit_cast<uint32_t>(x);
  if (ix == 0x3f800000) return 0;
  if (ix - 0x00800000 >= 0x7f800000 - 0x00800000) {
    if (ix * 2 == 0) return -std::numeric_limits<float>::infinity();
    if (ix == 0x7f800000) return x;
    if ((ix & 0x80000000) || ix * 2 >= 0xff000000) return kNan;
    // Subnormal: normalise.
    ix = std::bit_cast<uint32_t>(x * 0x1p23f);
    ix -= 23u << 23;
  }
  const uint32_t tmp = ix - kOff;
  const int i = static_cast<int>((tmp >> (23 - 4)) % 16);
  const int k = static_cast<int32_t>(tmp) >> 23;
  const uint32_t iz = ix - (tmp & (0x1ffu << 23));
  const double invc = kLogfTab[i].invc;
  const double logc = kLogfTab[i].logc;
  const double z = static_cast<double>(std::bit_cast<float>(iz));
  const double r = z * invc - 1;
  const double y0 = logc + static_cast<double>(k) * kLn2;
  const double r2 = r * r;
  double y = kLogfPoly[1] * r + kLogfPoly[2];
  y = kLogfPoly[0] * r2 + y;
  y = y * r2 + (y0 + r);
  return static_cast<float>(y);
}

float fixed_sinf(float x) {
  uint32_t ix = std::bit_cast<uint32_t>(x);
  const bool sign = ix >> 31;
  ix &= 0x7fffffff;
  if (ix <= 0x3f490fda) {  // |x| ~<= pi/4
    if (ix < 0x39800000) return x;
    return sindf(x);
  }
  if (ix <= 0x407b53d1) {    // |x| ~<= 5*pi/4
    if (ix <= 0x4016cbe3) {  // |x| ~<= 3pi/4
      return sign ? -cosdf(x + kPio2_1) : cosdf(x - kPio2_1);
    }
    return sindf(sign ? -(x + kPio2_2) : -(x - kPio2_2));
  }
  if (ix <= 0x40e231d5) {    // |x| ~<= 9*pi/4
    if (ix <= 0x40afeddf) {  // |x| ~<= 7*pi/4
      return sign ? cosdf(x + kPio2_3) : -cosdf(x - kPio2_3);
    }
    return sindf(sign ? x + kPio2_4 : x - kPio2_4);
  }
  return kNan;
}

float fixed_cosf(float x) {
  uint32_t ix = std::bit_cast<uint32_t>(x);
  const bool sign = ix >> 31;
  ix &= 0x7fffffff;
  if (ix <= 0x3f490fda) {
    if (ix < 0x39800000) return 1.0f;
    return cosdf(x);
  }
  if (ix <= 0x407b53d1) {
    if (ix > 0x4016cbe3) return -cosdf(sign ? x + kPio2_2 : x - kPio2_2);
    return sign ? sindf(x + kPio2_1) : sindf(kPio2_1 - x);
  }
  if (ix <= 0x40e231d5) {
    if (ix > 0x40afeddf) return cosdf(sign ? x + kPio2_4 : x - kPio2_4);
    return sign ? sindf(-x - kPio2_3) : sindf(x - kPio2_3);
  }
  return kNan;
}

}  // namespace quorvane::compress
