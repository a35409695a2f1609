// RotaryEmbedding: the cosine and sine tables with which a CPU transformer
// block rotates its query and key head vectors by token position. Supports a
// partial rotary width (only the leading rotary_dims elements of each head
// rotate), split-half pairs (i, i + half) or adjacent pairs (2i, 2i + 1), a
// linear position scale and YaRN frequency scaling.
//
// Head-vector buffers are [batch][heads][seq][head_dim], contiguous.
//
//   auto rope = RotaryEmbedding::build(max_seq, 64, RopeParams{.rotary_dims = 64});
//   rope.apply_at(q, batch, heads, seq, /*start=*/0);
//   rope.apply_inverse(dq, batch, heads, seq);   // the transpose, for gradients
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorvane::backend::cpu {

struct YarnParams {
  float factor = 1.0f;
  uint32_t original_max_position_embeddings = 0;
  float beta_fast = 32.0f;
  float beta_slow = 1.0f;
  float attention_factor = 1.0f;
};

struct RopeParams {
  std::optional<YarnParams> yarn;
  size_t rotary_dims = 0;
  float theta = 10000.0f;
  float position_scale = 1.0f;
  bool half_split = false;
};

// The dims / 2 inverse frequencies for a rotary width: 1 / theta^(2i/dims) in
// single precision, or the YaRN blend (computed in double) when given.
std::vector<float> rope_inv_freq(size_t dims, const std::optional<YarnParams>& yarn, float theta);

struct RotaryEmbedding {
  std::vector<float> cos, sin;  // max_positions x half, by position
  bool plain = true;
  float theta = 10000.0f;
  size_t head_dim = 0;
  size_t rotary_dims = 0;  // always even
  size_t max_positions = 0;
  bool half_split = false;

  static RotaryEmbedding build(size_t max_positions, size_t head_dim, const RopeParams& params);

  // Rotates every head vector forwards; position t uses table row start + t.
  // Returns false, touching nothing, when a needed table row or buffer
  // element is missing.
  bool apply_at(std::span<float> x, size_t batch, size_t heads, size_t seq, size_t start) const;

  // The backward of apply_at with start 0: rotates by the negated angles.
  // Same limits and result as apply_at.
  bool apply_inverse(std::span<float> g, size_t batch, size_t heads, size_t seq) const;

 private:
  template <bool kInverse>
  bool rotate(std::span<float> x, size_t batch, size_t heads, size_t seq, size_t start) const;
};

}  // namespace quorvane::backend::cpu
