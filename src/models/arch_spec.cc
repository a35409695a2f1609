#include "models/arch_spec.h"

#include <nlohmann/json.hpp>

#include "wire/wire.h"

namespace quorvane::models {

std::expected<ArchSpec, wire::Error> ArchSpec::from_json(std::string_view text) {
  return wire::from_json_finite<ArchSpec>(text);
}

std::expected<ArchSpec, wire::Error> ArchSpec::from_json_value(const nlohmann::json& value) {
  // A parsed value holds each key once and keeps numbers as integers or
  // doubles, so its compact text reads by exactly the text reader's rules.
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(wire::make_error(wire::ErrorKind::kCustom, e.what()));
  }
  auto arch = wire::from_json_finite<ArchSpec>(text);
  if (!arch) {
    // Positions in the regenerated text mean nothing to the caller.
    wire::Error e = std::move(arch.error());
    e.line = 0;
    e.column = 0;
    return std::unexpected(std::move(e));
  }
  return arch;
}

std::expected<std::string, ArchError> ArchSpec::to_json() const {
  auto text = wire::to_json_finite(*this);
  if (!text) return std::unexpected(ArchError::not_serialisable(text.error()));
  return std::move(*text);
}

std::expected<std::string, ArchError> ArchSpec::to_json_pretty() const {
  auto text = wire::to_json_finite(*this, /*pretty=*/true);
  if (!text) return std::unexpected(ArchError::not_serialisable(text.error()));
  return std::move(*text);
}

std::expected<void, ArchError> ArchSpec::check_layer_counts() const {
  if (num_blocks > kMaxLayers)
    return std::unexpected(ArchError::too_many_layers("blocks", num_blocks));
  if (blocks.size() > kMaxLayers) {
    return std::unexpected(ArchError::too_many_layers("block entries", blocks.size()));
  }
  return {};
}

}  // namespace quorvane::models
