#include "node/transport/inbound_budget.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>

#include "node/transport/inbound_queue.h"
#include "node/transport/test_support.h"

namespace quorvane::node {
namespace {

using namespace testing;
namespace msg = protocol::msg;

TEST(InboundClass, TensorKindsAreBulkAndEverythingElseOrdered) {
  int bulk = 0;
  for (size_t tag = 0; tag < protocol::kTrainMsgVariantCount; ++tag) {
    // Build a default message of each variant through the decoder-free path.
    TrainMsg m = msg::JobStop{};
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((I == tag ? (m = TrainMsg(std::in_place_index<I>)) : m), ...);
    }
    (std::make_index_sequence<protocol::kTrainMsgVariantCount>{});
    bulk += inbound_class(m) == InboundClass::kBulk;
  }
  EXPECT_EQ(bulk, 8);
  EXPECT_EQ(inbound_class(TrainMsg(msg::PrimitiveBatch{})), InboundClass::kOrdered);
  EXPECT_EQ(inbound_class(TrainMsg(msg::TrainStreamBatch{})), InboundClass::kOrdered);
  EXPECT_EQ(inbound_class(TrainMsg(msg::PrimitiveWorking{})), InboundClass::kOrdered);
  EXPECT_EQ(inbound_class(TrainMsg(msg::ReplicaSync{})), InboundClass::kBulk);
}

TEST(ChargeBytes, AssignmentsCountEightfoldAndStopStringsForty) {
  TrainMsg assign = msg::MeshAssign{};
  const uint64_t len = *assign.encoded_len();
  EXPECT_EQ(charge_bytes(assign), len * 8 + 2128);

  protocol::InferRequest r;
  r.sampling.stop_strings = {"a", "b", "c"};
  TrainMsg req = msg::InferRequest{r};
  EXPECT_EQ(charge_bytes(req), *req.encoded_len() + 3 * 40 + 2128);

  TrainMsg mb = microbatch();
  EXPECT_EQ(charge_bytes(mb), *mb.encoded_len() + 2128);
}

TEST(InboundBudget, EmptyClassAdmitsAnOversizedFrameThenRefusesTheNext) {
  auto b = InboundBudget::create(InboundLimits{10, 100, 10, 100, 0, 0, 10, 100});
  auto first = b->try_admit_as(microbatch(), false);
  ASSERT_TRUE(first.has_value());
  EXPECT_GT(first->charge->bytes(), 100u);
  EXPECT_FALSE(b->try_admit_as(microbatch(), false).has_value());
  first->charge.reset();
  EXPECT_TRUE(b->try_admit_as(microbatch(), false).has_value());
}

TEST(InboundBudget, NonTokenBulkStopsAt1920WhileTokensGoOnTo2048) {
  auto b = InboundBudget::create(InboundLimits::coordinator_link());
  std::vector<Held> held;
  for (int i = 0; i < 1920; ++i) {
    auto h = b->try_admit_as(microbatch(), false);
    ASSERT_TRUE(h.has_value()) << i;
    held.push_back(std::move(*h));
  }
  EXPECT_FALSE(b->try_admit_as(microbatch(), false).has_value());
  for (int i = 0; i < 128; ++i) {
    auto h = b->try_admit_as(infer_token(), false);
    ASSERT_TRUE(h.has_value()) << i;
    held.push_back(std::move(*h));
  }
  EXPECT_FALSE(b->try_admit_as(infer_token(), false).has_value());
  EXPECT_EQ(b->usage().bulk_frames, 2048u);
  held.clear();
  EXPECT_EQ(b->usage().bulk_frames, 0u);
  EXPECT_EQ(b->usage().bulk_bytes, 0u);
}

TEST(InboundBudget, DirectAccountHasNoEmptyExemption) {
  auto b = InboundBudget::create(InboundLimits{10, 1 << 20, 10, 1 << 20, 0, 0, 1, 100});
  // The Ordered class is empty, but one frame is over the direct byte cap.
  EXPECT_FALSE(b->try_admit_as(job_stop(), true).has_value());
  auto limits = InboundLimits{10, 1 << 20, 10, 1 << 20, 0, 0, 1, 1 << 20};
  auto c = InboundBudget::create(limits);
  auto one = c->try_admit_as(job_stop(), true);
  ASSERT_TRUE(one.has_value());
  EXPECT_FALSE(c->try_admit_as(job_stop(), true).has_value());
  EXPECT_TRUE(c->try_admit_as(job_stop(), false).has_value());
  EXPECT_EQ(c->usage().direct_frames, 1u);
}

TEST(InboundBudget, FillLowersTheClassBytesAndKeepsTheFrameCount) {
  auto b = InboundBudget::create(InboundLimits::coordinator_link());
  auto r = b->try_reserve_peer_frame();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(b->usage().bulk_bytes, (16u << 20) + 2128);
  TrainMsg m = microbatch();
  const uint64_t real = charge_bytes(m);
  Held h = std::move(*r).fill(std::move(m));
  EXPECT_EQ(b->usage().bulk_bytes, real);
  EXPECT_EQ(b->usage().bulk_frames, 1u);
  EXPECT_EQ(h.charge->bytes(), real);
  h.charge.reset();
  EXPECT_EQ(b->usage().bulk_bytes, 0u);
  EXPECT_EQ(b->usage().bulk_frames, 0u);
}

TEST(InboundBudget, ClosedBudgetRefusesEverything) {
  auto b = InboundBudget::create(InboundLimits::coordinator_link());
  auto held = b->try_admit_as(job_stop(), false);
  { CloseOnDrop guard(b); }
  EXPECT_TRUE(b->is_closed());
  EXPECT_FALSE(b->try_admit_as(job_stop(), false).has_value());
  held->charge.reset();  // a charge taken before the close is still given back
  EXPECT_EQ(b->usage().ordered_frames, 0u);
}

TEST(InboundBudget, BulkDropWarningsAreThrottledButCounted) {
  LogCapture logs;
  auto clock = std::make_shared<ManualClock>();
  auto b = InboundBudget::create(InboundLimits::coordinator_link(), clock);
  b->note_bulk_drop(microbatch());
  clock->advance(9s);
  b->note_bulk_drop(microbatch());
  EXPECT_EQ(b->stats().bulk_dropped, 2u);
  EXPECT_EQ(logs.count(spdlog::level::warn, "inbound Bulk budget full: Bulk frame dropped (#3145)"),
            1u);
  clock->advance(1s);
  b->note_bulk_drop(microbatch());
  EXPECT_EQ(logs.count(spdlog::level::warn, "Bulk frame dropped"), 2u);
  EXPECT_EQ(logs.count(spdlog::level::warn, "frame=microbatch"), 2u);
}

TEST(InboundBudget, DeferralDropsAreCountedWithTheirFieldsAndThrottled) {
  LogCapture logs;
  auto clock = std::make_shared<ManualClock>();
  auto b = InboundBudget::create(InboundLimits::coordinator_link(), clock);
  const TrainMsg m = microbatch();
  b->note_deferral_drop(m, 7, 700, 960, 1000);
  b->note_deferral_drop(m, 8, 800, 960, 1000);
  clock->advance(9999ms);
  b->note_deferral_drop(m, 9, 900, 960, 1000);
  EXPECT_EQ(b->stats().deferral_drops, 3u);
  EXPECT_EQ(logs.count(spdlog::level::warn,
                       "a wait's deferral list holds half of the frame's class: frame dropped "
                       "(#3145) frame=microbatch bytes=" +
                           std::to_string(charge_bytes(m)) +
                           " kept_frames=7 kept_bytes=700 cap_frames=960 cap_bytes=1000 "
                           "dropped=1"),
            1u);
  EXPECT_EQ(logs.count(spdlog::level::warn, "deferral list"), 1u);
  clock->advance(1ms);
  b->note_deferral_drop(m, 9, 900, 960, 1000);
  EXPECT_EQ(logs.count(spdlog::level::warn,
                       "kept_frames=9 kept_bytes=900 cap_frames=960 "
                       "cap_bytes=1000 dropped=4"),
            1u);
}

TEST(InboundBudget, PeerWaitAndDirectRefusalWarningsAreThrottledPerFamily) {
  LogCapture logs;
  auto clock = std::make_shared<ManualClock>();
  auto b = InboundBudget::create(InboundLimits::coordinator_link(), clock);
  for (int i = 0; i < 3; ++i) {
    b->note_peer_wait();
    b->note_direct_refusal(job_stop());
  }
  EXPECT_EQ(b->stats().peer_waits, 3u);
  EXPECT_EQ(b->stats().direct_refused, 3u);
  EXPECT_EQ(logs.count(spdlog::level::warn, "waits until the stage loop reads (#3145)"), 1u);
  EXPECT_EQ(logs.count(spdlog::level::warn, "direct-LAN frame refused (#3145)"), 1u);
  clock->advance(10s);
  b->note_peer_wait();
  b->note_direct_refusal(job_stop());
  EXPECT_EQ(logs.count(spdlog::level::warn, "waits=4"), 1u);
  EXPECT_EQ(logs.count(spdlog::level::warn, "refused=4"), 1u);
}

TEST(ReservePeerFrame, WaitsWhileBulkIsFullNotingTheWaitOnceAndEndsOnClose) {
  boost::asio::io_context ioc;
  // One Bulk frame, no token reserve.
  auto b = InboundBudget::create(InboundLimits{10, 1 << 20, 1, 64 << 20, 0, 0, 10, 1 << 20});
  auto first = b->try_reserve_peer_frame();
  ASSERT_TRUE(first.has_value());
  std::optional<std::optional<Reservation>> out;
  auto wait = [&] {
    out.reset();
    boost::asio::co_spawn(
        ioc, [&]() -> boost::asio::awaitable<void> { out = co_await reserve_peer_frame(b); },
        boost::asio::detached);
  };
  wait();
  settle(ioc);
  EXPECT_FALSE(out.has_value());
  EXPECT_EQ(b->stats().peer_waits, 1u);
  // A wake that frees nothing keeps it waiting, without a second note.
  b->signal().wake_all();
  settle(ioc);
  EXPECT_FALSE(out.has_value());
  EXPECT_EQ(b->stats().peer_waits, 1u);
  // The held frame is consumed: the waiting stream gets its reservation.
  {
    Held h = std::move(*first).fill(microbatch());
    first.reset();
  }
  ASSERT_TRUE(drive(ioc, [&] { return out.has_value(); }));
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ(b->usage().bulk_frames, 1u);
  EXPECT_EQ(b->usage().bulk_bytes, (16u << 20) + 2128);
  // Full again: a second wait is noted once more and ends empty on close.
  Reservation kept = std::move(**out);
  wait();
  settle(ioc);
  EXPECT_EQ(b->stats().peer_waits, 2u);
  b->close();
  ASSERT_TRUE(drive(ioc, [&] { return out.has_value(); }));
  EXPECT_FALSE(out->has_value());
}

TEST(AdmitOrPark, ParksAtTheOrderedCapAndResumesWhenAFrameIsReleased) {
  LogCapture logs;
  boost::asio::io_context ioc;
  auto clock = std::make_shared<ManualClock>();
  auto b = InboundBudget::create(InboundLimits{2, 1 << 20, 10, 1 << 20, 0, 0, 10, 1 << 20}, clock);
  std::deque<Held> held;
  for (int i = 0; i < 2; ++i) held.push_back(std::move(*b->try_admit_as(job_stop(), false)));

  std::optional<std::optional<Held>> out;
  boost::asio::co_spawn(
      ioc, [&]() -> boost::asio::awaitable<void> { out = co_await admit_or_park(b, job_stop()); },
      boost::asio::detached);
  settle(ioc);
  EXPECT_FALSE(out.has_value());
  EXPECT_EQ(b->stats().parks, 1u);
  EXPECT_EQ(logs.count(spdlog::level::warn, "coordinator link paused until the stage loop reads"),
            1u);

  clock->advance(11s);
  held.pop_front();
  ASSERT_TRUE(drive(ioc, [&] { return out.has_value(); }));
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ(b->stats().parked_ms, 11000u);
  EXPECT_EQ(logs.count(spdlog::level::warn, "coordinator link resumed (#3145) waited_ms=11000"),
            1u);
  EXPECT_EQ(b->usage().ordered_frames, 2u);
}

TEST(AdmitOrPark, ClosingTheBudgetEndsAParkedAdmissionWithoutTheFrame) {
  boost::asio::io_context ioc;
  auto b = InboundBudget::create(InboundLimits{1, 1 << 20, 10, 1 << 20, 0, 0, 10, 1 << 20});
  auto first = b->try_admit_as(job_stop(), false);
  bool done = false;
  std::optional<Held> got;
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        got = co_await admit_or_park(b, job_stop());
        done = true;
      },
      boost::asio::detached);
  settle(ioc);
  EXPECT_FALSE(done);
  b->close();
  ASSERT_TRUE(drive(ioc, [&] { return done; }));
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(b->usage().ordered_frames, 1u);
}

TEST(InjectTx, DirectRefusalIsInboundFullAndAClosedBudgetDisconnected) {
  auto [tx, rx] = make_chan<Held>();
  auto b = InboundBudget::create(InboundLimits{10, 1 << 20, 10, 1 << 20, 0, 0, 1, 1 << 20});
  InjectTx inject(tx, b);
  ASSERT_TRUE(inject.send_direct(job_stop()).has_value());
  auto full = inject.send_direct(job_stop());
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(std::holds_alternative<InboundFull>(full.error()));
  EXPECT_EQ(message(full.error()), "the node's inbound budget is full");
  EXPECT_EQ(b->stats().direct_refused, 1u);
  b->close();
  auto gone = inject.send_direct(job_stop());
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(std::holds_alternative<Disconnected>(gone.error()));
}

TEST(InjectTx, WeakInjectorFailsOnceTheReceiverIsGone) {
  auto b = InboundBudget::create(InboundLimits::coordinator_link());
  auto [tx, rx] = make_chan<Held>();
  InboundInject weak(InjectTx(tx, b));
  tx.reset();
  EXPECT_TRUE(rx.senders_gone());  // the weak injector does not keep the queue open
  ASSERT_TRUE(weak.upgrade().has_value());
  rx.close();
  EXPECT_FALSE(weak.upgrade().has_value());
}

}  // namespace
}  // namespace quorvane::node
