// Device descriptions of hybrid (Qwen3.5-family) layers for a serving
// decoder: `HybridLayerParams` per layer (sizes and empty weight vectors of
// the right shapes for the caller to fill, the layer's rotary tables and the
// NVFP4 banks taken out of its tensor list), the shared rotary tables of all
// blocks (`hybrid_rope_tables`), and the block's own exports
// (`linear_mixer_params`, `full_attn_params`).
//
//   auto tables = hybrid_rope_tables(spec, 4096);
//   auto layer = hybrid_layer_params_from_block(spec, 3, tensors, tables);  // or BackendError
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "backend/components/hybrid_block.h"
#include "backend/components/nvfp4.h"
#include "backend/core/host_weights.h"
#include "backend/cpu/rotary.h"
#include "backend/error/backend_error.h"
#include "backend/formats/shard_records.h"
#include "models/arch_spec.h"

namespace quorvane::backend {

// A norm's weight with its epsilon and offset-one flag.
struct NormParams {
  std::vector<float> weight;
  float eps = 1e-5f;
  bool offset_one = false;
  bool operator==(const NormParams&) const = default;
};

struct LinearMixerParams {
  std::vector<float> in_qkv;
  size_t in_qkv_in = 0, in_qkv_out = 0;
  std::vector<float> in_z;
  size_t in_z_in = 0, in_z_out = 0;
  std::vector<float> in_b;
  size_t in_b_in = 0, in_b_out = 0;
  std::vector<float> in_a;
  size_t in_a_in = 0, in_a_out = 0;
  std::vector<float> out;
  size_t out_in = 0, out_out = 0;
  std::vector<float> conv_weight, a_log, dt_bias, norm_weight;
  float norm_eps = 1e-5f;
  bool norm_offset_one = false;
  size_t num_k_heads = 0, num_v_heads = 0, head_k_dim = 0, head_v_dim = 0, conv_kernel = 0;
  size_t key_dim = 0, value_dim = 0, conv_dim = 0, v_per_k = 0;
  bool operator==(const LinearMixerParams&) const = default;
};

struct FullAttnParams {
  LinearWeights q, k, v, o;
  NormParams q_norm, k_norm;
  size_t num_heads = 0, num_kv_heads = 0, head_dim = 0;
  bool output_gate = false;
  bool sliding = false;
  uint32_t window = 0;
  // The revavo output gate: zeros of H (per head) or H x head_dim values.
  std::vector<float> attn_gate;
  bool attn_gate_per_head = false;
  bool operator==(const FullAttnParams&) const = default;
};

using HybridMixerParams = std::variant<LinearMixerParams, FullAttnParams>;

struct HybridMoeFfn {
  std::vector<RawSwiglu> experts;
  std::vector<RawSwiglu> shared;
  uint64_t experts_per_token = 0;
  float routed_scale = 1.0f;
  bool norm_topk_prob = false;
  models::RouterScoring router_scoring = models::RouterScoring::kSoftmax;
  uint64_t num_expert_groups = 1, topk_groups = 1;
  bool router_bias = false;
  bool shared_expert_gate = false;
  bool operator==(const HybridMoeFfn&) const = default;
};
using HybridFfn = std::variant<RawSwiglu, HybridMoeFfn>;

struct HybridLayerParams {
  NormParams input_norm, post_norm;
  std::vector<float> rope_cos, rope_sin;
  uint32_t rope_setting_a = 0, rope_setting_b = 0;
  size_t rope_pairs = 0;
  bool rope_layout = false;
  HybridMixerParams mixer;
  std::optional<Nvfp4AttentionWeights> nvfp4_attention;
  HybridFfn ffn;
  std::optional<Nvfp4Experts> nvfp4_experts;
};

// One rotary table: cosines and sines by position, two 32-bit settings
// (zero for component tables), the pair count and a layout flag (true for
// component tables).
struct RopeTable {
  std::vector<float> cos, sin;
  uint32_t setting_a = 0, setting_b = 0;
  size_t pairs = 0;
  bool layout = false;
};
struct HybridRopeTables {
  std::vector<RopeTable> tables;
  std::vector<size_t> index;  // per block of the architecture
};

}  // namespace quorvane::backend

namespace quorvane::backend::components {

// The layer's rotary settings (the stage's rope_params_for): rotary width
// head_dim x partial_rotary_factor rounded with the lowest bit cleared,
// theta (10000 unset), position scale 1 / rope_scaling_factor (1 for 0 or
// unset), YaRN and split-half flag.
cpu::RopeParams hybrid_rope_params(const models::ArchSpec& spec, size_t layer);

HybridRopeTables hybrid_rope_tables(const models::ArchSpec& spec, size_t max_positions);

// Refuses a layer index outside the architecture's blocks and a layer without its
// table (outside input from an artifact).
std::expected<HybridLayerParams, BackendError> hybrid_layer_params_from_block(
    const models::ArchSpec& spec, size_t layer, std::vector<NamedTensor>& tensors,
    const HybridRopeTables& rope);

// Copies of the gated-delta mixer's weights and sizes.
LinearMixerParams linear_mixer_params(const LinearAttnMixer& m);
// A component projection as a dense record: weight, zero bias, in, out, true.
LinearWeights full_attn_params(const primitives::Linear& l);

}  // namespace quorvane::backend::components
