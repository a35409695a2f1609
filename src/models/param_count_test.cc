// Parameter counts per pipeline block and the QLoRA stage estimate.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "models/param_count.h"
#include "models/qlora_estimate.h"

namespace quorvane::models {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

BlockSpec block(AttentionKind attention, ActivationKind activation = ActivationKind::kSwiglu) {
  return BlockSpec{attention, NormKind::kRmsNorm, activation, PositionalKind::kRope, std::nullopt};
}

// H 64, two heads of 32, vocab 100, FFN 128: one standard layer and one
// gated-delta layer with linear attention (kd = vd = 32).
ArchSpec hybrid_arch() {
  ArchSpec a;
  a.name = "test-hybrid";
  a.num_blocks = 2;
  a.hidden_dim = 64;
  a.num_heads = 2;
  a.head_dim = 32;
  a.mlp_ratio = 2;
  a.vocab_size = 100;
  a.max_seq_len = 4096;
  a.blocks = {block(AttentionKind::kStandard), block(AttentionKind::kGatedDeltaNet)};
  a.intermediate_size = 128;
  a.linear_attn = LinearAttnSpec{2, 2, 16, 16, 4};
  return a;
}

protocol::ModelRef ref_of(const ArchSpec& a, std::optional<protocol::LoraCfgWire> lora = {}) {
  auto ref = a.to_model_ref();
  EXPECT_TRUE(ref);
  ref->lora = lora;
  return *ref;
}

TEST(ParamCounts, WorkedExamples) {
  using V = std::vector<uint64_t>;
  const protocol::LoraCfgWire all{4, 8.0f, true, true, true};
  const protocol::LoraCfgWire head_only{4, 8.0f, false, false, true};
  ArchSpec tied = hybrid_arch();
  tied.tie_word_embeddings = true;
  ArchSpec gated = hybrid_arch();
  gated.attn_output_gate = true;
  ArchSpec no_linear = hybrid_arch();
  no_linear.linear_attn.reset();
  ArchSpec learned = hybrid_arch();
  learned.blocks[0].positional = PositionalKind::kLearned;
  struct Case {
    const char* what;
    protocol::ModelRef ref;
    V params;
    V lora;
  };
  // attention = H(q + 2kv + gq) = 64 × 256; linear = ck(2kd+vd) + 2nv +
  // H(2kd + 2nv + 3vd) = 10884; swiglu FFN = 3HF = 24576; head VH = 6400.
  const Case cases[] = {
      {"hybrid", ref_of(hybrid_arch(), all), V{6400, 40960, 35460, 6400},
       V{0, 2048 + 2304, 1936 + 2304, 656}},
      {"head adapter only", ref_of(hybrid_arch(), head_only), V{6400, 40960, 35460, 6400},
       V{0, 0, 0, 656}},
      {"tied: head counts 1, no head adapter", ref_of(tied, all), V{6400, 40960, 35460, 1},
       V{0, 4352, 4240, 0}},
      {"output gate adds qH and rq", ref_of(gated, all), V{6400, 40960 + 4096, 35460, 6400},
       V{0, 4352 + 256, 4240, 656}},
      {"gated delta without linear attention counts as attention", ref_of(no_linear, all),
       V{6400, 40960, 40960, 6400}, V{0, 4352, 4352, 656}},
      {"learned positions add SH to the embedding", ref_of(learned), V{6400 + 262144, 40960,
       35460, 6400}, V{0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(block_param_counts(c.ref), c.params);
    EXPECT_EQ(lora_param_counts(c.ref), c.lora);
  }
}

TEST(ParamCounts, ReferenceShapesAndFallbacks) {
  protocol::ModelRef bare;
  bare.num_blocks = 4;
  bare.hidden_dim = 1024;
  bare.lora = protocol::LoraCfgWire{8, 16.0f, true, true, true};
  EXPECT_EQ(block_param_counts(bare), std::vector<uint64_t>(4, 1048576));
  EXPECT_EQ(lora_param_counts(bare), std::vector<uint64_t>(4, 0));
  bare.arch_spec_json = "{not an architecture";
  EXPECT_EQ(block_param_counts(bare), std::vector<uint64_t>(4, 1048576));
  EXPECT_EQ(lora_param_counts(bare), std::vector<uint64_t>(4, 0));
  protocol::ModelRef empty;
  EXPECT_EQ(block_param_counts(empty), std::vector<uint64_t>{1});
  EXPECT_EQ(lora_param_counts(empty), std::vector<uint64_t>{0});

  // Two layers carried in a six-block reference: blocks 3 and 4 lie beyond
  // the list and count as attention with a two-matrix FFN (16384 + 2HF).
  protocol::ModelRef wide = ref_of(hybrid_arch(), protocol::LoraCfgWire{4, 1.0f, true, true, false});
  wide.num_blocks = 6;
  EXPECT_EQ(block_param_counts(wide), (std::vector<uint64_t>{6400, 40960, 35460, 32768, 32768,
                                                             6400}));
  // Adapter beyond the list: attention 2048 + FFN r(F+H)·2 = 1536.
  EXPECT_EQ(lora_param_counts(wide), (std::vector<uint64_t>{0, 4352, 4240, 3584, 3584, 0}));
}

TEST(ParamCounts, SaturateAtTheLimits) {
  ArchSpec huge = hybrid_arch();
  huge.hidden_dim = std::numeric_limits<uint32_t>::max();
  huge.vocab_size = std::numeric_limits<uint32_t>::max();
  huge.num_heads = std::numeric_limits<uint32_t>::max();
  huge.head_dim = std::numeric_limits<uint32_t>::max();
  huge.intermediate_size = std::numeric_limits<uint32_t>::max();
  auto counts = block_param_counts(ref_of(huge, protocol::LoraCfgWire{
                                                    std::numeric_limits<uint32_t>::max(), 1.0f,
                                                    true, true, true}));
  // V × H fits in 64 bits; every layer's count passes the limit and stays there.
  EXPECT_EQ(counts[0], uint64_t{0xFFFFFFFF} * 0xFFFFFFFF);
  EXPECT_EQ(counts[1], kMax);
  EXPECT_EQ(counts[2], kMax);
}

TEST(QloraEstimate, FiguresOfNew) {
  ArchSpec a = hybrid_arch();
  a.num_heads = 32;
  a.linear_attn.reset();
  a.blocks = {block(AttentionKind::kStandard), block(AttentionKind::kStandard)};
  const QloraEstimate est(a, std::vector<uint64_t>{10, 20, 30, 40}, std::vector<uint64_t>{0, 1},
                          1000);
  EXPECT_EQ(est.activation_bytes, 2 * 1000 * 64u);
  EXPECT_EQ(est.recurrent_state_bytes, 0u);
  // max(788 × 32 × 1000² / 100, 84700 × 1000 × 32)
  EXPECT_EQ(est.attention_bytes, 2710400000u);
  EXPECT_EQ(est.logits_bytes, 23u * 100 * 256);
  EXPECT_EQ(est.adapter_logits_bytes, 28u * 100 * 256);
  EXPECT_EQ(est.overhead_bytes, 411145u * 1000 + 279350u * 64);
  EXPECT_EQ(est.base_bytes, (std::vector<uint64_t>{10, 20, 30, 40}));
  EXPECT_EQ(est.adapter_bytes, (std::vector<uint64_t>{0, 20, 0, 0}));
  EXPECT_FALSE(est.tied_head_bytes);

  const QloraEstimate none(a, {}, {}, 0);
  EXPECT_EQ(none.activation_bytes, 0u);
  EXPECT_EQ(none.attention_bytes, 0u);
  EXPECT_EQ(none.logits_bytes, 0u);
  EXPECT_EQ(none.overhead_bytes, 279350u * 64);

  // Gated-delta layers with linear attention: recurrent state, and no
  // linear attention term.
  const QloraEstimate hybrid(hybrid_arch(), {}, {}, 10);
  EXPECT_EQ(hybrid.recurrent_state_bytes, 10u * 2 * 35700);
  EXPECT_EQ(hybrid.attention_bytes, 788u * 2 * 100 / 100);
}

TEST(QloraEstimate, Ranges) {
  ArchSpec tied = hybrid_arch();
  tied.tie_word_embeddings = true;
  // Blocks: embedding 1000, layers 200 and 300, head 1000 (shared matrix).
  const QloraEstimate est(tied, std::vector<uint64_t>{1000, 200, 300, 1000, 77},
                          std::vector<uint64_t>{0, 1, 2, 5}, 10);
  ASSERT_EQ(est.tied_head_bytes, 1000u);
  const uint64_t act = est.activation_bytes;
  struct Case {
    uint32_t start, end;
    QloraBytes want;
  };
  const uint64_t rs = est.recurrent_state_bytes, at = est.attention_bytes,
                 ov = est.overhead_bytes, al = est.adapter_logits_bytes;
  const Case cases[] = {
      {0, 0, {}},
      {3, 2, {}},
      {4, 9, {}},
      // Whole model: the head as 4H, the embedding in full.
      {0, 4, {1000 + 200 + 300 + 256, 160, 3 * act, rs, at, al, ov}},
      {0, 99, {1000 + 200 + 300 + 256, 160, 3 * act, rs, at, al, ov}},
      // Head alone pays for its own copy of the shared matrix.
      {3, 4, {1000, 100, act, 0, 0, al, 0}},
      {2, 4, {300 + 1000, 140, 2 * act, rs, at, al, ov}},
      // Embedding alone: one activation, no layer terms.
      {0, 1, {1000, 0, act, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "[" << c.start << ", " << c.end << ")");
    EXPECT_EQ(est.range(c.start, c.end), c.want);
  }
  // Without an adapter on the head the plain logits apply.
  const QloraEstimate plain(hybrid_arch(), {}, {}, 10);
  EXPECT_EQ(plain.range(3, 4).logits, plain.logits_bytes);
}

TEST(QloraEstimate, SaturatesAtTheLimits) {
  ArchSpec a = hybrid_arch();
  a.hidden_dim = std::numeric_limits<uint32_t>::max();
  a.vocab_size = std::numeric_limits<uint32_t>::max();
  const QloraEstimate est(a, std::vector<uint64_t>{kMax, kMax, 1, kMax},
                          std::vector<uint64_t>{kMax, 0, 0, 0}, kMax);
  EXPECT_EQ(est.activation_bytes, kMax);
  EXPECT_EQ(est.recurrent_state_bytes, kMax);
  EXPECT_EQ(est.attention_bytes, kMax / 100);  // the saturated product, then divided
  EXPECT_EQ(est.logits_bytes, 23 * uint64_t{0xFFFFFFFF} * 256);
  EXPECT_EQ(est.overhead_bytes, kMax);
  EXPECT_EQ(est.adapter_bytes[0], kMax);
  const QloraBytes all = est.range(0, 4);
  EXPECT_EQ(all.weight_bytes, kMax);
  EXPECT_EQ(all.adapter, kMax);
  EXPECT_EQ(all.activations, kMax);
  EXPECT_EQ(est.range(2, 3).weight_bytes, 1u);
}

}  // namespace
}  // namespace quorvane::models
