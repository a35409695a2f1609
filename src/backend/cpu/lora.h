// LoraAdapter: the low-rank correction y += scale * (x A) B a dense layer
// adds to its output. A owns one row per input feature ([in_dim][rank]), B
// one row per rank ([rank][out_dim]); B starts at zero, so a fresh adapter
// changes nothing until trained. The adapter owns its factors, their
// gradients and AdamW moments; the owning layer decides when it steps.
//
//   auto a = LoraAdapter::init(seed, 64, 64, /*rank=*/8, /*alpha=*/16.0f);
//   a.forward_delta(x, y, rows);   // y += 2 * (x A) B
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorvane::backend::cpu {

struct LoraAdapter {
  std::vector<float> a;  // in_dim x rank
  std::vector<float> b;  // rank x out_dim
  std::vector<float> grad_a, grad_b;
  std::vector<float> m_a, v_a, m_b, v_b;
  // x A of the owning layer's last training forward (rows x rank).
  std::optional<std::vector<float>> hidden;
  size_t in_dim = 0, out_dim = 0, rank = 0;
  size_t cached_rows = 0;
  float scale = 0.0f;  // alpha / rank

  // A uniform in [-sqrt(1/in_dim), sqrt(1/in_dim)) from the seeded
  // generator, B zeros. rank must be at least 1.
  static LoraAdapter init(uint64_t seed, size_t in_dim, size_t out_dim, size_t rank, float alpha);

  // Adds the delta of rows inputs (rows x in_dim) into out (rows x out_dim).
  void forward_delta(std::span<const float> x, std::span<float> out, size_t rows) const;

  // Gives each factor gradient zeros of its length when it is empty.
  void allocate_grads();

  // Accumulates the factor gradients for upstream dy and input x (h is
  // recomputed from x) and adds the adapter's share of the input gradient
  // into dx.
  void backward_delta(std::span<const float> dy, std::span<const float> x, std::span<float> dx,
                      size_t rows);
};

namespace detail {
// h = x A into a rows x rank buffer (i ascending per element).
std::vector<float> lora_hidden(const LoraAdapter& ad, std::span<const float> x, size_t rows);
// out[r][k] += scale * sum_m h[r][m] B[m][k].
void lora_apply_hidden(const LoraAdapter& ad, std::span<const float> h, std::span<float> out,
                       size_t rows);
}  // namespace detail

}  // namespace quorvane::backend::cpu
