#include "protocol/owner_proof_env.h"

#include <array>

#include "base/hex.h"
#include "protocol/unicode_space.h"

namespace quorvane::protocol {

std::string OwnerEnvError::message() const {
  switch (kind) {
    case Kind::kIncomplete:
      return "owner proof env is incomplete: " + set_names + " set, " + missing_names +
             " missing";
    case Kind::kNotHex:
      return name + " is not valid hex";
    case Kind::kWrongLength:
      return name + " decodes to " + std::to_string(decoded) + " bytes, want " +
             std::to_string(wanted);
  }
  return {};
}

std::expected<std::optional<OwnerTexts>, OwnerEnvError> owner_set_from_values(
    std::optional<std::string_view> account, std::optional<std::string_view> public_key,
    std::optional<std::string_view> third, std::string_view third_name) {
  const std::array<std::optional<std::string_view>, 3> values{account, public_key, third};
  const std::array<std::string_view, 3> names{kOwnerAccountVar, kOwnerPubkeyVar, third_name};
  std::array<bool, 3> present{};
  size_t count = 0;
  for (size_t i = 0; i < 3; ++i) {
    present[i] = values[i].has_value() && !trim_unicode_space(*values[i]).empty();
    count += present[i];
  }
  if (count == 0) return std::nullopt;
  if (count == 3) return OwnerTexts{std::string(*account), std::string(*public_key),
                                    std::string(*third)};
  OwnerEnvError e;
  for (size_t i = 0; i < 3; ++i) {
    std::string& list = present[i] ? e.set_names : e.missing_names;
    if (!list.empty()) list += ", ";
    list += names[i];
  }
  return std::unexpected(std::move(e));
}

std::expected<std::optional<OwnerEnv>, OwnerEnvError> owner_env_from_values(
    std::optional<std::string_view> account, std::optional<std::string_view> public_key,
    std::optional<std::string_view> third, std::string_view third_name, size_t wanted) {
  auto set = owner_set_from_values(account, public_key, third, third_name);
  if (!set) return std::unexpected(std::move(set.error()));
  if (!*set) return std::nullopt;
  auto bytes = hex_decode(trim_unicode_space((*set)->third));
  if (!bytes) {
    OwnerEnvError e;
    e.kind = OwnerEnvError::Kind::kNotHex;
    e.name = std::string(third_name);
    return std::unexpected(std::move(e));
  }
  if (bytes->size() != wanted) {
    OwnerEnvError e;
    e.kind = OwnerEnvError::Kind::kWrongLength;
    e.name = std::string(third_name);
    e.decoded = bytes->size();
    e.wanted = wanted;
    return std::unexpected(std::move(e));
  }
  return OwnerEnv{std::move((*set)->account), std::move((*set)->public_key), std::move(*bytes)};
}

}  // namespace quorvane::protocol
