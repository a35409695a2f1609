#include "backend/core/backend.h"

#include <fmt/format.h>

namespace quorvane::backend {

std::expected<void, BackendError> check_layer_range(const protocol::U32Range& range,
                                                    uint32_t blocks) {
  if (range.start >= range.end || range.end > blocks) {
    return std::unexpected(BackendError::io(fmt::format(
        "invalid layer_range {}..{} for model with {} blocks", range.start, range.end, blocks)));
  }
  return {};
}

}  // namespace quorvane::backend
