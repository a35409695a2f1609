// Host side of the media towers: a VisionTower (one image view) or an
// AudioTower (one clip) built from a tower shard's stem block and encoder
// layer blocks. Building checks the tower settings and every tensor and keeps the
// validated host copies of all layers; the pools fix how many soft tokens
// come out.
//
//   auto tower = VisionTower::from_params(spec, out_dim, stem, layer_blocks);
//   if (!tower) log(tower.error().message());
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "backend/cpu/encoder.h"
#include "backend/cpu/linear.h"
#include "backend/cpu/normalization.h"
#include "backend/error/backend_error.h"
#include "models/towers.h"

namespace quorvane::backend::cpu {

struct VisionTower {
  models::VisionSpec spec;
  Linear patch_embed;            // patch^2 * channels -> hidden
  std::vector<float> pos_embed;  // grid^2 x hidden
  std::vector<EncoderLayer> layers;
  LayerNorm post_ln;
  RmsNorm proj_norm;  // the 1 + gamma form
  Linear proj;        // hidden -> out_dim, no bias
  AvgPool2d pool;
  uint64_t out_dim = 0;

  static std::expected<VisionTower, BackendError> from_params(const models::VisionSpec& spec,
                                                              uint64_t out_dim,
                                                              const BlockParams& stem,
                                                              std::span<const BlockParams> layers);
};

struct AudioTower {
  models::AudioSpec spec;
  Linear subsample;  // subsample_factor * mel_bins -> hidden
  std::vector<EncoderLayer> layers;
  LayerNorm post_ln;
  RmsNorm proj_norm;
  Linear proj;
  AvgPool1d pool;
  uint64_t out_dim = 0;

  static std::expected<AudioTower, BackendError> from_params(const models::AudioSpec& spec,
                                                             uint64_t out_dim,
                                                             const BlockParams& stem,
                                                             std::span<const BlockParams> layers);
};

namespace audio {
// The named tensor's dense values, which must number exactly want.
std::expected<std::vector<float>, BackendError> require_len(const BlockParams& params,
                                                            std::string_view name, size_t want);
}  // namespace audio

}  // namespace quorvane::backend::cpu
