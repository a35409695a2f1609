#include "backend/core/media_embeds.h"

#include <gtest/gtest.h>

namespace quorvane::backend {
namespace {

std::vector<float> iota(size_t n, float from = 0) {
  std::vector<float> v(n);
  for (auto& x : v) x = from++;
  return v;
}

std::string io_text(const BackendError& e) {
  const auto* io = e.get_if<BackendError::Io>();
  return io ? io->message : "<" + e.message() + ">";
}

TEST(MediaEmbeds, FromHostChecks) {
  auto empty = MediaEmbeds::from_host(0, {}, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->to_image_embeds().empty());
  EXPECT_EQ(io_text(MediaEmbeds::from_host(0, {1}, {}).error()),
            "media embeds: nonempty batch has zero width");
  EXPECT_EQ(io_text(MediaEmbeds::from_host(3, {1, 2}, iota(5)).error()),
            "media embeds: expected 6 values, got 5");
  EXPECT_EQ(io_text(MediaEmbeds::from_host(SIZE_MAX, {1, 2}, {}).error()),
            "media embeds: shape overflow");
  EXPECT_EQ(io_text(MediaEmbeds::device_shape(size_t{1} << 31, 4).error()),
            "media embeds: device dimension exceeds i32");
  EXPECT_EQ(*MediaEmbeds::device_shape(5, 4096), (std::pair<int32_t, int32_t>{5, 4096}));
}

TEST(MediaEmbeds, ConcatThenPosition) {
  auto a = MediaEmbeds::from_host(8, {10, 11, 12}, iota(24));
  auto b = MediaEmbeds::from_host(8, {20, 21}, iota(16, 100));
  auto both = MediaEmbeds::concat(std::move(*a), std::move(*b));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->positions(), (std::vector<uint32_t>{10, 11, 12, 20, 21}));
  auto rows = both->to_image_embeds();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[3].position, 20u);
  EXPECT_EQ(rows[3].values, iota(8, 100));

  auto plan = models::MropePlan::make(30, {{10, 1, 3}, {20, 2, 1}});
  ASSERT_TRUE(plan);
  auto placed = MediaEmbeds::with_rope(std::move(*both), *plan);
  ASSERT_TRUE(placed);
  ASSERT_TRUE(placed->rope().has_value());
  // A positioned batch can't be concatenated again.
  auto c = MediaEmbeds::from_host(8, {25}, iota(8));
  EXPECT_EQ(io_text(MediaEmbeds::concat(std::move(*placed), std::move(*c)).error()),
            "media embeds concat: position the whole batch once, after concatenating");
}

TEST(MediaEmbeds, Refusals) {
  auto wide = MediaEmbeds::from_host(4096, {1}, iota(4096));
  auto narrow = MediaEmbeds::from_host(2048, {2}, iota(2048));
  EXPECT_EQ(io_text(MediaEmbeds::concat(std::move(*wide), std::move(*narrow)).error()),
            "media embeds concat: hidden 4096 vs 2048");
  auto plan = models::MropePlan::make(30, {{10, 2, 2}});
  auto dup = MediaEmbeds::from_host(1, {10, 11, 11}, iota(3));
  EXPECT_EQ(io_text(MediaEmbeds::with_rope(std::move(*dup), *plan).error()),
            "media embeds: soft-token positions are not strictly increasing");
  auto outside = MediaEmbeds::from_host(1, {10, 14}, iota(2));
  EXPECT_EQ(io_text(MediaEmbeds::with_rope(std::move(*outside), *plan).error()),
            "media embeds: soft-token at 14 is outside every image span of the plan");
}

}  // namespace
}  // namespace quorvane::backend
