#include "backend/composed/stage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "backend/composed/params.h"
#include "backend/composed/test_util.h"

namespace quorvane::backend::composed {
namespace {

using testing::adamw;
using testing::batch;
using testing::tiny_gpt2;
using testing::tiny_llama;
using testing::whole;
using testing::with_rule;

// Every exported tensor of a stage, concatenated per block.
std::vector<BlockParams> params_of(ComposedStage& st) {
  auto p = st.export_named_params();
  EXPECT_TRUE(p.has_value());
  return p ? std::move(*p) : std::vector<BlockParams>{};
}

void expect_same_params(const std::vector<BlockParams>& a, const std::vector<BlockParams>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t j = 0; j < a.size(); ++j) {
    ASSERT_EQ(a[j].tensors.size(), b[j].tensors.size()) << "block " << j;
    for (size_t k = 0; k < a[j].tensors.size(); ++k) {
      const auto& x = a[j].tensors[k];
      const auto& y = b[j].tensors[k];
      EXPECT_EQ(x.name, y.name);
      EXPECT_EQ(x.shape, y.shape) << x.name;
      const auto& xv = std::get<std::vector<float>>(x.payload);
      const auto& yv = std::get<std::vector<float>>(y.payload);
      ASSERT_EQ(xv.size(), yv.size()) << x.name;
      EXPECT_EQ(0, std::memcmp(xv.data(), yv.data(), xv.size() * 4)) << x.name;
    }
  }
}

TEST(ComposedStageBuild, WholeModelBlocksInOrder) {
  auto spec = tiny_gpt2(3);
  auto st = whole(spec);
  ASSERT_TRUE(st);
  ASSERT_EQ(st->blocks().size(), 5u);
  EXPECT_TRUE(std::holds_alternative<cpu::Embedding>(st->blocks().front()));
  EXPECT_TRUE(std::holds_alternative<cpu::LmHead>(st->blocks().back()));
  for (size_t j = 1; j < 4; ++j) {
    EXPECT_TRUE(std::holds_alternative<cpu::TransformerBlock>(st->blocks()[j]));
  }
  EXPECT_FALSE(st->hybrid_ctx().has_value());
  EXPECT_TRUE(st->health().is_clear());

  auto empty = ComposedStage::build_at(1, spec, 3, 3, 64);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "backend i/o: empty layer_range 3..3");
}

TEST(ComposedStageBuild, MiddleStageHoldsOnlyItsLayers) {
  auto spec = tiny_gpt2(4);
  auto mid = ComposedStage::build_at(9, spec, 3, 5, 64);
  ASSERT_TRUE(mid);
  EXPECT_EQ((*mid)->first_layer(), 2u);
  ASSERT_EQ((*mid)->blocks().size(), 2u);
  EXPECT_FALSE((*mid)->owns_lm_head());
  // The layer at protocol index 3 draws the same weights in any range.
  auto full = whole(spec, 9);
  auto a = params_of(**mid);
  auto b = params_of(*full);
  expect_same_params({a[0], a[1]}, {b[3], b[4]});
}

TEST(ComposedStageBuild, SameSeedSameWeightsOtherSeedOtherWeights) {
  auto spec = tiny_llama();
  auto a = whole(spec, 5), b = whole(spec, 5), c = whole(spec, 6);
  expect_same_params(params_of(*a), params_of(*b));
  auto pa = params_of(*a), pc = params_of(*c);
  EXPECT_NE(std::get<std::vector<float>>(pa[1].tensors[2].payload),
            std::get<std::vector<float>>(pc[1].tensors[2].payload));
}

TEST(ComposedStageBuild, TiedHeadIsTheTransposedTable) {
  auto spec = tiny_llama();
  spec.tie_word_embeddings = true;
  auto st = whole(spec);
  ASSERT_TRUE(st->tied());
  const auto& e = std::get<cpu::Embedding>(st->blocks().front());
  const auto& h = std::get<cpu::LmHead>(st->blocks().back());
  const size_t V = spec.vocab_size, D = spec.hidden_dim;
  for (size_t v = 0; v < V; ++v) {
    for (size_t d = 0; d < D; ++d) ASSERT_EQ(h.lm_head.weight[d * V + v], e.tok[v * D + d]);
  }
  auto no_head = ComposedStage::build_at(1, spec, 0, 2, 64);
  ASSERT_TRUE(no_head);
  EXPECT_FALSE((*no_head)->tied());
}

TEST(ComposedStageBuild, RefusalsNameTheirCause) {
  auto spec = tiny_gpt2(3);
  spec.value_embeddings = models::ValueEmbeddingConfig{};
  spec.value_embeddings->layers = {2, 2};
  auto dup = ComposedStage::build_at(1, spec, 0, 5, 64);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "backend i/o: duplicate value-embedding layer 2");
  spec.value_embeddings->layers = {3};
  auto outside = ComposedStage::build_at(1, spec, 0, 5, 64);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "backend i/o: value-embedding layer 3 is outside 0..3");

  auto sparse = tiny_gpt2(2);
  sparse.blocks[1].attention = models::AttentionKind::kLearnedSparse;
  auto ls = ComposedStage::build_at(1, sparse, 0, 4, 64);
  ASSERT_FALSE(ls);
  EXPECT_TRUE(ls.error().is<BackendError::Unimplemented>());

  auto gdn = tiny_llama(1);
  gdn.blocks[0].attention = models::AttentionKind::kGatedDeltaNet;
  auto g = ComposedStage::build_at(1, gdn, 1, 2, 64);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "backend i/o: qwen35: linear_attn spec missing");

  auto v4 = tiny_llama(2);
  v4.blocks[1].attention = models::AttentionKind::kDeepseekV4;
  auto shell = ComposedStage::build_at(1, v4, 0, 2, 64);
  ASSERT_TRUE(shell);
  EXPECT_TRUE((*shell)->blocks().empty());
}

TEST(ComposedStageBuild, HybridStageKeepsItsContextAndRefusesUnloadedTraining) {
  auto spec = tiny_llama(1);
  spec.blocks[0].attention = models::AttentionKind::kGatedDeltaNet;
  spec.linear_attn = models::LinearAttnSpec{2, 1, 4, 4, 3};
  auto st = ComposedStage::build_at(3, spec, 1, 2, 128);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ((*st)->hybrid_ctx(), 128u);
  Tensor x{.shape = {1, 3, 16}, .data = std::vector<float>(48, 0.1f), .token_ids = {}};
  auto y = (*st)->forward(x);
  ASSERT_FALSE(y);
  EXPECT_EQ(y.error().message(),
            "backend i/o: hybrid layer 0 holds no weights; load its parameters before training");
  EXPECT_EQ(composed::hybrid_rotary_width(spec), 4u);
  spec.partial_rotary_factor = 0.3f;
  spec.head_dim = 10;
  EXPECT_EQ(composed::hybrid_rotary_width(spec), 2u);
}

}  // namespace
}  // namespace quorvane::backend::composed
