// Settings of attention through low-rank latents (`MlaSpec`, DeepSeek-V2
// style) and of the sparse-attention indexer that picks key positions per
// query (`DsaSpec`, with one `DsaIndexerKind` per layer). Plain data: the
// JSON readers check no relation between fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "wire/record.h"

namespace quorvane::models {

struct MlaSpec {
  // Rank of the low-rank query latent; absent when the model has none.
  std::optional<uint32_t> q_lora_rank;
  // Rank of the joint key-value latent.
  uint32_t kv_lora_rank = 0;
  // Widths of the part of a query/key head without and with rotary position.
  uint32_t qk_nope_head_dim = 0;
  uint32_t qk_rope_head_dim = 0;
  uint32_t v_head_dim = 0;

  static constexpr std::string_view kName = "MlaSpec";
  static constexpr auto kFields =
      wire::fields(wire::field("q_lora_rank", &MlaSpec::q_lora_rank),
                   wire::field("kv_lora_rank", &MlaSpec::kv_lora_rank),
                   wire::field("qk_nope_head_dim", &MlaSpec::qk_nope_head_dim),
                   wire::field("qk_rope_head_dim", &MlaSpec::qk_rope_head_dim),
                   wire::field("v_head_dim", &MlaSpec::v_head_dim));
  bool operator==(const MlaSpec&) const = default;
};

// Whether a layer's indexer computes its own top-k selection or reuses one
// computed by an earlier layer.
enum class DsaIndexerKind : uint8_t { kFull, kShared };
constexpr auto wire_enum(DsaIndexerKind) {
  return wire::enumeration("DsaIndexerKind", wire::alt("Full", "full"),
                           wire::alt("Shared", "shared"));
}

struct DsaSpec {
  uint32_t index_n_heads = 0;
  uint32_t index_head_dim = 0;
  // Key positions selected per query.
  uint32_t index_topk = 0;
  // Period, in layers, of full selections after the leading ones.
  uint32_t index_topk_freq = 0;
  // Leading layers that always compute a full selection.
  uint32_t skip_topk_offset = 0;
  // True: the indexer rotates interleaved pairs; false: the two halves.
  bool rope_interleave = false;
  bool share_for_mtp_iteration = false;
  // One kind per layer, in layer order.
  std::vector<DsaIndexerKind> indexer_types;

  static constexpr std::string_view kName = "DsaSpec";
  static constexpr auto kFields =
      wire::fields(wire::field("index_n_heads", &DsaSpec::index_n_heads),
                   wire::field("index_head_dim", &DsaSpec::index_head_dim),
                   wire::field("index_topk", &DsaSpec::index_topk),
                   wire::field("index_topk_freq", &DsaSpec::index_topk_freq),
                   wire::field("skip_topk_offset", &DsaSpec::skip_topk_offset),
                   wire::field("rope_interleave", &DsaSpec::rope_interleave),
                   wire::field("share_for_mtp_iteration", &DsaSpec::share_for_mtp_iteration),
                   wire::field("indexer_types", &DsaSpec::indexer_types));
  bool operator==(const DsaSpec&) const = default;
};

}  // namespace quorvane::models
