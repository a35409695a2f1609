#include "node/dataplane/replica_exchange.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "base/le_bytes.h"
#include "crypto/box.h"
#include "node/dataplane/dataplane_test_support.h"
#include "node/replica/quantized_payload.h"

namespace quorvane::node {
namespace {

using namespace dataplane_testing;
using namespace std::chrono_literals;

// A stage whose layers are plain vectors of parameters.
class VectorStage final : public backend::Stage {
 public:
  explicit VectorStage(std::vector<std::vector<float>> layers) : layers(std::move(layers)) {}
  std::optional<uint32_t> vocab_size() const override { return std::nullopt; }
  backend::Result<void> restore_shard(std::span<const uint8_t>) override { return {}; }
  std::optional<size_t> layer_param_count(uint32_t block) const override {
    if (block >= layers.size()) return std::nullopt;
    return layers[block].size();
  }
  backend::Result<std::vector<float>> get_param_subset(uint32_t block,
                                                       std::span<const uint32_t> idx) override {
    std::vector<float> out;
    for (uint32_t i : idx) out.push_back(layers[block][i]);
    return out;
  }
  backend::Result<void> set_param_subset(uint32_t block, std::span<const uint32_t> idx,
                                         std::span<const float> values) override {
    for (size_t k = 0; k < idx.size(); ++k) layers[block][idx[k]] = values[k];
    ++writes;
    return {};
  }
  std::vector<std::vector<float>> layers;
  int writes = 0;
};

std::vector<float> random_layer(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<float> v(n);
  for (auto& x : v) x = d(g);
  return v;
}

// Replica `r` of stage 0 with `n` replicas, two layers.
protocol::MeshAssign replica_assign(uint32_t r, const std::vector<crypto::Keypair>& keys) {
  protocol::MeshAssign a;
  a.job_id = job(1);
  a.epoch = 4;
  a.stage.stage_index = 0;
  a.stage.layer_range = {0, 2};
  a.stage.replica_index = r;
  a.stage.num_replicas = static_cast<uint32_t>(keys.size());
  a.optimizer.sender_timeout_ms = 2000;
  a.optimizer.reducer_timeout_ms = 3000;
  a.optimizer.max_staleness = 4;
  a.compression.seed = 11;
  for (uint32_t o = 0; o < keys.size(); ++o) {
    if (o == r) continue;
    protocol::ReplicaPeer p;
    p.replica_index = o;
    p.peer = peer(static_cast<uint8_t>(10 + o));
    p.peer.x25519_pubkey = keys[o].public_key;
    a.neighbors.replica_peers.push_back(p);
  }
  return a;
}

struct Replica {
  explicit Replica(asio::io_context& ioc) : coord(ioc) {}
  ScriptedCoordinator coord;
  std::unique_ptr<Transport> t;
  protocol::MeshAssign assign;
  StageRole role;
  std::unique_ptr<VectorStage> stage;
  ReplicaSyncInbox inbox;
  ReplayGuard guard{4096};
  RefreshSlot slot;
  EndingWatch watch;
  std::unique_ptr<replica::Reducer> reducer;
  size_t relayed = 0;
};

// Three replicas on loopback; what each sends is relayed to its destination.
struct ThreeReplicas {
  asio::io_context ioc;
  std::vector<crypto::Keypair> keys = {crypto::Keypair::generate(), crypto::Keypair::generate(),
                                       crypto::Keypair::generate()};
  std::vector<std::unique_ptr<Replica>> r;
  std::vector<std::vector<std::vector<float>>> start;

  explicit ThreeReplicas(bool quantize = false) {
    for (uint32_t i = 0; i < 3; ++i) {
      auto x = std::make_unique<Replica>(ioc);
      x->t = x->coord.connect();
      x->assign = replica_assign(i, keys);
      x->assign.optimizer.quantize_payload = quantize;
      x->role = StageRole::from_assignment(x->assign);
      start.push_back({random_layer(100, 10 + i), random_layer(5000, 20 + i)});
      x->stage = std::make_unique<VectorStage>(start.back());
      x->watch = EndingWatch{job(1), 4, false, RefreshWake::kAutonomous};
      x->reducer = replica::make_reducer(x->assign.optimizer);
      r.push_back(std::move(x));
    }
  }
  void relay() {
    for (auto& from : r) {
      while (from->relayed < from->coord.received.size()) {
        const auto m = from->coord.received[from->relayed++];
        if (auto* s = std::get_if<msg::ReplicaSync>(&m)) {
          r[s->payload.dst_replica]->coord.send(m);
        }
      }
    }
  }
  std::vector<std::optional<std::expected<void, StageError>>> run_all(uint64_t step) {
    std::vector<std::optional<std::expected<void, StageError>>> out(3);
    for (uint32_t i = 0; i < 3; ++i) {
      asio::co_spawn(
          ioc,
          [this, i, step, &out]() -> asio::awaitable<void> {
            Replica& x = *r[i];
            SyncContext ctx{keys[i], x.assign, x.role,  *x.stage, *x.t,      x.inbox,
                            x.guard, x.slot,   x.watch, step,     *x.reducer};
            out[i] = co_await run_sparta_sync(ctx);
          },
          asio::detached);
    }
    const auto end = std::chrono::steady_clock::now() + 10s;
    while ((!out[0] || !out[1] || !out[2]) && std::chrono::steady_clock::now() < end) {
      ioc.restart();
      ioc.run_one_for(2ms);
      relay();
    }
    return out;
  }
};

// Each replica ends with exactly what a direct reducer call over the three
// replicas' values gives, at the picked indices, and its own values elsewhere.
TEST(ReplicaExchange, ThreeReplicaSyncEqualsADirectReducerCall) {
  ThreeReplicas s;
  auto out = s.run_all(6);
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(out[i].has_value()) << i;
    ASSERT_TRUE(out[i]->has_value()) << message(out[i]->error());
  }
  for (uint32_t layer = 0; layer < 2; ++layer) {
    const size_t n = s.start[0][layer].size();
    const auto idx = *replica::pick_indices(n, n >= 10 ? n / 10 : 1, 11, layer, 6);
    ASSERT_EQ(idx.size(), n / 10);
    for (uint32_t i = 0; i < 3; ++i) {
      std::vector<float> local;
      for (uint32_t k : idx) local.push_back(s.start[i][layer][k]);
      std::vector<replica::Incoming> remotes;
      for (const auto& p : s.r[i]->role.replica_peers) {
        std::vector<float> v;
        for (uint32_t k : idx) v.push_back(s.start[p.replica_index][layer][k]);
        remotes.push_back(replica::Incoming{idx, v, 6, layer, 1.0f});
      }
      replica::SpartaReducer direct;
      replica::ChunkInput in{idx, local, remotes, 6, layer, 4, 1.0f};
      auto want = direct.reduce_chunk(in);
      ASSERT_TRUE(want);
      const auto& got = s.r[i]->stage->layers[layer];
      for (size_t k = 0; k < idx.size(); ++k) {
        ASSERT_EQ(std::bit_cast<uint32_t>(got[idx[k]]), std::bit_cast<uint32_t>((*want)[k]))
            << "replica " << i << " layer " << layer << " k " << k;
      }
      // Parameters outside the subset are untouched.
      size_t untouched = 0;
      for (size_t k = 0; k < n; ++k) untouched += got[k] == s.start[i][layer][k];
      EXPECT_GE(untouched, n - idx.size());
    }
  }
  // The three replicas agree at the subset (up to the rounding of each one's own base).
  const uint32_t k = (*replica::pick_indices(5000, 500, 11, 1, 6))[0];
  EXPECT_EQ(k, 8u);  // (11 + 1 + 6) mod 10
  EXPECT_NEAR(s.r[0]->stage->layers[1][k], s.r[1]->stage->layers[1][k], 1e-6);
  EXPECT_NEAR(s.r[0]->stage->layers[1][k], s.r[2]->stage->layers[1][k], 1e-6);
}

TEST(ReplicaExchange, QuantizedPayloadsStayWithinHalfAScale) {
  ThreeReplicas s(true);
  auto out = s.run_all(3);
  for (auto& o : out) ASSERT_TRUE(o && o->has_value());
  const auto idx = *replica::pick_indices(100, 10, 11, 0, 3);
  for (uint32_t k : idx) {
    float exact = 0;
    for (uint32_t i = 0; i < 3; ++i) exact += s.start[i][0][k];
    exact /= 3;
    // Two of three values travel with an 8-bit code: at most 1/127 off each.
    EXPECT_NEAR(s.r[0]->stage->layers[0][k], exact, 2.0 / 3 / 127 + 1e-6);
  }
}

// A replica switched to send NaN values: with raw payloads its peers drop
// them and reduce without it; its own reduction still uses its real values.
TEST(ReplicaExchange, ByzantineNaNValuesAreRefusedByThePeers) {
  PlaneLog log;
  ThreeReplicas s;
  for (auto& x : s.r) {
    x->assign.optimizer.sender_timeout_ms = 50;
    x->assign.optimizer.reducer_timeout_ms = 100;
  }
  s.r[2]->role.byzantine_nan = true;
  auto out = s.run_all(2);
  for (auto& o : out) ASSERT_TRUE(o && o->has_value());
  EXPECT_EQ(
      log.count("replica sync: rejected non-finite or length-mismatched values src_replica=2"),
      4u);  // two peers, two layers
  const auto idx = *replica::pick_indices(100, 10, 11, 0, 2);
  for (uint32_t k : idx) {
    const float pair = (s.start[0][0][k] + s.start[1][0][k]) / 2;
    EXPECT_NEAR(s.r[0]->stage->layers[0][k], pair, 1e-6);
    const float all = (s.start[0][0][k] + s.start[1][0][k] + s.start[2][0][k]) / 3;
    EXPECT_NEAR(s.r[2]->stage->layers[0][k], all, 1e-6);
  }
}

TEST(ReplicaExchange, NoPeersWritesTheLayersBackUnchanged) {
  Link link;
  ASSERT_TRUE(link.t);
  auto kp = crypto::Keypair::generate();
  auto a = replica_assign(0, {kp});
  auto role = StageRole::from_assignment(a);
  VectorStage stage({random_layer(9, 1), random_layer(1000, 2)});
  const auto before = stage.layers;
  ReplicaSyncInbox inbox;
  ReplayGuard guard(16);
  RefreshSlot slot;
  EndingWatch watch{job(1), 4, false, RefreshWake::kAutonomous};
  auto reducer = replica::make_reducer(a.optimizer);
  SyncContext ctx{kp, a, role, stage, *link.t, inbox, guard, slot, watch, 1, *reducer};
  auto r = run(link.ioc, run_sparta_sync(ctx));
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(stage.layers, before);
  EXPECT_EQ(stage.writes, 2);
  settle(link.ioc);
  EXPECT_TRUE(link.coord.received.empty());
}

TEST(ReplicaExchange, TimeoutInvariantStopsBeforeSending) {
  Link link;
  ASSERT_TRUE(link.t);
  auto kp = crypto::Keypair::generate();
  auto a = replica_assign(0, {kp, crypto::Keypair::generate()});
  a.optimizer.reducer_timeout_ms = a.optimizer.sender_timeout_ms = 500;
  auto role = StageRole::from_assignment(a);
  VectorStage stage({random_layer(100, 1)});
  ReplicaSyncInbox inbox;
  ReplayGuard guard(16);
  RefreshSlot slot;
  EndingWatch watch{job(1), 4, false, RefreshWake::kAutonomous};
  auto reducer = replica::make_reducer(a.optimizer);
  SyncContext ctx{kp, a, role, stage, *link.t, inbox, guard, slot, watch, 1, *reducer};
  auto r = run(link.ioc, run_sparta_sync(ctx));
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(message(r->error()),
            "SPARTA chunked-reduce invariant violated: reducer_timeout_ms (500) must be strictly "
            "greater than sender_timeout_ms (500) — otherwise reducers are banned while waiting on "
            "senders, collapsing the round (#183)");
  settle(link.ioc);
  EXPECT_TRUE(link.coord.received.empty());
  EXPECT_EQ(stage.writes, 0);
}

TEST(ReplicaExchange, ASilentPeerIsBannedPerChunkAndTheRoundGoesOn) {
  PlaneLog log;
  Link link;
  ASSERT_TRUE(link.t);
  auto kp = crypto::Keypair::generate();
  auto a = replica_assign(0, {kp, crypto::Keypair::generate()});
  a.stage.layer_range = {0, 1};
  a.optimizer.sender_timeout_ms = 30;
  a.optimizer.reducer_timeout_ms = 60;
  auto role = StageRole::from_assignment(a);
  VectorStage stage({random_layer(100, 1)});
  const auto before = stage.layers;
  ReplicaSyncInbox inbox;
  ReplayGuard guard(16);
  RefreshSlot slot;
  EndingWatch watch{job(1), 4, false, RefreshWake::kAutonomous};
  auto reducer = replica::make_reducer(a.optimizer);
  SyncContext ctx{kp, a, role, stage, *link.t, inbox, guard, slot, watch, 1, *reducer};
  auto r = run(link.ioc, run_sparta_sync(ctx));
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(stage.layers, before);
  EXPECT_EQ(log.count("replica sync: peer missed chunk deadline — banned for this chunk (kept for "
                      "others) src_replica=1 layer=0 chunk_start=0"),
            1u);
  drive(link.ioc, [&] { return link.coord.received.size() == 1; });
  ASSERT_EQ(link.coord.received.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<msg::ReplicaSync>(link.coord.received[0]));
}

// ---- the receive side ----

struct Receiver {
  crypto::Keypair me = crypto::Keypair::generate();
  crypto::Keypair r2 = crypto::Keypair::generate();
  crypto::Keypair r3 = crypto::Keypair::generate();
  protocol::MeshAssign assign;
  StageRole role;
  ReplayGuard guard{64};

  Receiver() {
    assign = replica_assign(0, {me, r2, r3});  // peers 1 and 2
    role = StageRole::from_assignment(assign);
  }
  ReplicaSyncEnvelope envelope(uint32_t src, uint32_t layer, std::vector<float> values,
                               uint64_t step = 5) {
    ReplicaSyncEnvelope e;
    e.job_id = job(1);
    e.epoch = 4;
    e.stage = 0;
    e.src_replica = src;
    e.dst_replica = 0;
    e.sender_step = step;
    e.layer_index_in_stage = layer;
    e.self_weight = 1.0f;
    for (uint32_t i = 0; i < values.size(); ++i) e.indices.push_back(i * 3);
    return seal(e, src, values);
  }
  ReplicaSyncEnvelope seal(ReplicaSyncEnvelope e, uint32_t key_of, std::span<const float> values) {
    std::vector<uint8_t> vb(values.size() * 4);
    for (size_t i = 0; i < values.size(); ++i) {
      store_le(vb.data() + 4 * i, std::bit_cast<uint32_t>(values[i]));
    }
    return seal_bytes(std::move(e), key_of, vb);
  }
  ReplicaSyncEnvelope seal_bytes(ReplicaSyncEnvelope e, uint32_t key_of,
                                 std::span<const uint8_t> value_bytes,
                                 std::optional<ReplicaSyncEnvelope> header = std::nullopt) {
    const auto payload = encode_replica_sync_payload(header ? *header : e, value_bytes);
    const auto& k = key_of == 1 ? r2 : r3;
    auto b = crypto::seal(k, me.public_key, payload);
    e.nonce = b->nonce;
    e.ciphertext = b->box;
    return e;
  }
  SpartaDecoded decode(const ReplicaSyncEnvelope& e, uint32_t layer = 0) {
    return decode_sparta_envelope(me, assign, role, guard, layer, e);
  }
};

TEST(ReplicaExchange, EnvelopeChecksInOrder) {
  PlaneLog log;
  Receiver rx;
  auto ok = rx.envelope(1, 0, {1, 2});
  auto d = rx.decode(ok);
  ASSERT_TRUE(std::holds_alternative<SpartaAccepted>(d));
  EXPECT_EQ(std::get<SpartaAccepted>(d).src_replica, 1u);
  EXPECT_EQ(std::get<SpartaAccepted>(d).incoming.values, (std::vector<float>{1, 2}));
  // The same envelope again is a replay.
  EXPECT_TRUE(std::holds_alternative<SpartaDrop>(rx.decode(ok)));
  EXPECT_EQ(log.count("replica sync: dropped replayed update src_replica=1 sender_step=5"), 1u);
  // A new step from the same replica is accepted.
  EXPECT_TRUE(std::holds_alternative<SpartaAccepted>(rx.decode(rx.envelope(1, 0, {1, 2}, 6))));

  struct Case {
    std::string name;
    std::function<ReplicaSyncEnvelope()> make;
    std::string warning;  // empty: silent
    bool keep = false;
  };
  const std::vector<Case> cases = {
      {"layer beyond the stage", [&] { return rx.envelope(1, 2, {1}); }, ""},
      {"another job",
       [&] {
         auto e = rx.envelope(1, 0, {1}, 7);
         e.job_id = job(2);
         return e;
       },
       ""},
      {"another stage",
       [&] {
         auto e = rx.envelope(1, 0, {1}, 7);
         e.stage = 3;
         return e;
       },
       ""},
      {"over the subset cap",
       [&] {
         auto e = rx.envelope(1, 0, {1}, 7);
         e.indices.resize(65537);
         return e;
       },
       "replica sync: dropped an update over the subset cap src_replica=1 indices=65537"},
      {"a later layer stays", [&] { return rx.envelope(1, 1, {1}, 7); }, "", true},
      {"stale epoch",
       [&] {
         auto e = rx.envelope(1, 0, {1}, 7);
         e.epoch = 3;
         return e;
       },
       "replica sync: dropped stale-epoch update src_replica=1 env_epoch=3"},
      {"unknown sender",
       [&] {
         auto e = rx.envelope(1, 0, {1}, 7);
         e.src_replica = 9;
         return e;
       },
       "replica sync: unknown sender replica src_replica=9"},
      {"open fails",
       [&] {
         auto e = rx.envelope(1, 0, {1}, 7);
         e.ciphertext[20] ^= 1;
         return e;
       },
       "replica sync: open failed"},
      {"sealed header names another sender",
       [&] {
         auto e = rx.envelope(2, 0, {1}, 7);  // clear header says replica 2 (key r3)
         auto sealed_as = e;
         sealed_as.src_replica = 1;
         const std::vector<uint8_t> vb = {0, 0, 0x80, 0x3f};
         return rx.seal_bytes(e, 2, vb, sealed_as);
       },
       "replica sync: sealed metadata mismatch error=sealed metadata mismatch: src_replica "
       "src_replica=2"},
      {"raw values with trailing bytes",
       [&] {
         auto e = rx.envelope(1, 0, {1}, 8);
         const std::vector<uint8_t> six = {0, 0, 0x80, 0x3f, 1, 2};
         return rx.seal_bytes(e, 1, six);
       },
       "error=raw replica sync payload has trailing bytes"},
      {"non-finite values",
       [&] {
         return rx.envelope(1, 0, {1, std::nanf("")}, 9);
       },
       "replica sync: rejected non-finite or length-mismatched values src_replica=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = c.warning.empty() ? 0 : log.count(c.warning);
    auto got = rx.decode(c.make());
    if (c.keep) {
      EXPECT_TRUE(std::holds_alternative<SpartaKeep>(got));
    } else {
      EXPECT_TRUE(std::holds_alternative<SpartaDrop>(got));
    }
    if (!c.warning.empty()) {
      EXPECT_EQ(log.count(c.warning), before + 1);
    }
  }
}

TEST(ReplicaExchange, PayloadHeaderChecks) {
  ReplicaSyncEnvelope e;
  e.job_id = job(1);
  e.epoch = 2;
  e.stage = 1;
  e.src_replica = 3;
  e.dst_replica = 4;
  e.sender_step = 5;
  e.layer_index_in_stage = 6;
  e.self_weight = 0.5f;
  e.indices = {7, 8};
  const std::vector<uint8_t> values = {0, 0, 0x80, 0x3f, 0, 0, 0, 0x40};
  const auto bytes = encode_replica_sync_payload(e, values);
  ASSERT_EQ(bytes.size(), 60u + 8 + 8);
  EXPECT_EQ(bytes[0], 'Q');
  EXPECT_EQ(load_le<uint32_t>(bytes.data() + 56), 2u);
  EXPECT_EQ(*decode_replica_sync_payload(e, bytes, false), (std::vector<float>{1, 2}));

  struct Case {
    std::string name;
    std::function<void(ReplicaSyncEnvelope&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"job", [](auto& x) { x.job_id = job(9); }, "sealed metadata mismatch: job_id"},
      {"epoch", [](auto& x) { x.epoch = 9; }, "sealed metadata mismatch: epoch"},
      {"stage", [](auto& x) { x.stage = 9; }, "sealed metadata mismatch: stage"},
      {"src", [](auto& x) { x.src_replica = 9; }, "sealed metadata mismatch: src_replica"},
      {"dst", [](auto& x) { x.dst_replica = 9; }, "sealed metadata mismatch: dst_replica"},
      {"step", [](auto& x) { x.sender_step = 9; }, "sealed metadata mismatch: sender_step"},
      {"layer", [](auto& x) { x.layer_index_in_stage = 9; },
       "sealed metadata mismatch: layer_index_in_stage"},
      {"weight bits", [](auto& x) { x.self_weight = -0.5f; },
       "sealed metadata mismatch: self_weight"},
      {"count", [](auto& x) { x.indices.push_back(1); },
       "sealed metadata mismatch: indices length"},
      {"index", [](auto& x) { x.indices[1] = 1; }, "sealed metadata mismatch: index 1"},
  };
  for (const auto& c : cases) {
    auto other = e;
    c.change(other);
    auto r = decode_replica_sync_payload(other, bytes, false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(decode_replica_sync_payload(e, std::span(bytes).first(30), false).error(),
            "replica sync payload truncated");
  auto bad = bytes;
  bad[3] = '2';
  EXPECT_EQ(decode_replica_sync_payload(e, bad, false).error(),
            "missing replica sync payload header");
  // Quantised: a negative scale decodes to no values (the length check refuses it later).
  auto q = encode_replica_sync_payload(e, std::vector<uint8_t>{0, 0, 0x80, 0xbf, 1, 2});
  EXPECT_TRUE(decode_replica_sync_payload(e, q, true)->empty());
}

TEST(ReplicaExchange, TieWeightGuards) {
  PlaneLog log;
  auto a = assignment(1, 3);
  EXPECT_FALSE(tie_weight_over_cap(a, 1, 9, 4'194'304));
  EXPECT_TRUE(tie_weight_over_cap(a, 1, 9, 4'194'305));
  EXPECT_EQ(log.count("tie weight frame over the transport cap: not sent, this end keeps its own "
                      "weight"),
            1u);
  EXPECT_EQ(log.count("frame_bytes=16777220 cap=16777216"), 1u);
  EXPECT_EQ(*tie_frame_length(16), 16u);
  EXPECT_EQ(message(tie_frame_length(uint64_t{1} << 32).error()),
            "tie frame: out of range integral type conversion attempted");
}

}  // namespace
}  // namespace quorvane::node
