#include "backend/cpu/towers.h"

#include <fmt/format.h>

#include <cmath>

namespace quorvane::backend::cpu {

namespace audio {

std::expected<std::vector<float>, BackendError> require_len(const ShardBlock& params,
                                                            std::string_view name, size_t want) {
  auto d = params.dense(name);
  if (!d) return std::unexpected(d.error());
  if ((*d)->size() != want) {
    return std::unexpected(BackendError::io(
        fmt::format("audio shard tensor `{}` has {} elems, want {}", name, (*d)->size(), want)));
  }
  return **d;
}

}  // namespace audio

namespace {

std::expected<std::vector<EncoderLayer>, BackendError> load_layers(
    std::span<const ShardBlock> blocks, size_t dim, size_t hidden, float eps, const char* kind) {
  std::vector<EncoderLayer> out;
  for (size_t i = 0; i < blocks.size(); ++i) {
    auto l = EncoderLayer::from_params(blocks[i], dim, hidden, eps);
    if (!l) {
      return std::unexpected(
          BackendError::io(fmt::format("{} encoder layer {}: {}", kind, i, l.error().message())));
    }
    out.push_back(std::move(*l));
  }
  return out;
}

// The soft-token projection: offset-form RMS norm, then a bias-free Linear.
std::expected<void, BackendError> load_projection(const ShardBlock& stem, size_t hidden, float eps,
                                                  uint64_t out_dim, RmsNorm& norm, Linear& proj,
                                                  bool exact) {
  std::vector<float> gamma, weight;
  if (exact) {
    auto g = audio::require_len(stem, "proj.soft_norm.gamma", hidden);
    if (!g) return std::unexpected(g.error());
    auto w = audio::require_len(stem, "proj.mm_input.w", hidden * out_dim);
    if (!w) return std::unexpected(w.error());
    gamma = std::move(*g);
    weight = std::move(*w);
  } else {
    auto g = stem.dense("proj.soft_norm.gamma");
    if (!g) return std::unexpected(g.error());
    auto w = stem.dense("proj.mm_input.w");
    if (!w) return std::unexpected(w.error());
    gamma = **g;
    weight = **w;
  }
  norm = RmsNorm::with_eps_offset(hidden, eps);
  norm.gamma = std::move(gamma);
  proj = Linear::init(0, hidden, out_dim);
  proj.no_bias = true;
  proj.weight = std::move(weight);
  return {};
}

}  // namespace

std::expected<VisionTower, BackendError> VisionTower::from_params(
    const models::VisionSpec& spec, uint64_t out_dim, const ShardBlock& stem,
    std::span<const ShardBlock> layers) {
  const uint64_t image = spec.image_size, patch = spec.patch_size;
  const bool divisible = patch == 0 ? image == 0 : image % patch == 0;
  if (!divisible) {
    return std::unexpected(BackendError::io(
        fmt::format("Conv2dPatch: image {}x{} not divisible by patch {}", image, image, patch)));
  }
  const uint64_t grid = patch == 0 ? 0 : image / patch;
  const size_t hidden = spec.vision_hidden;
  VisionTower t;
  t.spec = spec;
  t.out_dim = out_dim;
  auto pe =
      encoder::linear_from(stem, "patch_embed", size_t{patch} * patch * spec.num_channels, hidden);
  if (!pe) return std::unexpected(pe.error());
  t.patch_embed = std::move(*pe);
  auto pos = stem.dense("pos_embed");
  if (!pos) return std::unexpected(pos.error());
  const uint64_t want = grid * grid * hidden;
  if ((*pos)->size() != want) {
    return std::unexpected(
        BackendError::io(fmt::format("pos_embed has {} elems, want {}", (*pos)->size(), want)));
  }
  t.pos_embed = **pos;
  auto ls = load_layers(layers, hidden, spec.vision_intermediate, spec.vision_norm_eps, "vision");
  if (!ls) return std::unexpected(ls.error());
  t.layers = std::move(*ls);
  auto post = encoder::layernorm_from(stem, "post_ln", hidden, spec.vision_norm_eps);
  if (!post) return std::unexpected(post.error());
  t.post_ln = std::move(*post);
  auto pr =
      load_projection(stem, hidden, spec.vision_norm_eps, out_dim, t.proj_norm, t.proj, false);
  if (!pr) return std::unexpected(pr.error());
  const auto k = static_cast<uint64_t>(std::sqrt(static_cast<double>(spec.mm_tokens_per_image)));
  if (k == 0) {
    return std::unexpected(
        BackendError::io("vision mm_tokens_per_image must be at least 1 to size the pool"));
  }
  auto pool = AvgPool2d::make(grid / k, hidden, grid, grid);
  if (!pool) return std::unexpected(pool.error());
  t.pool = *pool;
  return t;
}

std::expected<AudioTower, BackendError> AudioTower::from_params(
    const models::AudioSpec& spec, uint64_t out_dim, const ShardBlock& stem,
    std::span<const ShardBlock> layers) {
  if (spec.audio_heads == 0 || spec.audio_hidden % spec.audio_heads != 0) {
    return std::unexpected(BackendError::io(
        fmt::format("audio_hidden {} must be a positive multiple of audio_heads {}",
                    spec.audio_hidden, spec.audio_heads)));
  }
  if (spec.subsample_factor == 0 || spec.num_frames % spec.subsample_factor != 0) {
    return std::unexpected(BackendError::io(
        fmt::format("num_frames {} must be a positive multiple of subsample_factor {}",
                    spec.num_frames, spec.subsample_factor)));
  }
  const uint64_t s = spec.num_frames / spec.subsample_factor;
  if (spec.mm_tokens_per_audio == 0 || s % spec.mm_tokens_per_audio != 0) {
    return std::unexpected(BackendError::io(
        fmt::format("subsampled_frames {} must be a positive multiple of mm_tokens_per_audio {}", s,
                    spec.mm_tokens_per_audio)));
  }
  if (layers.size() != spec.audio_layers) {
    return std::unexpected(BackendError::io(fmt::format(
        "audio shard has {} encoder layer(s), want {}", layers.size(), spec.audio_layers)));
  }
  const size_t hidden = spec.audio_hidden;
  const size_t in = size_t{spec.subsample_factor} * spec.num_mel_bins;
  auto w = audio::require_len(stem, "subsample.w", in * hidden);
  if (!w) return std::unexpected(w.error());
  auto b = audio::require_len(stem, "subsample.b", hidden);
  if (!b) return std::unexpected(b.error());
  AudioTower t;
  t.spec = spec;
  t.out_dim = out_dim;
  t.subsample = Linear::init(0, in, hidden);
  t.subsample.weight = std::move(*w);
  t.subsample.bias = std::move(*b);
  auto ls = load_layers(layers, hidden, spec.audio_intermediate, spec.audio_norm_eps, "audio");
  if (!ls) return std::unexpected(ls.error());
  t.layers = std::move(*ls);
  auto post = encoder::layernorm_from(stem, "post_ln", hidden, spec.audio_norm_eps);
  if (!post) return std::unexpected(post.error());
  t.post_ln = std::move(*post);
  auto pr = load_projection(stem, hidden, spec.audio_norm_eps, out_dim, t.proj_norm, t.proj, true);
  if (!pr) return std::unexpected(pr.error());
  auto pool = AvgPool1d::make(s / spec.mm_tokens_per_audio, hidden, s);
  if (!pool) return std::unexpected(pool.error());
  t.pool = *pool;
  return t;
}

}  // namespace quorvane::backend::cpu
