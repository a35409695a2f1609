// Optimiser state carried in portable shards: beside a trainable parameter P
// (n values), Dense [n] tensors "P.adam_m", "P.adam_v", "P.mom", "P.muon_v",
// and in a stage's first block the step counter "__adam_step__" (two f32
// slots holding the bits of a u64, low word first).
//
//   push_opt(block, "attn.q.w", adam_m, v, {});             // P.adam_m, P.adam_v
//   auto ok = load_opt(block, "attn.q.w", n, m_out, v_out, mom_out);
//   is_optimizer_state("attn.q.w.mom");                      // true
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "backend/error/backend_error.h"
#include "backend/formats/shard_records.h"

namespace quorvane::backend {

inline constexpr std::string_view kAdamStepTensor = "__adam_step__";

// Appends P.adam_m and P.adam_v (both non-empty), then P.mom (non-empty) and,
// without Adam moments, P.muon_v from v. Empty buffers write nothing.
void push_opt(BlockParams& block, std::string_view p, std::span<const float> adam_m,
              std::span<const float> v, std::span<const float> mom);

// Reads P's state (n values) and replaces the three outputs: adam_m from
// P.adam_m, v from P.adam_v or else P.muon_v, mom from P.mom (each empty when
// absent). On error the outputs are unchanged.
std::expected<void, BackendError> load_opt(const BlockParams& block, std::string_view p, uint64_t n,
                                           std::vector<float>& adam_m, std::vector<float>& v,
                                           std::vector<float>& mom);

// The values of a Dense tensor of shape exactly [n] holding n values.
std::expected<std::span<const float>, BackendError> dense_state(const NamedTensor& t, uint64_t n);

// "__adam_step__", or a name ending in ".adam_m", ".adam_v", ".mom", ".muon_v".
bool is_optimizer_state(std::string_view name);

// Appends "__adam_step__" [2] carrying `step`, when step is non-zero.
void push_adam_step(BlockParams& first_block, uint64_t step);

// The step counter of a stage's first block: 0 when absent; refused at 2^31
// and above (the bias correction takes it as an i32 exponent).
std::expected<uint64_t, BackendError> read_adam_step(const BlockParams& first_block);

}  // namespace quorvane::backend
