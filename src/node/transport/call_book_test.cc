#include "node/transport/call_book.h"

#include <gtest/gtest.h>

#include "node/transport/test_support.h"

namespace quorvane::node {
namespace {

using namespace testing;

protocol::PrimitiveCall call(uint64_t id, std::optional<uint64_t> budget) {
  protocol::PrimitiveCall c;
  c.call_id = id;
  c.budget_secs = budget;
  return c;
}

struct CallBookTest : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<CallBook> book = std::make_shared<CallBook>(clock);

  void arrive(const protocol::PrimitiveCall& c) { stamp_arrival(*book, msg::Primitive{c}); }
};

TEST_F(CallBookTest, BudgetsAreCappedAtThirtyDaysAndZeroIsDueAtOnce) {
  const MonoTime t0 = clock->now();
  arrive(call(1, 0));
  arrive(call(2, 5'000'000));
  EXPECT_EQ(call_deadline(book, call(1, 0))->at(), t0);
  EXPECT_EQ(call_deadline(book, call(2, 1))->at(), t0 + std::chrono::seconds(2'592'000));
  EXPECT_FALSE(call_deadline(book, call(3, std::nullopt)).has_value());
}

TEST_F(CallBookTest, ASweptCallIsDueNow) {
  arrive(call(1, 5));
  clock->advance(6s);
  arrive(call(2, 100));  // sweeps call 1
  EXPECT_EQ(book->state().calls.count(1), 0u);
  EXPECT_EQ(call_deadline(book, call(1, 5))->at(), clock->now());
}

TEST_F(CallBookTest, PausesAreCreditedOnlyWhileTheStageBeats) {
  arrive(call(1, 60));
  const MonoTime bare = clock->now() + 60s;
  book->note_working();
  {
    auto pause = CallClockPause::begin(book);
    for (int i = 0; i < 4; ++i) {
      clock->advance(5s);
      book->note_working();
    }
  }
  auto d = call_deadline(book, call(1, 60));
  EXPECT_EQ(d->at(), bare + 20s);
  clock->advance(10s);  // the last beat is 10 s old
  EXPECT_EQ(d->at(), bare);
}

TEST_F(CallBookTest, DrainAndPlannedExitEndTheCredit) {
  LogCapture logs;
  arrive(call(1, 60));
  book->note_working();
  {
    auto pause = CallClockPause::begin(book);
    clock->advance(5s);
    book->note_working();
  }
  auto d = call_deadline(book, call(1, 60));
  const MonoTime credited = d->at();
  protocol::TrainJoinOffer offer;
  offer.available_until = 100;
  note_sent(*book, msg::TrainJoinOffer{offer});
  EXPECT_EQ(book->state().leaving_from, std::optional<uint64_t>(0));
  offer.available_until = 10'000;
  note_sent(*book, msg::TrainJoinOffer{offer});
  EXPECT_EQ(book->state().leaving_from, std::optional<uint64_t>(0));  // the earliest wins
  EXPECT_EQ(d->at(), credited - 5s);

  auto book2 = std::make_shared<CallBook>(clock);
  note_sent(*book2, msg::EnterDrain{});
  note_sent(*book2, msg::EnterDrain{});
  EXPECT_TRUE(book2->state().drain_announced);
  EXPECT_EQ(logs.count(spdlog::level::info, "drain announced"), 1u);
}

}  // namespace
}  // namespace quorvane::node
