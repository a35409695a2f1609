#include "coordinator/construct/run_roster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "wire/wire.h"

namespace quorvane::coordinator {
namespace {

std::span<const uint8_t> b(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

const protocol::JobId kJob = *protocol::JobId::parse("11111111-2222-4333-8444-555555555555");

RosterSummary row(std::string id, std::optional<uint64_t> started) {
  RosterSummary r;
  r.job_id = std::move(id);
  r.kind = "train";
  r.state = "running";
  r.started_unix_s = started;
  return r;
}

TEST(RunRoster, FileFormRoundTripsWithDefaults) {
  RosterSummary r = row(kJob.to_string(), 5);
  const std::string text = encode_roster({r});
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_NE(
      text.find(R"("visibility":"public","owner_mode":"submitter","funding_source":"self_prepay")"),
      std::string::npos);
  auto back = decode_roster(b(text));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->at(0), r);
  // Objects without the three defaulted keys read with their defaults.
  std::string trimmed = text;
  for (auto key : {R"("visibility":"public",)", R"("owner_mode":"submitter",)",
                   R"("funding_source":"self_prepay",)"}) {
    trimmed.erase(trimmed.find(key), std::string_view(key).size());
  }
  auto defaulted = decode_roster(b(trimmed));
  ASSERT_TRUE(defaulted.has_value()) << defaulted.error().message;
  EXPECT_EQ(defaulted->at(0), r);
  // A missing required key makes the whole file malformed.
  std::string missing = text;
  missing.erase(missing.find(R"("micro_usd_earned":0,)"), 21);
  EXPECT_FALSE(decode_roster(b(missing)));
  EXPECT_FALSE(decode_roster(b(R"({"a":1})")));
}

TEST(RunRoster, NonFiniteFiguresNeverMakeTheFileUnreadable) {
  RosterSummary r = row("x", std::nullopt);
  r.progress = std::numeric_limits<double>::quiet_NaN();
  r.latest_loss = std::numeric_limits<float>::infinity();
  auto back = decode_roster(b(encode_roster({r})));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->at(0).progress, 0);
  EXPECT_FALSE(back->at(0).latest_loss.has_value());
  MetricsMap m;
  m[kJob]["loss"] = {{1, 0.5f, 1.0}, {2, std::nanf(""), 2.0}};
  auto series = decode_metrics(b(encode_metrics(m)));
  ASSERT_TRUE(series.has_value());
  EXPECT_EQ(series->at(kJob).at("loss").size(), 1u);
}

TEST(RunRoster, MergeKeepsMemoryAndTheFirstFileEntry) {
  RunRoster roster;
  roster.rows["a"] = row("a", 1);
  roster.rows["a"].state = "memory";
  RosterSummary file_a = row("a", 1);
  RosterSummary b1 = row("b", 1), b2 = row("b", 2);
  merge_roster(roster, {file_a, b1, b2});
  EXPECT_EQ(roster.rows.at("a").state, "memory");
  EXPECT_EQ(roster.rows.at("b").started_unix_s, 1u);
}

TEST(RunRoster, EvictionSparesLiveJobsAndTakesTheOldest) {
  RunRoster roster;
  const auto live = *protocol::JobId::parse("00000000-0000-4000-8000-000000000001");
  roster.rows[live.to_string()] = row(live.to_string(), std::nullopt);
  roster.rows[kJob.to_string()] = row(kJob.to_string(), std::nullopt);
  roster.rows["z"] = row("z", 7);
  roster.metrics[kJob]["loss"] = {{1, 1, 1}};
  roster.pending_cuts[kJob] = 4;
  auto is_live = [&](const protocol::JobId& id) { return id == live; };
  EXPECT_EQ(evict_over_cap(roster, 2, is_live), 1u);
  EXPECT_FALSE(roster.rows.contains(kJob.to_string()));
  EXPECT_FALSE(roster.metrics.contains(kJob));
  EXPECT_FALSE(roster.pending_cuts.contains(kJob));
  EXPECT_EQ(evict_over_cap(roster, 0, is_live), 1u);  // stops at the live job
  EXPECT_EQ(roster.rows.size(), 1u);
  EXPECT_EQ(roster.evictions, 2u);
}

TEST(JobMetrics, DecodeForms) {
  const std::string id = kJob.to_string();
  auto both =
      decode_metrics(b(R"({")" + id + R"(":{"loss":[{"t_s":1.5,"step":3,"value":2},[4,1,2.5]]}})"));
  ASSERT_TRUE(both.has_value()) << both.error().message;
  EXPECT_EQ(both->at(kJob).at("loss"), (std::vector<MetricPoint>{{3, 2, 1.5}, {4, 1, 2.5}}));
  EXPECT_FALSE(decode_metrics(b(R"({")" + id + R"(":{"loss":[[4,1]]}})")));
  EXPECT_FALSE(decode_metrics(b(R"({"not-a-uuid":{}})")));
  EXPECT_FALSE(decode_metrics(b(R"({")" + id + R"(":{"loss":[{"step":1,"value":1}]}})")));
  EXPECT_FALSE(
      decode_metrics(b(R"({")" + id + R"(":{"loss":[{"step":1,"step":1,"value":1,"t_s":1}]}})")));
  EXPECT_EQ(
      encode_metrics(*both),
      R"({")" + id +
          R"(":{"loss":[{"step":3,"value":2.0,"t_s":1.5},{"step":4,"value":1.0,"t_s":2.5}]}})");
}

std::vector<MetricPoint> steps(uint64_t from, uint64_t to) {
  std::vector<MetricPoint> out;
  for (uint64_t s = from; s < to; ++s) out.push_back({s, 0, 0});
  return out;
}

TEST(JobMetrics, MergeCutsCapsAndKeepsFileBeforeMemory) {
  RunRoster roster;
  roster.rows[kJob.to_string()] = row(kJob.to_string(), 1);
  roster.pending_cuts[kJob] = 100;
  roster.metrics[kJob]["tokens"] = steps(3000, 4500);
  MetricsMap loaded;
  loaded[kJob]["loss"] = steps(98, 102);
  loaded[kJob]["acc"] = steps(98, 102);
  loaded[kJob]["tokens"] = steps(0, 3000);
  merge_series(roster, loaded, false, [](const protocol::JobId&) { return false; });
  EXPECT_EQ(roster.metrics[kJob]["loss"], steps(98, 100));
  EXPECT_EQ(roster.metrics[kJob]["acc"], steps(98, 102));
  EXPECT_EQ(roster.metrics[kJob]["tokens"], steps(500, 4500));
}

TEST(JobMetrics, AJobNeitherListedNorLiveIsDroppedUnlessTheRosterWasRead) {
  MetricsMap loaded;
  loaded[kJob]["loss"] = steps(0, 2);
  auto dead = [](const protocol::JobId&) { return false; };
  RunRoster tick;
  merge_series(tick, loaded, false, dead);
  EXPECT_FALSE(tick.metrics.contains(kJob));
  RunRoster boot;
  merge_series(boot, loaded, true, dead);
  EXPECT_TRUE(boot.metrics.contains(kJob));
}

}  // namespace
}  // namespace quorvane::coordinator
