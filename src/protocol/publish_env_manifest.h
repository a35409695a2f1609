// EnvManifest: a training environment's manifest as an author writes it and
// as PublishEnv carries it. Its binary form is hashed into the environment's
// identity (crypto::env_manifest_hash), so the field order and widths here
// are fixed: 54 bytes plus the five texts' lengths, 76 with an eval suite.
// JSON: every key required except "eval" (absent or null for none).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wire/record.h"

namespace quorvane::protocol {

struct EnvResources {
  uint32_t cpu_millicores = 0;
  uint32_t memory_mb = 0;
  uint32_t disk_mb = 0;
  bool needs_network = false;
  static constexpr std::string_view kName = "EnvResources";
  static constexpr auto kFields =
      wire::fields(wire::field("cpu_millicores", &EnvResources::cpu_millicores),
                   wire::field("memory_mb", &EnvResources::memory_mb),
                   wire::field("disk_mb", &EnvResources::disk_mb),
                   wire::field("needs_network", &EnvResources::needs_network));
  bool operator==(const EnvResources&) const = default;
};

struct EpisodeSpec {
  uint32_t max_steps = 0;
  uint32_t step_timeout_ms = 0;
  uint32_t episode_timeout_ms = 0;
  uint32_t max_concurrent_episodes = 0;
  static constexpr std::string_view kName = "EpisodeSpec";
  static constexpr auto kFields =
      wire::fields(wire::field("max_steps", &EpisodeSpec::max_steps),
                   wire::field("step_timeout_ms", &EpisodeSpec::step_timeout_ms),
                   wire::field("episode_timeout_ms", &EpisodeSpec::episode_timeout_ms),
                   wire::field("max_concurrent_episodes", &EpisodeSpec::max_concurrent_episodes));
  bool operator==(const EpisodeSpec&) const = default;
};

struct EvalSuiteSpec {
  uint32_t suite_size = 0;
  // Basis points; may be negative.
  int64_t score_min_bp = 0;
  int64_t score_max_bp = 0;
  bool higher_is_better = false;
  bool deterministic = false;
  static constexpr std::string_view kName = "EvalSuiteSpec";
  static constexpr auto kFields =
      wire::fields(wire::field("suite_size", &EvalSuiteSpec::suite_size),
                   wire::field("score_min_bp", &EvalSuiteSpec::score_min_bp),
                   wire::field("score_max_bp", &EvalSuiteSpec::score_max_bp),
                   wire::field("higher_is_better", &EvalSuiteSpec::higher_is_better),
                   wire::field("deterministic", &EvalSuiteSpec::deterministic));
  bool operator==(const EvalSuiteSpec&) const = default;
};

struct EnvManifest {
  std::string name;
  // The author's version label.
  std::string version;
  std::string description;
  // "sha256:" and 64 lower-case hex digits, once validated.
  std::string image_digest;
  std::string image_reference;
  uint32_t rollout_protocol = 1;
  EnvResources resources;
  EpisodeSpec episode;
  std::optional<EvalSuiteSpec> eval;

  using C = EnvManifest;
  static constexpr std::string_view kName = "EnvManifest";
  static constexpr auto kFields = wire::fields(
      wire::field("name", &C::name), wire::field("version", &C::version),
      wire::field("description", &C::description), wire::field("image_digest", &C::image_digest),
      wire::field("image_reference", &C::image_reference),
      wire::field("rollout_protocol", &C::rollout_protocol),
      wire::field("resources", &C::resources), wire::field("episode", &C::episode),
      wire::field("eval", &C::eval));
  bool operator==(const EnvManifest&) const = default;
};

}  // namespace quorvane::protocol
