// Context windows and stage counts decided from an architecture alone, and
// the recogniser of the Qwen3.8 27B hybrid layout. Pure functions.
//
// The default window W0 of an architecture is its max_seq_len, capped at
// 8192 for the Qwen3.5 family, then raised to at least 8192.
//
//   training_context(arch)          // max_seq_len, at most 8192 for Qwen3.5
//   is_long_window(arch, 16384)     // 16384 > W0
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "models/arch_spec.h"

namespace quorvane::models {

// The serving route of a deployment.
enum class ServingRoute : uint8_t { kNodeArtifact, kLegacy };
// "NodeArtifact" or "Legacy".
std::string_view debug_text(ServingRoute route);

// The source family is a known family with a nonzero variant
// ("qwen3_5-text-hf", "qwen3_5_moe-text-hf").
bool is_qwen35_family(const ArchSpec& arch);
// max_seq_len, capped at 8192 for the Qwen3.5 family.
uint32_t training_context(const ArchSpec& arch);
// The default window W0 described above.
uint32_t default_window(const ArchSpec& arch);
// The requested window is strictly above W0.
bool is_long_window(const ArchSpec& arch, uint32_t requested);
// The largest window a named model may serve: min(max_seq_len, 262144) for
// the validated id "Qwen/Qwen3.8-27B" (ASCII case ignored), otherwise
// training_context.
uint32_t validated_window(std::optional<std::string_view> model_id, const ArchSpec& arch);

struct DeploymentStages {
  bool split = false;
  uint32_t stages = 0;
  bool operator==(const DeploymentStages&) const = default;
};
// A requested count wins unchanged; otherwise an architecture of no known
// family, or one deployed with weights not from the serving source
// (`custom_weights`), takes `default_stages`; otherwise `family_stages`
// clamped to 1..4, split when above 1.
DeploymentStages deployment_stages(const ArchSpec& arch, bool custom_weights,
                                   std::optional<uint32_t> requested, uint32_t default_stages,
                                   uint32_t family_stages);
// A known family deployed with the serving source's own weights.
bool is_m1_deployment(const ArchSpec& arch, bool custom_weights);
// The exact 64-layer hybrid layout of Qwen3.8 27B (three gated delta net
// layers then one full-attention layer, sixteen times, and the fixed
// dimensions and settings of that model).
bool serves_qwen38_27b_hybrid(const ArchSpec& arch);

}  // namespace quorvane::models
