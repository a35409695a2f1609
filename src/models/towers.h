// The modality towers a language model may carry: the image encoder
// (`VisionSpec`, always with its `PanAndScan` crop settings) and the audio
// encoder (`AudioSpec`). Every key is required in JSON; the records accept
// any values and the towers that consume them check what they need.
#pragma once

#include <cstdint>
#include <string_view>

#include "wire/record.h"

namespace quorvane::models {

// Cutting a very wide or tall image into crops along its longer side.
struct PanAndScan {
  bool enabled = false;
  uint32_t min_crop_size = 0;
  uint32_t max_num_crops = 0;
  // Smallest long-to-short side ratio at which cropping starts.
  float min_ratio_to_activate = 0;

  static constexpr std::string_view kName = "PanAndScan";
  static constexpr auto kFields =
      wire::fields(wire::field("enabled", &PanAndScan::enabled),
                   wire::field("min_crop_size", &PanAndScan::min_crop_size),
                   wire::field("max_num_crops", &PanAndScan::max_num_crops),
                   wire::field("min_ratio_to_activate", &PanAndScan::min_ratio_to_activate));
  bool operator==(const PanAndScan&) const = default;
};

struct VisionSpec {
  uint32_t vision_hidden = 0;
  // Side of the square input image and of one patch, in pixels.
  uint32_t image_size = 0;
  uint32_t patch_size = 0;
  uint32_t vision_layers = 0;
  uint32_t vision_heads = 0;
  uint32_t vision_intermediate = 0;
  uint32_t num_channels = 0;
  float vision_norm_eps = 0;
  // Tokens one image contributes to the text sequence.
  uint32_t mm_tokens_per_image = 0;
  uint32_t image_token_id = 0;
  uint32_t boi_token_id = 0;
  uint32_t eoi_token_id = 0;
  PanAndScan pan_and_scan;

  static constexpr std::string_view kName = "VisionSpec";
  static constexpr auto kFields =
      wire::fields(wire::field("vision_hidden", &VisionSpec::vision_hidden),
                   wire::field("image_size", &VisionSpec::image_size),
                   wire::field("patch_size", &VisionSpec::patch_size),
                   wire::field("vision_layers", &VisionSpec::vision_layers),
                   wire::field("vision_heads", &VisionSpec::vision_heads),
                   wire::field("vision_intermediate", &VisionSpec::vision_intermediate),
                   wire::field("num_channels", &VisionSpec::num_channels),
                   wire::field("vision_norm_eps", &VisionSpec::vision_norm_eps),
                   wire::field("mm_tokens_per_image", &VisionSpec::mm_tokens_per_image),
                   wire::field("image_token_id", &VisionSpec::image_token_id),
                   wire::field("boi_token_id", &VisionSpec::boi_token_id),
                   wire::field("eoi_token_id", &VisionSpec::eoi_token_id),
                   wire::field("pan_and_scan", &VisionSpec::pan_and_scan));
  bool operator==(const VisionSpec&) const = default;
};

struct AudioSpec {
  uint32_t audio_hidden = 0;
  uint32_t audio_layers = 0;
  uint32_t audio_heads = 0;
  uint32_t audio_intermediate = 0;
  // Features per spectrogram frame, and frames per clip.
  uint32_t num_mel_bins = 0;
  uint32_t num_frames = 0;
  // Consecutive frames merged into one position by the input projection.
  uint32_t subsample_factor = 0;
  float audio_norm_eps = 0;
  uint32_t mm_tokens_per_audio = 0;
  uint32_t audio_token_id = 0;
  uint32_t boa_token_id = 0;
  uint32_t eoa_token_id = 0;
  uint32_t sample_rate = 0;
  uint32_t n_fft = 0;
  uint32_t hop_length = 0;

  static constexpr std::string_view kName = "AudioSpec";
  static constexpr auto kFields = wire::fields(
      wire::field("audio_hidden", &AudioSpec::audio_hidden),
      wire::field("audio_layers", &AudioSpec::audio_layers),
      wire::field("audio_heads", &AudioSpec::audio_heads),
      wire::field("audio_intermediate", &AudioSpec::audio_intermediate),
      wire::field("num_mel_bins", &AudioSpec::num_mel_bins),
      wire::field("num_frames", &AudioSpec::num_frames),
      wire::field("subsample_factor", &AudioSpec::subsample_factor),
      wire::field("audio_norm_eps", &AudioSpec::audio_norm_eps),
      wire::field("mm_tokens_per_audio", &AudioSpec::mm_tokens_per_audio),
      wire::field("audio_token_id", &AudioSpec::audio_token_id),
      wire::field("boa_token_id", &AudioSpec::boa_token_id),
      wire::field("eoa_token_id", &AudioSpec::eoa_token_id),
      wire::field("sample_rate", &AudioSpec::sample_rate), wire::field("n_fft", &AudioSpec::n_fft),
      wire::field("hop_length", &AudioSpec::hop_length));
  bool operator==(const AudioSpec&) const = default;
};

}  // namespace quorvane::models
