// Tiny architectures and helpers shared by the composed-stage tests.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "backend/composed/stage.h"
#include "models/arch_spec.h"
#include "protocol/optimizer_config.h"

namespace quorvane::backend::composed::testing {

// GPT-2-like: layer norms, GELU MLP, learned positions, projection biases.
inline models::ArchSpec tiny_gpt2(uint32_t layers = 2) {
  models::ArchSpec s;
  s.name = "tiny-gpt2";
  s.num_blocks = layers;
  s.hidden_dim = 16;
  s.num_heads = 2;
  s.head_dim = 8;
  s.mlp_ratio = 4;
  s.vocab_size = 32;
  s.max_seq_len = 16;
  for (uint32_t i = 0; i < layers; ++i) {
    s.blocks.push_back({models::AttentionKind::kStandard,
                        models::NormKind::kLayerNorm,
                        models::ActivationKind::kGelu,
                        models::PositionalKind::kLearned,
                        {}});
  }
  return s;
}

// Llama-like: RMS norms, SwiGLU, rotary positions, grouped key/value heads.
inline models::ArchSpec tiny_llama(uint32_t layers = 2) {
  models::ArchSpec s;
  s.name = "tiny-llama";
  s.num_blocks = layers;
  s.hidden_dim = 16;
  s.num_heads = 4;
  s.head_dim = 4;
  s.num_kv_heads = 2;
  s.mlp_ratio = 2;
  s.vocab_size = 24;
  s.max_seq_len = 16;
  s.rope_theta = 10000.0f;
  s.norm_eps = 1e-5f;
  for (uint32_t i = 0; i < layers; ++i) {
    s.blocks.push_back({models::AttentionKind::kStandard,
                        models::NormKind::kRmsNorm,
                        models::ActivationKind::kSwiglu,
                        models::PositionalKind::kRope,
                        {}});
  }
  return s;
}

inline std::unique_ptr<ComposedStage> whole(const models::ArchSpec& spec, uint64_t seed = 7) {
  auto st = ComposedStage::build_at(seed, spec, 0, spec.num_blocks + 2, 64);
  if (!st) return nullptr;
  return std::move(*st);
}

inline protocol::OptimizerConfig adamw(float lr = 1e-2f) {
  protocol::OptimizerConfig c;
  c.rule = protocol::OptimizerRule::kAdamW;
  c.lr = lr;
  c.betas = {0.9f, 0.999f};
  c.eps = 1e-8f;
  c.weight_decay = 0.01f;
  return c;
}

inline protocol::OptimizerConfig with_rule(protocol::OptimizerRule r, float lr) {
  auto c = adamw(lr);
  c.rule = r;
  c.nag_momentum = 0.9f;
  return c;
}

// A fixed batch of 2 x 6 token ids and their next-token targets.
struct Batch {
  std::vector<uint32_t> ids, targets;
  uint32_t rows = 2, cols = 6;
};
inline Batch batch(uint32_t vocab) {
  Batch b;
  for (uint32_t i = 0; i < b.rows * b.cols; ++i) {
    b.ids.push_back((i * 7 + 3) % vocab);
    b.targets.push_back((i * 5 + 1) % vocab);
  }
  return b;
}

}  // namespace quorvane::backend::composed::testing
