// RuntimePolicy: the live runtime policy (seven fields) and its stored
// override "runtime-policy/v1.json". The command line's values are version 0
// (the launch flags); an administrator's change raises the version. A stored
// override is never allowed to grant more than the launch flags.
//
//   RuntimePolicy launch = launch_policy(config);
//   auto stored = parse_runtime_policy(bytes);         // unknown key: refused
//   PolicyClamp c = clamp_to_launch(*stored, launch, local_token);
//   auto r = set_policy(live, c.patch, ctx, "restored-from-store", std::nullopt);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/options/config.h"
#include "protocol/signed_attestation.h"
#include "wire/error.h"
#include "wire/record.h"

namespace quorvane::coordinator {

enum class LaunchProfile : uint8_t { kStandard, kGenesisPointsOnly };
constexpr auto wire_enum(LaunchProfile) {
  return wire::enumeration("LaunchProfile", wire::alt("Standard", "standard"),
                           wire::alt("GenesisPointsOnly", "genesis-points-only"));
}
std::string_view launch_profile_name(LaunchProfile p);      // "standard", "genesis-points-only"
std::string_view trust_level_name(protocol::TrustLevel t);  // "none", "self_signed", ...

struct RuntimePolicy {
  uint32_t version = 0;
  LaunchProfile launch_profile = LaunchProfile::kStandard;
  protocol::TrustLevel min_trust = protocol::TrustLevel::kNone;
  bool require_api_key = false;
  bool allow_unstaked = false;
  bool auto_register_devices = true;
  bool owner_deploys = true;

  using C = RuntimePolicy;
  static constexpr std::string_view kName = "RuntimePolicy";
  static constexpr auto kFields = wire::fields(
      wire::field("version", &C::version), wire::field("launch_profile", &C::launch_profile),
      wire::field("min_trust", &C::min_trust), wire::field("require_api_key", &C::require_api_key),
      wire::field("allow_unstaked", &C::allow_unstaked),
      wire::field("auto_register_devices", &C::auto_register_devices),
      wire::field("owner_deploys", &C::owner_deploys));
  bool operator==(const RuntimePolicy&) const = default;
};

// The launch flags: version 0, the command line's profile, floor and three
// switches, `owner_deploys` on.
RuntimePolicy launch_policy(const CoordinatorConfig& config);

// Reads a stored override: every key required, an unknown key refused, the
// array form of the seven values accepted.
std::expected<RuntimePolicy, wire::Error> parse_runtime_policy(std::span<const uint8_t> bytes);
// Pretty JSON, two-space indentation.
std::string runtime_policy_json(const RuntimePolicy& p);

// A change to the live policy; absent fields stay as they are.
struct PolicyPatch {
  std::optional<LaunchProfile> launch_profile;
  std::optional<protocol::TrustLevel> min_trust;
  std::optional<bool> require_api_key;
  std::optional<bool> allow_unstaked;
  std::optional<bool> auto_register_devices;
  std::optional<bool> owner_deploys;
};

// What `set_policy` checks a patch against.
struct PolicyContext {
  RuntimePolicy launch;            // the floor of `min_trust` is launch.min_trust
  bool onchain_registry = false;   // the admission object holds the on-chain device registry
  bool settlement_chain = false;   // a settlement chain exists
  bool local_serve_token = false;  // QUORVANE_SERVE_LOCAL_TOKEN is configured
  bool genesis_closed = false;     // the Genesis-period earnings are closed
};

// Why a patch was refused; `message()` is the operator's text.
struct PolicyRefusal {
  enum class Kind : uint8_t {
    kVersionMismatch,
    kUnstakedWithoutRegistry,
    kTrustBelowFloor,
    kStandardWithoutChain,
    kApiKeyWithLocalToken,
    kStandardBeforeGenesisClose,
  };
  Kind kind = Kind::kVersionMismatch;
  uint32_t expected = 0, actual = 0;  // kVersionMismatch
  std::string message() const;
};

// Applies every given field or refuses the whole patch; the version rises by
// one (saturating) when a field changed. Logs the change with `reason`.
std::expected<RuntimePolicy, PolicyRefusal> set_policy(RuntimePolicy& live,
                                                       const PolicyPatch& patch,
                                                       const PolicyContext& ctx,
                                                       std::string_view reason,
                                                       std::optional<uint32_t> expected_version);

// A stored override cut down to what the launch flags allow.
struct PolicyClamp {
  PolicyPatch patch;                 // profile and floor only when restored
  std::vector<std::string> dropped;  // "launch_profile", "min_trust", in that order
  bool api_key_dropped = false;      // a stored require_api_key under a local serve token
};
PolicyClamp clamp_to_launch(const RuntimePolicy& stored, const RuntimePolicy& launch,
                            bool local_serve_token);

}  // namespace quorvane::coordinator
