// DeepSeek-V4 settings: low-rank query and output projections, the sliding
// window, the lightning indexer, two rates of compressed attention, the
// hyper-connections, the SwiGLU limit, hash-routed layers and the attention
// type of every layer. Every key is required in JSON.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "wire/record.h"

namespace quorvane::models {

// Attention type of one DeepSeek-V4 layer.
enum class V4LayerType : uint8_t { kSliding, kCsa, kHca };
constexpr auto wire_enum(V4LayerType) {
  return wire::enumeration("V4LayerType", wire::alt("Sliding", "sliding"), wire::alt("Csa", "csa"),
                           wire::alt("Hca", "hca"));
}

struct V4Spec {
  uint32_t q_lora_rank = 0;
  uint32_t qk_rope_head_dim = 0;
  uint32_t o_groups = 0;
  uint32_t o_lora_rank = 0;
  uint32_t sliding_window = 0;
  uint32_t index_n_heads = 0;
  uint32_t index_head_dim = 0;
  uint32_t index_topk = 0;
  // Compression rates of the "csa" and "hca" layers.
  uint32_t compress_rate_csa = 0;
  uint32_t compress_rate_hca = 0;
  float compress_rope_theta = 0;
  // Parallel copies of the hidden state on the residual path, and the
  // Sinkhorn normalisation of their mixing.
  uint32_t hc_mult = 0;
  uint32_t hc_sinkhorn_iters = 0;
  float hc_eps = 0;
  float swiglu_limit = 0;
  // Leading layers whose expert routing is a fixed token-to-expert table.
  uint32_t num_hash_layers = 0;
  std::vector<V4LayerType> layer_types;

  static constexpr std::string_view kName = "V4Spec";
  static constexpr auto kFields = wire::fields(
      wire::field("q_lora_rank", &V4Spec::q_lora_rank),
      wire::field("qk_rope_head_dim", &V4Spec::qk_rope_head_dim),
      wire::field("o_groups", &V4Spec::o_groups), wire::field("o_lora_rank", &V4Spec::o_lora_rank),
      wire::field("sliding_window", &V4Spec::sliding_window),
      wire::field("index_n_heads", &V4Spec::index_n_heads),
      wire::field("index_head_dim", &V4Spec::index_head_dim),
      wire::field("index_topk", &V4Spec::index_topk),
      wire::field("compress_rate_csa", &V4Spec::compress_rate_csa),
      wire::field("compress_rate_hca", &V4Spec::compress_rate_hca),
      wire::field("compress_rope_theta", &V4Spec::compress_rope_theta),
      wire::field("hc_mult", &V4Spec::hc_mult),
      wire::field("hc_sinkhorn_iters", &V4Spec::hc_sinkhorn_iters),
      wire::field("hc_eps", &V4Spec::hc_eps), wire::field("swiglu_limit", &V4Spec::swiglu_limit),
      wire::field("num_hash_layers", &V4Spec::num_hash_layers),
      wire::field("layer_types", &V4Spec::layer_types));
  bool operator==(const V4Spec&) const = default;
};

}  // namespace quorvane::models
