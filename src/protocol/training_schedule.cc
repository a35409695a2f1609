#include "protocol/training_schedule.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvane::protocol {
namespace {

// The single-precision number nearest to pi.
constexpr float kPi = 3.14159265358979323846f;

uint64_t sat_sub(uint64_t a, uint64_t b) { return b > a ? 0 : a - b; }
uint64_t sat_inc(uint64_t a) { return a == std::numeric_limits<uint64_t>::max() ? a : a + 1; }
// u64 to f32, rounding to nearest.
float f(uint64_t v) { return static_cast<float>(v); }

// The learning-rate warm-up counts the current step: step 0 already gets
// 1/W of the rate, step W-1 the full rate.
float lr_warmup(uint64_t step, uint64_t warmup) {
  return warmup == 0 ? 1.0f : std::min(f(sat_inc(step)) / f(warmup), 1.0f);
}

float floor_and_scale(float ratio, float factor) { return ratio + (1.0f - ratio) * factor; }

float linear_multiplier(const TrainingLrLinearWarmupStableWarmdown& s, uint64_t step,
                        uint64_t total) {
  float down = 1.0f;
  if (s.warmdown_steps > 0 && step >= sat_sub(total, s.warmdown_steps)) {
    down = std::min(f(sat_sub(total, step)) / f(s.warmdown_steps), 1.0f);
  }
  return floor_and_scale(s.min_lr_ratio, lr_warmup(step, s.warmup_steps) * down);
}

float cosine_multiplier(const TrainingLrCosineWarmupDecay& s, uint64_t step, uint64_t total) {
  const uint64_t length = std::max<uint64_t>(sat_sub(total, s.warmup_steps), 1);
  const uint64_t progress = std::min(sat_sub(step, s.warmup_steps), length);
  const float c = (std::cos(f(progress) * kPi / f(length)) + 1.0f) * 0.5f;
  const float factor = s.warmup_steps == 0 ? c : lr_warmup(step, s.warmup_steps) * c;
  return floor_and_scale(s.min_lr_ratio, factor);
}

}  // namespace

float TrainingLrSchedule::multiplier_at(uint64_t step, uint64_t total) const {
  switch (index()) {
    case 1:
      return linear_multiplier(std::get<1>(*this), step, total);
    case 2:
      return cosine_multiplier(std::get<2>(*this), step, total);
    default:
      return 1.0f;
  }
}

float MuonMomentumLinearWarmupStableCooldown::momentum_at(uint64_t step, uint64_t total) const {
  const float span = max_momentum - min_momentum;
  if (step < warmup_steps) return min_momentum + span * (f(step) / f(warmup_steps));
  const uint64_t cooldown_start = sat_sub(total, cooldown_steps);
  if (cooldown_steps > 0 && step > cooldown_start) {
    const uint64_t into = std::min(cooldown_steps, step - cooldown_start);
    return max_momentum - span * (f(into) / f(cooldown_steps));
  }
  return max_momentum;
}

std::optional<float> MuonMomentumSchedule::momentum_at(uint64_t step, uint64_t total) const {
  if (const auto* s = std::get_if<MuonMomentumLinearWarmupStableCooldown>(this)) {
    return s->momentum_at(step, total);
  }
  return std::nullopt;
}

}  // namespace quorvane::protocol
