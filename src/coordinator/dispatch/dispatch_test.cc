#include "coordinator/dispatch/dispatch.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <map>

#include "attestation/verifier.h"
#include "coordinator/dispatch/join.h"
#include "coordinator/dispatch/node_link.h"
#include "coordinator/registry/registry.h"
#include "coordinator/supervise/panic_counters.h"
#include "crypto/ed25519.h"
#include "crypto/keypair.h"
#include "crypto/random_bytes.h"
#include "protocol/node_control.h"
#include "protocol/reach_sign.h"
#include "transport/inbound.h"
#include "transport/ws_link.h"

namespace quorvane::coordinator {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocol::AttestationRoot;
using protocol::TrainMsg;
using protocol::TrustLevel;
namespace msg = protocol::msg;
namespace ar = protocol::admission_refusal;

// ASSERT_* returns, which a coroutine cannot; this one ends the coroutine.
#define CO_ASSERT(cond)                  \
  do {                                   \
    if (!(cond)) {                       \
      ADD_FAILURE() << "failed: " #cond; \
      co_return;                         \
    }                                    \
  } while (false)

uint64_t now_unix() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// The coordinator side as the link sees it: a real registry, the stub
// verifier for two roots, and records of what the close paths did.
class TestHost final : public DispatchHost {
 public:
  explicit TestHost(asio::any_io_executor ex)
      : fanout_(ex, tasks_.signal()), panics_(std::make_shared<PanicCounters>()) {
    verifiers_.add(std::make_shared<attestation::StubVerifier>(AttestationRoot::kStub));
    verifiers_.add(std::make_shared<attestation::StubVerifier>(AttestationRoot::kAppleAppAttest));
  }

  StopSignal stop_signal() const override { return tasks_.signal(); }
  StopFanout& stop_fanout() override { return fanout_; }
  ServeTasks& connection_tasks() override { return tasks_; }
  PanicCounters& panic_counters() override { return *panics_; }
  std::shared_ptr<PanicCounters> panics() const { return panics_; }
  std::optional<transport::RelayMeter> relay_meter() const override { return std::nullopt; }
  const JoinSettings& join_settings() const override { return settings; }
  TrustLevel policy_min_trust() const override { return min_trust; }
  asio::awaitable<attestation::VerifyResult> verify_attestation(
      const protocol::SignedAttestation& e) override {
    if (fault_in_verify) throw std::runtime_error("verifier fault");
    co_return verifiers_.verify(e);
  }
  std::optional<protocol::Backend> blessed_backend(std::string_view hash) const override {
    auto it = blessed.find(std::string(hash));
    if (it == blessed.end()) return std::nullopt;
    return it->second;
  }
  asio::awaitable<void> drop_stale_slotless_telemetry(const protocol::NodeId&) override {
    ++stale_telemetry_drops;
    co_return;
  }
  asio::awaitable<std::optional<protocol::NodeId>> complete_admission(
      const protocol::TrainJoinOffer& offer, const attestation::VerifiedAttestation& verified,
      const NodeTx& tx, const std::string&) override {
    registry.admit(RegisteredNode{offer, verified, std::nullopt, tx, false});
    co_return offer.node_id;
  }
  asio::awaitable<void> drop_node(const protocol::NodeId& node, const std::string&,
                                  const NodeTx&) override {
    registry.remove(node);
    dropped.push_back(node);
    co_return;
  }
  asio::awaitable<void> client_drop(const std::string&, const NodeTx&) override {
    ++client_drops;
    co_return;
  }

  JoinSettings settings{{"hash-a", "hash-b"}, 10, false};
  TrustLevel min_trust = TrustLevel::kNone;
  std::map<std::string, protocol::Backend> blessed;
  Registry registry;
  std::vector<protocol::NodeId> dropped;
  int client_drops = 0;
  int stale_telemetry_drops = 0;
  bool fault_in_verify = false;
  ServeTasks tasks_;

 private:
  StopFanout fanout_;
  std::shared_ptr<PanicCounters> panics_;
  attestation::VerifierRegistry verifiers_;
};

struct Joiner {
  crypto::Ed25519Seed seed = crypto::random_bytes<32>();
  protocol::TrainJoinOffer offer;

  Joiner() {
    offer.protocol_version = kProtocolVersion;
    offer.x25519_pubkey = crypto::Keypair::generate().public_key;
    offer.attestation.root = AttestationRoot::kStub;
    offer.attestation.binary_hash = "hash-a";
    offer.backend = protocol::Backend::kMlx;
    offer.uplink_mbps = 100;
    offer.rollout_pubkey = crypto::ed25519_public(seed);
    offer.issued_at_unix = now_unix();
  }
  TrainMsg join() const { return TrainMsg{msg::TrainJoinOffer{offer}}; }
  TrainMsg bare_echo(const std::array<uint8_t, 32>& nonce) const {
    return TrainMsg{msg::ReachResponse{{nonce, crypto::sign_ed25519(seed, nonce), std::nullopt}}};
  }
  TrainMsg echo(const std::array<uint8_t, 32>& nonce) const {
    return TrainMsg{msg::ReachResponse{
        {nonce, crypto::sign_ed25519(seed, protocol::reach_sign_preimage(nonce)), std::nullopt}}};
  }
};

class LinkTest : public ::testing::Test {
 protected:
  LinkTest() { host_ = std::make_unique<TestHost>(io_.get_executor()); }
  // Queues and the host go while the io_context they wait on still exists.
  ~LinkTest() override {
    // The stop also ends the host's stop watcher.
    run([this]() -> asio::awaitable<void> { co_await host_->tasks_.stop(100ms); });
    outbound_.reset();
    io_.restart();
    io_.poll();
    host_.reset();
  }

  // Runs `body` to its end on the test's io_context.
  void run(std::function<asio::awaitable<void>()> body) {
    std::exception_ptr failure;
    asio::co_spawn(io_, body(), [&](std::exception_ptr e) {
      failure = e;
      io_.stop();
    });
    io_.run();
    io_.restart();
    if (failure) std::rethrow_exception(failure);
  }

  // A connection context whose queue the test reads.
  ConnContext context() {
    auto [tx, out] = NodeTx::bounded(io_.get_executor(), 256, 2048);
    outbound_ = std::move(out);
    return ConnContext{"127.0.0.1:5000", std::move(tx), {}, {}};
  }
  asio::awaitable<TrainMsg> sent() {
    auto frame = co_await outbound_->recv();
    EXPECT_TRUE(frame.has_value());
    auto m = TrainMsg::decode(frame->bytes);
    EXPECT_TRUE(m.has_value());
    co_return std::move(*m);
  }
  static bool nothing_sent(const ConnContext& ctx) { return ctx.tx.queued_frames() == 0; }

  std::unique_ptr<TestHost> host_;
  std::unique_ptr<NodeOutbound> outbound_;
  asio::cancellation_signal stop_accept_;  // outlives the accept loop's frame
  asio::io_context io_;
};

// ---- join checks, each answered with its typed refusal and error text ----

struct RefusalCase {
  std::string name;
  std::function<void(Joiner&, TestHost&)> setup;
  TrainMsg expected;
  std::string error_start;
};

TEST_F(LinkTest, JoinChecksRefuseInOrderWithTheirTexts) {
  std::vector<RefusalCase> cases = {
      {"version before everything",
       [](Joiner& j, TestHost&) {
         j.offer.protocol_version = 88;
         j.offer.x25519_pubkey = {};  // degenerate too
       },
       TrainMsg{msg::VersionReject{{89, 88, "hash-a"}}},
       "protocol version skew: node 88 vs coordinator 89 (§9.3) — sent typed VersionReject"},
      {"version 90, no hash configured",
       [](Joiner& j, TestHost& h) {
         j.offer.protocol_version = 90;
         h.settings.required_binary_hashes.clear();
       },
       TrainMsg{msg::VersionReject{{89, 90, ""}}}, "protocol version skew: node 90"},
      {"degenerate key before a failing attestation",
       [](Joiner& j, TestHost&) {
         j.offer.x25519_pubkey = {};
         j.offer.attestation.root = AttestationRoot::kNvidiaCc;  // no verifier
       },
       TrainMsg{msg::AdmissionReject{{ar::DegenerateKey{}}}}, "join refused for node "},
      {"attestation without a verifier",
       [](Joiner& j, TestHost&) { j.offer.attestation.root = AttestationRoot::kIntelTdx; },
       TrainMsg{msg::AdmissionReject{{ar::AttestationRejected{}}}}, "attestation rejected: "},
      {"App Attest without an announcement",
       [](Joiner& j, TestHost&) { j.offer.attestation.root = AttestationRoot::kAppleAppAttest; },
       TrainMsg{msg::AdmissionReject{{ar::AttestationRejected{}}}}, "node "},
      {"blessed backend differs",
       [](Joiner& j, TestHost& h) {
         h.blessed["hash-a"] = protocol::Backend::kCuda;
         j.offer.backend = protocol::Backend::kMlx;
       },
       TrainMsg{msg::BackendReject{{protocol::Backend::kMlx, protocol::Backend::kCuda, "hash-a"}}},
       "backend mismatch for node "},
      {"trust before uplink",
       [](Joiner& j, TestHost& h) {
         h.min_trust = TrustLevel::kHardware;
         j.offer.uplink_mbps = 1;
       },
       TrainMsg{msg::AdmissionReject{
           {ar::BelowMinTrust{TrustLevel::kHardware, TrustLevel::kSelfSigned}}}},
       "open-join refused for node "},
      {"hardware-only setting", [](Joiner&, TestHost& h) { h.settings.hardware_only = true; },
       TrainMsg{msg::AdmissionReject{
           {ar::BelowMinTrust{TrustLevel::kHardware, TrustLevel::kSelfSigned}}}},
       "open-join refused for node "},
      {"App Attest judged at AttestedBuild",
       [](Joiner& j, TestHost& h) {
         j.offer.attestation.root = AttestationRoot::kAppleAppAttest;
         j.offer.app_attest = protocol::AppAttestAnnouncement{};
         h.min_trust = TrustLevel::kHardware;
       },
       TrainMsg{msg::AdmissionReject{
           {ar::BelowMinTrust{TrustLevel::kHardware, TrustLevel::kAttestedBuild}}}},
       "open-join refused for node "},
      {"uplink below the floor", [](Joiner& j, TestHost&) { j.offer.uplink_mbps = 9; },
       TrainMsg{msg::AdmissionReject{{ar::BelowUplinkFloor{9, 10}}}},
       "open-join refused for node "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_->settings = JoinSettings{{"hash-a", "hash-b"}, 10, false};
    host_->min_trust = TrustLevel::kNone;
    host_->blessed.clear();
    Joiner j;
    c.setup(j, *host_);
    run([&]() -> asio::awaitable<void> {
      ConnContext ctx = context();
      auto r = co_await dispatch_message(*host_, j.join(), ctx);
      EXPECT_FALSE(r.has_value());
      if (!r) {
        EXPECT_EQ(r.error().message.rfind(c.error_start, 0), 0u) << r.error().message;
      }
      EXPECT_FALSE(ctx.pending_reach.has_value());
      TrainMsg got = co_await sent();
      EXPECT_EQ(got, c.expected);
      EXPECT_TRUE(nothing_sent(ctx));
    });
  }
}

TEST_F(LinkTest, TrustAndUplinkTextsNameVerdictLevelsAndFloor) {
  host_->min_trust = TrustLevel::kHardware;
  Joiner j;
  run([&]() -> asio::awaitable<void> {
    ConnContext ctx = context();
    auto r = co_await dispatch_message(*host_, j.join(), ctx);
    EXPECT_EQ(r.error().message,
              "open-join refused for node " + j.offer.node_id.to_string() +
                  ": BelowMinTrust (trust SelfSigned, min Hardware, uplink_mbps 100, floor 10)");
    co_await host_->tasks_.stop(10ms);
  });
}

TEST_F(LinkTest, UplinkAtTheFloorAndPolicyNoneAreAccepted) {
  Joiner j;
  j.offer.uplink_mbps = 10;
  host_->blessed["other-hash"] = protocol::Backend::kCuda;  // not this program: no check
  run([&]() -> asio::awaitable<void> {
    ConnContext ctx = context();
    auto r = co_await dispatch_message(*host_, j.join(), ctx);
    EXPECT_TRUE(r.has_value());
    TrainMsg ch = co_await sent();
    CO_ASSERT((ch.index()) == (msg::ReachChallenge::kTag));
    CO_ASSERT(ctx.pending_reach.has_value());
    EXPECT_EQ(std::get<msg::ReachChallenge>(ch).payload.nonce, ctx.pending_reach->nonce);
    co_await host_->tasks_.stop(10ms);
  });
}

// ---- reachability proof ----

TEST_F(LinkTest, SecondOfferReplacesTheNonceAndAGoodEchoAdmits) {
  Joiner j;
  run([&]() -> asio::awaitable<void> {
    ConnContext ctx = context();
    EXPECT_TRUE(co_await dispatch_message(*host_, j.join(), ctx));
    auto first = std::get<msg::ReachChallenge>(co_await sent()).payload.nonce;
    EXPECT_TRUE(co_await dispatch_message(*host_, j.join(), ctx));
    auto second = std::get<msg::ReachChallenge>(co_await sent()).payload.nonce;
    EXPECT_NE(first, second);

    // The first nonce no longer counts, and the failed proof uses up the offer.
    auto r = co_await dispatch_message(*host_, j.echo(first), ctx);
    EXPECT_EQ(r.error().message,
              "reachability proof failed for node " + j.offer.node_id.to_string() + " (nonce_id " +
                  protocol::nonce_id(second) + ") — refused before admission (D6 #169)");
    r = co_await dispatch_message(*host_, j.echo(second), ctx);
    EXPECT_EQ(r.error().message,
              "reachability response with no pending challenge from 127.0.0.1:5000 — ignored (D6 "
              "#169)");
    EXPECT_TRUE(nothing_sent(ctx));

    EXPECT_TRUE(co_await dispatch_message(*host_, j.join(), ctx));
    auto third = std::get<msg::ReachChallenge>(co_await sent()).payload.nonce;
    EXPECT_TRUE(co_await dispatch_message(*host_, j.echo(third), ctx));
    EXPECT_EQ(ctx.bound_node, j.offer.node_id);
    EXPECT_NE(host_->registry.get(j.offer.node_id), nullptr);

    // A repeated offer on the bound connection clears slotless telemetry.
    EXPECT_TRUE(co_await dispatch_message(*host_, j.join(), ctx));
    EXPECT_EQ(host_->stale_telemetry_drops, 1);
    co_await host_->tasks_.stop(10ms);
  });
}

TEST_F(LinkTest, EchoWithoutRolloutKeyFails) {
  Joiner j;
  j.offer.rollout_pubkey.reset();
  run([&]() -> asio::awaitable<void> {
    ConnContext ctx = context();
    EXPECT_TRUE(co_await dispatch_message(*host_, j.join(), ctx));
    auto nonce = std::get<msg::ReachChallenge>(co_await sent()).payload.nonce;
    auto r = co_await dispatch_message(*host_, j.echo(nonce), ctx);
    CO_ASSERT(!(r.has_value()));
    EXPECT_EQ(r.error().message.rfind("reachability proof failed for node ", 0), 0u);
    EXPECT_FALSE(ctx.bound_node.has_value());
    co_await host_->tasks_.stop(10ms);
  });
}

TEST_F(LinkTest, EchoSigningTheBareNonceFails) {
  Joiner j;
  run([&]() -> asio::awaitable<void> {
    ConnContext ctx = context();
    EXPECT_TRUE(co_await dispatch_message(*host_, j.join(), ctx));
    auto nonce = std::get<msg::ReachChallenge>(co_await sent()).payload.nonce;
    // A signature over the nonce alone, without the domain tag, proves nothing.
    const TrainMsg bare = j.bare_echo(nonce);
    auto r = co_await dispatch_message(*host_, bare, ctx);
    CO_ASSERT(!(r.has_value()));
    EXPECT_EQ(r.error().message.rfind("reachability proof failed for node ", 0), 0u);
    EXPECT_FALSE(ctx.bound_node.has_value());
    co_await host_->tasks_.stop(10ms);
  });
}

TEST(ClockSkew, RoundTripCreditOnlyForNodesBehind) {
  struct Case {
    int64_t node_offset;
    std::chrono::nanoseconds round_trip;
    int64_t adjusted;
  } cases[] = {
      {-45, 16s, -29},
      {-45, 10s, -35},
      {31, 20s, 31},
      {30, 0s, 30},
      {-45, 20200ms, -25} /* 20 credited, not 21 */,
      {-31, 300ms, -30},
      {-3, 10s, 0},
      {-31, 0s, -31},
      {0, 5s, 0},
  };
  const uint64_t received = 1'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node_offset);
    EXPECT_EQ(adjusted_skew(received + c.node_offset, received, c.round_trip), c.adjusted);
  }
  // A difference too large for a signed value counts as the largest one.
  EXPECT_EQ(adjusted_skew(UINT64_MAX, 0, 0s), INT64_MAX);
}

TEST_F(LinkTest, SkewedClockIsRefusedAfterTheProof) {
  Joiner j;
  j.offer.issued_at_unix = now_unix() + 100;
  run([&]() -> asio::awaitable<void> {
    ConnContext ctx = context();
    EXPECT_TRUE(co_await dispatch_message(*host_, j.join(), ctx));
    auto nonce = std::get<msg::ReachChallenge>(co_await sent()).payload.nonce;
    auto r = co_await dispatch_message(*host_, j.echo(nonce), ctx);
    CO_ASSERT(!(r.has_value()));
    EXPECT_NE(r.error().message.find("past the 30 s bound (#3253) — sent typed ClockSkewReject"),
              std::string::npos);
    auto reject = std::get<msg::ClockSkewReject>(co_await sent()).payload;
    EXPECT_GE(reject.skew_secs, 99);
    EXPECT_LE(reject.skew_secs, 100);
    EXPECT_EQ(reject.bound_secs, 30u);
    EXPECT_FALSE(ctx.bound_node.has_value());
    EXPECT_EQ(host_->registry.get(j.offer.node_id), nullptr);
    co_await host_->tasks_.stop(10ms);
  });
}

TEST_F(LinkTest, AppAttestNodeWithoutKeyStoreIsRefusedAfterTheProof) {
  Joiner j;
  j.offer.attestation.root = AttestationRoot::kAppleAppAttest;
  j.offer.app_attest = protocol::AppAttestAnnouncement{};
  run([&]() -> asio::awaitable<void> {
    ConnContext ctx = context();
    EXPECT_TRUE(co_await dispatch_message(*host_, j.join(), ctx));
    auto nonce = std::get<msg::ReachChallenge>(co_await sent()).payload.nonce;
    auto r = co_await dispatch_message(*host_, j.echo(nonce), ctx);
    EXPECT_EQ(r.error().message, "App Attest admission refused for node " +
                                     j.offer.node_id.to_string() + ": AttestationRejected (#3750)");
    TrainMsg expected{msg::AdmissionReject{{ar::AttestationRejected{}}}};
    TrainMsg got = co_await sent();
    EXPECT_EQ(got, expected);
    co_await host_->tasks_.stop(10ms);
  });
}

// ---- dispatch guards and ignored kinds ----

TEST_F(LinkTest, GuardsAndIgnoredKindsChangeNothing) {
  run([&]() -> asio::awaitable<void> {
    ConnContext ctx = context();
    TrainMsg m1{msg::Microbatch{}};
    auto r = co_await dispatch_message(*host_, std::move(m1), ctx);
    EXPECT_EQ(r.error().message, "tensor envelope before join — no bound node id");
    TrainMsg m2{msg::InferTokenBatch{}};
    r = co_await dispatch_message(*host_, std::move(m2), ctx);
    EXPECT_EQ(r.error().message, "infer token batch before join — no bound node id");
    // Adapter answers and receipts count only from an admitted node.
    TrainMsg m3{msg::RegisterAdapterAck{}};
    r = co_await dispatch_message(*host_, std::move(m3), ctx);
    EXPECT_FALSE(r.has_value());
    TrainMsg m4{msg::ObjectWritten{}};
    r = co_await dispatch_message(*host_, std::move(m4), ctx);
    EXPECT_FALSE(r.has_value());
    for (TrainMsg m : {TrainMsg{msg::MeshAssign{}}, TrainMsg{msg::SessionReady{}},
                       TrainMsg{msg::SafeToExit{}}, TrainMsg{msg::SessionOpen{}}}) {
      EXPECT_TRUE(co_await dispatch_message(*host_, std::move(m), ctx));
    }
    EXPECT_TRUE(nothing_sent(ctx));
    EXPECT_FALSE(ctx.bound_node.has_value());
    co_await host_->tasks_.stop(10ms);
  });
}

TEST(Rows, BatchedHopsNeedAgreeingRowLists) {
  protocol::InferActivationBatch a;
  a.request_ids.resize(2);
  a.positions = {0, 1};
  a.shape = {3, 8};
  EXPECT_FALSE(rows_consistent(a));
  a.shape = {2, 8};
  EXPECT_TRUE(rows_consistent(a));
  a.shape.clear();
  EXPECT_FALSE(rows_consistent(a));

  protocol::InferTokenBatch t;
  t.request_ids.resize(2);
  t.positions = {0, 1};
  t.eos = {false};
  EXPECT_FALSE(rows_consistent(t));
  t.eos = {false, true};
  EXPECT_TRUE(rows_consistent(t));
}

TEST(Unhandled, KindsFollowTheirTables) {
  EXPECT_EQ(unhandled_kind(2), Unhandled::kOrchestratorBound);
  EXPECT_EQ(unhandled_kind(82), Unhandled::kOrchestratorBound);
  EXPECT_EQ(unhandled_kind(73), Unhandled::kClientPlaneAnswer);
  EXPECT_EQ(unhandled_kind(77), Unhandled::kSilent);
  EXPECT_EQ(unhandled_kind(0), Unhandled::kNo);
  EXPECT_EQ(unhandled_kind(22), Unhandled::kNo);
  EXPECT_EQ((VersionRefused{88, 89}.message()),
            "client protocol version skew: client 88 vs coordinator 89");
}

// ---- a real listener and a scripted node over loopback ----

class LoopbackTest : public LinkTest {
 protected:
  // Starts the accept loop on an ephemeral loopback port.
  uint16_t listen() {
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    uint16_t port = acceptor.local_endpoint().port();
    asio::co_spawn(io_, ws_accept_loop(std::move(acceptor), *host_),
                   asio::bind_cancellation_slot(stop_accept_.slot(), asio::detached));
    return port;
  }
  asio::awaitable<std::shared_ptr<transport::WsLink>> dial(uint16_t port) {
    auto link = co_await transport::connect("ws://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_TRUE(link.has_value());
    co_return *link;
  }
  // Runs `f` on the link's strand (the only place its reads and writes may run).
  template <class T>
  static asio::awaitable<T> on(const std::shared_ptr<transport::WsLink>& link,
                               asio::awaitable<T> f) {
    asio::any_io_executor strand = link->executor();
    auto spawned = asio::co_spawn(strand, std::move(f), asio::use_awaitable);
    co_return co_await std::move(spawned);
  }
  static asio::awaitable<void> send(std::shared_ptr<transport::WsLink> link, TrainMsg m) {
    co_await link->write_binary(*m.encode());
  }
  static asio::awaitable<void> write_raw(std::shared_ptr<transport::WsLink> link,
                                         std::vector<uint8_t> bytes) {
    co_await link->write_binary(std::move(bytes));
  }
  static asio::awaitable<void> close_link(std::shared_ptr<transport::WsLink> link) {
    co_await link->close();
  }
  static asio::awaitable<std::optional<TrainMsg>> recv(std::shared_ptr<transport::WsLink> link) {
    transport::Inbound<TrainMsg> in(link);
    auto item = co_await in.next();
    if (!item) co_return std::nullopt;
    if (auto* m = std::get_if<TrainMsg>(&*item)) co_return std::move(*m);
    co_return std::nullopt;
  }
  // Waits (briefly) until `cond` holds.
  asio::awaitable<bool> eventually(std::function<bool()> cond) {
    asio::steady_timer t(io_);
    for (int i = 0; i < 200 && !cond(); ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return cond();
  }
  asio::awaitable<void> shut_down() {
    stop_accept_.emit(asio::cancellation_type::terminal);
    co_await host_->tasks_.stop(1000ms);
  }
};

TEST_F(LoopbackTest, GarbageFirstFrameGetsVersionRejectAndClose) {
  uint16_t port = listen();
  run([&]() -> asio::awaitable<void> {
    auto link = co_await dial(port);
    std::vector<uint8_t> garbage(3, 0xff);
    co_await on(link, write_raw(link, garbage));
    auto reply = co_await on(link, recv(link));
    CO_ASSERT(reply.has_value());
    EXPECT_EQ(*reply, (TrainMsg{msg::VersionReject{{89, 0, std::string("hash-a")}}}));
    co_await on(link, close_link(link));
    EXPECT_TRUE(co_await eventually([&] { return host_->client_drops == 1; }));
    EXPECT_TRUE(host_->dropped.empty());
    co_await shut_down();
  });
}

TEST_F(LoopbackTest, LaterGarbageIsDroppedAndTheConnectionStays) {
  uint16_t port = listen();
  run([&]() -> asio::awaitable<void> {
    auto link = co_await dial(port);
    Joiner j;
    j.offer.protocol_version = 88;
    TrainMsg m5{msg::SafeToExit{}};
    co_await on(link, send(link, std::move(m5)));
    std::vector<uint8_t> garbage(1, 0xff);
    co_await on(link, write_raw(link, garbage));
    co_await on(link, send(link, j.join()));
    auto reply = co_await on(link, recv(link));
    CO_ASSERT(reply.has_value());
    EXPECT_EQ(*reply, (TrainMsg{msg::VersionReject{{89, 88, std::string("hash-a")}}}));
    EXPECT_EQ(host_->client_drops, 0);
    co_await shut_down();
  });
}

TEST_F(LoopbackTest, NodeJoinsProvesReachabilityAndIsDroppedOnClose) {
  uint16_t port = listen();
  Joiner j;
  run([&]() -> asio::awaitable<void> {
    auto link = co_await dial(port);
    co_await on(link, send(link, j.join()));
    auto challenge = co_await on(link, recv(link));
    CO_ASSERT(challenge.has_value());
    CO_ASSERT((challenge->index()) == (msg::ReachChallenge::kTag));
    auto nonce = std::get<msg::ReachChallenge>(*challenge).payload.nonce;
    co_await on(link, send(link, j.echo(nonce)));
    EXPECT_TRUE(co_await eventually([&] { return host_->registry.get(j.offer.node_id); }));

    // Tensor traffic now passes the join guard (and is dropped quietly).
    TrainMsg m6{msg::Microbatch{}};
    co_await on(link, send(link, std::move(m6)));
    co_await on(link, close_link(link));
    EXPECT_TRUE(co_await eventually([&] { return !host_->dropped.empty(); }));
    CO_ASSERT((host_->dropped.size()) == (1u));
    EXPECT_EQ(host_->dropped[0], j.offer.node_id);
    EXPECT_EQ(host_->registry.get(j.offer.node_id), nullptr);
    EXPECT_EQ(host_->client_drops, 0);
    co_await shut_down();
  });
}

TEST_F(LoopbackTest, StopClosesConnectionsWithoutDroppingTheNode) {
  uint16_t port = listen();
  Joiner j;
  run([&]() -> asio::awaitable<void> {
    auto link = co_await dial(port);
    co_await on(link, send(link, j.join()));
    auto challenge = co_await on(link, recv(link));
    auto nonce = std::get<msg::ReachChallenge>(*challenge).payload.nonce;
    co_await on(link, send(link, j.echo(nonce)));
    EXPECT_TRUE(co_await eventually([&] { return host_->registry.get(j.offer.node_id); }));

    co_await shut_down();
    auto after = co_await on(link, recv(link));
    EXPECT_FALSE(after.has_value());  // the coordinator closed the link
    EXPECT_TRUE(host_->dropped.empty());
    EXPECT_EQ(host_->client_drops, 0);
    EXPECT_NE(host_->registry.get(j.offer.node_id), nullptr);
  });
}

TEST_F(LoopbackTest, FaultInOneConnectionIsContainedAndCounted) {
  uint16_t port = listen();
  host_->fault_in_verify = true;
  run([&]() -> asio::awaitable<void> {
    Joiner j;
    auto faulty = co_await dial(port);
    co_await on(faulty, send(faulty, j.join()));
    auto after = co_await on(faulty, recv(faulty));
    EXPECT_FALSE(after.has_value());  // the faulted connection is gone
    using Counts = std::vector<std::pair<std::string, uint64_t>>;
    EXPECT_EQ(host_->panics()->snapshot(), (Counts{{std::string("node_connection"), 1}}));

    host_->fault_in_verify = false;
    auto healthy = co_await dial(port);
    co_await on(healthy, send(healthy, j.join()));
    auto challenge = co_await on(healthy, recv(healthy));
    CO_ASSERT(challenge.has_value());
    EXPECT_EQ(challenge->index(), msg::ReachChallenge::kTag);
    co_await shut_down();
  });
}

}  // namespace
}  // namespace quorvane::coordinator
