#include "protocol/reducer.h"

#include <cmath>

namespace quorvane::protocol {

float effective_trim_frac(float trim_frac) {
  constexpr float kMax = 0.49f;
  if (!std::isfinite(trim_frac)) return kMax;
  if (trim_frac < 0) return 0;
  return trim_frac > kMax ? kMax : trim_frac;
}

}  // namespace quorvane::protocol
