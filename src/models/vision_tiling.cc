#include "models/vision_tiling.h"

#include <algorithm>
#include <cmath>

namespace quorvane::models {

std::vector<CropBox> pan_and_scan_crops(uint32_t width, uint32_t height,
                                        const PanAndScan& settings) {
  if (width == 0 || height == 0 || !settings.enabled) return {};
  // Both divide below; a stored setting of 0 tiles nothing.
  if (settings.min_crop_size == 0 || settings.max_num_crops == 0) return {};
  const bool portrait = width < height;
  const uint32_t longer = portrait ? height : width;
  const uint32_t shorter = portrait ? width : height;
  const double ratio = static_cast<double>(longer) / static_cast<double>(shorter);
  if (ratio < static_cast<double>(settings.min_ratio_to_activate)) return {};
  uint64_t count = std::min<uint64_t>(longer / settings.min_crop_size,
                                      static_cast<uint64_t>(std::floor(ratio + 0.5)));
  count = std::min<uint64_t>(std::max<uint64_t>(count, 2), settings.max_num_crops);
  const uint64_t rows = portrait ? count : 1;
  const uint64_t cols = portrait ? 1 : count;
  const uint64_t crop_w = (uint64_t{width} + cols - 1) / cols;
  const uint64_t crop_h = (uint64_t{height} + rows - 1) / rows;
  if (std::min(crop_w, crop_h) < settings.min_crop_size) return {};
  std::vector<CropBox> out;
  out.reserve(rows * cols);
  for (uint64_t j = 0; j < rows; ++j) {
    for (uint64_t k = 0; k < cols; ++k) {
      out.push_back(CropBox{static_cast<uint32_t>(k * crop_w), static_cast<uint32_t>(j * crop_h),
                            static_cast<uint32_t>(crop_w), static_cast<uint32_t>(crop_h)});
    }
  }
  return out;
}

}  // namespace quorvane::models
