// Parameter counts per pipeline block, for balancing pipeline stages.
//
// A model reference with num_blocks B describes pipeline blocks 0 (token
// embedding), 1..B-2 (layers, from the architecture's `blocks`) and B-1 (the
// output head). Counts come from the architecture text the reference
// carries; when it is absent or does not read, every block counts
// hidden_dim² (at least 1). Arithmetic saturates at the largest 64-bit value.
#pragma once

#include <cstdint>
#include <vector>

#include "models/arch_spec.h"
#include "protocol/model_ref.h"

namespace quorvane::models {

// max(num_blocks, 1) entries, each at least 1. Norms, biases, expert counts,
// latent/sparse attention and towers are not counted; a mixture-of-experts
// layer counts as one dense feed-forward layer.
std::vector<uint64_t> block_param_counts(const protocol::ModelRef& ref);
// Adapter parameters per pipeline block for the reference's LoRA settings
// (all zero without them or without a readable architecture).
std::vector<uint64_t> lora_param_counts(const protocol::ModelRef& ref);

// The dense feed-forward width: intermediate_size, else hidden_dim ×
// mlp_ratio (computed in 64 bits).
uint64_t ffn_width(const ArchSpec& arch);

}  // namespace quorvane::models
