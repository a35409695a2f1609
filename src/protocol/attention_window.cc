#include "protocol/attention_window.h"

namespace quorvane::protocol {
namespace {

std::expected<void, std::string> refuse(std::string_view message) {
  return std::unexpected(std::string(message));
}

std::expected<void, std::string> validate_staircase(const AttentionWindowStaircase& s) {
  if (s.stages.empty()) return refuse("attention staircase must contain at least one stage");
  uint64_t previous_until = 0;
  uint32_t previous_window = 0;
  for (const AttentionWindowStage& stage : s.stages) {
    if (stage.until_step <= previous_until) {
      return refuse("attention staircase boundaries must increase strictly");
    }
    if (stage.window == 0 || stage.window < previous_window) {
      return refuse("attention staircase windows must be positive and nondecreasing");
    }
    previous_until = stage.until_step;
    previous_window = stage.window;
  }
  return {};
}

}  // namespace

std::expected<void, std::string> AttentionWindowSchedule::validate() const {
  if (const auto* w = std::get_if<AttentionWindowLinearWarmup>(this)) {
    if (w->initial_window == 0) return refuse("attention initial_window must be greater than zero");
    if (w->warmup_steps == 0) return refuse("attention warmup_steps must be greater than zero");
    return {};
  }
  if (const auto* s = std::get_if<AttentionWindowStaircase>(this)) return validate_staircase(*s);
  return {};
}

}  // namespace quorvane::protocol
