// Pan-and-scan: the crop boxes into which a wide or tall image is cut when
// the model's vision settings enable it (Gemma 3). An empty list means the
// image is not cut.
#pragma once

#include <cstdint>
#include <vector>

#include "models/towers.h"

namespace quorvane::models {

struct CropBox {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const CropBox&) const = default;
};

// Crops row by row, left to right; the last row or column may reach past
// the image edge by rounding. No crops for a zero side, disabled settings,
// a ratio below the activation threshold, crops smaller than the minimum,
// or settings whose minimum crop size or crop limit is 0.
std::vector<CropBox> pan_and_scan_crops(uint32_t width, uint32_t height,
                                        const PanAndScan& settings);

}  // namespace quorvane::models
