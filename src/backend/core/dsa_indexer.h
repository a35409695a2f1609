// The sparse-attention indexer's host reference: given one query's indexer
// scores over every candidate key position, the positions it attends to.
//
//   auto keep = dsa_indexer::reference_topk(scores, 2048);  // increasing positions
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quorvane::backend::dsa_indexer {

// The k highest finite scores (ties: the lower position), as positions in
// increasing order. NaN and infinite scores are never chosen. The number of
// scores must fit 32 bits.
std::vector<uint32_t> reference_topk(std::span<const float> scores, size_t k);

}  // namespace quorvane::backend::dsa_indexer
