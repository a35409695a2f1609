#include "coordinator/state/ttl_map.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "coordinator/state/clock.h"

namespace quorvane::coordinator {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(Clock, BeforeTheEpochReadsZero) {
  using namespace std::chrono;
  EXPECT_EQ(Clock::unix_secs_at(system_clock::time_point(-seconds(5))), 0u);
  EXPECT_EQ(
      Clock::unix_secs_at(system_clock::time_point(seconds(1'700'000'000) + milliseconds(750))),
      1'700'000'000u);
  EXPECT_GT(Clock::now_unix_secs(), 1'600'000'000u);
}

TEST(TtlMap, CreationRaisesZeroTtlAndCapToOne) {
  TtlMap<int, int> m(0, 0);
  EXPECT_EQ(m.ttl_secs(), 1u);
  EXPECT_EQ(m.cap(), 1u);
}

TEST(TtlMap, ExpiryIsNowPlusTtlAtLeastOneAndSaturates) {
  struct Case {
    uint64_t now, ttl, want;
  };
  const Case cases[] = {
      {100, 0, 101}, {100, 1, 101}, {100, 30, 130}, {kMax - 5, 10, kMax}, {kMax, 0, kMax},
  };
  for (const auto& c : cases) {
    TtlMap<int, int> m(60, 4);
    m.insert_for(1, 1, c.now, c.ttl);
    EXPECT_EQ(m.expires_at(1), c.want) << c.now << " + " << c.ttl;
  }
  TtlMap<int, int> d(60, 4);
  d.insert(1, 1, 1000);
  EXPECT_EQ(d.expires_at(1), 1060u);
}

TEST(TtlMap, EntryAtItsExpiryIsExpiredEverywhere) {
  TtlMap<std::string, int> m(10, 8);
  m.insert("a", 1, 100);  // expires_at 110
  m.insert("b", 2, 105);  // expires_at 115
  EXPECT_NE(m.get("a", 109), nullptr);
  EXPECT_EQ(m.get("a", 110), nullptr);
  EXPECT_EQ(m.size(), 2u);  // still held
  int live = 0;
  m.iter_live(110, [&](const std::string& k, int) {
    EXPECT_EQ(k, "b");
    ++live;
  });
  EXPECT_EQ(live, 1);
  auto gone = m.take_expired(110);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].first, "a");
  EXPECT_EQ(gone[0].second, 1);
  EXPECT_EQ(m.size(), 1u);
}

TEST(TtlMap, RemoveTakesLiveOrExpired) {
  TtlMap<int, int> m(10, 8);
  m.insert(1, 11, 0);
  EXPECT_EQ(m.remove(1), 11);  // expired at 10 or not: removal does not look at time
  EXPECT_EQ(m.remove(1), std::nullopt);
}

TEST(TtlMap, ExistingKeyInFullMapIsReplacedWithoutEviction) {
  TtlMap<int, int> m(10, 2);
  m.insert(1, 1, 100);
  m.insert(2, 2, 100);
  m.insert_for(1, 9, 200, 50);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.expires_at(1), 250u);
  EXPECT_EQ(*m.get(1, 200), 9);
  EXPECT_TRUE(m.expires_at(2).has_value());
}

TEST(TtlMap, NewKeyInFullMapOfExpiredEntriesSweepsThemAll) {
  TtlMap<int, int> m(10, 3);
  for (int k = 0; k < 3; ++k) m.insert(k, k, 100);  // all expire at 110
  m.insert(9, 9, 110);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(*m.get(9, 110), 9);
}

TEST(TtlMap, NewKeyInFullLiveMapEvictsExactlyTheEarliestExpiry) {
  TtlMap<int, int> m(10, 3);
  m.insert_for(1, 1, 100, 30);
  m.insert_for(2, 2, 100, 5);  // soonest
  m.insert_for(3, 3, 100, 20);
  m.insert_for(4, 4, 101, 10);
  EXPECT_EQ(m.size(), 3u);
  EXPECT_FALSE(m.expires_at(2).has_value());
  EXPECT_TRUE(m.expires_at(1) && m.expires_at(3) && m.expires_at(4));
}

// Which entry goes must not depend on the per-map hash seed (the iteration
// order) whenever the expiries differ: 64 maps with 64 seeds agree.
TEST(TtlMap, EvictionDoesNotDependOnIterationOrder) {
  for (int trial = 0; trial < 64; ++trial) {
    TtlMap<int, int> m(10, 16);
    for (int k = 0; k < 16; ++k) m.insert_for(k, k, 1000, 100 + (k * 7) % 16);
    // k with the smallest (k*7)%16 is k=0 (0); then 7 (1)...
    m.insert_for(100, 0, 1000, 1000);
    m.insert_for(101, 0, 1000, 1000);
    ASSERT_FALSE(m.expires_at(0).has_value());
    ASSERT_FALSE(m.expires_at(7).has_value());
    ASSERT_EQ(m.size(), 16u);
  }
}

}  // namespace
}  // namespace quorvane::coordinator
