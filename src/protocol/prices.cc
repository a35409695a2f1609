#include "protocol/prices.h"

#include <fmt/format.h>

namespace quorvane::protocol {
namespace {

std::expected<void, std::string> refuse_negative(std::string_view field, int64_t v) {
  if (v < 0)
    return std::unexpected(fmt::format("price `{}` must not be negative, found {}", field, v));
  return {};
}

}  // namespace

std::expected<void, std::string> InferencePrice::wire_check(const InferencePrice& p) {
  if (auto ok = refuse_negative("input_per_mtok", p.input_per_mtok); !ok) return ok;
  if (auto ok = refuse_negative("cached_input_per_mtok", p.cached_input_per_mtok); !ok) return ok;
  return refuse_negative("output_per_mtok", p.output_per_mtok);
}

std::expected<void, std::string> EnvPrice::wire_check(const EnvPrice& p) {
  if (auto ok = refuse_negative("per_episode_micro_usd", p.per_episode_micro_usd); !ok) return ok;
  return refuse_negative("per_step_micro_usd", p.per_step_micro_usd);
}

}  // namespace quorvane::protocol
