#include "models/vision_mrope.h"

#include <algorithm>
#include <limits>

namespace quorvane::models {

namespace {

uint32_t clamp_id(int64_t v) {
  if (v < 0) return 0;
  return static_cast<uint32_t>(std::min<int64_t>(v, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

std::expected<MropePlan, MropeError> MropePlan::make(uint32_t len, std::vector<ImageSpan> spans) {
  MropePlan plan;
  plan.len_ = len;
  plan.ends_.reserve(spans.size());
  plan.shift_before_.reserve(spans.size());
  int64_t delta = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    const ImageSpan& s = spans[i];
    const uint64_t area = uint64_t{s.rows} * s.cols;
    if (area < 1 || area > std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(MropeError::kEmptySpan);
    }
    if (i > 0 && plan.ends_.back() >= s.start) return std::unexpected(MropeError::kOverlap);
    const uint64_t end = s.start + area;
    if (end > len) return std::unexpected(MropeError::kPastEnd);
    plan.ends_.push_back(end);
    plan.shift_before_.push_back(delta);
    delta += static_cast<int64_t>(std::max(s.rows, s.cols)) - static_cast<int64_t>(area);
  }
  plan.spans_ = std::move(spans);
  plan.position_delta_ = delta;
  return plan;
}

std::vector<MropePosition> MropePlan::positions(uint32_t from, uint32_t to) const {
  std::vector<MropePosition> out;
  if (from >= to) return out;
  out.reserve(to - from);
  // The first span not entirely before `from`.
  size_t k = static_cast<size_t>(std::upper_bound(ends_.begin(), ends_.end(), uint64_t{from}) -
                                 ends_.begin());
  for (uint64_t a = from; a < to; ++a) {
    while (k < spans_.size() && ends_[k] <= a) ++k;
    const int64_t shift = k < spans_.size() ? shift_before_[k] : position_delta_;
    if (k < spans_.size() && a >= spans_[k].start) {
      const ImageSpan& s = spans_[k];
      const int64_t base = int64_t{s.start} + shift_before_[k];
      const uint64_t i = a - s.start;
      out.push_back({clamp_id(base), clamp_id(base + static_cast<int64_t>(i / s.cols)),
                     clamp_id(base + static_cast<int64_t>(i % s.cols))});
    } else {
      const uint32_t p = clamp_id(static_cast<int64_t>(a) + shift);
      out.push_back({p, p, p});
    }
  }
  return out;
}

}  // namespace quorvane::models
