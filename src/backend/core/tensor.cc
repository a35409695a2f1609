#include "backend/core/tensor.h"

#include <utility>

namespace quorvane::backend {

Tensor Tensor::with_token_ids(std::vector<uint32_t> ids) && {
  if (!ids.empty()) token_ids = std::move(ids);
  return std::move(*this);
}

}  // namespace quorvane::backend
