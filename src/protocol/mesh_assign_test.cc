#include "protocol/mesh_assign.h"

#include <gtest/gtest.h>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

std::vector<uint8_t> tail(const std::vector<uint8_t>& v, size_t n) {
  return std::vector<uint8_t>(v.end() - static_cast<std::ptrdiff_t>(n), v.end());
}

TEST(MeshAssign, DefaultValues) {
  const MeshAssign a = MeshAssign::defaults();
  EXPECT_EQ(a.epoch, 0u);
  EXPECT_EQ(a.role, NodeRole::kStage);
  EXPECT_EQ(a.run_mode, RunMode::kAutonomous);
  EXPECT_EQ(a.join_phase, JoinPhase(JoinActive{}));
  EXPECT_FALSE(a.tie_partner || a.rollback || a.peer_relay_map);
  EXPECT_EQ(a.model.arch_hash, "toy-2block-v0");
  EXPECT_EQ(a.model.init_seed, 1337u);
  EXPECT_EQ(a.model.weights_hash, "zero");
  EXPECT_EQ(a.model.num_blocks, 2u);
  EXPECT_EQ(a.model.hidden_dim, 16u);
  EXPECT_EQ(a.layout, ParallelLayout(LayoutPipeline{1, 1}));
  EXPECT_EQ(a.stage.layer_range, (U32Range{0, 1}));
  EXPECT_EQ(a.stage.num_stages, 1u);
  EXPECT_EQ(a.stage.num_replicas, 1u);
  EXPECT_EQ(a.stage.execution.context_parallel_shards, 1u);
  EXPECT_FALSE(a.stage.param_shard || a.stage.serving_source || a.stage.sized_step);
  EXPECT_EQ(a.neighbors, Neighbors{});
  EXPECT_EQ(a.optimizer.lr, 0.01f);
  EXPECT_EQ(a.optimizer.betas, (std::pair<float, float>{0.9f, 0.999f}));
  EXPECT_EQ(a.optimizer.sparta_sync_interval, 4294967295u);
  EXPECT_EQ(a.optimizer.sender_timeout_ms, 2000u);
  EXPECT_EQ(a.optimizer.reducer_timeout_ms, 5000u);
  EXPECT_EQ(a.optimizer.microbatch_size, 1u);
  EXPECT_EQ(a.optimizer.grad_accum, 1u);
  EXPECT_EQ(a.optimizer.eps, 1e-8f);
  EXPECT_EQ(a.optimizer.muon_orthogonalizer, MuonOrthogonalizer::kPolarExpress5);
  EXPECT_EQ(a.schedule.total_steps, 1u);
  EXPECT_EQ(a.schedule.lr_schedule, LrSchedule::constant());
  EXPECT_EQ(a.inference.max_batch, 8u);
  EXPECT_EQ(a.inference.kv_window, 2048u);
  EXPECT_EQ(a.inference.weights.precision, ServingPrecision::kInt4);
  EXPECT_EQ(a.inference.weights.quant_group, QuantGroup::kG64);
  EXPECT_EQ(a.inference.kv_dtype, KvDtype::kF32);
  EXPECT_EQ(a.compression.dtype, TensorDtype::kBf16);
  EXPECT_EQ(a.execution, KernelExecutionConfig{});
  EXPECT_EQ(a.data, DataAssignment::default_corpus());
  EXPECT_EQ(a.checkpoint, CheckpointPolicy{});
  const auto& key = std::get<ShardKeySubmitter>(a.shard_key);
  EXPECT_EQ(key.sender_pubkey, (std::array<uint8_t, 32>{}));
  EXPECT_EQ(key.nonce, (std::array<uint8_t, 24>{}));
  EXPECT_TRUE(key.wrapped_key.empty());
  // The default passes the node's own admission checks.
  EXPECT_TRUE(a.admission_check());
  EXPECT_TRUE(a.data.assert_val_corpus_held_out());
}

TEST(MeshAssign, DefaultRoundTripsAndJobIdsDiffer) {
  const MeshAssign a = MeshAssign::defaults();
  const auto bytes = *wire::encode(a);
  EXPECT_EQ(bytes.size(), wire::encoded_len(a));
  auto back = wire::decode<MeshAssign>(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, a);
  EXPECT_NE(MeshAssign::defaults().job_id, MeshAssign::defaults().job_id);
  // Every truncation is refused.
  for (size_t n = 0; n < bytes.size(); ++n) {
    ASSERT_FALSE(wire::decode<MeshAssign>(std::span(bytes.data(), n))) << n;
  }
}

TEST(MeshAssign, FullAssignmentRoundTrips) {
  MeshAssign a = MeshAssign::defaults();
  a.epoch = 9;
  a.role = NodeRole::kRlLearner;
  a.layout = LayoutHybrid{2, 4, 3};
  a.stage.param_shard = ShardObject{"jobs/x/s0", ObjectFormat::kSealed, std::nullopt};
  a.stage.param_reducer = ReducerSibling(SiblingAbsent{});
  PeerRef p;
  p.node_id = NodeId::make();
  p.relay = RelayModeDirect{"10.0.0.2:7000"};
  a.neighbors.next_stage = {p};
  a.neighbors.replica_peers = {ReplicaPeer{1, p}};
  a.execution.kernel_overrides = {KernelSelection{"matmul", std::string(64, 'a'), {'{', '}'}}};
  a.data = DataRlLearner{"s3://traj"};
  a.checkpoint.flush_every_steps = 100;
  a.checkpoint.gateway_token = "secret-token";
  a.shard_key = ShardKeyThreshold{"shares://k"};
  a.peer_relay_map = PeerRelayMap{};
  a.peer_relay_map->epoch = 3;
  a.run_mode = RunMode::kDriven;
  a.join_phase = JoinWarmingMoments{50};
  a.tie_partner = p;
  a.start_step = 40;
  a.rollback = StageRollback{30};
  const auto bytes = *wire::encode(a);
  auto back = wire::decode<MeshAssign>(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, a);
  // A deep copy is independent of its source.
  MeshAssign copy = a;
  copy.neighbors.next_stage[0].relay = RelayModeCoordinator{};
  EXPECT_NE(copy, a);
  // The debug form keeps the checkpoint token out.
  const std::string d = wire::debug(a);
  EXPECT_EQ(d.find("secret-token"), std::string::npos);
  EXPECT_TRUE(d.starts_with("MeshAssign { job_id: ")) << d;
  EXPECT_NE(d.find("rollback: Some(StageRollback { step: 30 })"), std::string::npos) << d;
}

TEST(MeshAssign, EnumBytesAndTail) {
  const MeshAssign a = MeshAssign::defaults();
  auto bytes = *wire::encode(a);
  // job_id (16), epoch (8), then the role byte.
  ASSERT_EQ(bytes[24], 0);
  struct Row {
    uint8_t role;
    bool ok;
  } rows[] = {{0, true}, {3, true}, {4, false}, {255, false}};
  for (const Row& row : rows) {
    auto b = bytes;
    b[24] = row.role;
    auto r = wire::decode<MeshAssign>(b);
    EXPECT_EQ(r.has_value(), row.ok) << int(row.role);
    if (!row.ok) {
      EXPECT_EQ(r.error().message(), "Unexpected variant tag: " + std::to_string(row.role));
    }
  }
  EXPECT_EQ(wire::decode<MeshAssign>(bytes)->role, NodeRole::kStage);

  // The tail: run_mode 0, join_phase Active (2), no tie partner, start_step
  // 0, no rollback.
  EXPECT_EQ(tail(bytes, 12), (std::vector<uint8_t>{0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  MeshAssign r = a;
  r.rollback = StageRollback{7};
  EXPECT_EQ(tail(*wire::encode(r), 9), (std::vector<uint8_t>{1, 7, 0, 0, 0, 0, 0, 0, 0}));

  struct Bad {
    size_t from_end;
    uint8_t value;
    const char* error;
  } bad[] = {
      {12, 2, "Unexpected variant tag: 2"},  // run_mode
      {11, 3, "Unexpected variant tag: 3"},  // join_phase
      {10, 2, "Invalid Option representation: 2. The first byte must be 0 or 1"},
      {1, 5, "Invalid Option representation: 5. The first byte must be 0 or 1"},
  };
  for (const Bad& b : bad) {
    auto x = bytes;
    x[x.size() - b.from_end] = b.value;
    auto d = wire::decode<MeshAssign>(x);
    ASSERT_FALSE(d) << b.from_end;
    EXPECT_EQ(d.error().message(), b.error) << b.from_end;
  }
}

TEST(MeshAssign, JoinPhaseBytes) {
  EXPECT_EQ(*wire::encode(JoinPhase(JoinGhost{0})), (std::vector<uint8_t>(9, 0)));
  EXPECT_EQ(*wire::encode(JoinPhase(JoinActive{})), (std::vector<uint8_t>{2}));
  EXPECT_EQ(*wire::encode(JoinPhase(JoinWarmingMoments{258})),
            (std::vector<uint8_t>{1, 2, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(*wire::encode(std::optional<StageRollback>()), (std::vector<uint8_t>{0}));
}

TEST(MeshAssign, KernelLimitsApplyAtAdmissionNotDecoding) {
  MeshAssign a = MeshAssign::defaults();
  a.execution.kernel_overrides.assign(33, KernelSelection{"k", std::nullopt, {}});
  auto back = wire::decode<MeshAssign>(*wire::encode(a));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->execution.kernel_overrides.size(), 33u);
  auto ok = back->admission_check();
  ASSERT_FALSE(ok);
  EXPECT_EQ(admission_message(ok.error()),
            "kernel override list has 33 entries, exceeding the cap of 32");

  MeshAssign s = MeshAssign::defaults();
  s.stage.hf_streamed_dir = "../../etc";
  EXPECT_EQ(admission_message(s.admission_check().error()),
            "stage assignment `hf_streamed_dir` is not a relative model directory");
  s = MeshAssign::defaults();
  s.stage.serving_source = ServingSourceIdentity{};
  EXPECT_EQ(admission_message(s.admission_check().error()),
            "serving source names an artifact of 0 bytes");
}

TEST(MeshAssign, RefreshRule) {
  const MeshAssign current = [] {
    MeshAssign a = MeshAssign::defaults();
    a.epoch = 4;
    for (int i = 0; i < 3; ++i) {
      PeerRef p;
      p.node_id = NodeId::make();
      a.neighbors.prev_stage.push_back(p);
    }
    return a;
  }();
  MeshAssign departed = current;
  departed.neighbors.prev_stage.pop_back();
  MeshAssign newer = current;
  newer.epoch = 5;
  newer.neighbors.prev_stage.push_back(PeerRef{});
  MeshAssign older = departed;
  older.epoch = 3;
  MeshAssign other_job = newer;
  other_job.job_id = JobId::make();
  struct Row {
    const char* what;
    const MeshAssign* fresh;
    bool want;
  } rows[] = {
      {"same epoch, a peer left", &departed, true}, {"higher epoch, a peer joined", &newer, true},
      {"same epoch, same peers", &current, false},  {"lower epoch", &older, false},
      {"another job", &other_job, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.fresh->is_adoptable_refresh_of(current), row.want) << row.what;
  }
}

}  // namespace
}  // namespace quorvane::protocol
