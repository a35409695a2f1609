#include "coordinator/state/job_views.h"

#include <gtest/gtest.h>

#include <limits>

namespace quorvane::coordinator {
namespace {

using protocol::JobId;
using protocol::NodeId;
using protocol::ThermalState;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

NodeTelemetry beat(JobId job, bool infer, std::string model, uint64_t steps, double tps,
                   SteadyClock::time_point updated) {
  NodeTelemetry t;
  t.job_id = job;
  t.steps_completed = steps;
  t.tokens_per_s = tps;
  t.updated = updated;
  JobContext c;
  c.infer = infer;
  c.model = std::move(model);
  c.state = "running";
  c.total_steps = 100;
  c.rps = 1.5;
  c.tokens_served = 10;
  t.context = c;
  return t;
}

TEST(JobViews, Health) {
  EXPECT_EQ(node_health(ThermalState::kNominal, 0.95), 1);
  EXPECT_EQ(node_health(ThermalState::kNominal, 0.5), 0);
  EXPECT_EQ(node_health(ThermalState::kHot, 0.0), 2);
  EXPECT_EQ(node_health(ThermalState::kThrottling, 0.0), 2);
  EXPECT_EQ(node_health(ThermalState::kWarm, 0.0), 1);
}

TEST(JobViews, CollectSumsFreshThroughputAndSorts) {
  auto now = SteadyClock::now();
  JobId train = JobId::make(), infer = JobId::make(), train_b = JobId::make();
  std::unordered_map<NodeId, NodeTelemetry> tel;
  tel[NodeId{}] = beat(train, false, "m", 40, 100, now - 1s);
  tel[NodeId{}] = beat(train, false, "m", 60, 100, now - 16s);  // stale: no throughput
  tel[NodeId{}] = beat(infer, true, "a", 0, 5, now);
  tel[NodeId{}] = beat(train_b, false, "b", 1, 0, now);
  NodeTelemetry jobless;
  tel[NodeId{}] = jobless;
  auto rows = collect_jobs(tel, now);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].job_id, train_b);  // training first, then by model ("b" < "m")
  EXPECT_EQ(rows[1].job_id, train);
  EXPECT_EQ(rows[2].job_id, infer);
  EXPECT_EQ(rows[1].steps_completed, 60u);
  EXPECT_DOUBLE_EQ(rows[1].throughput, 100);
  EXPECT_DOUBLE_EQ(rows[1].rps, 3.0);
  EXPECT_EQ(rows[1].nodes.size(), 2u);
  JobSummary s = rows[2].summary({}, 0);
  EXPECT_EQ(s.kind, "infer");
  EXPECT_DOUBLE_EQ(s.rps, 1.5);
  EXPECT_DOUBLE_EQ(s.tps, 5);  // measured, not a fixed tokens-per-request figure
}

// The same telemetry in any table order gives the same rows.
TEST(JobViews, RowsDoNotDependOnTableOrder) {
  auto now = SteadyClock::now();
  JobId job = JobId::make();
  std::vector<std::pair<NodeId, NodeTelemetry>> entries;
  for (int i = 0; i < 20; ++i) {
    auto t = beat(job, false, "m", i, 1, now - std::chrono::seconds(i % 3));
    t.local_loss = 1.0f + i;
    entries.emplace_back(NodeId{}, t);
  }
  std::optional<float> loss;
  std::vector<std::string> order;
  for (size_t buckets : {1u, 13u, 97u, 1024u}) {
    std::unordered_map<NodeId, NodeTelemetry> tel(buckets);
    for (auto& [n, t] : entries) tel.emplace(n, t);
    auto rows = collect_jobs(tel, now);
    ASSERT_EQ(rows.size(), 1u);
    std::vector<std::string> got;
    for (auto& r : rows[0].nodes) got.push_back(r.node);
    if (order.empty()) {
      order = got;
      loss = rows[0].latest_loss;
    }
    EXPECT_EQ(got, order);
    EXPECT_EQ(rows[0].latest_loss, loss);
  }
}

TEST(JobViews, SummaryProgressEarningsAndOwner) {
  JobAgg row;
  row.job_id = JobId::make();
  row.total_steps = 100;
  row.steps_completed = 250;  // a node's claim past the target
  row.tokens_served = std::numeric_limits<uint64_t>::max();
  JobSummary s = row.summary({}, 1'000'000'000);
  EXPECT_EQ(s.steps_completed, 100u);
  EXPECT_DOUBLE_EQ(s.progress, 1.0);
  EXPECT_EQ(s.micro_usd_earned, std::numeric_limits<int64_t>::max());  // saturates
  EXPECT_EQ(row.summary({}, -1'000'000'000).micro_usd_earned, std::numeric_limits<int64_t>::min());
  row.tokens_served = 3'000'000;
  EXPECT_EQ(row.summary({}, 250).micro_usd_earned, 750);
  EXPECT_EQ(s.owner_mode, "submitter");
  EXPECT_EQ(s.funding_source, "self_prepay");
  RunningJob j;
  j.id = row.job_id;
  j.owner_mode = protocol::OwnerMode::kProtocol;
  JobMap jobs;
  jobs.emplace(j.id, j);
  EXPECT_EQ(row.summary(jobs, 0).owner_mode, "protocol");
  row.total_steps = 0;
  EXPECT_EQ(row.summary({}, 0).progress, 0.0);
}

}  // namespace
}  // namespace quorvane::coordinator
