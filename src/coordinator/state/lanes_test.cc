#include "coordinator/state/lanes.h"

#include <gtest/gtest.h>

namespace quorvane::coordinator {
namespace {

using protocol::JobId;
using protocol::NodeId;
constexpr uint64_t kMiB = 1024 * 1024, kGiB = 1024 * kMiB;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

RunningJob job(uint32_t stages, uint32_t replicas, std::vector<NodeId> nodes,
               JobKind kind = JobKind::kTrain) {
  RunningJob j;
  j.id = JobId::make();
  j.kind = kind;
  j.num_stages = stages;
  j.num_replicas = replicas;
  j.nodes = std::move(nodes);
  return j;
}

JobMap map_of(std::vector<RunningJob> js) {
  JobMap m;
  for (auto& j : js) m.emplace(j.id, std::move(j));
  return m;
}

TEST(Holders, DepartedInTheFirstJobHoldingTheSecond) {
  NodeId n;
  RunningJob a = job(1, 1, {n}), b = job(1, 1, {n});
  a.departed.insert(n);
  JobId bid = b.id;
  JobMap jobs = map_of({a, b});
  EXPECT_EQ(job_holding(jobs, n), bid);
  EXPECT_EQ(job_holding(jobs, NodeId{}), std::nullopt);
}

TEST(Holders, PendingHandBackIsNotSlashable) {
  NodeId n;
  RunningJob a = job(1, 1, {n});
  a.hand_backs[n] = 3;
  JobMap jobs = map_of({a});
  EXPECT_EQ(job_slashable_for(jobs, n), std::nullopt);
  EXPECT_TRUE(job_holding(jobs, n).has_value());
}

// With several matching jobs, every table order gives the smallest id.
TEST(Holders, FirstMatchDoesNotDependOnTableOrder) {
  NodeId n;
  std::vector<RunningJob> js;
  for (int i = 0; i < 32; ++i) js.push_back(job(1, 1, {n}));
  JobId smallest = js[0].id;
  for (auto& j : js) smallest = std::min(smallest, j.id);
  for (size_t buckets : {1u, 7u, 64u, 1024u}) {
    JobMap jobs(buckets);
    for (auto it = js.rbegin(); it != js.rend(); ++it) jobs.emplace(it->id, *it);
    EXPECT_EQ(job_holding(jobs, n), smallest);
    EXPECT_EQ(job_slashable_for(jobs, n), smallest);
  }
}

TEST(Holders, TrainingAndExclusiveHolders) {
  NodeId t, r;
  JobMap jobs = map_of({job(1, 1, {t}), job(1, 1, {r}, JobKind::kInfer)});
  EXPECT_EQ(training_holders(jobs), (std::unordered_set<NodeId>{t}));
  EXPECT_EQ(training_exclusive_holders(jobs), (std::unordered_set<NodeId>{t, r}));
}

TEST(Lanes, ReadyLanes) {
  NodeId a, b, c, gone;
  LiveNodes live = {{a, {}}, {b, {}}, {c, {}}};
  EXPECT_EQ(ready_replica_lane_set(job(0, 3, {}), live), (std::set<uint32_t>{0, 1, 2}));
  // 2 stages x 2 lanes: lane 1's stage-1 holder is missing from the list;
  // with a holder unknown to the registry, lane 0 is not ready either.
  RunningJob j = job(2, 2, {a, b, gone});
  EXPECT_TRUE(ready_replica_lane_set(j, live).empty());
  j.nodes = {a, b, c};
  EXPECT_EQ(ready_replica_lane_set(j, live), (std::set<uint32_t>{0}));
  j.ghosts.insert(c);
  EXPECT_TRUE(ready_replica_lane_set(j, live).empty());
  EXPECT_EQ(live_save_nodes(job(2, 2, {a, b, gone}), live), 2u);
}

TEST(Lanes, ReplicaReadiness) {
  NodeId a;
  LiveNodes live = {{a, {}}};
  RunningJob j = job(1, 1, {a}, JobKind::kInfer);
  j.state = TrainJobState::kWarming;
  EXPECT_FALSE(replica_job_is_ready(j, live));
  j.state = TrainJobState::kRunning;
  EXPECT_TRUE(replica_job_is_ready(j, live));
  live[a].update_drain = true;
  EXPECT_FALSE(replica_job_is_ready(j, live));
}

TEST(Commitments, NodeCacheCharge) {
  NodeId small, mid, big, bare, unknown;
  LiveNodes live = {{small, {{{3 * kGiB, 100 * kGiB}}}},
                    {mid, {{{8 * kGiB, 100 * kGiB}}}},
                    {big, {{{32 * kGiB, 100 * kGiB}}}},
                    {bare, {}}};
  EXPECT_EQ(node_cache_charge(live, mid, 0), 0u);
  EXPECT_EQ(node_cache_charge(live, mid, kGiB), kGiB);
  EXPECT_EQ(node_cache_charge(live, small, kGiB), 512 * kMiB);
  EXPECT_EQ(node_cache_charge(live, big, kGiB), 2 * kGiB);
  EXPECT_EQ(node_cache_charge(live, bare, 1), 0u);
  EXPECT_EQ(node_cache_charge(live, unknown, 5), 2 * kGiB);
  EXPECT_EQ(node_cache_charge(live, unknown, kMax - 1), 1u);
}

TEST(Commitments, AdapterRecordBytes) {
  AdapterBytes b = adapter_record_bytes(0, 100, 0, 0, 0);
  EXPECT_EQ(b.resident, 50u);
  EXPECT_EQ(b.resident + b.extra, 225u);
  AdapterBytes s1 = adapter_record_bytes(1, 3, 10, 5, 0);  // P 10, Q 15, ceil(3/2)=2, ceil(3/4)=1
  EXPECT_EQ(s1.resident, 12u);
  EXPECT_EQ(s1.extra, 15u + 6 + 1 - 12);
  EXPECT_EQ(adapter_record_bytes(3, 9, 1, 2, 3).resident, 2u);
  EXPECT_EQ(adapter_record_bytes(3, 9, 1, 2, 3).extra, 3u);
  EXPECT_EQ(adapter_record_bytes(2, 9, 1, 2, 3).resident, 1u);
  EXPECT_EQ(adapter_record_bytes(0, kMax, 0, 0, 0).resident + 0, kMax / 2 + 1);
}

TEST(Commitments, ServingRecordAndCacheChargeAndLeftOut) {
  NodeId h, other;
  LiveNodes live = {{h, {{{8 * kGiB, 100 * kGiB}}}}, {other, {}}};
  RunningJob served = job(1, 1, {h}, JobKind::kInfer);
  served.slot_states = {SlotServing{6 * kGiB, false}};
  RunningJob sized = job(2, 1, {other, other});
  sized.num_blocks = 10;
  sized.stage_layers = {{0, 4}, {5, 5}};  // stage 1's range is empty: all layers
  JobId sized_id = sized.id;
  JobMap jobs = map_of({served, sized});
  StageBytes sizer = [](const RunningJob&, uint32_t first, uint32_t end) {
    return uint64_t{end - first} * 100;
  };
  auto m0 = committed_by_node(jobs, live, 0, {}, sizer);
  auto m1 = committed_by_node(jobs, live, 1, {}, sizer);
  EXPECT_EQ(m1[h], 6 * kGiB);
  EXPECT_EQ(m0[h], 6 * kGiB + kGiB);  // cache charge for 6 GiB wanted on an 8 GiB node
  EXPECT_EQ(m1[other], 400u + 1000u);
  auto without = committed_by_node(jobs, live, 0, {sized_id}, sizer);
  EXPECT_FALSE(without.contains(other));
  RunningJob q = job(1, 1, {other});
  q.qlora_stage_bytes = {{11, 7}};
  JobMap qj = map_of({q});
  EXPECT_EQ(committed_by_node(qj, live, 0, {}, sizer)[other], 11u);
  EXPECT_EQ(committed_by_node(qj, live, 1, {}, sizer)[other], 7u);
}

TEST(Commitments, ServingReservation) {
  NodeId a, b;
  RunningJob r = job(2, 1, {a, b}, JobKind::kInfer);
  r.hidden_dim = 1000;
  r.max_batch = 4;
  r.kv_window = 2048;
  r.prefill_chunk_tokens = 512;
  r.inflight_depth = 0;
  JobMap jobs = map_of({r, job(1, 1, {a})});
  auto res = serving_reservations(jobs);
  EXPECT_EQ(res[a], uint64_t{1000} * 4 * 512 * 2);
  EXPECT_EQ(res[b], uint64_t{1000} * 4 * 512 * 2);
}

}  // namespace
}  // namespace quorvane::coordinator

namespace quorvane::coordinator {
namespace {

struct Replicas {
  NodeId a, b;
  LiveNodes live{{a, {}}, {b, {}}};
  RunningJob ja = replica(a), jb = replica(b);
  static RunningJob replica(NodeId n) {
    RunningJob j = job(1, 1, {n}, JobKind::kInfer);
    j.state = TrainJobState::kRunning;
    return j;
  }
  std::optional<JobId> pick(const ReplicaSignals& sig, RequestLanes lanes = nullptr) {
    JobMap jobs = map_of({ja, jb});
    return select_replica_job_for({ja.id, jb.id}, jobs, live, lanes, sig);
  }
};

TEST(SelectReplica, QuietBeatsSilentEvenWithMoreInFlight) {
  Replicas r;
  r.ja.in_flight = 0;
  r.jb.in_flight = 9;
  ReplicaSignals sig;
  sig.serving_silence[r.a] = std::chrono::seconds(15) + std::chrono::nanoseconds(1);
  EXPECT_EQ(r.pick(sig), r.jb.id);
  sig.serving_silence[r.a] = std::chrono::seconds(15);  // exactly 15 s is not silent
  EXPECT_EQ(r.pick(sig), r.ja.id);
}

TEST(SelectReplica, FewerInFlightThenSmallerId) {
  Replicas r;
  r.ja.in_flight = 3;
  r.jb.in_flight = 1;
  EXPECT_EQ(r.pick({}), r.jb.id);
  r.ja.in_flight = 1;
  EXPECT_EQ(r.pick({}), std::min(r.ja.id, r.jb.id));
  ReplicaSignals sig;
  sig.draining.insert(std::min(r.ja.id, r.jb.id) == r.ja.id ? r.a : r.b);
  EXPECT_EQ(r.pick(sig), std::max(r.ja.id, r.jb.id));
}

TEST(SelectReplica, EmptyLaneListSkipsAJobAFailureDoesNot) {
  Replicas r;
  r.jb.in_flight = 5;
  JobId skip = r.ja.id;
  EXPECT_EQ(r.pick({},
                   [&](const JobId& j) -> std::optional<std::vector<uint32_t>> {
                     if (j == skip) return std::vector<uint32_t>{};
                     return std::nullopt;
                   }),
            r.jb.id);
  r.jb.state = TrainJobState::kWarming;
  EXPECT_EQ(r.pick({},
                   [&](const JobId& j) -> std::optional<std::vector<uint32_t>> {
                     if (j == skip) return std::nullopt;
                     return std::vector<uint32_t>{0};
                   }),
            r.ja.id);
}

}  // namespace
}  // namespace quorvane::coordinator
