#include "protocol/optimizer_config.h"

#include <array>
#include <cmath>

namespace quorvane::protocol {
namespace {

constexpr auto kRoles = wire_enum(OptimizerParameterRole{});

std::string role_name(OptimizerParameterRole r) {
  return std::string(kRoles.alts[static_cast<size_t>(r)].debug);
}

// Finite and not below zero; -0.0 passes.
bool non_negative(float v) { return std::isfinite(v) && v >= 0; }

bool overrides_ok(const OptimizerParameterGroup& g) {
  if (g.lr && !non_negative(*g.lr)) return false;
  if (g.eps && !(std::isfinite(*g.eps) && *g.eps > 0)) return false;
  if (g.weight_decay && !non_negative(*g.weight_decay)) return false;
  if (g.betas) {
    for (float b : {g.betas->first, g.betas->second}) {
      if (!(non_negative(b) && b < 1)) return false;
    }
  }
  return true;
}

}  // namespace

std::expected<void, std::string> validate_parameter_groups(const OptimizerConfig& cfg) {
  std::array<bool, kRoles.size()> seen{};
  for (const OptimizerParameterGroup& g : cfg.parameter_groups) {
    const size_t idx = static_cast<size_t>(g.role);
    // A role outside the table cannot come off the wire; treat it as a bad
    // value rather than index past the table.
    if (idx >= seen.size()) return std::unexpected("unknown optimizer parameter role");
    if (seen[idx])
      return std::unexpected("duplicate optimizer parameter role: " + role_name(g.role));
    seen[idx] = true;
    if (g.update_every == 0 || g.update_offset >= g.update_every) {
      return std::unexpected("optimizer role " + role_name(g.role) +
                             " requires update_every > 0 and update_offset < update_every");
    }
    if (g.sparse_rows && !is_row_structured(g.role)) {
      return std::unexpected("optimizer role " + role_name(g.role) +
                             " is not row-structured and cannot use sparse_rows");
    }
    if (!overrides_ok(g)) {
      return std::unexpected("optimizer role " + role_name(g.role) +
                             " has invalid numerical overrides");
    }
  }
  return {};
}

}  // namespace quorvane::protocol
