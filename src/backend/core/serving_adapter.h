// Serving adapter slices: the fetched chunks of a LoRA adapter's blocks
// turned into one shard wire v2 document of a single block, held in a
// `Staging` buffer sized exactly once.
//
//   auto slice = serving_adapter::slice_from_chunks({{3, {c0, c1}}, {4, {c0}}});
//   stage.serving_adapter(slice->bytes());     // or an AdapterRefusal
#pragma once

#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "backend/core/staging.h"
#include "backend/error/backend_error.h"

namespace quorvane::backend::serving_adapter {

// (block index, the block's chunk payloads in chunk order).
using BlockChunks = std::pair<uint32_t, std::vector<std::vector<uint8_t>>>;

// Every block's tensors, in order, as one v2 block: Format for any malformed,
// unfinished or non-dense input, NoRoom when the buffer can't be made.
std::expected<Staging, AdapterRefusal> slice_from_chunks(std::vector<BlockChunks> blocks);

}  // namespace quorvane::backend::serving_adapter
