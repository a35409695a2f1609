// Weight exchange and LoRA blobs of the composed stage.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "backend/composed/params.h"
#include "backend/composed/stage.h"
#include "backend/composed/test_util.h"

namespace quorvane::backend::composed {
namespace {

using protocol::OptimizerRule;
using testing::adamw;
using testing::batch;
using testing::tiny_gpt2;
using testing::tiny_llama;
using testing::whole;
using testing::with_rule;

LossInputs ce(const testing::Batch& b) { return LossInputs{.targets = b.targets}; }

void expect_bit_equal(const std::vector<BlockParams>& a, const std::vector<BlockParams>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t j = 0; j < a.size(); ++j) {
    ASSERT_EQ(a[j].tensors.size(), b[j].tensors.size()) << "block " << j;
    for (size_t k = 0; k < a[j].tensors.size(); ++k) {
      const auto& x = a[j].tensors[k];
      const auto& y = b[j].tensors[k];
      ASSERT_EQ(x.name, y.name);
      EXPECT_EQ(x.shape, y.shape) << x.name;
      const auto& xv = std::get<std::vector<float>>(x.payload);
      const auto& yv = std::get<std::vector<float>>(y.payload);
      ASSERT_EQ(xv.size(), yv.size()) << x.name;
      EXPECT_EQ(0, std::memcmp(xv.data(), yv.data(), xv.size() * 4)) << x.name;
    }
  }
}

bool has(const BlockParams& p, std::string_view name) { return p.get(name) != nullptr; }

TEST(ComposedExchange, ExportThenLoadIsBitExactWithOptimiserState) {
  for (auto rule : {OptimizerRule::kAdamW, OptimizerRule::kMuon, OptimizerRule::kSpartaNag}) {
    for (const auto& spec : {tiny_gpt2(), tiny_llama()}) {
      auto a = whole(spec, 1), b = whole(spec, 2);
      const auto bt = batch(spec.vocab_size);
      const auto cfg = with_rule(rule, rule == OptimizerRule::kSpartaNag ? 0.1f : 0.01f);
      for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(
            a->train_step(bt.ids, bt.rows, bt.cols, cfg, LossKind::cross_entropy(), ce(bt)));
      }
      auto bytes = a->snapshot_shard();
      ASSERT_TRUE(bytes) << bytes.error().message();
      ASSERT_TRUE(b->restore_shard(*bytes));
      EXPECT_EQ(b->opt_step(), a->opt_step());
      auto pa = a->export_named_params(), pb = b->export_named_params();
      ASSERT_TRUE(pa && pb);
      expect_bit_equal(*pa, *pb);
      if (rule == OptimizerRule::kAdamW) {
        EXPECT_TRUE(has((*pa)[0], "__adam_step__"));
        EXPECT_TRUE(has((*pa)[1], "attn.wq.w.adam_m"));
      }
      if (rule == OptimizerRule::kMuon) {
        EXPECT_TRUE(has((*pa)[1], "attn.wq.w.mom"));
      }
      if (rule == OptimizerRule::kSpartaNag) {
        EXPECT_TRUE(has((*pa)[1], "attn.wq.w.mom"));
      }
      // Both continue identically.
      auto sa = a->train_step(bt.ids, bt.rows, bt.cols, cfg, LossKind::cross_entropy(), ce(bt));
      auto sb = b->train_step(bt.ids, bt.rows, bt.cols, cfg, LossKind::cross_entropy(), ce(bt));
      ASSERT_TRUE(sa && sb);
      EXPECT_EQ(sa->loss, sb->loss);
      expect_bit_equal(*a->export_named_params(), *b->export_named_params());
    }
  }
}

TEST(ComposedExchange, NamesFollowTheBlockLayout) {
  auto gpt = whole(tiny_gpt2());
  auto p = gpt->export_named_params();
  ASSERT_TRUE(p);
  EXPECT_TRUE(has((*p)[0], "tok_embed") && has((*p)[0], "pos_embed"));
  EXPECT_FALSE(has((*p)[0], "__adam_step__"));
  EXPECT_TRUE(has((*p)[1], "attn.wq.b") && has((*p)[1], "norm1.beta") && has((*p)[1], "mlp.fc1.w"));
  EXPECT_TRUE(has((*p)[3], "lm_head.b"));
  auto llama = whole(tiny_llama());
  auto q = llama->export_named_params();
  EXPECT_FALSE(has((*q)[0], "pos_embed"));
  EXPECT_FALSE(has((*q)[1], "attn.wq.b"));
  EXPECT_TRUE(has((*q)[1], "mlp.gate_proj.w") && has((*q)[1], "mlp.down_proj.w"));
  EXPECT_FALSE(has((*q)[3], "lm_head.b"));
}

TEST(ComposedExchange, FailedLoadPoisonsUntilAGoodLoad) {
  auto spec = tiny_gpt2(2);
  auto st = whole(spec);
  auto good = st->export_named_params();
  ASSERT_TRUE(good);
  auto short_list = *good;
  short_list.pop_back();
  auto r = st->load_named_params(short_list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "backend i/o: named-param shard has 3 blocks, stage owns 4");
  EXPECT_TRUE(st->health().is_clear());

  auto bad = *good;
  auto& t = bad[2].tensors[0];
  std::get<std::vector<float>>(t.payload).push_back(1.0f);
  auto r2 = st->load_named_params(bad);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "backend i/o: param `norm1.gamma` length 17 ≠ expected 16");
  auto ex = st->export_named_params();
  ASSERT_FALSE(ex);
  EXPECT_NE(ex.error().message().find("so `export_named_params` is refused"), std::string::npos);
  EXPECT_NE(ex.error().message().find("Failing load: load_named_params: "), std::string::npos);
  const auto b = batch(spec.vocab_size);
  EXPECT_FALSE(st->train_step(b.ids, b.rows, b.cols, adamw(), LossKind::cross_entropy(), ce(b)));
  ASSERT_TRUE(st->load_named_params(*good));
  EXPECT_TRUE(st->health().is_clear());
  EXPECT_TRUE(st->train_step(b.ids, b.rows, b.cols, adamw(), LossKind::cross_entropy(), ce(b)));
}

TEST(ComposedExchange, TiedHeadIsRebuiltFromAHeadlessSet) {
  auto spec = tiny_llama();
  spec.tie_word_embeddings = true;
  auto a = whole(spec, 1), b = whole(spec, 2);
  auto p = a->export_named_params();
  ASSERT_TRUE(p);
  auto& head = p->back().tensors;
  std::erase_if(head, [](const NamedTensor& t) { return t.name.starts_with("lm_head.w"); });
  ASSERT_TRUE(b->load_named_params(*p));
  EXPECT_EQ(std::get<cpu::LmHead>(b->blocks().back()).lm_head.weight,
            std::get<cpu::LmHead>(a->blocks().back()).lm_head.weight);
}

TEST(ComposedExchange, HybridLayerLoadsAndTrains) {
  auto spec = tiny_llama(2);
  spec.blocks[0].attention = models::AttentionKind::kGatedDeltaNet;
  spec.linear_attn = models::LinearAttnSpec{2, 1, 4, 4, 3};
  spec.attn_output_gate = true;  // layer 1: full attention with its gate
  auto st = ComposedStage::build_at(3, spec, 0, 4, 32);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(std::holds_alternative<components::HybridBlock>((*st)->blocks()[1]));
  ASSERT_TRUE(std::holds_alternative<components::HybridBlock>((*st)->blocks()[2]));
  // Fill every tensor the blocks export with small seeded values.
  auto p = (*st)->export_named_params();
  ASSERT_TRUE(p);
  uint32_t state = 12345;
  for (auto& blk : *p) {
    for (auto& t : blk.tensors) {
      size_t n = 1;
      for (uint32_t d : t.shape) n *= d;
      auto& vals = std::get<std::vector<float>>(t.payload);
      vals.resize(n);
      for (auto& v : vals) {
        state = state * 1664525u + 1013904223u;
        v = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.4f;
      }
    }
  }
  auto loaded = (*st)->load_named_params(*p);
  ASSERT_TRUE(loaded) << loaded.error().message();
  const auto b = batch(spec.vocab_size);
  std::vector<float> losses;
  for (int i = 0; i < 5; ++i) {
    auto s =
        (*st)->train_step(b.ids, b.rows, b.cols, adamw(2e-2f), LossKind::cross_entropy(), ce(b));
    ASSERT_TRUE(s) << s.error().message();
    losses.push_back(s->loss);
  }
  EXPECT_LT(losses.back(), losses.front());
  // Export then load of the trained hybrid stage is bit-exact.
  auto again = (*st)->export_named_params();
  auto other = ComposedStage::build_at(4, spec, 0, 4, 32);
  ASSERT_TRUE((*other)->load_named_params(*again));
  expect_bit_equal(*again, *(*other)->export_named_params());

  // A stray momentum on the gated-delta decay vector is refused.
  auto stray = *again;
  stray[1].tensors.push_back(NamedTensor::make("linear.A_log.mom", {2}, {0.0f, 0.0f}));
  auto r = (*other)->load_named_params(stray);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "backend i/o: CPU GDN `linear.A_log` has no persistent momentum");
}

// ---- LoRA ----

std::vector<uint8_t> u32le(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

TEST(ComposedLora, SlotsAreNamedByGlobalLayer) {
  auto spec = tiny_gpt2(16);
  auto st = ComposedStage::build_at(1, spec, 13, 18, 64);
  ASSERT_TRUE(st);
  auto slots = (*st)->lora_slots_mut();
  ASSERT_EQ(slots.size(), 4u * 6 + 1);
  EXPECT_EQ(slots[0].name, "blocks.12.full.q_proj_lora");
  EXPECT_EQ(slots[4].name, "blocks.12.ffn.fc1_lora");
  EXPECT_EQ(slots[6].name, "blocks.13.full.q_proj_lora");
  EXPECT_EQ(slots.back().name, "head_lora");
  auto llama = whole(tiny_llama(1));
  auto ls = llama->lora_slots_mut();
  ASSERT_EQ(ls.size(), 8u);
  EXPECT_EQ(ls[0].name, "blocks.0.full.q_proj_lora");
  EXPECT_EQ(ls[4].name, "blocks.0.ffn.gate_lora");
  EXPECT_EQ(ls[6].name, "blocks.0.ffn.fc2_lora");
}

TEST(ComposedLora, TrainedAdaptersRoundTripThroughTheBlob) {
  auto spec = tiny_llama();
  auto a = whole(spec, 4), b = whole(spec, 4);
  LoraConfig cfg{
      .rank = 2, .alpha = 4.0f, .train_attn = true, .train_mlp = true, .train_unembed = true};
  ASSERT_TRUE(a->enable_lora(cfg));
  ASSERT_TRUE(b->enable_lora(cfg));
  const auto base = a->export_named_params();
  const auto bt = batch(spec.vocab_size);
  std::vector<float> losses;
  for (int i = 0; i < 4; ++i) {
    auto s =
        a->train_step(bt.ids, bt.rows, bt.cols, adamw(5e-2f), LossKind::cross_entropy(), ce(bt));
    ASSERT_TRUE(s);
    losses.push_back(s->loss);
  }
  EXPECT_LT(losses.back(), losses.front());
  // Only the adapters trained: the base weights did not move.
  const auto now = a->export_named_params();
  for (size_t j = 0; j < base->size(); ++j) {
    for (size_t k = 0; k < (*base)[j].tensors.size(); ++k) {
      if ((*base)[j].tensors[k].name.find(".adam_") != std::string::npos) continue;
      EXPECT_EQ(std::get<std::vector<float>>((*base)[j].tensors[k].payload),
                std::get<std::vector<float>>((*now)[j].tensors[k].payload))
          << (*base)[j].tensors[k].name;
    }
  }
  auto blob = a->snapshot_lora();
  ASSERT_TRUE(blob);
  EXPECT_EQ((*blob)[0], 0x41);
  auto parsed = a->parse_lora_blob(*blob);
  ASSERT_TRUE(parsed);
  auto slots = a->lora_slots_mut();
  ASSERT_EQ(parsed->size(), slots.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    ASSERT_TRUE((*parsed)[i].has_value());
    EXPECT_EQ((*parsed)[i]->a, slots[i].linear->lora->a);
    EXPECT_EQ((*parsed)[i]->b, slots[i].linear->lora->b);
    EXPECT_EQ((*parsed)[i]->scale, slots[i].linear->lora->scale);
    EXPECT_EQ((*parsed)[i]->rank, 2u);
  }
  ASSERT_TRUE(b->restore_lora_trainable(*blob));
  EXPECT_EQ(*b->snapshot_lora(), *blob);
  auto sa = a->train_step(bt.ids, bt.rows, bt.cols, adamw(), LossKind::cross_entropy(), ce(bt));
  (void)b->reset_optimizer();
  (void)a->reset_optimizer();
  EXPECT_EQ(a->opt_step(), 0u);
  ASSERT_TRUE(sa);
}

TEST(ComposedLora, EnableRefusalsComeBeforeAnyChange) {
  auto spec = tiny_llama();
  spec.tie_word_embeddings = true;
  auto st = whole(spec);
  auto r0 = st->enable_lora(LoraConfig{
      .rank = 0, .alpha = 1, .train_attn = true, .train_mlp = false, .train_unembed = true});
  ASSERT_FALSE(r0);
  EXPECT_EQ(r0.error().message(), "backend i/o: LoraConfig.rank must be >= 1");
  auto r1 = st->enable_lora(LoraConfig{
      .rank = 1, .alpha = 1, .train_attn = true, .train_mlp = false, .train_unembed = true});
  ASSERT_FALSE(r1);
  EXPECT_NE(r1.error().message().find("weight-tied model"), std::string::npos);
  EXPECT_FALSE(std::get<cpu::Embedding>(st->blocks().front()).frozen);
  auto none = st->snapshot_lora();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "backend i/o: snapshot_lora: no LoRA adapters attached (train one first)");
}

TEST(ComposedLora, MalformedBlobsAreRefusedAndChangeNothing) {
  auto spec = tiny_gpt2(1);
  auto st = whole(spec);
  ASSERT_TRUE(st->enable_lora(LoraConfig{
      .rank = 1, .alpha = 2, .train_attn = true, .train_mlp = false, .train_unembed = false}));
  auto blob = *st->snapshot_lora();
  const auto snap = blob;
  auto msg = [&](std::vector<uint8_t> bytes) {
    auto r = st->parse_lora_blob(bytes);
    EXPECT_FALSE(r);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(msg({0x41, 0x52, 0x4F}), "backend i/o: lora shard truncated");
  auto v2 = blob;
  v2[4] = 2;
  EXPECT_EQ(msg(v2), "backend i/o: LORA adapter blob: version mismatch");
  auto count = blob;
  count[8] = 9;
  EXPECT_EQ(msg(count), "shape mismatch: expected [9], got [7]");
  auto cut = blob;
  cut.pop_back();
  EXPECT_EQ(msg(cut), "backend i/o: lora shard truncated");
  auto extra = blob;
  extra.push_back(0);
  EXPECT_EQ(msg(extra), "backend i/o: LORA adapter blob: trailing bytes");
  // First slot: flag at 12, rank 13, in 17, out 21, scale 25, A from 29.
  auto nan = blob;
  const auto q = u32le(std::bit_cast<uint32_t>(std::numeric_limits<float>::quiet_NaN()));
  std::copy(q.begin(), q.end(), nan.begin() + 29);
  EXPECT_EQ(msg(nan), "backend i/o: lora adapter: a non-finite weight");
  auto width = blob;
  width[21] = 17;
  EXPECT_EQ(msg(width), "shape mismatch: expected [16, 16], got [16, 17]");
  // A huge rank never allocates past the bytes present.
  auto huge = blob;
  const auto big = u32le(0xFFFFFFFFu);
  std::copy(big.begin(), big.end(), huge.begin() + 13);
  EXPECT_EQ(msg(huge), "backend i/o: lora shard truncated");
  // Present flag 2 means no adapter and takes one byte.
  std::vector<uint8_t> empty = u32le(0x4C4F5241);
  for (uint32_t v : {1u, 7u}) {
    auto w = u32le(v);
    empty.insert(empty.end(), w.begin(), w.end());
  }
  for (int i = 0; i < 7; ++i) empty.push_back(2);
  auto ok = st->parse_lora_blob(empty);
  ASSERT_TRUE(ok);
  for (const auto& a : *ok) EXPECT_FALSE(a.has_value());
  // restore_lora_trainable demands the magic.
  auto short_blob = st->restore_lora_trainable(std::vector<uint8_t>{1, 2, 3});
  ASSERT_FALSE(short_blob);
  EXPECT_EQ(short_blob.error().message(),
            "backend i/o: restore_lora_trainable: unrecognized adapter format (leading word "
            "none, under 4 bytes); this stage resumes only from the LORA blob it wrote (magic "
            "0x4c4f5241)");
  auto wrong = blob;
  wrong[0] = 2;
  wrong[1] = wrong[2] = wrong[3] = 0;
  auto w = st->restore_lora_trainable(wrong);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message().find("(leading word 0x00000002)"), std::string::npos);
  EXPECT_EQ(*st->snapshot_lora(), snap);
}

}  // namespace
}  // namespace quorvane::backend::composed

namespace quorvane::backend::composed {
namespace {

TEST(ComposedExchange, ParameterSubsetsReadAndPatchTheFlatView) {
  auto spec = testing::tiny_gpt2(1);
  auto st = testing::whole(spec);
  // Block 1 flat view: norm1.gamma (16) then norm1.beta (16) then attn.wq.w ...
  const auto count = st->layer_param_count(1);
  ASSERT_TRUE(count);
  auto& t = std::get<cpu::TransformerBlock>(st->blocks()[1]);
  const float wq0 = t.attn.wq.weight[0];
  const std::vector<uint32_t> idx{0, 32, static_cast<uint32_t>(*count - 1)};
  auto got = st->get_param_subset(1, idx);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[1], wq0);
  EXPECT_TRUE(st->get_param_subset(1, {})->empty());
  auto over = st->get_param_subset(1, std::vector<uint32_t>{static_cast<uint32_t>(*count)});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            fmt::format("backend i/o: param index {} out of range (layer has {} params)", *count,
                        *count));
  EXPECT_EQ(st->get_param_subset(9, idx).error().message(), "backend i/o: layer 9 not in stage");
  // One bad index among good ones changes nothing.
  auto bad = st->set_param_subset(1, std::vector<uint32_t>{32, static_cast<uint32_t>(*count)},
                                  std::vector<float>{5.0f, 6.0f});
  ASSERT_FALSE(bad);
  EXPECT_EQ(t.attn.wq.weight[0], wq0);
  EXPECT_EQ(st->set_param_subset(1, idx, std::vector<float>{1.0f}).error().message(),
            "backend i/o: indices/values length mismatch: 3 vs 1");
  ASSERT_TRUE(st->set_param_subset(1, std::vector<uint32_t>{32}, std::vector<float>{5.0f}));
  EXPECT_EQ(t.attn.wq.weight[0], 5.0f);
}

TEST(ComposedExchange, TieWeightOnlyOnTiedModels) {
  auto spec = testing::tiny_llama();
  auto untied = testing::whole(spec);
  const auto before = std::get<cpu::Embedding>(untied->blocks().front()).tok;
  untied->set_tie_weight(std::vector<float>(before.size(), 1.0f));
  EXPECT_EQ(std::get<cpu::Embedding>(untied->blocks().front()).tok, before);
  spec.tie_word_embeddings = true;
  auto tied = testing::whole(spec);
  tied->set_tie_weight(std::vector<float>(before.size(), 0.5f));
  EXPECT_EQ(std::get<cpu::LmHead>(tied->blocks().back()).lm_head.weight,
            std::vector<float>(before.size(), 0.5f));
  // The last stage of a tied pipeline takes the table transposed.
  auto last = ComposedStage::build_at(1, spec, 2, 4, 64);
  ASSERT_TRUE(last);
  std::vector<float> table(spec.vocab_size * spec.hidden_dim);
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i);
  (*last)->set_tie_weight(table);
  const auto& w = std::get<cpu::LmHead>((*last)->blocks().back()).lm_head.weight;
  EXPECT_EQ(w[1 * spec.vocab_size + 2], table[2 * spec.hidden_dim + 1]);
}

TEST(ComposedServe, ServeOnlyStagesRefuseHostWork) {
  auto spec = testing::tiny_gpt2();
  auto st = ComposedStage::build_native_serve(spec);
  ASSERT_TRUE(st);
  EXPECT_TRUE((*st)->serve_only());
  EXPECT_TRUE((*st)->blocks().empty());
  auto r = (*st)->optimizer_step(testing::adamw());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "serve-only stage: `optimizer_step` needs host weights, which this stage does not "
            "hold");
  EXPECT_TRUE((*st)->forward(Tensor{}).error().is<BackendError::ServeOnly>());
  EXPECT_TRUE((*st)->export_named_params().error().is<BackendError::ServeOnly>());
  EXPECT_TRUE((*st)->reset_optimizer().error().is<BackendError::ServeOnly>());
  auto dsa = spec;
  dsa.dsa = models::DsaSpec{};
  auto refused = ComposedStage::build_native_serve(dsa);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "backend i/o: DSA execution is not implemented; ordinary MLA would ignore the indexer");
}

TEST(ComposedServe, InferConfigChecksServingWeightsAgainstTheWholeModel) {
  auto spec = testing::tiny_llama(2);
  spec.blocks[1].moe = models::MoeConfig{2, 1};
  auto st = ComposedStage::build_at(1, spec, 0, 2, 64);  // the expert layer is elsewhere
  ASSERT_TRUE(st);
  InferConfig plain;
  ASSERT_TRUE((*st)->set_infer_config(plain));
  InferConfig declared;
  declared.weights.state = WeightsSetting::State::kDeclared;
  declared.kv_window = 7;
  auto r = (*st)->set_infer_config(declared);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("serving weights do not fit this model "
                                     "(missing-expert-precision)"),
            std::string::npos);
  EXPECT_FALSE((*st)->infer_cfg().kv_window.has_value());
  declared.weights.weights.expert_precision = protocol::ServingPrecision::kBf16;
  ASSERT_TRUE((*st)->set_infer_config(declared));
  EXPECT_EQ((*st)->infer_cfg().kv_window, 7u);
}

}  // namespace
}  // namespace quorvane::backend::composed
