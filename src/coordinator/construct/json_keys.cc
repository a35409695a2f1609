#include "coordinator/construct/json_keys.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace quorvane::coordinator::internal {
namespace {

std::optional<wire::Error> check_object(const nlohmann::json& j,
                                        std::span<const std::string_view> allowed) {
  if (!j.is_object()) return std::nullopt;
  for (const auto& [key, value] : j.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      wire::Error e;
      e.kind = wire::ErrorKind::kCustom;
      e.text = wire::msg::unknown_field(key, allowed.data(), allowed.size());
      return e;
    }
  }
  return std::nullopt;
}

std::optional<nlohmann::json> parse(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace

std::optional<wire::Error> unknown_key(std::string_view text,
                                       std::span<const std::string_view> allowed) {
  auto j = parse(text);
  if (!j) return std::nullopt;
  return check_object(*j, allowed);
}

std::optional<wire::Error> unknown_key_in_map(std::string_view text, std::string_view member,
                                              std::span<const std::string_view> allowed) {
  auto j = parse(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find(std::string(member));
  if (it == j->end() || !it->is_object()) return std::nullopt;
  for (const auto& [key, value] : it->items()) {
    if (auto e = check_object(value, allowed)) return e;
  }
  return std::nullopt;
}

}  // namespace quorvane::coordinator::internal
