#include "backend/core/media_embeds.h"

#include <fmt/format.h>

#include <limits>

namespace quorvane::backend {
namespace {

std::expected<size_t, BackendError> checked_size(size_t rows, size_t width) {
  if (width == 0 && rows > 0) {
    return std::unexpected(BackendError::io("media embeds: nonempty batch has zero width"));
  }
  size_t n;
  if (__builtin_mul_overflow(rows, width, &n)) {
    return std::unexpected(BackendError::io("media embeds: shape overflow"));
  }
  return n;
}

}  // namespace

std::expected<MediaEmbeds, BackendError> MediaEmbeds::from_host(size_t width,
                                                                std::vector<uint32_t> positions,
                                                                std::vector<float> values) {
  auto n = checked_size(positions.size(), width);
  if (!n) return std::unexpected(n.error());
  if (values.size() != *n) {
    return std::unexpected(BackendError::io(
        fmt::format("media embeds: expected {} values, got {}", *n, values.size())));
  }
  MediaEmbeds e;
  e.positions_ = std::move(positions);
  e.values_ = std::move(values);
  e.width_ = width;
  return e;
}

std::expected<MediaEmbeds, BackendError> MediaEmbeds::with_rope(MediaEmbeds e,
                                                                models::MropePlan plan) {
  for (uint32_t p : e.positions_) {
    bool inside = false;
    for (const models::ImageSpan& s : plan.spans()) {
      uint64_t end = uint64_t{s.start} + uint64_t{s.rows} * s.cols;
      if (end > std::numeric_limits<uint32_t>::max()) end = std::numeric_limits<uint32_t>::max();
      if (s.start <= p && p < end) {
        inside = true;
        break;
      }
    }
    if (!inside) {
      return std::unexpected(BackendError::io(fmt::format(
          "media embeds: soft-token at {} is outside every image span of the plan", p)));
    }
  }
  for (size_t i = 1; i < e.positions_.size(); ++i) {
    if (e.positions_[i] <= e.positions_[i - 1]) {
      return std::unexpected(
          BackendError::io("media embeds: soft-token positions are not strictly increasing"));
    }
  }
  e.rope_ = std::move(plan);
  return e;
}

std::expected<MediaEmbeds, BackendError> MediaEmbeds::concat(MediaEmbeds a, MediaEmbeds b) {
  if (a.rope_ || b.rope_) {
    return std::unexpected(BackendError::io(
        "media embeds concat: position the whole batch once, after concatenating"));
  }
  if (a.width_ != b.width_) {
    return std::unexpected(
        BackendError::io(fmt::format("media embeds concat: hidden {} vs {}", a.width_, b.width_)));
  }
  size_t rows;
  if (__builtin_add_overflow(a.rows(), b.rows(), &rows)) {
    return std::unexpected(BackendError::io("media embeds: shape overflow"));
  }
  if (auto n = checked_size(rows, a.width_); !n) return std::unexpected(n.error());
  a.positions_.insert(a.positions_.end(), b.positions_.begin(), b.positions_.end());
  a.values_.insert(a.values_.end(), b.values_.begin(), b.values_.end());
  return a;
}

std::expected<std::pair<int32_t, int32_t>, BackendError> MediaEmbeds::device_shape(size_t rows,
                                                                                   size_t width) {
  if (auto n = checked_size(rows, width); !n) return std::unexpected(n.error());
  constexpr size_t kLimit = size_t{1} << 31;
  if (rows >= kLimit || width >= kLimit) {
    return std::unexpected(BackendError::io("media embeds: device dimension exceeds i32"));
  }
  return std::pair{static_cast<int32_t>(rows), static_cast<int32_t>(width)};
}

std::vector<ImageEmbed> MediaEmbeds::to_image_embeds() const {
  std::vector<ImageEmbed> out;
  out.reserve(rows());
  for (size_t i = 0; i < rows(); ++i) {
    auto first = values_.begin() + static_cast<ptrdiff_t>(i * width_);
    out.push_back(ImageEmbed{positions_[i],
                             std::vector<float>(first, first + static_cast<ptrdiff_t>(width_))});
  }
  return out;
}

}  // namespace quorvane::backend
