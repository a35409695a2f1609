#include "backend/core/dsa_indexer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/panic.h"

namespace quorvane::backend::dsa_indexer {

std::vector<uint32_t> reference_topk(std::span<const float> scores, size_t k) {
  if (scores.size() > std::numeric_limits<uint32_t>::max()) {
    throw Panic("DSA positions must fit u32");
  }
  std::vector<uint32_t> cand;
  for (size_t i = 0; i < scores.size(); ++i) {
    if (std::isfinite(scores[i])) cand.push_back(static_cast<uint32_t>(i));
  }
  const size_t m = std::min(k, cand.size());
  if (m == 0) return {};
  auto better = [&](uint32_t a, uint32_t b) {
    return scores[a] > scores[b] || (scores[a] == scores[b] && a < b);
  };
  if (m < cand.size()) {
    std::nth_element(cand.begin(), cand.begin() + static_cast<ptrdiff_t>(m - 1), cand.end(),
                     better);
    cand.resize(m);
  }
  std::sort(cand.begin(), cand.end());
  return cand;
}

}  // namespace quorvane::backend::dsa_indexer
