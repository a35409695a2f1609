// Test helpers shared by the DeepSeek-V4 model tests and the composed
// stage's: a deterministic wave of values and a synthetic model (a
// hash-routed csa layer, an hca layer and a sliding layer over a tiny
// vocabulary) as the named tensors a stage loads.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "backend/components/dsv4_model.h"
#include "models/arch_spec.h"

namespace quorvane::backend::components::testing {

inline std::vector<float> wave(size_t n, float scale, float phase) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<float>(i) * 0.77f + phase) * scale;
  return v;
}

struct Synth {
  models::ArchSpec spec;
  std::vector<BlockParams> blocks;
};

inline Synth synth() {
  Synth s;
  auto& sp = s.spec;
  sp.num_blocks = 3;
  sp.hidden_dim = 8;
  sp.num_heads = 2;
  sp.head_dim = 8;
  sp.mlp_ratio = 1;
  sp.vocab_size = 11;
  sp.max_seq_len = 16;
  sp.norm_eps = 1e-6f;
  models::BlockSpec bs;
  bs.attention = models::AttentionKind::kDeepseekV4;
  bs.moe = models::MoeConfig{4, 2};
  sp.blocks = {bs, bs, bs};
  models::MoeModelConfig moe;
  moe.intermediate_size = 5;
  moe.shared_experts = 1;
  moe.routed_scale = 1.5f;
  moe.norm_topk_prob = true;
  sp.moe = moe;
  models::V4Spec v;
  v.q_lora_rank = 6;
  v.qk_rope_head_dim = 4;
  v.o_groups = 2;
  v.o_lora_rank = 3;
  v.sliding_window = 3;
  v.index_n_heads = 2;
  v.index_head_dim = 6;
  v.index_topk = 2;
  v.compress_rate_csa = 2;
  v.compress_rate_hca = 3;
  v.compress_rope_theta = 1000.0f;
  v.hc_mult = 2;
  v.hc_sinkhorn_iters = 3;
  v.hc_eps = 1e-3f;
  v.swiglu_limit = 10.0f;
  v.num_hash_layers = 1;
  v.layer_types = {models::V4LayerType::kCsa, models::V4LayerType::kHca,
                   models::V4LayerType::kSliding};
  sp.v4 = v;
  const size_t D = 8, H = 2, d = 8, q = 6, n = 2, E = 4, F = 5, V = 11, di = 6, ni = 2;
  float phase = 0.0f;
  auto put = [&](BlockParams& b, const std::string& name, size_t count, float scale = 0.4f) {
    phase += 0.37f;
    b.tensors.push_back(
        NamedTensor::make(name, {static_cast<uint32_t>(count)}, wave(count, scale, phase)));
  };
  auto gamma = [&](BlockParams& b, const std::string& name, size_t count) {
    auto v1 = wave(count, 0.1f, phase += 0.5f);
    for (auto& x : v1) x += 1.0f;
    b.tensors.push_back(NamedTensor::make(name, {static_cast<uint32_t>(count)}, v1));
  };
  BlockParams embed;
  put(embed, "tok_embed", V * D, 1.0f);
  s.blocks.push_back(std::move(embed));
  for (size_t i = 0; i < 3; ++i) {
    BlockParams b;
    for (size_t g = 0; g < 2; ++g) put(b, "attn.o_a." + std::to_string(g) + ".w", 8 * 3);
    put(b, "attn.q_a.w", D * q);
    gamma(b, "attn.q_a_norm.gamma", q);
    put(b, "attn.q_b.w", q * H * d);
    put(b, "attn.kv.w", D * d);
    gamma(b, "attn.kv_norm.gamma", d);
    put(b, "attn.o_b.w", 2 * 3 * D);
    put(b, "attn.sinks", H, 1.0f);
    put(b, "mlp.router.w", D * E, 1.0f);
    for (size_t e = 0; e < E; ++e) {
      const std::string p = "mlp.experts." + std::to_string(e);
      put(b, p + ".gate.w", D * F);
      put(b, p + ".up.w", D * F);
      put(b, p + ".down.w", F * D);
    }
    put(b, "mlp.shared.0.gate.w", D * F);
    put(b, "mlp.shared.0.up.w", D * F);
    put(b, "mlp.shared.0.down.w", F * D);
    for (const char* hcn : {"attn_hc", "ffn_hc"}) {
      put(b, std::string(hcn) + ".fn", n * (n + 2) * n * D);
      put(b, std::string(hcn) + ".base", n * (n + 2), 1.0f);
      put(b, std::string(hcn) + ".scale", 3, 1.0f);
    }
    gamma(b, "norm1.gamma", D);
    gamma(b, "norm2.gamma", D);
    if (i == 0) {
      std::vector<float> table(V * 2);
      for (size_t t = 0; t < V; ++t) {
        table[t * 2] = static_cast<float>(t % 4);
        table[t * 2 + 1] = static_cast<float>((t + 1) % 4) + 0.9f;  // truncated
      }
      b.tensors.push_back(NamedTensor::make("mlp.tid2eid", {V, 2}, table));
      const size_t m = 2;
      put(b, "comp.kv", 2 * d * D);
      put(b, "comp.gate", 2 * d * D);
      put(b, "comp.position_bias", m * 2 * d);
      gamma(b, "comp.kv_norm", d);
      put(b, "idx.kv", 2 * di * D);
      put(b, "idx.gate", 2 * di * D);
      put(b, "idx.position_bias", m * 2 * di);
      gamma(b, "idx.kv_norm", di);
      put(b, "idx.q_b", ni * di * q);
      put(b, "idx.weights_proj", ni * D);
    } else {
      put(b, "mlp.router_bias", E, 0.1f);
    }
    if (i == 1) {
      put(b, "comp.kv", d * D);
      put(b, "comp.gate", d * D);
      put(b, "comp.position_bias", 3 * d);
      gamma(b, "comp.kv_norm", d);
    }
    s.blocks.push_back(std::move(b));
  }
  BlockParams head;
  put(head, "hc_head.fn", n * n * D);
  put(head, "hc_head.base", n, 1.0f);
  put(head, "hc_head.scale", 1, 1.0f);
  gamma(head, "final_norm.gamma", D);
  put(head, "lm_head", V * D, 1.0f);
  s.blocks.push_back(std::move(head));
  return s;
}

}  // namespace quorvane::backend::components::testing
