// Named parameters of a composed stage's blocks: block_to_params writes a
// block's weights (each followed by its optimiser state) under the stage's
// parameter names; load_block_params loads them back in place.
//
//   BlockParams p = block_to_params(block);
//   auto ok = load_block_params(other, p);   // or BackendError
//
// Names: a CPU dense layer P is "P.w" [in, out] and, unless bias-free,
// "P.b" [out]; a block norm "P.gamma" (and "P.beta" for a layer norm);
// component projections and norms as in backend/components; a bare vector
// its own name. Only dense f32 tensors are accepted.
#pragma once

#include <expected>
#include <string_view>

#include "backend/composed/blocks.h"
#include "backend/error/backend_error.h"
#include "backend/formats/shard_records.h"

namespace quorvane::backend::composed {

BlockParams block_to_params(const Block& block);

// Loads every tensor of the block in order and stops at the first failure
// (earlier tensors stay loaded; a hybrid layer is replaced only when all of
// it loaded).
// `spec` is the stage's architecture (a hybrid layer is rebuilt from it).
std::expected<void, BackendError> load_block_params(Block& block, const BlockParams& params,
                                                    const models::ArchSpec& spec);

void push_linear(BlockParams& out, std::string_view prefix, const cpu::Linear& l);
std::expected<void, BackendError> load_linear(const BlockParams& in, std::string_view prefix,
                                              cpu::Linear& l);
std::expected<void, BackendError> load_linear_opt(const BlockParams& in, std::string_view prefix,
                                                  cpu::Linear& l);
void push_norm(BlockParams& out, std::string_view prefix, const cpu::Norm& n);
std::expected<void, BackendError> load_norm(const BlockParams& in, std::string_view prefix,
                                            cpu::Norm& n);

}  // namespace quorvane::backend::composed
