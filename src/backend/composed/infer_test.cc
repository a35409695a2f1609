// CPU inference of the composed stage against its own training forward.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "backend/composed/stage.h"
#include "backend/composed/test_util.h"

namespace quorvane::backend::composed {
namespace {

Tensor tokens(const std::vector<uint32_t>& ids, uint32_t b, uint32_t t) {
  Tensor x{.shape = {b, t}, .data = {}, .token_ids = {}};
  for (uint32_t id : ids) x.data.push_back(static_cast<float>(id));
  return x;
}

// Last-position logits of every row through the training forward of a stage
// without the head, then the head's own final norm and projection.
std::vector<float> reference_logits(const models::ArchSpec& spec, uint64_t seed,
                                    const std::vector<uint32_t>& ids, uint32_t B, uint32_t T) {
  auto body = ComposedStage::build_at(seed, spec, 0, spec.num_blocks + 1, 64);
  auto full = testing::whole(spec, seed);
  auto h = (*body)->forward(tokens(ids, B, T));
  EXPECT_TRUE(h);
  const size_t hd = spec.hidden_dim;
  std::vector<float> last;
  for (uint32_t b = 0; b < B; ++b) {
    last.insert(last.end(), h->data.begin() + ((b + 1) * T - 1) * hd,
                h->data.begin() + ((b + 1) * T) * hd);
  }
  const auto& head = std::get<cpu::LmHead>(full->blocks().back());
  return head.logits_all(last, B, 1, {});
}

// The same with a loaded head-less stage and the whole stage's head.
std::vector<float> reference_logits_from(ComposedStage& body, ComposedStage& whole,
                                         const std::vector<uint32_t>& ids) {
  const auto T = static_cast<uint32_t>(ids.size());
  auto h = body.forward(tokens(ids, 1, T));
  EXPECT_TRUE(h) << h.error().message();
  const size_t hd = body.spec().hidden_dim;
  std::vector<float> last(h->data.end() - static_cast<std::ptrdiff_t>(hd), h->data.end());
  return std::get<cpu::LmHead>(whole.blocks().back()).logits_all(last, 1, 1, {});
}

void expect_close(const std::vector<float>& a, const std::vector<float>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 2e-5f) << i;
}

TEST(ComposedInfer, PrefillLogitsMatchTheTrainingForward) {
  for (const auto& spec : {testing::tiny_gpt2(), testing::tiny_llama()}) {
    const auto bt = testing::batch(spec.vocab_size);
    auto st = testing::whole(spec, 5);
    const std::vector<size_t> rows{0, 1}, pos{0, 0};
    auto out = st->infer_common(tokens(bt.ids, 2, 6), rows, pos, 2, {});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->shape, (std::vector<uint32_t>{2, spec.vocab_size}));
    expect_close(out->data, reference_logits(spec, 5, bt.ids, 2, 6));
  }
}

TEST(ComposedInfer, ChunkedPrefillAndDecodeEqualOneShot) {
  for (const auto& spec : {testing::tiny_gpt2(), testing::tiny_llama()}) {
    const auto bt = testing::batch(spec.vocab_size);
    std::vector<uint32_t> row0(bt.ids.begin(), bt.ids.begin() + 6);
    auto st = testing::whole(spec, 5);
    const std::vector<size_t> slot{3};
    auto a = st->infer_common(tokens({row0.begin(), row0.begin() + 4}, 1, 4), slot,
                              std::vector<size_t>{0}, 4, {});
    ASSERT_TRUE(a) << a.error().message();
    auto b = st->infer_common(tokens({row0[4]}, 1, 1), slot, std::vector<size_t>{4}, 4, {});
    auto c = st->infer_common(tokens({row0[5]}, 1, 1), slot, std::vector<size_t>{5}, 4, {});
    ASSERT_TRUE(b && c);
    expect_close(c->data, reference_logits(spec, 5, row0, 1, 6));
    // A middle stage returns hidden rows.
    auto mid = ComposedStage::build_at(5, spec, 0, 2, 64);
    auto h = (*mid)->infer_common(tokens(row0, 1, 6), std::vector<size_t>{0},
                                  std::vector<size_t>{0}, 1, {});
    ASSERT_TRUE(h);
    EXPECT_EQ(h->shape, (std::vector<uint32_t>{1, 6, spec.hidden_dim}));
    // Past the cache: refused before anything is written.
    auto over = st->infer_common(tokens({1}, 1, 1), slot, std::vector<size_t>{16}, 4, {});
    ASSERT_FALSE(over);
    st->reset_inference();
    auto again = st->infer_common(tokens(row0, 1, 6), slot, std::vector<size_t>{0}, 4, {});
    ASSERT_TRUE(again);
    expect_close(again->data, c->data);
  }
}

TEST(ComposedInfer, InputShapeRefusals) {
  auto st = testing::whole(testing::tiny_gpt2());
  Tensor x{.shape = {1, 4, 8}, .data = std::vector<float>(32), .token_ids = {}};
  auto r = st->infer_common(x, std::vector<size_t>{0}, std::vector<size_t>{0}, 1, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "shape mismatch: expected [0, 0], got [1, 4, 8]");
}

}  // namespace
}  // namespace quorvane::backend::composed

namespace quorvane::backend::composed {
namespace {

TEST(ComposedInfer, KvWindowLowersTheCacheCapacity) {
  auto spec = testing::tiny_gpt2();
  auto st = testing::whole(spec);
  st->set_infer_kv_window(4);
  Tensor x{.shape = {1, 5}, .data = {1, 2, 3, 4, 5}, .token_ids = {}};
  auto r = st->infer_common(x, std::vector<size_t>{0}, std::vector<size_t>{0}, 1, {});
  ASSERT_FALSE(r);
  Tensor y{.shape = {1, 4}, .data = {1, 2, 3, 4}, .token_ids = {}};
  EXPECT_TRUE(st->infer_common(y, std::vector<size_t>{0}, std::vector<size_t>{0}, 1, {}));
}

models::ArchSpec tiny_dsa() {
  auto spec = testing::tiny_llama(2);
  for (auto& b : spec.blocks) b.attention = models::AttentionKind::kMla;
  spec.mla = models::MlaSpec{std::optional<uint32_t>(8), 8, 4, 4, 4};
  spec.dsa = models::DsaSpec{};
  spec.dsa->index_n_heads = 2;
  spec.dsa->index_head_dim = 4;
  spec.dsa->index_topk = 4;
  spec.dsa->indexer_types = {models::DsaIndexerKind::kFull, models::DsaIndexerKind::kShared};
  return spec;
}

TEST(ComposedInfer, SparseAttentionLimits) {
  auto spec = tiny_dsa();
  auto shared_start = ComposedStage::build_at(1, spec, 2, 4, 64);
  ASSERT_FALSE(shared_start);
  EXPECT_TRUE(shared_start.error().is<BackendError::Unimplemented>());
  EXPECT_TRUE(ComposedStage::build_at(1, spec, 3, 4, 64));  // head only: no layer to check
  auto narrow = spec;
  narrow.dsa->index_head_dim = 2;
  EXPECT_FALSE(ComposedStage::build_at(1, narrow, 0, 4, 64));

  auto st = ComposedStage::build_at(1, spec, 0, 4, 64);
  ASSERT_TRUE(st) << st.error().message();
  // Training past index_topk has no indexer backward.
  Tensor five{.shape = {1, 5}, .data = {1, 2, 3, 4, 5}, .token_ids = {}};
  auto f = (*st)->forward(five);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(),
            "kernel not implemented on this backend: training a DSA model past index_topk needs "
            "an indexer backward pass");
  Tensor two{.shape = {2, 2}, .data = {1, 2, 3, 4}, .token_ids = {}};
  auto r = (*st)->infer_common(two, std::vector<size_t>{0, 1}, std::vector<size_t>{0, 0}, 2, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("one sequence in cache row zero"), std::string::npos);
  Tensor one{.shape = {1, 3}, .data = {1, 2, 3}, .token_ids = {}};
  auto skip = (*st)->infer_common(one, std::vector<size_t>{0}, std::vector<size_t>{2}, 1, {});
  ASSERT_FALSE(skip);
  EXPECT_NE(skip.error().message().find("append at the cached position"), std::string::npos);
  auto ok = (*st)->infer_common(one, std::vector<size_t>{0}, std::vector<size_t>{0}, 1, {});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->shape, (std::vector<uint32_t>{1, spec.vocab_size}));
}

}  // namespace
}  // namespace quorvane::backend::composed

namespace quorvane::backend::composed {
namespace {

TEST(ComposedInfer, HybridAndLatentStagesServeWhatTheyTrainOn) {
  auto hybrid = testing::tiny_llama(2);
  hybrid.blocks[0].attention = models::AttentionKind::kGatedDeltaNet;
  hybrid.linear_attn = models::LinearAttnSpec{2, 1, 4, 4, 3};
  hybrid.attn_output_gate = true;
  auto mla = testing::tiny_llama(2);
  for (auto& b : mla.blocks) b.attention = models::AttentionKind::kMla;
  mla.mla = models::MlaSpec{std::optional<uint32_t>(8), 8, 4, 4, 4};
  for (const auto& spec : {hybrid, mla}) {
    auto st = testing::whole(spec, 8);
    auto body = ComposedStage::build_at(8, spec, 0, spec.num_blocks + 1, 64);
    ASSERT_TRUE(st && body);
    auto p = st->export_named_params();
    uint32_t seed = 3;
    for (auto& blk : *p) {
      for (auto& t : blk.tensors) {
        size_t n = 1;
        for (uint32_t d : t.shape) n *= d;
        auto& vals = std::get<std::vector<float>>(t.payload);
        vals.resize(n);
        for (auto& v : vals) {
          seed = seed * 1664525u + 1013904223u;
          v = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) *
              (t.name.ends_with(".gamma") ? 0.2f : 0.6f);
          if (t.name.ends_with(".gamma")) v += 1.0f;
        }
      }
    }
    ASSERT_TRUE(st->load_named_params(*p));
    auto body_params = *p;
    body_params.pop_back();
    ASSERT_TRUE((*body)->load_named_params(body_params));
    const std::vector<uint32_t> ids{3, 1, 4, 1, 5, 9};
    auto want = reference_logits_from(**body, *st, ids);
    // Chunked: four tokens, then two single-token steps.
    auto a = st->infer_common(tokens({3, 1, 4, 1}, 1, 4), std::vector<size_t>{0},
                              std::vector<size_t>{0}, 1, {});
    ASSERT_TRUE(a) << a.error().message();
    auto b =
        st->infer_common(tokens({5}, 1, 1), std::vector<size_t>{0}, std::vector<size_t>{4}, 1, {});
    auto c =
        st->infer_common(tokens({9}, 1, 1), std::vector<size_t>{0}, std::vector<size_t>{5}, 1, {});
    ASSERT_TRUE(b && c);
    ASSERT_EQ(c->data.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(c->data[i], want[i], 1e-4f) << i;
  }
}

}  // namespace
}  // namespace quorvane::backend::composed

namespace quorvane::backend::composed {
namespace {

TEST(ComposedInfer, EmptyBatchNeedsAPosition) {
  auto spec = testing::tiny_llama(1);
  spec.blocks[0].attention = models::AttentionKind::kGatedDeltaNet;
  spec.linear_attn = models::LinearAttnSpec{2, 1, 4, 4, 3};
  auto st = testing::whole(spec);
  Tensor empty{.shape = {0, 3}, .data = {}, .token_ids = {}};
  auto r = st->infer_common(empty, {}, {}, 1, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<BackendError::Shape>());
}

}  // namespace
}  // namespace quorvane::backend::composed
