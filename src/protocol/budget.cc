#include "protocol/budget.h"

#include <cmath>
#include <limits>

namespace quorvane::protocol {

std::optional<BudgetLimit> budget_reached(const Budget& b, const BudgetUsage& u) {
  uint64_t tokens = 0;
  if (__builtin_mul_overflow(u.steps, u.tokens_per_step, &tokens)) {
    tokens = std::numeric_limits<uint64_t>::max();
  }
  if (b.max_steps && u.steps >= *b.max_steps) return BudgetLimit::kSteps;
  if (b.max_tokens && tokens >= *b.max_tokens) return BudgetLimit::kTokens;
  if (b.max_flops && std::isfinite(*b.max_flops)) {
    const double flops = 6.0 * static_cast<double>(u.param_count) * static_cast<double>(tokens);
    if (flops >= *b.max_flops) return BudgetLimit::kFlops;
  }
  if (b.max_wall_secs && std::isfinite(*b.max_wall_secs) && u.wall_secs >= *b.max_wall_secs) {
    return BudgetLimit::kWallSecs;
  }
  return std::nullopt;
}

}  // namespace quorvane::protocol
