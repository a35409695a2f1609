// ScheduleConfig: the step plan of an autonomous training job (warm-up,
// total steps, learning-rate schedule, evaluation cadence), and LrSchedule,
// the schedule with its one parameter. The rate of a given step is derived
// by the training drivers from these values and the optimiser's base `lr`.
//
// Binary: warmup u32, total u64, schedule tag (and its f32), eval_every u32:
// 17 bytes for Constant, 21 otherwise. JSON of the schedule is tagged by
// "kind": {"kind": "cosine", "min_lr": 1e-5}, also read as ["cosine", 1e-5].
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "wire/record.h"

namespace quorvane::protocol {

struct LrConstant {
  static constexpr std::string_view kName = "Constant";
  static constexpr auto kFields = wire::fields();
  bool operator==(const LrConstant&) const = default;
};

struct LrLinear {
  float end_lr = 0;
  static constexpr std::string_view kName = "Linear";
  static constexpr auto kFields = wire::fields(wire::field("end_lr", &LrLinear::end_lr));
  bool operator==(const LrLinear&) const = default;
};

struct LrCosine {
  float min_lr = 0;
  static constexpr std::string_view kName = "Cosine";
  static constexpr auto kFields = wire::fields(wire::field("min_lr", &LrCosine::min_lr));
  bool operator==(const LrCosine&) const = default;
};

struct LrSchedule : std::variant<LrConstant, LrLinear, LrCosine> {
  using variant::variant;
  static constexpr auto kVariants =
      wire::enumeration("LrSchedule", wire::alt("Constant", "constant"),
                        wire::alt("Linear", "linear"), wire::alt("Cosine", "cosine"))
          .internally_tagged("kind");

  static LrSchedule constant() { return LrConstant{}; }
  static LrSchedule linear(float end_lr) { return LrLinear{end_lr}; }
  static LrSchedule cosine(float min_lr) { return LrCosine{min_lr}; }
  bool operator==(const LrSchedule&) const = default;
};

struct ScheduleConfig {
  // Length of the warm-up and planned number of optimiser steps.
  uint32_t warmup_steps = 0;
  uint64_t total_steps = 0;
  LrSchedule lr_schedule;
  // Evaluation cadence in optimiser steps.
  uint32_t eval_every = 0;

  using C = ScheduleConfig;
  static constexpr std::string_view kName = "ScheduleConfig";
  static constexpr auto kFields = wire::fields(
      wire::field("warmup_steps", &C::warmup_steps), wire::field("total_steps", &C::total_steps),
      wire::field("lr_schedule", &C::lr_schedule),
      wire::field("eval_every", &C::eval_every, wire::kDefault));
  bool operator==(const ScheduleConfig&) const = default;
};

}  // namespace quorvane::protocol
