// DeepSeek-V4 stages: the model arrives by a named-parameter load; serving is
// single-request.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "backend/composed/stage.h"

namespace quorvane::backend::composed {
namespace {

std::vector<float> wave(size_t n, float scale, float phase) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<float>(i) * 0.77f + phase) * scale;
  return v;
}

// A synthetic DeepSeek-V4 model: a hash-routed csa layer, an hca layer and
// a sliding layer over a tiny vocabulary.
struct Synth {
  models::ArchSpec spec;
  std::vector<BlockParams> blocks;
};

Synth synth() {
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

Tensor tokens(const std::vector<uint32_t>& ids) {
  Tensor x{.shape = {1, static_cast<uint32_t>(ids.size())}, .data = {}, .token_ids = {}};
  for (uint32_t id : ids) x.data.push_back(static_cast<float>(id));
  return x;
}

TEST(ComposedV4, LoadThenPrefillAndDecodeFollowTheModel) {
  auto s = synth();
  auto st = ComposedStage::build_at(1, s.spec, 0, s.spec.num_blocks + 2, 64);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE((*st)->blocks().empty());
  auto early = (*st)->infer_decode(tokens({1}));
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().message().find("no model loaded"), std::string::npos);
  ASSERT_TRUE((*st)->load_named_params(s.blocks));
  ASSERT_TRUE((*st)->v4_model().has_value());
  const std::vector<uint32_t> prompt{3, 7, 1, 9};
  auto pre = (*st)->infer_prefill(tokens(prompt));
  ASSERT_TRUE(pre) << pre.error().message();
  // Reference: the model stepped token by token.
  const auto& m = *(*st)->v4_model();
  components::V4DecodeCache caches(m.blocks.size());
  std::vector<float> want;
  for (size_t p = 0; p < prompt.size(); ++p) want = *m.step(caches, prompt[p], p);
  ASSERT_EQ(pre->data.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(pre->data[i], want[i], 1e-4f) << i;
  auto d1 = (*st)->infer_decode(tokens({5}));
  ASSERT_TRUE(d1) << d1.error().message();
  want = *m.step(caches, 5, prompt.size());
  EXPECT_EQ(d1->data, want);
  auto d2 = (*st)->infer_decode(tokens({2}));
  ASSERT_TRUE(d2);
  EXPECT_EQ(d2->data, *m.step(caches, 2, prompt.size() + 1));
  Tensor two{.shape = {2, 1}, .data = {1.0f, 2.0f}, .token_ids = {}};
  auto b2 = (*st)->infer_decode(two);
  ASSERT_FALSE(b2);
  EXPECT_TRUE(b2.error().is<BackendError::Unimplemented>());
  EXPECT_NE(b2.error().message().find("DeepSeek-V4 B>1 batched decode"), std::string::npos);
  // A failing load keeps the old model.
  auto broken = s.blocks;
  broken.pop_back();
  EXPECT_FALSE((*st)->load_named_params(broken));
  EXPECT_TRUE((*st)->v4_model().has_value());
}

}  // namespace
}  // namespace quorvane::backend::composed
