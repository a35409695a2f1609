#include "node/stage/assign_intake.h"

#include <gtest/gtest.h>

#include "crypto/ed25519.h"
#include "node/dataplane/dataplane_test_support.h"

namespace quorvane::node {
namespace {

using namespace dataplane_testing;
using namespace std::chrono_literals;

struct Intake {
  Link link;
  protocol::TrainJoinOffer offer;
  std::array<uint8_t, 32> seed{};
  IntakeTimings tm{200ms, 1ms};
  Intake() { seed.fill(9); }
  std::optional<std::expected<ReceivedAssign, std::string>> wait() {
    return run(link.ioc, wait_for_mesh_assign(*link.t, offer, seed, tm));
  }
  size_t offers() const {
    size_t n = 0;
    for (const auto& m : link.coord.received) n += std::holds_alternative<msg::TrainJoinOffer>(m);
    return n;
  }
};

TEST(AssignIntake, PacedAndIgnoredFramesAreSortedUntilTheAssignmentComes) {
  Intake in;
  protocol::JoinQueueState q;
  q.eta_secs = 120;
  protocol::JoinRejected rej;
  rej.retry_after_secs = 3;
  in.link.queue({msg::TrainJoinPaced{q}, stop_frame(1, 2), msg::JoinRejected{rej},
                 assign_frame(assignment(1, 4))});
  auto r = in.wait();
  ASSERT_TRUE(r && r->has_value()) << (r ? r->error() : "");
  EXPECT_FALSE((*r)->handoff);
  EXPECT_EQ((*r)->assign.epoch, 4u);
  drive(in.link.ioc, [&] { return in.offers() >= 2; });
  settle(in.link.ioc);
  EXPECT_EQ(in.offers(), 2u) << "one re-offer after the queue notice, one after the rejection";
}

TEST(AssignIntake, TheSixthRejectionEndsTheWait) {
  Intake in;
  protocol::JoinRejected rej;
  rej.capacity = 40;
  std::vector<protocol::TrainMsg> frames(6, msg::JoinRejected{rej});
  in.link.queue(frames);
  auto r = in.wait();
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(r->error(), "paced join rejected at capacity 40 (5 retries exhausted)");
}

TEST(AssignIntake, AHandoffIsMarkedAndAnInvalidAssignmentRefused) {
  Intake in;
  protocol::StageHandoff h;
  h.job_id = job(1);
  h.assignment = assignment(1, 6);
  in.link.queue({msg::StageHandoff{h}});
  auto r = in.wait();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_TRUE((*r)->handoff);

  auto bad = assignment(1, 7);
  bad.execution.revoked_kernel_hashes.push_back(std::string(64, 'A'));
  in.link.queue({assign_frame(bad)});
  auto r2 = in.wait();
  ASSERT_TRUE(r2 && !r2->has_value());
  EXPECT_NE(r2->error().find("node-side admission validation"), std::string::npos);
}

TEST(AssignIntake, TheReachabilitySignatureCoversTheDomainTagAndTheNonce) {
  Intake in;
  protocol::ReachChallenge ch;
  ch.nonce.fill(0x42);
  in.link.queue({msg::ReachChallenge{ch}, assign_frame(assignment(1, 4))});
  auto r = in.wait();
  ASSERT_TRUE(r && r->has_value());
  drive(in.link.ioc, [&] { return !in.link.coord.received.empty(); });
  const protocol::ReachResponse* resp = nullptr;
  for (const auto& m : in.link.coord.received)
    if (auto* p = std::get_if<msg::ReachResponse>(&m)) resp = &p->payload;
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->nonce, ch.nonce);
  const auto pub = crypto::ed25519_public(in.seed);
  EXPECT_TRUE(crypto::verify_ed25519(pub, reach_sign_preimage(ch.nonce), resp->signature));
  // A signature over the bare nonce would be accepted by no verifier of ours.
  EXPECT_FALSE(crypto::verify_ed25519(pub, ch.nonce, resp->signature));
}

TEST(AssignIntake, AnIdleWaitReOffersAndAClosedLinkEndsIt) {
  Intake in;
  in.tm.idle = 30ms;
  std::optional<std::expected<ReceivedAssign, std::string>> r;
  asio::co_spawn(
      in.link.ioc,
      [&]() -> asio::awaitable<void> {
        auto aw = wait_for_mesh_assign(*in.link.t, in.offer, in.seed, in.tm);
        r = co_await std::move(aw);
      },
      asio::detached);
  drive(in.link.ioc, [&] { return in.offers() >= 2; });
  EXPECT_GE(in.offers(), 2u);
  in.link.coord.close();
  drive(in.link.ioc, [&] { return r.has_value(); });
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(r->error(), "coordinator transport disconnected");
}

}  // namespace
}  // namespace quorvane::node
