// The optimiser schedules of a train step configuration: the learning-rate
// multiplier over a run (`TrainingLrSchedule`) and the momentum of the Muon
// rule over a run (`MuonMomentumSchedule`). A step is named by its index s,
// the number of optimiser steps already taken (the first step is 0), in a
// run of T steps.
//
//   TrainingLrSchedule lr = TrainingLrLinearWarmupStableWarmdown{10, 20, 0.1f};
//   float m = lr.multiplier_at(99, 100);        // 0.145f
//
// All arithmetic is single precision, so every node derives bit-identical
// rates. Ranges (ratios in [0, 1], momenta in [0, 1)) are not corrected
// here: `TrainStepConfig::validate_schedules` refuses them before use.
//
// JSON (read only): an object tagged by "kind" with every field of the
// variant required, or the array ["kind", fields in order...]; a bare string
// such as "constant" is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "wire/record.h"

namespace quorvane::protocol {

// The multiplier is 1 at every step.
struct TrainingLrConstant {
  static constexpr std::string_view kName = "Constant";
  static constexpr auto kFields = wire::fields();
  bool operator==(const TrainingLrConstant&) const = default;
};

// Linear rise over the first `warmup_steps` (0: none), 1 in the middle,
// linear fall to `min_lr_ratio` over the last `warmdown_steps` (0: none).
struct TrainingLrLinearWarmupStableWarmdown {
  uint64_t warmup_steps = 0;
  uint64_t warmdown_steps = 0;
  float min_lr_ratio = 0;

  static constexpr std::string_view kName = "LinearWarmupStableWarmdown";
  static constexpr auto kFields = wire::fields(
      wire::field("warmup_steps", &TrainingLrLinearWarmupStableWarmdown::warmup_steps),
      wire::field("warmdown_steps", &TrainingLrLinearWarmupStableWarmdown::warmdown_steps),
      wire::field("min_lr_ratio", &TrainingLrLinearWarmupStableWarmdown::min_lr_ratio));
  bool operator==(const TrainingLrLinearWarmupStableWarmdown&) const = default;
};

// Linear rise over the first `warmup_steps` (0: none), then a half cosine
// from 1 down to `min_lr_ratio` at the end of the run.
struct TrainingLrCosineWarmupDecay {
  uint64_t warmup_steps = 0;
  float min_lr_ratio = 0;

  static constexpr std::string_view kName = "CosineWarmupDecay";
  static constexpr auto kFields =
      wire::fields(wire::field("warmup_steps", &TrainingLrCosineWarmupDecay::warmup_steps),
                   wire::field("min_lr_ratio", &TrainingLrCosineWarmupDecay::min_lr_ratio));
  bool operator==(const TrainingLrCosineWarmupDecay&) const = default;
};

// Binary: one tag byte (0 constant, 1 linear, 2 cosine) and the variant's
// fields: 1, 21 or 13 bytes.
struct TrainingLrSchedule : std::variant<TrainingLrConstant, TrainingLrLinearWarmupStableWarmdown,
                                         TrainingLrCosineWarmupDecay> {
  using variant::variant;
  static constexpr auto kVariants =
      wire::enumeration("TrainingLrSchedule", wire::alt("Constant", "constant"),
                        wire::alt("LinearWarmupStableWarmdown", "linear_warmup_stable_warmdown"),
                        wire::alt("CosineWarmupDecay", "cosine_warmup_decay"))
          .internally_tagged("kind");

  // The factor that scales the configured learning rates at step `step` of
  // `total`. Never fails, never divides by zero; from step `total` on the
  // decaying shapes stay at `min_lr_ratio`.
  float multiplier_at(uint64_t step, uint64_t total) const;
  bool operator==(const TrainingLrSchedule&) const = default;
};

// The optimiser's own `nag_momentum` is used at every step.
struct MuonMomentumConstant {
  static constexpr std::string_view kName = "Constant";
  static constexpr auto kFields = wire::fields();
  bool operator==(const MuonMomentumConstant&) const = default;
};

// Momentum rising linearly from `min_momentum` to `max_momentum` over the
// first `warmup_steps`, held, then falling back to `min_momentum` over the
// last `cooldown_steps` (0: no cool-down).
struct MuonMomentumLinearWarmupStableCooldown {
  uint64_t warmup_steps = 0;
  uint64_t cooldown_steps = 0;
  float min_momentum = 0;
  float max_momentum = 0;

  static constexpr std::string_view kName = "LinearWarmupStableCooldown";
  static constexpr auto kFields = wire::fields(
      wire::field("warmup_steps", &MuonMomentumLinearWarmupStableCooldown::warmup_steps),
      wire::field("cooldown_steps", &MuonMomentumLinearWarmupStableCooldown::cooldown_steps),
      wire::field("min_momentum", &MuonMomentumLinearWarmupStableCooldown::min_momentum),
      wire::field("max_momentum", &MuonMomentumLinearWarmupStableCooldown::max_momentum));

  // The momentum at step `step` of `total`. Unlike the learning-rate
  // warm-up, step 0 gets exactly `min_momentum`.
  float momentum_at(uint64_t step, uint64_t total) const;
  bool operator==(const MuonMomentumLinearWarmupStableCooldown&) const = default;
};

// Binary: one tag byte (0 constant, 1 linear) and the variant's fields: 1 or
// 25 bytes.
struct MuonMomentumSchedule
    : std::variant<MuonMomentumConstant, MuonMomentumLinearWarmupStableCooldown> {
  using variant::variant;
  static constexpr auto kVariants =
      wire::enumeration("MuonMomentumSchedule", wire::alt("Constant", "constant"),
                        wire::alt("LinearWarmupStableCooldown", "linear_warmup_stable_cooldown"))
          .internally_tagged("kind");

  // The scheduled momentum at step `step` of `total`, or nullopt for
  // `Constant` (the optimiser keeps its own).
  std::optional<float> momentum_at(uint64_t step, uint64_t total) const;
  bool operator==(const MuonMomentumSchedule&) const = default;
};

}  // namespace quorvane::protocol
