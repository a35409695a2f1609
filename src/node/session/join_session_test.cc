#include "node/session/join_session.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "crypto/ed25519.h"
#include "crypto/keypair.h"
#include "node/runtime/status.h"
#include "node/runtime/test_log.h"
#include "node/transport/coordinator_script.h"
#include "protocol/join_refusals.h"
#include "protocol/node_control_handoff.h"
#include "protocol/reach_sign.h"

namespace quorvane::node {
namespace {

namespace asio = boost::asio;
namespace msg = protocol::msg;
namespace ar = protocol::admission_refusal;
using testing::drive;
using testing::RuntimeLogCapture;
using namespace std::chrono_literals;
using Result = std::expected<void, NodeError>;

// The stage driver's stand-in: records each assignment; the first
// `re_idle` tenures end idle in place, later ones run until the
// coordinator stops the job.
class ScriptedRunner final : public TenureRunner {
 public:
  asio::awaitable<std::expected<TenureEnd, NodeError>> run(TenureContext& tc,
                                                           Assignment a) override {
    got.push_back(std::move(a));
    if (re_idle > 0) {
      --re_idle;
      co_return TenureEnd(
          ReIdle{got.back().assign.job_id, got.back().assign.epoch, "stop", "cold_load"});
    }
    for (;;) {
      auto m = co_await tc.transport.recv();
      if (!m) co_return std::unexpected(NodeError(Disconnected{}));
      if (std::holds_alternative<msg::JobStop>(*m)) {
        stopped = true;
        co_return TenureEnd{};
      }
    }
  }
  std::vector<Assignment> got;
  int re_idle = 0;
  bool stopped = false;
};

std::array<uint8_t, 32> filled(uint8_t b) {
  std::array<uint8_t, 32> a{};
  a.fill(b);
  return a;
}

protocol::MeshAssign assignment(uint8_t job, uint64_t epoch = 1) {
  auto a = protocol::MeshAssign::defaults();
  a.job_id = testing::job(job);
  a.epoch = epoch;
  a.stage.stage_index = 1;
  a.stage.num_stages = 2;
  return a;
}

class JoinSessionTest : public ::testing::Test {
 protected:
  JoinSessionTest() {
    config.chip = "Apple M2 Max";
    config.free_mem_bytes = 48ull << 30;
    config.city = "Lyon";
    config.serving_budgets = ServingBudgetFigures{
        .physical_bytes = 64ull << 30, .device_bytes = 40ull << 30, .total_bytes = 44ull << 30};
    identity_public = crypto::ed25519_public(seed);
    sink = status::init(NodeStatusSnapshot{});
  }

  void start(std::chrono::seconds idle = 300s) {
    transport = coord->connect();
    ASSERT_TRUE(transport);
    runner = std::make_shared<ScriptedRunner>();
    session = std::make_shared<JoinSession>(JoinSessionOptions{
        .runner = runner,
        .binary_hash = [] { return std::expected<std::string, std::string>("ab12"); },
        .reliability = [] { return Reliability{}; },
        .idle_timeout = idle,
        .offer = {.payout_account = "acct-1", .available_until = 1'800'000'000}});
    ctx.emplace(SessionContext{config, seed, identity_public, data_key, node_id, *transport, advert,
                               app_sock, clock, nullptr, nullptr});
    asio::co_spawn(
        ioc, [this]() -> asio::awaitable<void> { result = co_await session->run(*ctx); },
        asio::detached);
    ASSERT_TRUE(drive(ioc, [&] { return offers() == 1; }));
  }
  size_t offers() const {
    size_t n = 0;
    for (const auto& m : coord->received) n += std::holds_alternative<msg::TrainJoinOffer>(m);
    return n;
  }
  const protocol::TrainJoinOffer& offer(size_t i = 0) const {
    for (const auto& m : coord->received) {
      if (auto* o = std::get_if<msg::TrainJoinOffer>(&m); o && i-- == 0) return o->payload;
    }
    throw std::runtime_error("no such offer");
  }
  // Drives until `n` offers were sent, letting each paced back-off pass.
  bool offers_reach(size_t n) {
    size_t passed = 0;
    return drive(ioc, [&] {
      if (offers() >= n) return true;
      auto s = clock->sleeps();
      if (clock->sleeping() == 1 && s.size() > passed && s.back() != 300s) {
        passed = s.size();
        clock->advance(s.back());
      }
      return false;
    });
  }
  // The back-offs asked of the clock (the idle timeouts left out).
  std::vector<RuntimeClock::Duration> backoffs() const {
    std::vector<RuntimeClock::Duration> out;
    for (auto d : clock->sleeps()) {
      if (d != 300s) out.push_back(d);
    }
    return out;
  }
  bool finish() {
    return drive(ioc, [&] { return result.has_value(); });
  }

  asio::io_context ioc;
  std::unique_ptr<testing::ScriptedCoordinator> coord =
      std::make_unique<testing::ScriptedCoordinator>(ioc);
  std::vector<std::unique_ptr<testing::ScriptedCoordinator>> retired;
  std::unique_ptr<Transport> transport;
  NodeConfig config;
  std::array<uint8_t, 32> seed = filled(7);
  std::array<uint8_t, 32> identity_public{};
  std::array<uint8_t, 32> data_key = filled(9);
  protocol::NodeId node_id = testing::node(3);
  std::optional<protocol::PeerTransportAdvert> advert;
  std::optional<std::string> app_sock;
  std::shared_ptr<ManualRuntimeClock> clock = std::make_shared<ManualRuntimeClock>(false);
  std::shared_ptr<StatusSink> sink;
  std::shared_ptr<ScriptedRunner> runner;
  std::shared_ptr<JoinSession> session;
  std::optional<SessionContext> ctx;
  std::optional<Result> result;
};

TEST_F(JoinSessionTest, OfferThenATrainingTenureFromAssignmentToStop) {
  start();
  const auto& o = offer();
  EXPECT_EQ(o.node_id, node_id);
  EXPECT_EQ(o.chip, "Apple M2 Max");
  EXPECT_EQ(o.free_unified_mem_bytes, 48ull << 30);
  EXPECT_EQ(o.mem_bandwidth_gbps, 400u);
  EXPECT_EQ(o.uplink_mbps, 200u);
  EXPECT_FALSE(o.lan_cluster_hint);
  EXPECT_EQ(o.city, "Lyon");
  EXPECT_EQ(o.trust_level, protocol::TrustLevel::kSelfSigned);
  EXPECT_EQ(o.attestation.root, protocol::AttestationRoot::kStub);
  EXPECT_EQ(o.attestation.binary_hash, "ab12");
  EXPECT_EQ(o.backend, protocol::Backend::kMlx);
  EXPECT_EQ(o.domain, protocol::ComputeDomain::mac());
  EXPECT_EQ(o.protocol_version, 89u);
  EXPECT_EQ(o.kernel_capabilities, advertised_kernel_capabilities(protocol::Backend::kMlx));
  EXPECT_EQ(o.x25519_pubkey, crypto::Keypair::from_secret_bytes(data_key).public_key);
  EXPECT_EQ(o.payout_account, "acct-1");
  EXPECT_EQ(o.available_until, 1'800'000'000u);
  EXPECT_EQ(o.rollout_pubkey, crypto::ed25519_public(seed));
  ASSERT_TRUE(o.serving_budgets);
  EXPECT_EQ(o.serving_budgets->device_bytes, 40ull << 30);
  EXPECT_EQ(o.serving_budgets->total_bytes, 44ull << 30);
  EXPECT_EQ(o.physical_memory_bytes, 64ull << 30);
  EXPECT_GT(o.issued_at_unix, 1'700'000'000u);
  EXPECT_FALSE(o.app_attest);
  EXPECT_EQ(sink->read().first.state, NodeRunState::kJoining);

  coord->send(msg::MeshAssign{assignment(5)});
  ASSERT_TRUE(drive(ioc, [&] { return runner->got.size() == 1; }));
  EXPECT_FALSE(runner->got[0].handoff);
  auto job = sink->read().first.job;
  ASSERT_TRUE(job);
  EXPECT_EQ(job->stage_index, 1u);
  EXPECT_EQ(job->num_stages, 2u);

  coord->send(msg::JobStop{protocol::JobStop{.job_id = testing::job(5), .epoch = 1}});
  ASSERT_TRUE(finish());
  EXPECT_TRUE(result->has_value());
  EXPECT_TRUE(runner->stopped);
  EXPECT_FALSE(sink->read().first.job);  // cleared when the session ends
}

TEST_F(JoinSessionTest, PacedJoinBacksOffAndGivesUpAfterFiveRejections) {
  RuntimeLogCapture logs;
  start();
  coord->send(msg::TrainJoinPaced{protocol::JoinQueueState{.position = 2, .eta_secs = 0}});
  ASSERT_TRUE(offers_reach(2));
  coord->send(msg::TrainJoinPaced{protocol::JoinQueueState{.position = 1, .eta_secs = 3600}});
  ASSERT_TRUE(offers_reach(3));
  for (uint32_t i = 1; i <= 5; ++i) {
    coord->send(msg::JoinRejected{
        protocol::JoinRejected{.position = i, .capacity = 8, .retry_after_secs = i * 4}});
    ASSERT_TRUE(offers_reach(3 + i));
  }
  EXPECT_EQ(backoffs(), (std::vector<RuntimeClock::Duration>{0s, 15s, 4s, 8s, 12s, 15s, 15s}));
  EXPECT_EQ(logs.count(spdlog::level::warn, "attempt=5"), 1u);
  coord->send(msg::JoinRejected{
      protocol::JoinRejected{.position = 9, .capacity = 12, .retry_after_secs = 1}});
  ASSERT_TRUE(finish());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().chain_text(),
            "paced join rejected at capacity 12 (5 retries exhausted)");
  EXPECT_EQ(offers(), 8u);
}

struct RefusalCase {
  const char* name;
  protocol::TrainMsg verdict;
  std::function<void(const NodeError&)> check;
};

TEST_F(JoinSessionTest, CoordinatorVerdictsEndTheSessionWithTypedRefusals) {
  std::vector<RefusalCase> cases = {
      {"version", msg::VersionReject{protocol::VersionReject{90, 89, "cafe"}},
       [](const NodeError& e) {
         auto* v = e.find<VersionRefused>();
         ASSERT_TRUE(v);
         EXPECT_EQ(v->required, 90u);
         EXPECT_EQ(v->offered, 89u);
         EXPECT_EQ(v->required_binary_hash, "cafe");
       }},
      {"clock",
       msg::ClockSkewReject{protocol::ClockSkewReject{.skew_secs = -400, .bound_secs = 120}},
       [](const NodeError& e) {
         auto* c = e.find<ClockSkewRefused>();
         ASSERT_TRUE(c);
         EXPECT_EQ(c->reject.skew_secs, -400);
       }},
      {"admission",
       msg::AdmissionReject{
           protocol::AdmissionReject{protocol::AdmissionRefusal{ar::BelowUplinkFloor{50, 100}}}},
       [](const NodeError& e) { EXPECT_TRUE(e.find<AdmissionRefused>()); }},
      {"backend",
       msg::BackendReject{
           protocol::BackendReject{protocol::Backend::kMlx, protocol::Backend::kCuda, "ab12"}},
       [](const NodeError& e) {
         EXPECT_EQ(e.chain_text(),
                   "coordinator rejected backend Mlx — attested binary ab12 is blessed as Cuda; "
                   "run the cuda build to advertise Cuda");
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection per verdict; the old coordinator lives on until
    // the io_context ends.
    retired.push_back(std::exchange(coord, std::make_unique<testing::ScriptedCoordinator>(ioc)));
    result.reset();
    start();
    coord->send(c.verdict);
    ASSERT_TRUE(finish());
    ASSERT_FALSE(result->has_value());
    c.check(result->error());
  }
}

TEST_F(JoinSessionTest, ReachChallengeIsAnsweredWithTheIdentitySignature) {
  RuntimeLogCapture logs;
  start();
  protocol::ReachChallenge ch;
  ch.nonce = filled(0x42);
  coord->send(msg::ReachChallenge{ch});
  const protocol::ReachResponse* resp = nullptr;
  ASSERT_TRUE(drive(ioc, [&] {
    for (const auto& m : coord->received) {
      if (auto* r = std::get_if<msg::ReachResponse>(&m)) resp = &r->payload;
    }
    return resp != nullptr;
  }));
  EXPECT_EQ(resp->nonce, ch.nonce);
  EXPECT_FALSE(resp->app_attest);
  // The key signs the domain-tagged preimage, never the bare nonce.
  EXPECT_TRUE(crypto::verify_ed25519(identity_public, protocol::reach_sign_preimage(ch.nonce),
                                     resp->signature));
  EXPECT_FALSE(crypto::verify_ed25519(identity_public, ch.nonce, resp->signature));
  EXPECT_EQ(logs.count(spdlog::level::info, protocol::nonce_id(ch.nonce)), 1u);
  EXPECT_FALSE(result);  // still waiting for the assignment
}

TEST_F(JoinSessionTest, IdleTimeoutReoffersAndOtherFramesAreIgnoredWhileWaiting) {
  RuntimeLogCapture logs;
  start();
  coord->send(msg::JobStop{protocol::JobStop{.job_id = testing::job(5), .epoch = 1}});
  ASSERT_TRUE(drive(ioc, [&] { return logs.count(spdlog::level::warn, "job_stop") == 1; }));
  ASSERT_TRUE(drive(ioc, [&] { return clock->sleeping() == 1; }));
  clock->advance(299s);
  testing::settle(ioc);
  EXPECT_EQ(offers(), 1u);
  clock->advance(1s);
  ASSERT_TRUE(drive(ioc, [&] { return offers() == 2; }));
  EXPECT_EQ(logs.count(spdlog::level::info, "idle_secs=300"), 1u);
  ASSERT_TRUE(drive(ioc, [&] { return clock->sleeping() == 1; }));
  clock->advance(300s);
  ASSERT_TRUE(drive(ioc, [&] { return offers() == 3; }));
  EXPECT_EQ(offer(2), offer(0));  // the same offer again
  EXPECT_FALSE(result);
}

TEST_F(JoinSessionTest, ATenureLeftInPlaceIsFollowedByTheNextOnTheSameConnection) {
  start();
  runner->re_idle = 1;
  coord->send(msg::MeshAssign{assignment(5)});
  ASSERT_TRUE(drive(ioc, [&] { return offers() == 2; }));
  EXPECT_EQ(sink->read().first.state, NodeRunState::kIdle);
  EXPECT_FALSE(sink->read().first.job);
  protocol::StageHandoff h;
  h.job_id = testing::job(6);
  h.assignment = assignment(6, 4);
  coord->send(msg::StageHandoff{h});
  ASSERT_TRUE(drive(ioc, [&] { return runner->got.size() == 2; }));
  EXPECT_TRUE(runner->got[1].handoff);
  EXPECT_EQ(runner->got[1].assign.epoch, 4u);
  coord->send(msg::JobStop{protocol::JobStop{.job_id = testing::job(6), .epoch = 4}});
  ASSERT_TRUE(finish());
  EXPECT_TRUE(result->has_value());
}

TEST_F(JoinSessionTest, ClosedConnectionEndsTheSessionDisconnected) {
  start();
  coord->close();
  ASSERT_TRUE(finish());
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(result->error().find<Disconnected>());
}

TEST(OfferBandwidth, FollowsTheChipTierOnMlxOnly) {
  EXPECT_EQ(offer_bandwidth_gbps(protocol::Backend::kMlx, "Apple M2 Ultra"), 800u);
  EXPECT_EQ(offer_bandwidth_gbps(protocol::Backend::kMlx, "Apple M3 Max"), 400u);
  EXPECT_EQ(offer_bandwidth_gbps(protocol::Backend::kMlx, "Apple M1 Pro"), 200u);
  EXPECT_EQ(offer_bandwidth_gbps(protocol::Backend::kMlx, "Apple M1"), 100u);
  EXPECT_EQ(offer_bandwidth_gbps(protocol::Backend::kMlx, "AMD EPYC 7B13"), 100u);
  EXPECT_EQ(offer_bandwidth_gbps(protocol::Backend::kCuda, "Apple M2 Ultra"), 100u);
}

}  // namespace
}  // namespace quorvane::node
