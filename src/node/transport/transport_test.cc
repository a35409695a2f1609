#include "node/transport/transport.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "node/transport/coordinator_script.h"
#include "node/transport/test_support.h"

namespace quorvane::node {
namespace {

using namespace testing;
namespace asio = boost::asio;

// Runs one awaitable of the transport to completion.
template <class T>
std::optional<T> await(asio::io_context& ioc, asio::awaitable<T> a) {
  std::optional<T> out;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { out = co_await std::move(a); }, asio::detached);
  drive(ioc, [&] { return out.has_value(); });
  return out;
}

std::vector<std::string_view> tags(const std::vector<protocol::TrainMsg>& ms) {
  std::vector<std::string_view> out;
  for (const auto& m : ms) out.push_back(m.tag());
  return out;
}

struct TransportTest : ::testing::Test {
  asio::io_context ioc;
  ScriptedCoordinator coord{ioc};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

  std::optional<protocol::TrainMsg> recv(Transport& t) { return *await(ioc, t.recv()); }
};

TEST_F(TransportTest, ReaderKeepsLinkFramesAndQueuesEverythingElseInOrder) {
  auto exit = std::make_shared<OnceSignal>();
  auto [up_tx, up_rx] = make_chan<protocol::UpgradeAvailable>();
  auto t = coord.connect({.safe_to_exit = exit, .upgrades = up_tx, .clock = clock});
  ASSERT_TRUE(t);
  coord.send(msg::HoldModel{protocol::HoldModel{}});
  coord.send(msg::UpdateDrainState{protocol::UpdateDrainState{7}});
  coord.send(msg::SafeToExit{});
  coord.send(msg::UpgradeAvailable{});
  coord.send(msg::MeshAssign{});
  coord.send(job_stop());
  coord.send(microbatch());

  auto first = recv(*t);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tag(), "mesh_assign");
  // The generation moved before the assignment could be received.
  EXPECT_EQ(t->assignments().borrow(), 1u);
  EXPECT_EQ(recv(*t)->tag(), "job_stop");
  EXPECT_EQ(recv(*t)->tag(), "microbatch");
  EXPECT_TRUE(t->hold_orders().borrow().has_value());
  EXPECT_EQ(t->drain_state().borrow(), std::optional<uint32_t>(7));
  EXPECT_TRUE(exit->fired());
  EXPECT_TRUE(up_rx.try_recv().has_value());
  EXPECT_EQ(t->budget()->usage().ordered_frames, 0u);  // recv released each charge
}

TEST_F(TransportTest, BudgetLimitsGiveExactParkAndDropCounts) {
  ConnectOptions opts{.clock = clock};
  opts.limits = InboundLimits{3, 1 << 20, 2, 1 << 20, 0, 0, 8, 1 << 20};
  auto t = coord.connect(opts);
  ASSERT_TRUE(t);
  for (int i = 0; i < 5; ++i) coord.send(microbatch(1, 0, 1, 1, i));
  for (int i = 0; i < 5; ++i) coord.send(job_stop(static_cast<uint8_t>(10 + i)));
  coord.send(microbatch(1, 0, 1, 1, 99));
  auto& b = *t->budget();
  ASSERT_TRUE(drive(ioc, [&] { return b.stats().parks == 1; }));
  settle(ioc);
  EXPECT_EQ(b.stats().bulk_dropped, 3u);
  EXPECT_EQ(b.usage().bulk_frames, 2u);
  EXPECT_EQ(b.usage().ordered_frames, 3u);

  std::vector<protocol::TrainMsg> got;
  auto take = [&] {
    auto m = recv(*t);
    ASSERT_TRUE(m);
    got.push_back(std::move(*m));
  };
  take();
  take();
  EXPECT_EQ(b.stats().parks, 1u);  // Bulk releases do not unpark an Ordered frame
  take();
  // The released stop lets the fourth in; the fifth parks the link again.
  ASSERT_TRUE(drive(ioc, [&] { return b.stats().parks == 2; }));
  while (got.size() < 8) take();
  // Two microbatches, then all five stops (the link parked twice and never
  // dropped one), then the microbatch that waited behind them.
  EXPECT_EQ(tags(got),
            (std::vector<std::string_view>{"microbatch", "microbatch", "job_stop", "job_stop",
                                           "job_stop", "job_stop", "job_stop", "microbatch"}));
  EXPECT_EQ(std::get<msg::Microbatch>(got[7]).payload.ciphertext.size(), 99u);
  EXPECT_EQ(b.stats().parks, 2u);
  EXPECT_EQ(b.stats().bulk_dropped, 3u);
}

TEST_F(TransportTest, QueuedFramesDrainAfterTheCoordinatorCloses) {
  auto t = coord.connect({.clock = clock});
  ASSERT_TRUE(t);
  coord.send(job_stop(1));
  coord.send(microbatch());
  coord.send(job_stop(2));
  coord.close();
  ASSERT_TRUE(drive(ioc, [&] { return t->link_down(); }));
  EXPECT_EQ(recv(*t)->tag(), "job_stop");
  EXPECT_EQ(recv(*t)->tag(), "microbatch");
  EXPECT_EQ(recv(*t)->tag(), "job_stop");
  EXPECT_FALSE(recv(*t).has_value());
  EXPECT_FALSE(recv(*t).has_value());
  // Sending still works until the writer is gone; it never blocks.
  (void)t->send(job_stop());
}

TEST_F(TransportTest, AMessageOverSixteenMebibytesEndsTheReader) {
  auto t = coord.connect({.clock = clock});
  ASSERT_TRUE(t);
  // Exactly at the cap: delivered.
  TrainMsg big = microbatch(1, 0, 1, 1, 0);
  const size_t base = *big.encoded_len();
  big = microbatch(1, 0, 1, 1, (16u << 20) - base);
  ASSERT_EQ(*big.encoded_len(), 16u << 20);
  coord.send(big);
  coord.send(job_stop(1));
  std::vector<uint8_t> over((16u << 20) + 1, 0);
  coord.write_raw(std::move(over));
  coord.send(job_stop(2));
  ASSERT_TRUE(drive(ioc, [&] { return t->link_down(); }));
  auto m = recv(*t);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->tag(), "microbatch");
  auto s = recv(*t);
  ASSERT_TRUE(s);
  EXPECT_EQ(std::get<msg::JobStop>(*s).payload.job_id, job(1));
  EXPECT_FALSE(recv(*t).has_value());
}

TEST_F(TransportTest, WriterStampsJoinOffersAndNotesDrains) {
  auto t = coord.connect({.clock = clock});
  ASSERT_TRUE(t);
  std::array<uint8_t, 32> key{};
  key.fill(0x42);
  t->note_app_attest_key(key);
  protocol::TrainJoinOffer offer;
  offer.app_attest = protocol::AppAttestAnnouncement{};
  offer.available_until = 100;
  ASSERT_TRUE(t->send(msg::TrainJoinOffer{offer}).has_value());
  ASSERT_TRUE(drive(ioc, [&] { return coord.received.size() == 1; }));
  clock->advance(2s);
  offer.app_attest.reset();
  ASSERT_TRUE(t->send(msg::TrainJoinOffer{offer}).has_value());
  ASSERT_TRUE(t->send(msg::EnterDrain{}).has_value());
  ASSERT_TRUE(drive(ioc, [&] { return coord.received.size() == 3; }));
  const auto& a = std::get<msg::TrainJoinOffer>(coord.received[0]).payload;
  const auto& b = std::get<msg::TrainJoinOffer>(coord.received[1]).payload;
  EXPECT_EQ(a.issued_at_unix, 1'700'000'000u);
  EXPECT_EQ(b.issued_at_unix, 1'700'000'002u);
  ASSERT_TRUE(a.app_attest.has_value());
  EXPECT_EQ(a.app_attest->key_id, key);
  EXPECT_FALSE(b.app_attest.has_value());
  const auto state = t->call_book()->state();
  EXPECT_TRUE(state.drain_announced);
  EXPECT_EQ(state.leaving_from, std::optional<uint64_t>(0));
}

TEST_F(TransportTest, ChallengesAreAnsweredOffTheReaderOrThroughSurface) {
  asio::thread_pool pool(1);
  auto t = coord.connect({.clock = clock, .blocking = pool.get_executor()});
  ASSERT_TRUE(t);
  protocol::AttestChallenge c;
  c.nonce.fill(1);
  // No responder yet: the challenge is queued like any frame.
  coord.send(msg::AttestChallenge{c});
  coord.send(job_stop());
  ASSERT_TRUE(drive(ioc, [&] { return t->budget()->usage().ordered_frames == 2; }));
  int calls = 0;
  t->set_reattest_responder([&](const std::array<uint8_t, 32>& n) {
    ++calls;
    protocol::SignedAttestation a;
    a.binary_hash = std::to_string(n[0]);
    return a;
  });
  // recv_held answers the queued challenge itself and returns the next frame.
  EXPECT_EQ(recv(*t)->tag(), "job_stop");
  EXPECT_EQ(calls, 1);
  // Now the reader answers on the blocking pool; the frame is not queued.
  c.nonce.fill(2);
  coord.send(msg::AttestChallenge{c});
  ASSERT_TRUE(drive(ioc, [&] { return coord.received.size() == 2; }));
  pool.join();
  EXPECT_EQ(std::get<msg::AttestResponse>(coord.received[0]).payload.attestation.binary_hash, "1");
  EXPECT_EQ(std::get<msg::AttestResponse>(coord.received[1]).payload.attestation.binary_hash, "2");
  EXPECT_EQ(t->budget()->usage().ordered_frames, 0u);
}

TEST(AnswerPending, APanickingResponderLeavesOnlyThatChallengeUnanswered) {
  LogCapture logs;
  auto pending = std::make_shared<PendingChallenge>();
  auto [tx, rx] = make_chan<protocol::TrainMsg>();
  pending->challenge = std::array<uint8_t, 32>{};
  pending->answering = true;
  int n = 0;
  auto responder = std::make_shared<const Responder>(
      [&](const std::array<uint8_t, 32>&) -> protocol::SignedAttestation {
        if (n++ == 0) {
          // A second challenge arrives while the first is being answered.
          std::lock_guard g(pending->mu);
          pending->challenge = std::array<uint8_t, 32>{9};
          throw std::runtime_error("attestor fault");
        }
        return {};
      });
  answer_pending(responder, pending, WeakSender<protocol::TrainMsg>(tx));
  EXPECT_EQ(pending->panics, 1u);
  EXPECT_FALSE(pending->answering);
  EXPECT_EQ(rx.queued(), 1u);
  EXPECT_EQ(logs.count(spdlog::level::warn,
                       "re-attestation responder panicked: this challenge goes unanswered (#3145) "
                       "nonce_id=66687aad"),
            1u);
}

TEST_F(TransportTest, DroppingTheTransportEndsAParkedReaderWithoutDelivery) {
  ConnectOptions opts{.clock = clock};
  opts.limits = InboundLimits{1, 1 << 20, 1, 1 << 20, 0, 0, 1, 1 << 20};
  auto t = coord.connect(opts);
  ASSERT_TRUE(t);
  coord.send(job_stop(1));
  coord.send(job_stop(2));
  auto budget = t->budget();
  ASSERT_TRUE(drive(ioc, [&] { return budget->stats().parks == 1; }));
  t.reset();
  EXPECT_TRUE(budget->is_closed());
  settle(ioc);
  EXPECT_EQ(budget->usage().ordered_frames, 0u);
  // The writer finishes once the reader's sender is gone and closes the link.
  ASSERT_TRUE(drive(ioc, [&] { return coord.ended; }));
}

TEST(Connect, APinNeedsAnExactWssScheme) {
  asio::io_context ioc;
  for (std::string url : {"ws://127.0.0.1:1/", "WSS://127.0.0.1:1/"}) {
    ConnectOptions opts;
    opts.pin = transport::SpkiFingerprint{};
    auto r = await(ioc, Transport::connect(url, opts));
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().kind, transport::LinkErrorKind::kPinRequiresTls);
    EXPECT_EQ(r->error().message(),
              "a pinned coordinator SPKI requires a wss:// url (got a non-TLS scheme)");
  }
}

}  // namespace
}  // namespace quorvane::node
