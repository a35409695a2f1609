// MediaEmbeds: image or audio embedding rows for a multimodal prefill, one
// row per soft token, with the prompt position of each row and, once
// attached, the prompt's multimodal position plan.
//
//   auto a = MediaEmbeds::from_host(8, {10, 11, 12}, values_a);   // 3 x 8 values
//   auto b = MediaEmbeds::from_host(8, {20, 21}, values_b);
//   auto both = MediaEmbeds::concat(std::move(*a), std::move(*b));
//   auto placed = MediaEmbeds::with_rope(std::move(*both), plan);
//
// Rows are held on the host; every failure is a `BackendError::Io` whose
// text begins "media embeds".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "backend/error/backend_error.h"
#include "models/vision_mrope.h"

namespace quorvane::backend {

// One row read back on the host.
struct ImageEmbed {
  uint32_t position = 0;
  std::vector<float> values;
  bool operator==(const ImageEmbed&) const = default;
};

class MediaEmbeds {
 public:
  // Checks: a nonempty batch has a nonzero width; rows x width fits; the
  // value count is rows x width.
  static std::expected<MediaEmbeds, BackendError> from_host(size_t width,
                                                            std::vector<uint32_t> positions,
                                                            std::vector<float> values);
  // Attaches the plan: every position inside one of its spans, positions
  // strictly increasing. Replaces an earlier plan.
  static std::expected<MediaEmbeds, BackendError> with_rope(MediaEmbeds e, models::MropePlan plan);
  // The first's rows, then the second's. Refused once either has a plan.
  static std::expected<MediaEmbeds, BackendError> concat(MediaEmbeds a, MediaEmbeds b);
  // [rows, width] as signed 32-bit numbers, or "media embeds: device
  // dimension exceeds i32".
  static std::expected<std::pair<int32_t, int32_t>, BackendError> device_shape(size_t rows,
                                                                               size_t width);

  // Host rows need nothing before a splice.
  std::expected<void, BackendError> settle() const { return {}; }
  std::vector<ImageEmbed> to_image_embeds() const;

  size_t rows() const { return positions_.size(); }
  size_t width() const { return width_; }
  const std::vector<uint32_t>& positions() const { return positions_; }
  std::span<const float> host_values() const { return values_; }
  const std::optional<models::MropePlan>& rope() const { return rope_; }

 private:
  std::vector<uint32_t> positions_;
  std::vector<float> values_;
  std::optional<models::MropePlan> rope_;
  size_t width_ = 0;
};

}  // namespace quorvane::backend
