// The vision tower of a Qwen3.5 multimodal checkpoint: its description read
// from config.json and validated, its Hugging Face tensor names and shapes,
// the image resize rule and the token grid of a resized image.
//
//   auto spec = QwenVisionSpec::from_hf_config(doc);   // none: no tower
//   auto grid = (*spec)->image_grid(1080, 1920, ImageDetail::kAuto);
//   // 768 x 1344 pixels, 24 x 42 merged tokens
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/hf_config.h"

namespace quorvane::models {

// The detail level a request asks for ("auto", "low", "high"): low limits
// an image to 262144 pixels after resizing, auto and high to 1048576.
enum class ImageDetail : uint8_t { kAuto, kLow, kHigh };

enum class ResizeError : uint8_t {
  kZeroDimension,  // a side is 0
  kAspectRatio,    // the long side is more than 200 times the short side
  kTooLarge,       // a side is above 16777216
  kInvalidBounds,  // factor, pixel bounds or the result out of range
};

struct ImageGrid {
  uint32_t height = 0;  // resized, in pixels
  uint32_t width = 0;
  uint32_t rows = 0;  // merged tokens along each axis
  uint32_t cols = 0;
  bool operator==(const ImageGrid&) const = default;
};

struct QwenVisionSpec {
  uint32_t depth = 0;
  uint32_t hidden_size = 0;
  uint32_t num_heads = 0;
  uint32_t intermediate_size = 0;
  uint32_t in_channels = 0;
  uint32_t patch_size = 0;
  uint32_t temporal_patch_size = 0;
  uint32_t spatial_merge_size = 0;
  uint32_t num_position_embeddings = 0;
  uint32_t out_hidden_size = 0;
  uint32_t image_token_id = 0;
  uint32_t vision_start_token_id = 0;
  uint32_t vision_end_token_id = 0;
  // Rotary frequencies given to the temporal, height and width axes.
  std::array<uint32_t, 3> mrope_section{};
  // "gelu" (exact) rather than "gelu_pytorch_tanh".
  bool gelu_exact = false;

  bool operator==(const QwenVisionSpec&) const = default;

  // None (without error) when the checkpoint is not a Qwen3.5 model_type or
  // has no "vision_config". A tower that is read is also validated.
  static HfResult<std::optional<QwenVisionSpec>> from_hf_config(const nlohmann::json& config);
  // Bounds on every size, and agreement with the text model.
  HfResult<void> validate(uint32_t text_hidden_size, uint32_t text_vocab_size) const;
  // 9 + 12 × depth (name, shape) pairs under "model.visual.", sorted by name
  // in byte order. Meant for a validated spec (depth at most 256).
  std::vector<std::pair<std::string, std::vector<uint64_t>>> hf_tensors() const;
  // The resized image and its merged-token grid.
  std::expected<ImageGrid, ResizeError> image_grid(uint32_t height, uint32_t width,
                                                   ImageDetail detail) const;
  // The image is already the size image_grid would resize it to.
  bool is_fixed_point(uint32_t height, uint32_t width, ImageDetail detail) const;
};

// Resizes to multiples of `factor` (rounding halves to even) holding between
// min_pixels and max_pixels pixels, keeping the aspect ratio.
std::expected<std::pair<uint32_t, uint32_t>, ResizeError> smart_resize(uint32_t height,
                                                                        uint32_t width,
                                                                        uint32_t factor,
                                                                        uint64_t min_pixels,
                                                                        uint64_t max_pixels);

// "mrope_section" of the text config's "rope_parameters"; 11, 11, 10 when
// there is none.
HfResult<std::array<uint32_t, 3>> mrope_section(const nlohmann::json& text_config);

}  // namespace quorvane::models
