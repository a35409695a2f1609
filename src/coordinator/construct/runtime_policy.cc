#include "coordinator/construct/runtime_policy.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>

#include "coordinator/construct/json_keys.h"
#include "wire/wire.h"

namespace quorvane::coordinator {

std::string_view launch_profile_name(LaunchProfile p) {
  return p == LaunchProfile::kGenesisPointsOnly ? "genesis-points-only" : "standard";
}

std::string_view trust_level_name(protocol::TrustLevel t) {
  switch (t) {
    case protocol::TrustLevel::kNone:
      return "none";
    case protocol::TrustLevel::kSelfSigned:
      return "self_signed";
    case protocol::TrustLevel::kAttestedBuild:
      return "attested_build";
    case protocol::TrustLevel::kHardware:
      return "hardware";
  }
  return "none";
}

RuntimePolicy launch_policy(const CoordinatorConfig& config) {
  RuntimePolicy p;
  p.version = 0;
  p.launch_profile =
      config.genesis_points_only ? LaunchProfile::kGenesisPointsOnly : LaunchProfile::kStandard;
  p.min_trust = config.min_trust;
  p.require_api_key = config.require_api_key;
  p.allow_unstaked = config.allow_unstaked;
  p.auto_register_devices = config.auto_register_devices;
  p.owner_deploys = true;
  return p;
}

std::expected<RuntimePolicy, wire::Error> parse_runtime_policy(std::span<const uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto parsed = wire::from_json<RuntimePolicy>(text);
  if (!parsed) return std::unexpected(parsed.error());
  static constexpr std::array<std::string_view, 7> kKeys = {
      "version",        "launch_profile",        "min_trust",    "require_api_key",
      "allow_unstaked", "auto_register_devices", "owner_deploys"};
  if (auto e = internal::unknown_key(text, kKeys)) return std::unexpected(*e);
  return parsed;
}

std::string runtime_policy_json(const RuntimePolicy& p) { return wire::to_json(p, true); }

std::string PolicyRefusal::message() const {
  switch (kind) {
    case Kind::kVersionMismatch:
      return fmt::format(
          "the policy is at version {}, not {}: read it again and re-apply the change", actual,
          expected);
    case Kind::kUnstakedWithoutRegistry:
      return "allow_unstaked requires the on-chain device registry, which this coordinator does "
             "not have";
    case Kind::kTrustBelowFloor:
      return "min_trust cannot go below the floor this coordinator was launched with";
    case Kind::kStandardWithoutChain:
      return "the standard profile requires a settlement chain, which this coordinator does not "
             "have";
    case Kind::kApiKeyWithLocalToken:
      return "require_api_key cannot be combined with the local serve token "
             "(QUORVANE_SERVE_LOCAL_TOKEN) (#2236)";
    case Kind::kStandardBeforeGenesisClose:
      return "the standard profile cannot be armed while the Genesis-period earnings are not "
             "closed";
  }
  return {};
}

std::expected<RuntimePolicy, PolicyRefusal> set_policy(RuntimePolicy& live,
                                                       const PolicyPatch& patch,
                                                       const PolicyContext& ctx,
                                                       std::string_view reason,
                                                       std::optional<uint32_t> expected_version) {
  using K = PolicyRefusal::Kind;
  if (expected_version && *expected_version != live.version) {
    return std::unexpected(PolicyRefusal{K::kVersionMismatch, *expected_version, live.version});
  }
  RuntimePolicy next = live;
  if (patch.launch_profile) next.launch_profile = *patch.launch_profile;
  if (patch.min_trust) next.min_trust = *patch.min_trust;
  if (patch.require_api_key) next.require_api_key = *patch.require_api_key;
  if (patch.allow_unstaked) next.allow_unstaked = *patch.allow_unstaked;
  if (patch.auto_register_devices) next.auto_register_devices = *patch.auto_register_devices;
  if (patch.owner_deploys) next.owner_deploys = *patch.owner_deploys;
  if (next.allow_unstaked && !live.allow_unstaked && !ctx.onchain_registry) {
    return std::unexpected(PolicyRefusal{K::kUnstakedWithoutRegistry});
  }
  if (next.min_trust < ctx.launch.min_trust) {
    return std::unexpected(PolicyRefusal{K::kTrustBelowFloor});
  }
  const bool to_standard = next.launch_profile == LaunchProfile::kStandard &&
                           live.launch_profile != LaunchProfile::kStandard;
  if (to_standard && !ctx.settlement_chain) {
    return std::unexpected(PolicyRefusal{K::kStandardWithoutChain});
  }
  if (next.require_api_key && ctx.local_serve_token) {
    return std::unexpected(PolicyRefusal{K::kApiKeyWithLocalToken});
  }
  if (to_standard && !ctx.genesis_closed) {
    return std::unexpected(PolicyRefusal{K::kStandardBeforeGenesisClose});
  }
  RuntimePolicy compare = next;
  compare.version = live.version;
  if (compare != live) {
    next.version = live.version == UINT32_MAX ? UINT32_MAX : live.version + 1;
    spdlog::info("runtime policy changed; reason={} version={} policy={}", reason, next.version,
                 wire::to_json(next));
  }
  live = next;
  return next;
}

PolicyClamp clamp_to_launch(const RuntimePolicy& stored, const RuntimePolicy& launch,
                            bool local_serve_token) {
  PolicyClamp c;
  if (stored.launch_profile == LaunchProfile::kStandard &&
      launch.launch_profile == LaunchProfile::kGenesisPointsOnly) {
    c.dropped.emplace_back("launch_profile");
  } else {
    c.patch.launch_profile = stored.launch_profile;
  }
  if (stored.min_trust < launch.min_trust) {
    c.dropped.emplace_back("min_trust");
  } else {
    c.patch.min_trust = stored.min_trust;
  }
  // The launch flags are the ceiling for the API-key requirement and the
  // stake rule too: a stored override may tighten them, never loosen them.
  if (stored.require_api_key && local_serve_token) {
    c.api_key_dropped = true;
    c.patch.require_api_key = false;
  } else if (!stored.require_api_key && launch.require_api_key) {
    c.dropped.emplace_back("require_api_key");
  } else {
    c.patch.require_api_key = stored.require_api_key;
  }
  if (stored.allow_unstaked && !launch.allow_unstaked) {
    c.dropped.emplace_back("allow_unstaked");
  } else {
    c.patch.allow_unstaked = stored.allow_unstaked;
  }
  c.patch.auto_register_devices = stored.auto_register_devices;
  c.patch.owner_deploys = stored.owner_deploys;
  return c;
}

}  // namespace quorvane::coordinator
