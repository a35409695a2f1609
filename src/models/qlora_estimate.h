// Device memory of a QLoRA fine-tuning stage holding a contiguous range of
// pipeline blocks. Built once per placement decision from per-block weight
// bytes, per-block adapter parameters and the tokens of one training step;
// `range` is then asked for many candidate cuts and only sums the two
// per-block lists over the range (no allocation). Every figure saturates at
// the largest 64-bit value.
//
//   QloraEstimate est(arch, weight_bytes, lora_param_counts(ref), tokens);
//   QloraBytes stage = est.range(0, 12);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "models/arch_spec.h"

namespace quorvane::models {

struct QloraBytes {
  uint64_t weight_bytes = 0;
  uint64_t adapter = 0;
  uint64_t activations = 0;
  uint64_t recurrent_state = 0;
  uint64_t attention_work = 0;
  uint64_t logits = 0;
  uint64_t overhead = 0;
  bool operator==(const QloraBytes&) const = default;
};

struct QloraEstimate {
  // Either list may be shorter (missing entries count 0) or longer (extra
  // entries are ignored) than the architecture's num_blocks + 2.
  QloraEstimate(const ArchSpec& arch, std::span<const uint64_t> block_weight_bytes,
                std::span<const uint64_t> block_adapter_params, uint64_t tokens);

  // Blocks [start, end); all zero when the range is empty.
  QloraBytes range(uint32_t start, uint32_t end) const;

  // For a tied model: the head's weight bytes as given; its list entry is
  // then 4 × hidden_dim.
  std::optional<uint64_t> tied_head_bytes;
  std::vector<uint64_t> base_bytes;
  std::vector<uint64_t> adapter_bytes;  // 20 bytes per adapter parameter
  uint64_t activation_bytes = 0;
  uint64_t recurrent_state_bytes = 0;
  uint64_t attention_bytes = 0;
  uint64_t logits_bytes = 0;
  uint64_t adapter_logits_bytes = 0;
  uint64_t overhead_bytes = 0;
};

}  // namespace quorvane::models
