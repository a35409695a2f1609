#include "backend/cpu/towers.h"

#include <gtest/gtest.h>

namespace quorvane::backend::cpu {
namespace {

ShardTensor dense(std::string name, size_t n, float fill = 0.5f) {
  return ShardTensor{std::move(name),
                     {static_cast<uint32_t>(n)},
                     PayloadKind::kDense,
                     std::vector<float>(n, fill)};
}

ShardBlock layer_block(size_t dim, size_t hidden) {
  ShardBlock b;
  for (const char* ln : {"ln1", "ln2"}) {
    b.tensors.push_back(dense(std::string(ln) + ".gamma", dim, 1.0f));
    b.tensors.push_back(dense(std::string(ln) + ".beta", dim, 0.0f));
  }
  for (const char* p : {"attn.q", "attn.k", "attn.v", "attn.out"}) {
    b.tensors.push_back(dense(std::string(p) + ".w", dim * dim));
    b.tensors.push_back(dense(std::string(p) + ".b", dim));
  }
  b.tensors.push_back(dense("mlp.fc1.w", dim * hidden));
  b.tensors.push_back(dense("mlp.fc1.b", hidden));
  b.tensors.push_back(dense("mlp.fc2.w", hidden * dim));
  b.tensors.push_back(dense("mlp.fc2.b", dim));
  return b;
}

models::VisionSpec vision_spec() {
  models::VisionSpec s;
  s.vision_hidden = 4;
  s.image_size = 8;
  s.patch_size = 2;  // grid 4
  s.vision_layers = 2;
  s.vision_intermediate = 6;
  s.num_channels = 3;
  s.vision_norm_eps = 1e-6f;
  s.mm_tokens_per_image = 4;  // k 2, kernel 2
  return s;
}

ShardBlock vision_stem(const models::VisionSpec& s, size_t out_dim) {
  ShardBlock b;
  const size_t grid = s.image_size / s.patch_size;
  b.tensors.push_back(
      dense("patch_embed.w", s.patch_size * s.patch_size * s.num_channels * s.vision_hidden));
  b.tensors.push_back(dense("patch_embed.b", s.vision_hidden));
  b.tensors.push_back(dense("pos_embed", grid * grid * s.vision_hidden));
  b.tensors.push_back(dense("post_ln.gamma", s.vision_hidden, 1.0f));
  b.tensors.push_back(dense("post_ln.beta", s.vision_hidden, 0.0f));
  b.tensors.push_back(dense("proj.soft_norm.gamma", s.vision_hidden, 0.0f));
  b.tensors.push_back(dense("proj.mm_input.w", s.vision_hidden * out_dim));
  return b;
}

TEST(VisionTower, BuildsFromAValidShard) {
  auto spec = vision_spec();
  std::vector<ShardBlock> layers{layer_block(4, 6), layer_block(4, 6)};
  auto t = VisionTower::from_params(spec, 5, vision_stem(spec, 5), layers);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->layers.size(), 2u);
  EXPECT_EQ(t->pool.kernel, 2u);
  EXPECT_EQ(t->pool.height, 4u);
  EXPECT_TRUE(t->proj.no_bias);
  EXPECT_TRUE(t->proj_norm.offset_one);
  EXPECT_EQ(t->layers[0].mlp_fc1.out_dim, 6u);
  // A non-square token count uses the truncated root: 200 gives 14, and a
  // grid of 64 gets kernel 64 / 14 = 4.
  spec.image_size = 128;  // grid 64
  spec.patch_size = 2;
  spec.mm_tokens_per_image = 200;
  auto stem = vision_stem(spec, 5);
  auto big = VisionTower::from_params(spec, 5, stem, layers);
  ASSERT_TRUE(big.has_value()) << big.error().message();
  EXPECT_EQ(big->pool.kernel, 4u);
}

TEST(VisionTower, RefusalsInOrder) {
  auto spec = vision_spec();
  std::vector<ShardBlock> layers{layer_block(4, 6), layer_block(4, 6)};
  auto bad = spec;
  bad.patch_size = 3;
  EXPECT_EQ(VisionTower::from_params(bad, 5, vision_stem(spec, 5), layers).error().message(),
            "backend i/o: Conv2dPatch: image 8x8 not divisible by patch 3");
  auto stem = vision_stem(spec, 5);
  stem.tensors[2].data.pop_back();
  EXPECT_EQ(VisionTower::from_params(spec, 5, stem, layers).error().message(),
            "backend i/o: pos_embed has 63 elems, want 64");
  layers[1].tensors[4].payload = PayloadKind::kQuantized;  // attn.q.w of layer 1
  EXPECT_EQ(VisionTower::from_params(spec, 5, vision_stem(spec, 5), layers).error().message(),
            "backend i/o: vision encoder layer 1: backend i/o: tensor `attn.q.w` requires dense "
            "f32, got quantized payload");
  layers[1] = layer_block(4, 6);
  stem = vision_stem(spec, 5);
  stem.tensors.pop_back();
  auto missing = VisionTower::from_params(spec, 5, stem, layers);
  EXPECT_EQ(missing.error().message(),
            "backend i/o: shard block missing tensor `proj.mm_input.w` (has: patch_embed.w, "
            "patch_embed.b, pos_embed, post_ln.gamma, post_ln.beta, proj.soft_norm.gamma)");
  spec.mm_tokens_per_image = 0;
  EXPECT_FALSE(VisionTower::from_params(spec, 5, vision_stem(spec, 5), layers).has_value());
  spec.mm_tokens_per_image = 9;  // k 3 does not divide grid 4: kernel 1 does
  EXPECT_TRUE(VisionTower::from_params(spec, 5, vision_stem(spec, 5), layers).has_value());
}

models::AudioSpec audio_spec() {
  models::AudioSpec s;
  s.audio_hidden = 4;
  s.audio_layers = 1;
  s.audio_heads = 2;
  s.audio_intermediate = 6;
  s.num_mel_bins = 3;
  s.num_frames = 12;
  s.subsample_factor = 2;  // S = 6
  s.audio_norm_eps = 1e-5f;
  s.mm_tokens_per_audio = 3;  // kernel 2
  return s;
}

ShardBlock audio_stem(const models::AudioSpec& s, size_t out_dim) {
  ShardBlock b;
  b.tensors.push_back(dense("subsample.w", s.subsample_factor * s.num_mel_bins * s.audio_hidden));
  b.tensors.push_back(dense("subsample.b", s.audio_hidden));
  b.tensors.push_back(dense("post_ln.gamma", s.audio_hidden, 1.0f));
  b.tensors.push_back(dense("post_ln.beta", s.audio_hidden, 0.0f));
  b.tensors.push_back(dense("proj.soft_norm.gamma", s.audio_hidden));
  b.tensors.push_back(dense("proj.mm_input.w", s.audio_hidden * out_dim));
  return b;
}

TEST(AudioTower, BuildsAndRefusesInOrder) {
  auto spec = audio_spec();
  std::vector<ShardBlock> layers{layer_block(4, 6)};
  auto t = AudioTower::from_params(spec, 5, audio_stem(spec, 5), layers);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->pool.kernel, 2u);
  EXPECT_EQ(t->pool.length, 6u);

  auto msg = [&](models::AudioSpec s, std::span<const ShardBlock> ls, const ShardBlock& stem) {
    return AudioTower::from_params(s, 5, stem, ls).error().message();
  };
  auto s = spec;
  s.audio_heads = 3;
  EXPECT_EQ(msg(s, layers, audio_stem(spec, 5)),
            "backend i/o: audio_hidden 4 must be a positive multiple of audio_heads 3");
  s = spec;
  s.subsample_factor = 5;
  EXPECT_EQ(msg(s, layers, audio_stem(spec, 5)),
            "backend i/o: num_frames 12 must be a positive multiple of subsample_factor 5");
  s = spec;
  s.mm_tokens_per_audio = 4;
  EXPECT_EQ(
      msg(s, layers, audio_stem(spec, 5)),
      "backend i/o: subsampled_frames 6 must be a positive multiple of mm_tokens_per_audio 4");
  // One layer block too many is refused before any tensor is read.
  std::vector<ShardBlock> extra{layer_block(4, 6), ShardBlock{}};
  EXPECT_EQ(msg(spec, extra, ShardBlock{}),
            "backend i/o: audio shard has 2 encoder layer(s), want 1");
  auto stem = audio_stem(spec, 5);
  stem.tensors[0].data.push_back(1.0f);
  EXPECT_EQ(msg(spec, layers, stem),
            "backend i/o: audio shard tensor `subsample.w` has 25 elems, want 24");
  stem = audio_stem(spec, 5);
  stem.tensors[5].payload = PayloadKind::kRaw;
  EXPECT_EQ(msg(spec, layers, stem),
            "backend i/o: tensor `proj.mm_input.w` requires dense f32, got raw payload");
}

TEST(AvgPool, KernelsMustDivide) {
  EXPECT_EQ(AvgPool1d::make(4, 8, 10).error().message(),
            "backend i/o: AvgPool1d: T 10 not divisible by kernel 4");
  EXPECT_TRUE(AvgPool1d::make(0, 8, 0).has_value());
  EXPECT_FALSE(AvgPool1d::make(0, 8, 4).has_value());
  EXPECT_TRUE(AvgPool1d::make(2, 8, 1500).has_value());
  EXPECT_EQ(AvgPool2d::make(3, 8, 6, 8).error().message(),
            "backend i/o: AvgPool2d: 6x8 not divisible by kernel 3");
  EXPECT_TRUE(AvgPool2d::make(4, 1152, 64, 64).has_value());
  EXPECT_TRUE(AvgPool2d::make(0, 1, 0, 0).has_value());
}

}  // namespace
}  // namespace quorvane::backend::cpu
