#include "backend/cpu/embedding.h"

#include <gtest/gtest.h>

#include <limits>

#include "backend/cpu/fixture_test_util.h"
#include "base/panic.h"

namespace quorvane::backend::cpu {
namespace {

using testing::close;

TEST(Embedding, MatchesTorchWithAugmentation) {
  auto cases = testing::fixtures_of("embedding");
  ASSERT_EQ(cases.size(), 2u);
  for (const auto* f : cases) {
    SCOPED_TRACE(f->name);
    auto e = Embedding::from_tables(f->f32("tok"), f->f32("pos"), f->u("dim"),
                                    f->params.at("scale").get<float>());
    e.previous_token_weight = f->params.at("prev_w").get<float>();
    e.bigram_weight = f->params.at("bigram_w").get<float>();
    e.bigram_buckets = f->params.at("buckets").get<uint32_t>();
    e.hash_seed = f->params.at("seed").get<uint32_t>();
    std::vector<uint32_t> ids;
    for (double v : f->f64("ids")) ids.push_back(static_cast<uint32_t>(v));
    auto y = e.forward(ids, f->u("batch"), f->u("seq"));
    ASSERT_TRUE(y.has_value());
    EXPECT_TRUE(close(*y, f->f64("y")));
    e.backward(f->f32("dy"));
    EXPECT_TRUE(close(e.grad_tok, f->f64("dtok")));
    EXPECT_TRUE(close(e.grad_pos, f->f64("dpos")));
  }
}

TEST(Embedding, OutOfVocabularyIdsAreRefusedNotRead) {
  auto e = Embedding::from_tables(std::vector<float>(4 * 2, 1.0f), {}, 2, 1.0f);
  std::vector<uint32_t> ids{0, 3, 4, 1};
  auto y = e.forward(ids, 1, 4);
  ASSERT_FALSE(y.has_value());
  const auto* oov = y.error().get_if<BackendError::TokenOutOfVocab>();
  ASSERT_NE(oov, nullptr);
  EXPECT_EQ(oov->position, 2u);
  EXPECT_EQ(oov->vocab, 4u);
  EXPECT_FALSE(e.cached_ids.has_value());
  std::vector<uint64_t> starts{0};
  ids = {std::numeric_limits<uint32_t>::max()};
  EXPECT_FALSE(e.forward_infer(ids, 1, 1, starts).has_value());
  // An id beyond the rows of the call is not looked at.
  ids = {1, 99};
  EXPECT_TRUE(e.forward(ids, 1, 1).has_value());
  // A short token list is refused too.
  EXPECT_FALSE(e.forward(ids, 2, 2).has_value());
}

TEST(Embedding, PositionsBeyondTheTableAreRefused) {
  auto e = Embedding::from_tables(std::vector<float>(4 * 2, 1.0f), std::vector<float>(3 * 2, 0.5f),
                                  2, 1.0f);
  std::vector<uint32_t> ids{0, 1, 2, 3};
  EXPECT_FALSE(e.forward(ids, 1, 4).has_value());  // 4 positions, 3 rows
  std::vector<uint64_t> starts{2};
  EXPECT_FALSE(e.forward_infer(ids, 1, 2, starts).has_value());
  EXPECT_TRUE(e.forward_infer(ids, 1, 1, starts).has_value());
  EXPECT_FALSE(e.forward_infer(ids, 1, 1, {}).has_value());  // no start for row 0
}

TEST(Embedding, BigramHashAndSign) {
  EXPECT_EQ(bigram_hash(7, 5, 0), 0x9C60D227u);
  auto e = Embedding::from_tables(std::vector<float>(2000, 0.0f), {}, 1, 1.0f);
  e.bigram_weight = 0.5f;
  e.bigram_buckets = 1000;
  e.hash_seed = 0;
  auto bg = e.bigram(7, 5);
  ASSERT_TRUE(bg.has_value());
  EXPECT_EQ(bg->bucket, 951u);
  EXPECT_EQ(bg->weight, -0.5f);
  e.bigram_buckets = 5000;  // clamped to vocab
  EXPECT_EQ(e.bigram(7, 5)->bucket, 0x9C60D227u % 2000);
  e.bigram_weight = 0.0f;
  EXPECT_FALSE(e.bigram(7, 5).has_value());
}

TEST(Embedding, EmptyCallStillCachesAndBackwardNeedsAForward) {
  auto e = Embedding::from_tables({1, 2, 3, 4}, {}, 2, 1.0f);
  std::vector<uint32_t> ids{1, 0};
  auto y = e.forward(ids, 0, 2);
  ASSERT_TRUE(y.has_value());
  EXPECT_TRUE(y->empty());
  EXPECT_EQ(e.cached_ids, ids);
  EXPECT_THROW(Embedding::from_tables({1}, {}, 1, 1.0f).backward({}), Panic);
}

TEST(Embedding, StepsDecayTheWholeTableAndFrozenNeverMoves) {
  auto e = Embedding::from_tables({1, 2, 3, 4}, {1, 1}, 2, 1.0f);
  OptimizerStepParams p;
  p.lr = 0.1f;
  p.weight_decay = 0.5f;
  e.adamw_step(p);
  EXPECT_LT(e.tok[3], 4.0f);
  EXPECT_EQ(e.grad_tok.size(), 4u);
  EXPECT_EQ(e.grad_pos.size(), 2u);
  auto frozen = Embedding::from_tables({1, 2, 3, 4}, {}, 2, 1.0f);
  frozen.frozen = true;
  std::vector<uint32_t> ids{1};
  ASSERT_TRUE(frozen.forward(ids, 1, 1).has_value());
  frozen.backward(std::vector<float>{1, 1});
  frozen.adamw_step(p);
  EXPECT_EQ(frozen.tok, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(frozen.grad_tok, std::vector<float>(4, 0.0f));
  // A non-finite scale only clears, and allocates nothing.
  auto fresh = Embedding::from_tables({1, 2}, {}, 2, 1.0f);
  p.grad_scale = std::numeric_limits<float>::quiet_NaN();
  fresh.adamw_step(p);
  EXPECT_TRUE(fresh.grad_tok.empty());
  EXPECT_EQ(fresh.tok, (std::vector<float>{1, 2}));
}

}  // namespace
}  // namespace quorvane::backend::cpu
