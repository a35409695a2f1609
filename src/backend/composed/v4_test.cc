// DeepSeek-V4 stages: the model arrives by a named-parameter load; serving is
// single-request.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "backend/components/dsv4_synth_test_util.h"
#include "backend/composed/stage.h"

namespace quorvane::backend::composed {
namespace {

using components::testing::Synth;
using components::testing::synth;
using components::testing::wave;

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
