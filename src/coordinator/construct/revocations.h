// The revocation deny-list "revocations/v1.json": the revoked operator
// accounts and node ids, pretty JSON.
#pragma once

#include <string>
#include <vector>

#include "protocol/ids.h"
#include "wire/record.h"

namespace quorvane::coordinator {

inline constexpr std::string_view kRevocationsKey = "revocations/v1.json";
inline constexpr std::string_view kRuntimePolicyKey = "runtime-policy/v1.json";

struct RevocationSnapshot {
  std::vector<std::string> operators;
  std::vector<protocol::NodeId> nodes;

  using C = RevocationSnapshot;
  static constexpr std::string_view kName = "RevocationSnapshot";
  static constexpr auto kFields =
      wire::fields(wire::field("operators", &C::operators), wire::field("nodes", &C::nodes));
  bool operator==(const RevocationSnapshot&) const = default;
};

}  // namespace quorvane::coordinator
