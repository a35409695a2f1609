#include "models/deploy_defaults.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace quorvane::models {

namespace {

constexpr uint32_t kDefaultWindow = 8192;

struct ValidatedWindow {
  std::string_view model_id;
  uint32_t window;
};
constexpr std::array<ValidatedWindow, 3> kValidatedWindows = {{
    {"Qwen/Qwen3.8-27B", 65536},
    {"Qwen/Qwen3.8-27B", 131072},
    {"Qwen/Qwen3.8-27B", 262144},
}};

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool set(const std::optional<bool>& flag) { return flag.value_or(false); }

}  // namespace

std::string_view debug_text(ServingRoute route) {
  return route == ServingRoute::kNodeArtifact ? "NodeArtifact" : "Legacy";
}

bool is_qwen35_family(const ArchSpec& arch) {
  const SourceFamily family = arch.source_family();
  return family.known() && family.known()->variant != 0;
}

uint32_t training_context(const ArchSpec& arch) {
  return is_qwen35_family(arch) ? std::min(arch.max_seq_len, kDefaultWindow) : arch.max_seq_len;
}

uint32_t default_window(const ArchSpec& arch) {
  return std::max(training_context(arch), kDefaultWindow);
}

bool is_long_window(const ArchSpec& arch, uint32_t requested) {
  return requested > default_window(arch);
}

uint32_t validated_window(std::optional<std::string_view> model_id, const ArchSpec& arch) {
  if (model_id) {
    std::optional<uint32_t> largest;
    for (const auto& entry : kValidatedWindows) {
      if (equal_ignoring_ascii_case(*model_id, entry.model_id)) {
        largest = std::max(largest.value_or(0), entry.window);
      }
    }
    if (largest) return std::min(arch.max_seq_len, *largest);
  }
  return training_context(arch);
}

DeploymentStages deployment_stages(const ArchSpec& arch, bool custom_weights,
                                   std::optional<uint32_t> requested, uint32_t default_stages,
                                   uint32_t family_stages) {
  if (requested) return {false, *requested};
  if (!arch.source_family().is_known() || custom_weights) return {false, default_stages};
  return {family_stages > 1, std::clamp<uint32_t>(family_stages, 1, 4)};
}

bool is_m1_deployment(const ArchSpec& arch, bool custom_weights) {
  return !custom_weights && arch.source_family().is_known();
}

bool serves_qwen38_27b_hybrid(const ArchSpec& arch) {
  constexpr uint32_t kLayers = 64;
  if (arch.num_blocks != kLayers || arch.blocks.size() != kLayers) return false;
  for (uint32_t i = 0; i < kLayers; ++i) {
    const BlockSpec& b = arch.blocks[i];
    const AttentionKind want =
        i % 4 == 3 ? AttentionKind::kStandard : AttentionKind::kGatedDeltaNet;
    if (b.moe || b.attention != want) return false;
  }
  if (arch.hidden_dim != 5120 || arch.num_heads != 24 || arch.num_kv_heads != 4u ||
      arch.head_dim != 256 || arch.vocab_size != 248320) {
    return false;
  }
  const uint64_t ffn =
      arch.intermediate_size ? *arch.intermediate_size : uint64_t{arch.mlp_ratio} * 5120;
  if (ffn != 17408) return false;
  if (arch.linear_attn != LinearAttnSpec{48, 16, 128, 128, 4}) return false;
  if (!set(arch.qk_norm) || !set(arch.rope_half_split) || !set(arch.attn_output_gate) ||
      !set(arch.rmsnorm_offset_one) || set(arch.tie_word_embeddings)) {
    return false;
  }
  if (!arch.partial_rotary_factor || !std::isfinite(*arch.partial_rotary_factor)) return false;
  // Single precision, halves rounded away from zero.
  const float rotary = 256.0f * *arch.partial_rotary_factor;
  if (std::fabs(rotary) > 1e6f) return false;
  const long rotary_dims = std::lround(rotary);
  if (rotary_dims != 64 && rotary_dims != 65) return false;
  if (arch.rope_theta != 10000000.0f || arch.norm_eps != 1e-6f) return false;
  return !arch.moe && !arch.mla && !arch.vision && !arch.audio;
}

}  // namespace quorvane::models
