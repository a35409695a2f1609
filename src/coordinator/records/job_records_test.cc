#include "coordinator/records/job_records.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

#include "store/object_key.h"

namespace quorvane::coordinator {
namespace {

constexpr std::string_view kJob = "0f0e0d0c-0b0a-4908-8706-050403020100";

protocol::ObjectDigest digest_of(uint8_t b) {
  protocol::ObjectDigest d;
  d.bytes.fill(b);
  return d;
}

std::string ckpt(uint32_t stage, uint32_t replica, uint64_t epoch, uint64_t step) {
  return fmt::format("{}/stage={}/replica={}/epoch={}/step={}.bin", kJob, stage, replica, epoch,
                     step);
}
std::string resume(uint32_t stage, uint32_t replica, uint64_t epoch, uint64_t step,
                   bool adapters = false) {
  return store::resume_shard_uri(kJob, adapters, epoch, step, stage, replica);
}
std::string named(bool adapters) { return store::named_shard_uri(kJob, adapters, "best", 1, 0, 0); }

ObjectRecord rec(std::string uri, uint64_t seq = 0,
                 std::optional<protocol::ObjectDigest> sibling = std::nullopt, uint8_t d = 1) {
  return ObjectRecord{std::move(uri), digest_of(d), 10, RecordWriter::node(0, 0), seq, sibling};
}

TEST(JobRecordsTest, InsertIndexesByKeyShape) {
  JobRecords r;
  r.insert(rec(ckpt(0, 0, 1, 5), 0));
  r.insert(rec(resume(0, 0, 1, 5), 1));
  r.insert(rec(sibling_key(ckpt(0, 0, 1, 5)), 2));
  r.insert(rec(named(false), 3));
  r.insert(rec("not/a/node/key", 4));
  EXPECT_EQ(r.records().size(), 5u);
  ASSERT_EQ(r.checkpoints().size(), 1u);
  EXPECT_EQ(r.checkpoints().at(ckpt(0, 0, 1, 5)), (Checkpoint{1, 5, 0, 0}));
  ASSERT_EQ(r.resumes().size(), 1u);
  EXPECT_EQ(r.resumes().at(resume(0, 0, 1, 5)), (ResumeRef{1, 5, 0, 0, false}));
  EXPECT_EQ(r.next_seq(), 5u);

  // The same key again replaces the record and its index entry.
  r.insert(rec(ckpt(0, 0, 1, 5), 7, std::nullopt, 9));
  EXPECT_EQ(r.records().size(), 5u);
  EXPECT_EQ(r.records().at(ckpt(0, 0, 1, 5)).digest, digest_of(9));
  EXPECT_EQ(r.next_seq(), 8u);

  // A copy is independent of later changes.
  JobRecords copy = r;
  auto removed = r.remove(ckpt(0, 0, 1, 5));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->seq, 7u);
  EXPECT_TRUE(r.checkpoints().empty());
  EXPECT_EQ(r.next_seq(), 8u);
  EXPECT_FALSE(r.remove(ckpt(0, 0, 1, 5)));
  EXPECT_EQ(copy.checkpoints().size(), 1u);
}

TEST(JobRecordsTest, NextSeqSaturates) {
  JobRecords r;
  r.insert(rec("k", std::numeric_limits<uint64_t>::max()));
  EXPECT_EQ(r.next_seq(), std::numeric_limits<uint64_t>::max());
  r.raise_next_seq(3);
  EXPECT_EQ(r.next_seq(), std::numeric_limits<uint64_t>::max());
}

TEST(JobRecordsTest, RestorePoints) {
  JobRecords r;
  // A checkpoint paired with its sibling (digest 7), one whose sibling
  // differs, and unpaired objects of every shape.
  r.insert(rec(ckpt(0, 0, 1, 10), 0, digest_of(7)));
  r.insert(rec(sibling_key(ckpt(0, 0, 1, 10)), 1, std::nullopt, 7));
  r.insert(rec(ckpt(0, 0, 1, 20), 2, digest_of(7)));
  r.insert(rec(sibling_key(ckpt(0, 0, 1, 20)), 3, std::nullopt, 8));
  r.insert(rec(ckpt(0, 0, 1, 30), 4));
  r.insert(rec(resume(0, 0, 1, 5, true), 5));
  r.insert(rec(resume(0, 0, 1, 5, false), 6));
  r.insert(rec(named(true), 7));
  r.insert(rec(named(false), 8));
  r.insert(rec("plain/object", 9));
  struct Case {
    std::string key;
    bool stateless;
    bool stateful;
  };
  const std::vector<Case> cases = {
      {ckpt(0, 0, 1, 10), true, true},
      {ckpt(0, 0, 1, 20), false, false},
      {ckpt(0, 0, 1, 30), true, false},
      {resume(0, 0, 1, 5, true), true, true},
      {resume(0, 0, 1, 5, false), true, false},
      {named(true), true, true},
      {named(false), true, false},
      {sibling_key(ckpt(0, 0, 1, 10)), true, true},
      {"plain/object", true, true},
      {ckpt(0, 0, 1, 40), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.restore_point(c.key, false).has_value(), c.stateless) << c.key;
    EXPECT_EQ(r.restore_point(c.key, true).has_value(), c.stateful) << c.key;
  }
}

// Lanes with resume objects at the given steps (epoch 1 unless given).
JobRecords lanes_with(const std::vector<std::vector<uint64_t>>& steps) {
  JobRecords r;
  uint64_t seq = 0;
  for (uint32_t lane = 0; lane < steps.size(); ++lane) {
    for (uint64_t s : steps[lane]) r.insert(rec(resume(lane, 0, 1, s), seq++));
  }
  return r;
}

TEST(JobRecordsTest, MeetingPointOfLanes) {
  struct Case {
    std::vector<std::vector<uint64_t>> steps;
    std::optional<uint64_t> boundary;
  };
  const std::vector<Case> cases = {
      {{{10, 20, 30}, {20, 30, 40}}, 30},
      {{{10}, {20}}, std::nullopt},
      {{{5, 7}}, 7},
      {{{5}, {5}, {5, 6}}, 5},
      {{{}, {5}}, std::nullopt},
  };
  for (const auto& c : cases) {
    JobRecords r = lanes_with(c.steps);
    std::vector<LaneTenure> lanes;
    for (uint32_t i = 0; i < c.steps.size(); ++i) lanes.push_back({std::nullopt, 0, i, 0});
    auto b = r.driven_resume_boundary(lanes, false, false, std::nullopt);
    ASSERT_EQ(b.has_value(), c.boundary.has_value());
    if (!b) continue;
    EXPECT_EQ(b->step, *c.boundary);
    ASSERT_EQ(b->lanes.size(), c.steps.size());
    for (uint32_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(b->lanes[i], (ResumeLane{i, 0, resume(i, 0, 1, *c.boundary)}));
    }
  }
  EXPECT_FALSE(boundary_over({}));
}

TEST(JobRecordsTest, ListedTieBreaksByEpochThenKeyOrder) {
  // Epochs 3 and 5 at the same step: epoch 5 wins.
  LaneCandidates lane{0, 0, {}};
  lane.candidates.listed = {{30, 5, "b"}, {30, 3, "c"}, {20, 9, "d"}};
  auto b = boundary_over({lane});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->lanes[0].uri, "b");
  // Two at epoch 5: the later one in listed order wins.
  lane.candidates.listed = {{30, 5, "a"}, {30, 5, "b"}};
  EXPECT_EQ(boundary_over({lane})->lanes[0].uri, "b");
  // Listed beats own, own beats carried at the boundary step.
  LaneCandidates other{1, 0, {}};
  other.candidates.own = Candidate{30, 1, "own"};
  other.candidates.carried = Candidate{30, 1, "carried"};
  EXPECT_EQ(boundary_over({lane, other})->lanes[1].uri, "own");
  other.candidates.own.reset();
  EXPECT_EQ(boundary_over({lane, other})->lanes[1].uri, "carried");
}

TEST(JobRecordsTest, ResumeCandidatesOfALane) {
  JobRecords r;
  r.insert(rec(resume(0, 0, 1, 10), 0));  // before the tenure
  r.insert(rec(resume(0, 0, 2, 20), 1));
  r.insert(rec(resume(0, 0, 2, 25, true), 2));  // other kind
  r.insert(rec(resume(1, 0, 2, 30), 3));        // other lane
  LaneTenure lane{resume(0, 0, 1, 10), 2, 0, 0};
  Candidates c = r.resume_candidates(lane, false, false, std::nullopt);
  ASSERT_EQ(c.listed.size(), 1u);
  EXPECT_EQ(c.listed[0], (Candidate{20, 2, resume(0, 0, 2, 20)}));
  // The lane's own key needs no epoch match.
  ASSERT_TRUE(c.own);
  EXPECT_EQ(c.own->step, 10u);
  EXPECT_EQ(c.steps(), (std::set<uint64_t>{10, 20}));
  // ...but is dropped below the previous boundary's step; the previous
  // boundary's lane entry is carried.
  ResumeBoundary prev{15, {{0, 0, resume(0, 0, 1, 10)}}};
  c = r.resume_candidates(lane, false, false, prev);
  EXPECT_FALSE(c.own);
  ASSERT_TRUE(c.carried);
  EXPECT_EQ(c.carried->key, resume(0, 0, 1, 10));
}

TEST(JobRecordsTest, AutonomousBoundary) {
  JobRecords r;
  r.insert(rec(ckpt(0, 0, 1, 0), 0));  // step 0 never counts
  r.insert(rec(ckpt(1, 0, 1, 0), 1));
  r.insert(rec(ckpt(0, 0, 1, 10), 2));
  r.insert(rec(ckpt(1, 0, 1, 10), 3));
  r.insert(rec(ckpt(0, 0, 2, 20), 4));
  r.insert(rec(ckpt(1, 0, 2, 20), 5));
  std::vector<std::pair<uint32_t, uint32_t>> slots = {{0, 0}, {1, 0}};
  struct Case {
    uint64_t min_epoch;
    uint64_t min_seq;
    std::optional<uint64_t> step;
  };
  const std::vector<Case> cases = {
      {0, 0, 20}, {2, 0, 20}, {3, 0, std::nullopt}, {0, 4, 20}, {0, 5, std::nullopt},
  };
  for (const auto& c : cases) {
    auto b = r.autonomous_resume_boundary(slots, c.min_epoch, c.min_seq, false, std::nullopt);
    ASSERT_EQ(b.has_value(), c.step.has_value()) << c.min_epoch << " " << c.min_seq;
    if (b) {
      EXPECT_EQ(b->step, *c.step);
    }
  }
  // Only step 10 on lane 1 at epoch 1: the boundary falls back to 10.
  JobRecords s = r;
  s.remove(ckpt(1, 0, 2, 20));
  auto b = s.autonomous_resume_boundary(slots, 0, 0, false, std::nullopt);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->step, 10u);
  EXPECT_EQ(b->lanes[1].uri, ckpt(1, 0, 1, 10));
  // A stateful job without paired siblings has no restorable checkpoint.
  EXPECT_FALSE(r.autonomous_resume_boundary(slots, 0, 0, true, std::nullopt));
  // The previous boundary's checkpoints carry over without the seq test.
  ResumeBoundary prev{10, {{0, 0, ckpt(0, 0, 1, 10)}, {1, 0, ckpt(1, 0, 1, 10)}}};
  b = r.autonomous_resume_boundary(slots, 0, 100, false, prev);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->step, 10u);
}

TEST(JobRecordsTest, LaneResumesNewestFirst) {
  JobRecords r;
  r.insert(rec(resume(0, 0, 1, 30), 0));
  r.insert(rec(resume(0, 0, 2, 10), 1));
  r.insert(rec(resume(0, 0, 2, 20), 2));
  r.insert(rec(resume(0, 1, 2, 40), 3));
  auto got = r.lane_resumes_newest_first(0, 0, 0, false, false);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, resume(0, 0, 2, 20));
  EXPECT_EQ(got[1].first, resume(0, 0, 2, 10));
  EXPECT_EQ(got[2].first, resume(0, 0, 1, 30));
  EXPECT_EQ(r.lane_resumes_newest_first(0, 0, 2, false, false).size(), 2u);
  EXPECT_TRUE(r.lane_resumes_newest_first(0, 0, 0, true, false).empty());
}

TEST(JobRecordsTest, ResumeKeepKeepsTwoNewestPerLaneWithSiblings) {
  JobRecords r = lanes_with({{10, 20, 30, 40}, {10, 20, 30}});
  ResumeBoundary old{10, {{0, 0, resume(0, 0, 1, 10)}, {1, 0, resume(1, 0, 1, 10)}}};
  auto has = [](const ResumeKeep& k, const std::string& key) { return k.keep.contains(key); };

  // Without lanes: per group the two newest, plus every given boundary.
  ResumeKeep k = r.resume_keep(std::nullopt, false, false, {old}, 2);
  EXPECT_FALSE(k.boundary);
  for (const auto& key : {resume(0, 0, 1, 40), resume(0, 0, 1, 30), resume(1, 0, 1, 30),
                          resume(1, 0, 1, 20), resume(0, 0, 1, 10), resume(1, 0, 1, 10)}) {
    EXPECT_TRUE(has(k, key)) << key;
    EXPECT_TRUE(has(k, sibling_key(key))) << key;
  }
  EXPECT_FALSE(has(k, resume(0, 0, 1, 20)));
  EXPECT_EQ(k.keep.size(), 12u);

  // With lanes: the boundary of the lanes (30) is kept and returned.
  std::vector<LaneTenure> lanes = {{std::nullopt, 0, 0, 0}, {std::nullopt, 0, 1, 0}};
  k = r.resume_keep(std::pair{lanes, std::optional<ResumeBoundary>{}}, false, false, {old}, 1);
  ASSERT_TRUE(k.boundary);
  EXPECT_EQ(k.boundary->step, 30u);
  for (const auto& key : {resume(0, 0, 1, 40), resume(0, 0, 1, 30), resume(1, 0, 1, 30),
                          resume(0, 0, 1, 10), resume(1, 0, 1, 10)}) {
    EXPECT_TRUE(has(k, key)) << key;
  }
  EXPECT_FALSE(has(k, resume(0, 0, 1, 20)));
  EXPECT_FALSE(has(k, resume(1, 0, 1, 20)));
}

TEST(JobRecordsTest, PrunableTakesOnlySiblingsRecordedBefore) {
  JobRecords r;
  r.insert(rec(sibling_key(ckpt(0, 0, 1, 10)), 1));
  r.insert(rec(ckpt(0, 0, 1, 10), 2));
  r.insert(rec(ckpt(0, 0, 1, 20), 3));
  r.insert(rec(sibling_key(ckpt(0, 0, 1, 20)), 4));  // recorded after its checkpoint
  r.insert(rec(ckpt(0, 0, 1, 30), 5));
  std::vector<PruneCandidate> cands = {{ckpt(0, 0, 1, 10), 2, {1, 10, 0, 0}},
                                       {ckpt(0, 0, 1, 20), 3, {1, 20, 0, 0}},
                                       {ckpt(0, 0, 1, 30), 5, {1, 30, 0, 0}}};
  auto out = r.prunable(cands, {ckpt(0, 0, 1, 30)});
  EXPECT_EQ(out, (std::vector<std::string>{ckpt(0, 0, 1, 10), sibling_key(ckpt(0, 0, 1, 10)),
                                           ckpt(0, 0, 1, 20)}));
}

}  // namespace
}  // namespace quorvane::coordinator
