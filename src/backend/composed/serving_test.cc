// Host serving of a composed stage: cached prefill and decode against a full
// recompute, row independence, prefix retention, capabilities and serving
// adapters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "backend/composed/stage.h"
#include "backend/composed/test_util.h"
#include "backend/formats/shard_wire.h"

namespace quorvane::backend::composed {
namespace {

Tensor tokens(const std::vector<uint32_t>& ids, uint32_t b = 1) {
  Tensor x{.shape = {b, static_cast<uint32_t>(ids.size() / b)}, .data = {}, .token_ids = {}};
  for (uint32_t id : ids) x.data.push_back(static_cast<float>(id));
  return x;
}

// Last-position logits of `ids` computed from scratch on a fresh stage.
std::vector<float> recompute(const models::ArchSpec& spec, const std::vector<uint32_t>& ids) {
  auto st = testing::whole(spec, 11);
  auto out = st->infer_prefill(tokens(ids));
  EXPECT_TRUE(out) << out.error().message();
  return out ? out->data : std::vector<float>{};
}

void expect_close(const std::vector<float>& a, const std::vector<float>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 2e-5f) << i;
}

std::vector<uint32_t> prompt(uint32_t vocab, uint32_t salt, size_t n) {
  std::vector<uint32_t> p;
  for (size_t i = 0; i < n; ++i) p.push_back(static_cast<uint32_t>((i * 5 + salt) % vocab));
  return p;
}

TEST(ComposedServing, PrefillAndDecodeEqualAFullRecompute) {
  for (const auto& spec : {testing::tiny_gpt2(), testing::tiny_llama()}) {
    auto st = testing::whole(spec, 11);
    auto seq = prompt(spec.vocab_size, 3, 5);
    // Row 2 of a four-row cache, then three decode steps at its positions.
    auto first = st->infer_prefill_row(tokens(seq), 2, 4);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->shape, (std::vector<uint32_t>{1, spec.vocab_size}));
    expect_close(first->data, recompute(spec, seq));
    for (uint32_t next : {4u, 9u, 1u}) {
      const std::vector<size_t> rows{2}, pos{seq.size()};
      seq.push_back(next);
      auto step = st->infer_decode_rows(tokens({next}), rows, pos, 4);
      ASSERT_TRUE(step) << step.error().message();
      expect_close(step->data, recompute(spec, seq));
    }
    // The single-request path continues where its prefill ended.
    auto single = testing::whole(spec, 11);
    auto p = single->infer_prefill(tokens({seq[0], seq[1], seq[2]}));
    ASSERT_TRUE(p);
    for (size_t i = 3; i < seq.size(); ++i) {
      auto d = single->infer_decode(tokens({seq[i]}));
      ASSERT_TRUE(d) << d.error().message();
      expect_close(d->data,
                   recompute(spec, std::vector<uint32_t>(seq.begin(), seq.begin() + i + 1)));
    }
  }
}

TEST(ComposedServing, RowsAreIndependent) {
  const auto spec = testing::tiny_llama();
  auto st = testing::whole(spec, 11);
  auto a = prompt(spec.vocab_size, 1, 4), b = prompt(spec.vocab_size, 7, 4);
  // Two rows prefilled in one call (the rows need not be contiguous).
  std::vector<uint32_t> both = a;
  both.insert(both.end(), b.begin(), b.end());
  const std::vector<size_t> rows{1, 3};
  auto pre = st->infer_prefill_rows(tokens(both, 2), rows, 4);
  ASSERT_TRUE(pre) << pre.error().message();
  EXPECT_EQ(pre->shape, (std::vector<uint32_t>{2, spec.vocab_size}));
  // A batched decode at different positions: row 3 has dropped to 2 tokens.
  EXPECT_EQ(st->retain_prefix_row(3, 2), 2u);
  const std::vector<size_t> pos{4, 2};
  auto dec = st->infer_decode_rows(tokens({5, 6}, 2), rows, pos, 4);
  ASSERT_TRUE(dec) << dec.error().message();
  a.push_back(5);
  std::vector<uint32_t> b2{b[0], b[1], 6};
  const size_t V = spec.vocab_size;
  expect_close({dec->data.begin(), dec->data.begin() + V}, recompute(spec, a));
  expect_close({dec->data.begin() + V, dec->data.end()}, recompute(spec, b2));
  // Resetting row 1 leaves row 3 as it was.
  st->reset_inference_row(1);
  const std::vector<size_t> r3{3}, p3{3};
  auto more = st->infer_decode_rows(tokens({2}), r3, p3, 4);
  ASSERT_TRUE(more);
  b2.push_back(2);
  expect_close(more->data, recompute(spec, b2));
  // A row beyond the cache keeps nothing.
  EXPECT_EQ(st->retain_prefix_row(9, 3), 0u);
}

TEST(ComposedServing, PrefillRowsRefusesAMismatchedBatch) {
  auto st = testing::whole(testing::tiny_llama(), 11);
  const std::vector<size_t> rows{4, 9};
  auto r = st->infer_prefill_rows(tokens({1, 2, 3, 4, 5, 6, 7, 8, 9}, 3), rows, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "backend i/o: infer_prefill_rows: input batch must match rows");
}

TEST(ComposedServing, CapabilitiesFollowTheBlocks) {
  auto dense = testing::whole(testing::tiny_llama(), 1);
  const auto caps = dense->serve_caps();
  EXPECT_EQ(caps.max_rows, std::numeric_limits<size_t>::max());
  EXPECT_EQ(caps.rows, RowExec::kBatched);
  EXPECT_TRUE(caps.prefill_at && caps.prefix_retention && caps.scoring && caps.media_splice);
  EXPECT_FALSE(caps.pipelined_greedy_decode);
  EXPECT_EQ(caps.max_positions, std::optional<size_t>{16});
  EXPECT_TRUE(caps.validate());
  EXPECT_EQ(dense->max_infer_batch(), std::numeric_limits<size_t>::max());
  EXPECT_TRUE(dense->supports_prefill_at());
  // A body stage (no head) scores nothing.
  auto spec = testing::tiny_llama();
  auto body = ComposedStage::build_at(1, spec, 0, spec.num_blocks + 1, 64);
  ASSERT_TRUE(body);
  EXPECT_FALSE((*body)->serve_caps().scoring);
  std::vector<PipelinedToken> out;
  const std::vector<size_t> rows{0}, pos{0};
  auto r = dense->infer_decode_rows_pipelined_greedy(rows, pos, {}, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "backend i/o: infer_decode_rows_pipelined_greedy: no native decoder supports the "
            "pipelined path");
}

TEST(ComposedServing, RetainPrefixKeepsTheCachedStart) {
  const auto spec = testing::tiny_llama();
  auto st = testing::whole(spec, 11);
  auto seq = prompt(spec.vocab_size, 2, 6);
  ASSERT_TRUE(st->infer_prefill(tokens(seq)));
  EXPECT_EQ(st->retain_prefix(10), 6u);
  EXPECT_EQ(st->retain_prefix(3), 3u);
  // Decoding the fourth token again reproduces the prompt's logits at 4.
  auto d = st->infer_decode(tokens({seq[3]}));
  ASSERT_TRUE(d);
  expect_close(d->data, recompute(spec, {seq[0], seq[1], seq[2], seq[3]}));
  EXPECT_EQ(st->retain_prefix(0), 0u);
}

TEST(ComposedServing, TiedWeightIsTheEmbeddingTable) {
  auto spec = testing::tiny_llama();
  spec.tie_word_embeddings = true;
  auto st = testing::whole(spec, 3);
  auto w = st->tie_weight();
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, std::get<cpu::Embedding>(st->blocks().front()).tok);
  // The head-only end transposes its projection back into that layout.
  auto tail = ComposedStage::build_at(3, spec, spec.num_blocks + 1, spec.num_blocks + 2, 64);
  ASSERT_TRUE(tail);
  auto& head = std::get<cpu::LmHead>((*tail)->blocks().back());
  for (size_t i = 0; i < head.lm_head.weight.size(); ++i) head.lm_head.weight[i] = float(i);
  auto t = (*tail)->tie_weight();
  ASSERT_TRUE(t);
  const size_t H = spec.hidden_dim, V = spec.vocab_size;
  EXPECT_EQ((*t)[1 * H + 2], head.lm_head.weight[2 * V + 1]);
  spec.tie_word_embeddings = false;
  EXPECT_FALSE(testing::whole(spec, 3)->tie_weight());
}

TEST(ComposedServing, AZeroKvWindowStillDecodes) {
  const auto spec = testing::tiny_llama();
  auto st = testing::whole(spec, 11);
  st->set_infer_kv_window(0);
  for (const auto& b : st->blocks()) {
    if (const auto* t = std::get_if<cpu::TransformerBlock>(&b)) {
      EXPECT_EQ(t->attn.kv_capacity, 1u);
    }
  }
  const std::vector<size_t> rows{0}, pos{0};
  EXPECT_TRUE(st->infer_decode_rows(tokens({3}), rows, pos, 1));
}

TEST(ComposedServing, PlansRunRowByRowOnTheHost) {
  const auto spec = testing::tiny_llama();
  auto st = testing::whole(spec, 11);
  protocol::SamplingParams greedy;
  greedy.top_p = 1.0f;
  greedy.repetition_penalty = 1.0f;
  const PlanSampling g{&greedy, std::nullopt};
  StepPlan plan(st->serve_caps(), 4, PlanYield::kTokens);
  const auto a = prompt(spec.vocab_size, 1, 3), b = prompt(spec.vocab_size, 6, 3);
  plan.push_with(1, 0, 3, RowOp::prefill(true), g, {});
  plan.push_with(3, 0, 3, RowOp::prefill(true), g, {});
  plan.end();
  std::vector<uint32_t> ids = a;
  ids.insert(ids.end(), b.begin(), b.end());
  std::vector<std::vector<uint32_t>> histories(plan.params_used());
  const SeamIn seam{SeamIn::Tokens{ids, {}, histories}};
  SeamOut out;
  ASSERT_TRUE(st->execute_plan(plan, seam, out));
  ASSERT_EQ(out.tokens.size(), 2u);
  auto argmax = [](const std::vector<float>& v) {
    return static_cast<uint32_t>(std::max_element(v.begin(), v.end()) - v.begin());
  };
  EXPECT_EQ(out.tokens[0], argmax(recompute(spec, a)));
  EXPECT_EQ(out.tokens[1], argmax(recompute(spec, b)));
  // A decode row naming an adapter is refused before anything runs.
  StepPlan next(st->serve_caps(), 4, PlanYield::kTokens);
  next.push_with(1, 3, 1, RowOp::decode(), g, 7u);
  next.end();
  const std::vector<uint32_t> one{out.tokens[0]};
  std::vector<std::vector<uint32_t>> h1(next.params_used());
  SeamOut out2;
  auto r = st->execute_plan(next, SeamIn{SeamIn::Tokens{one, {}, h1}}, out2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PlanError::of(PlanError::Kind::kAdapterUnsupported, 1));
}

// ---- serving adapters ----

// A LORA blob of the stage's slots with non-zero adapters on every slot.
std::vector<uint8_t> adapter_blob(const models::ArchSpec& spec, float b_value) {
  auto src = testing::whole(spec, 11);
  EXPECT_TRUE(src->enable_lora(LoraConfig{
      .rank = 2, .alpha = 4, .train_attn = true, .train_mlp = true, .train_unembed = true}));
  for (auto& s : src->lora_slots_mut()) {
    for (auto& v : s.linear->lora->b) v = b_value;
  }
  return src->lora_snapshot();
}

std::vector<float> logits_with(ComposedStage& st, const std::vector<uint32_t>& ids,
                               std::optional<uint32_t> adapter) {
  st.reset_inference();
  const std::vector<size_t> rows{0}, pos{0};
  const std::vector<std::optional<uint32_t>> a{adapter};
  auto out = st.infer_common(tokens(ids), rows, pos, 1, a);
  EXPECT_TRUE(out) << out.error().message();
  return out ? out->data : std::vector<float>{};
}

// A v2 adapter shard of one block holding `tensors`.
std::vector<uint8_t> v2_shard(std::vector<NamedTensor> tensors) {
  std::vector<BlockParams> blocks(1);
  blocks[0].tensors = std::move(tensors);
  return shard::encode_v2(blocks).value();
}

TEST(ComposedServing, AdapterInstallRemoveAndReplace) {
  const auto spec = testing::tiny_llama();
  auto st = testing::whole(spec, 11);
  const auto ids = prompt(spec.vocab_size, 4, 4);
  const auto base = logits_with(*st, ids, std::nullopt);
  const auto blob = adapter_blob(spec, 0.05f);
  auto in = st->serving_adapter(5, std::span<const uint8_t>(blob));
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_GT(in->second, 0u);
  const auto with5 = logits_with(*st, ids, 5);
  EXPECT_NE(with5, base);
  // Unknown ids and rows without an id run on the base weights.
  expect_close(logits_with(*st, ids, 6), base);
  // A reload under the same id replaces it.
  const auto blob2 = adapter_blob(spec, -0.05f);
  ASSERT_TRUE(st->serving_adapter(5, std::span<const uint8_t>(blob2)));
  EXPECT_NE(logits_with(*st, ids, 5), with5);
  auto removed = st->serving_adapter(5, std::nullopt);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->second, in->second);
  expect_close(logits_with(*st, ids, 5), base);
  auto again = st->serving_adapter(5, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second, 0u);
}

TEST(ComposedServing, AFailedAdapterInstallChangesNothing) {
  const auto spec = testing::tiny_llama();
  auto st = testing::whole(spec, 11);
  const auto ids = prompt(spec.vocab_size, 4, 4);
  const auto blob = adapter_blob(spec, 0.05f);
  ASSERT_TRUE(st->serving_adapter(5, std::span<const uint8_t>(blob)));
  const auto before = logits_with(*st, ids, 5);
  auto slots = st->lora_slots_mut();
  const auto& s0 = slots[0];
  const auto in0 = static_cast<uint32_t>(s0.linear->in_dim);
  const auto out0 = static_cast<uint32_t>(s0.linear->out_dim);
  auto slot_tensors = [&](const std::string& name, uint32_t in, uint32_t out) {
    return std::vector<NamedTensor>{
        NamedTensor::make(name + ".a", {in, 1}, std::vector<float>(in, 0.5f)),
        NamedTensor::make(name + ".b", {1, out}, std::vector<float>(out, 0.5f)),
        NamedTensor::make(name + ".scale", {1}, {1.0f})};
  };
  struct Case {
    std::vector<uint8_t> bytes;
    std::string message;
  };
  auto good = slot_tensors(s0.name, in0, out0);
  auto partial = good;
  partial.pop_back();
  auto leftover = good;
  leftover.push_back(NamedTensor::make("zz.a", {1}, {0.0f}));
  auto first_layer = good;
  for (auto& t : slot_tensors(slots.back().name, static_cast<uint32_t>(slots.back().linear->in_dim),
                              static_cast<uint32_t>(slots.back().linear->out_dim))) {
    first_layer.push_back(std::move(t));
  }
  auto nan_blob = blob;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::memcpy(&nan_blob[12 + 1 + 12], &nan, 4);  // first slot's scale
  const std::vector<Case> cases{
      {{1, 2, 3},
       "backend i/o: serving_adapter: unrecognized adapter format (leading word none, under 4 "
       "bytes); this stage reads a LORA blob (magic 0x4c4f5241) or a v2 adapter shard (2)"},
      {{7, 0, 0, 0, 9},
       "backend i/o: serving_adapter: unrecognized adapter format (leading word 0x00000007); this "
       "stage reads a LORA blob (magic 0x4c4f5241) or a v2 adapter shard (2)"},
      {v2_shard(partial),
       "backend i/o: v2 adapter shard: slot `" + s0.name + "` needs all of .a, .b and .scale"},
      {v2_shard(leftover),
       "backend i/o: v2 adapter shard: tensor `zz.a` has no serving slot on this stage (dense "
       "attention, dense MLP and the LM head only)"},
      {v2_shard(first_layer),
       "backend i/o: v2 adapter shard: the adapter covers 1 of this stage's 2 layers (an export "
       "from a pipeline stage that holds fewer layers)"},
      {v2_shard(slot_tensors(s0.name, in0 + 1, out0)),
       "shape mismatch: expected [" + std::to_string(in0) + ", " + std::to_string(out0) +
           "], got [" + std::to_string(in0 + 1) + ", " + std::to_string(out0) + "]"},
      {nan_blob, "backend i/o: lora adapter: a non-finite weight"},
      {v2_shard({NamedTensor::make("zz.a", {1}, {0.0f})}),
       "backend i/o: v2 adapter shard: tensor `zz.a` has no serving slot on this stage (dense "
       "attention, dense MLP and the LM head only)"},
  };
  for (const auto& c : cases) {
    auto r = st->serving_adapter(5, std::span<const uint8_t>(c.bytes));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    expect_close(logits_with(*st, ids, 5), before);
  }
  // A v2 shard covering every layer replaces id 5 and drops it elsewhere.
  std::vector<NamedTensor> all;
  for (const auto& s : slots) {
    if (!s.name.starts_with("blocks.") || !s.name.ends_with("q_proj_lora")) continue;
    for (auto& t : slot_tensors(s.name, static_cast<uint32_t>(s.linear->in_dim),
                                static_cast<uint32_t>(s.linear->out_dim))) {
      all.push_back(std::move(t));
    }
  }
  const auto shard = v2_shard(all);
  auto ok = st->serving_adapter(5, std::span<const uint8_t>(shard));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->second, 2 * 4 * (in0 + out0));
  size_t holding = 0;
  for (const auto& s : st->lora_slots_mut()) holding += s.linear->adapters.count(5);
  EXPECT_EQ(holding, 2u);
}

}  // namespace
}  // namespace quorvane::backend::composed
