// Budget: the auto-stop limits of a job, built from command-line options and
// kept in memory (no encoding; Debug lists the four fields). An absent limit
// never stops the job.
//
//   Budget b{.max_steps = 100, .max_tokens = 1};
//   budget_reached(b, {.steps = 1, .tokens_per_step = 512});   // kTokens
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "wire/record.h"

namespace quorvane::protocol {

struct Budget {
  std::optional<uint64_t> max_steps;
  // Steps × tokens per step, saturating at the largest 64-bit value.
  std::optional<uint64_t> max_tokens;
  // Training FLOPs, counted as 6 × parameters × tokens.
  std::optional<double> max_flops;
  std::optional<double> max_wall_secs;

  static constexpr std::string_view kName = "Budget";
  static constexpr auto kFields = wire::fields(
      wire::field("max_steps", &Budget::max_steps), wire::field("max_tokens", &Budget::max_tokens),
      wire::field("max_flops", &Budget::max_flops),
      wire::field("max_wall_secs", &Budget::max_wall_secs));
};

// What a job has done so far.
struct BudgetUsage {
  uint64_t steps = 0;
  uint64_t tokens_per_step = 0;
  uint64_t param_count = 0;
  double wall_secs = 0;
};

enum class BudgetLimit : uint8_t { kSteps, kTokens, kFlops, kWallSecs };

// The first limit reached, testing steps, tokens, FLOPs and wall time in that
// order; none when the job may go on. A non-finite FLOP or time limit never
// triggers.
std::optional<BudgetLimit> budget_reached(const Budget& b, const BudgetUsage& u);

}  // namespace quorvane::protocol
