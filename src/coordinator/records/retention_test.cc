#include "coordinator/records/retention.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "coordinator/persist/test_support.h"
#include "coordinator/records/object_record_book.h"

namespace quorvane::coordinator {
namespace {

namespace fs = std::filesystem;
using protocol::JobId;

constexpr std::string_view kJobText = "0f0e0d0c-0b0a-4908-8706-050403020100";

JobId job_a() { return *JobId::parse(kJobText); }

protocol::ObjectDigest digest_of(uint8_t b) {
  protocol::ObjectDigest d;
  d.bytes.fill(b);
  return d;
}

std::string ckpt(uint64_t step, uint32_t stage = 0, uint64_t epoch = 1) {
  return fmt::format("{}/stage={}/replica=0/epoch={}/step={}.bin", kJobText, stage, epoch, step);
}

std::vector<uint64_t> every(uint64_t from, uint64_t to, uint64_t by) {
  std::vector<uint64_t> out;
  for (uint64_t s = from; s <= to; s += by) out.push_back(s);
  return out;
}

// Records the steps of a slot in order, one sequence number each.
void add(JobRecords& recs, const std::vector<uint64_t>& steps, uint32_t stage = 0) {
  for (uint64_t s : steps) {
    recs.insert(ObjectRecord{ckpt(s, stage), digest_of(1), 4, RecordWriter::node(stage, 0),
                             recs.next_seq(), std::nullopt});
  }
}

struct ThinRow {
  const char* what;
  std::vector<uint64_t> steps;  // stage 0, recorded in this order
  std::vector<uint64_t> other;  // stage 1's steps, recorded after
  bool lanes = false;           // pass the two-stage lane layout
  std::vector<uint64_t> named;  // stage-0 steps that are named
  uint64_t thin_floor = 0;
  uint64_t stride = 10;
  std::vector<uint64_t> pruned;  // stage-0 steps pruned, newest record first
};

class ThinRows : public ::testing::TestWithParam<ThinRow> {};

TEST_P(ThinRows, PrunesTheSlot) {
  const ThinRow& row = GetParam();
  JobRecords recs;
  add(recs, row.steps);
  add(recs, row.other, 1);
  Retention policy;
  if (row.lanes) policy.lanes = RetentionLanes{{{0, 0}, {1, 0}}, 0, 0};
  std::set<std::string> named;
  for (uint64_t s : row.named) named.insert(ckpt(s));
  policy.named.set(named);
  policy.thin_floor = row.thin_floor;
  policy.stride = row.stride;
  std::vector<std::string> want;
  for (uint64_t s : row.pruned) want.push_back(ckpt(s));
  EXPECT_EQ(retention_prune_list(recs, 0, 0, policy), want);
}

std::vector<uint64_t> odd_tens_down(uint64_t from, uint64_t to) {
  std::vector<uint64_t> out;
  for (uint64_t s = from; s >= to && s <= from; s -= 20) out.push_back(s);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Retention, ThinRows,
    ::testing::Values(
        ThinRow{"eight checkpoints prune nothing", every(10, 80, 10), {}, false, {}, 0, 10, {}},
        ThinRow{"forty checkpoints, stride 10 doubles to 20",
                every(10, 400, 10),
                {},
                false,
                {},
                0,
                10,
                odd_tens_down(310, 10)},
        ThinRow{"a named checkpoint survives",
                every(10, 400, 10),
                {},
                false,
                {10, 30},
                0,
                10,
                odd_tens_down(310, 50)},
        ThinRow{"the slot's resume boundary survives",
                every(10, 400, 10),
                {30},
                true,
                {},
                0,
                10,
                [] {
                  auto v = odd_tens_down(310, 50);
                  v.push_back(10);
                  return v;
                }()},
        ThinRow{"below the thinning floor",
                every(10, 400, 10),
                {},
                false,
                {},
                200,
                10,
                [] {
                  std::vector<uint64_t> v;
                  for (uint64_t s = 190; s >= 10; s -= 10) v.push_back(s);
                  return v;
                }()},
        ThinRow{"step 0 is never a milestone", every(0, 90, 10), {}, false, {}, 0, 10, {0}},
        ThinRow{"stride 0 counts as 1",
                every(1, 25, 1),
                {},
                false,
                {},
                0,
                0,
                {17, 15, 13, 11, 9, 7, 5, 3, 1}}));

TEST(MilestoneStride, SmallestDoublingWithSixteenMultiples) {
  std::set<uint64_t> steps;
  for (uint64_t s = 10; s <= 320; s += 10) steps.insert(s);
  EXPECT_EQ(milestone_stride(steps, 10), 20u);
  EXPECT_EQ(milestone_stride({}, 7), 7u);
  // Strides 1 and 2 take all 32 steps; 4 takes 20, 40, ... 320.
  EXPECT_EQ(milestone_stride(steps, 0), 4u);
  EXPECT_EQ(milestone_stride({uint64_t{1} << 63}, uint64_t{1} << 63), uint64_t{1} << 63);
}

TEST(RetentionMilestones, TiesPreferRestorePointsThenEpochs) {
  // Stage 0: two checkpoints at step 20 (epochs 1 and 2) among old ones, then
  // eight newer ones.
  auto build = [](bool epoch1_restorable) {
    JobRecords recs;
    if (epoch1_restorable) {
      recs.insert(ObjectRecord{ckpt(20, 0, 1) + ".reducer", digest_of(9), 4,
                               RecordWriter::node(0, 0), recs.next_seq(), std::nullopt});
    }
    recs.insert(ObjectRecord{ckpt(20, 0, 1), digest_of(1), 4, RecordWriter::node(0, 0),
                             recs.next_seq(),
                             epoch1_restorable ? std::optional(digest_of(9)) : std::nullopt});
    recs.insert(ObjectRecord{ckpt(20, 0, 2), digest_of(1), 4, RecordWriter::node(0, 0),
                             recs.next_seq(), std::nullopt});
    add(recs, every(100, 800, 100));
    return recs;
  };
  Retention policy;
  policy.stride = 20;
  EXPECT_EQ(retention_prune_list(build(false), 0, 0, policy),
            std::vector<std::string>{ckpt(20, 0, 1)});
  policy.stateful = true;  // only the epoch-1 copy has its reducer object
  EXPECT_EQ(retention_prune_list(build(true), 0, 0, policy),
            std::vector<std::string>{ckpt(20, 0, 2)});
}

TEST(RetentionMilestones, ReducerGoesOnlyWhenRecordedBefore) {
  JobRecords recs;
  recs.insert(ObjectRecord{ckpt(5) + ".reducer", digest_of(2), 4, RecordWriter::node(0, 0),
                           recs.next_seq(), std::nullopt});
  add(recs, {5, 7});
  recs.insert(ObjectRecord{ckpt(7) + ".reducer", digest_of(2), 4, RecordWriter::node(0, 0),
                           recs.next_seq(), std::nullopt});
  add(recs, every(100, 800, 100));
  Retention policy;
  policy.stride = 1000;  // no milestones among 5 and 7
  EXPECT_EQ(retention_prune_list(recs, 0, 0, policy),
            (std::vector<std::string>{ckpt(7), ckpt(5), ckpt(5) + ".reducer"}));
}

class PairedCommitTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path job_dir() const { return dir_.path() / "object-records" / std::string(kJobText); }
};

TEST_F(PairedCommitTest, ThinsTheSlotAndDeletesPrunedRecordFiles) {
  ObjectRecordBook book(dir_.path());
  Retention policy;
  policy.stride = 10;
  ObjectRecordBook::Shared last;
  for (uint64_t s = 10; s <= 400; s += 10) {
    auto got = book.commit_receipt_paired(job_a(), ckpt(s), digest_of(1), 4,
                                          RecordWriter::node(0, 0), std::nullopt, policy);
    ASSERT_TRUE(got);
    last = *got;
  }
  // Thinned one commit at a time, the slot ends up with the eight newest and
  // at most sixteen milestones.
  std::set<uint64_t> kept;
  for (const auto& [key, cp] : last->checkpoints()) kept.insert(cp.step);
  EXPECT_LE(kept.size(), kKeepNewest + kMaxMilestones);
  for (uint64_t s = 330; s <= 400; s += 10) EXPECT_TRUE(kept.contains(s)) << s;
  for (uint64_t s = 10; s <= 400; s += 10) {
    EXPECT_EQ(fs::exists(record_path(job_dir(), ckpt(s))), kept.contains(s)) << s;
  }
  ObjectRecordBook reopened(dir_.path());
  auto again = reopened.records(job_a());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->records(), last->records());
}

TEST_F(PairedCommitTest, AFailedDeletionIsLoggedAndTheCommitStands) {
  ObjectRecordBook book(dir_.path());
  Retention policy;
  policy.stride = 1000;  // no milestones: the ninth newest goes
  for (uint64_t s = 1; s <= 8; ++s) {
    ASSERT_TRUE(book.commit_receipt_paired(job_a(), ckpt(s), digest_of(1), 4,
                                           RecordWriter::node(0, 0), std::nullopt, policy));
  }
  // A non-empty directory in place of the oldest record file cannot be removed.
  const fs::path oldest = record_path(job_dir(), ckpt(1));
  fs::remove(oldest);
  fs::create_directories(oldest / "x");
  testing::LogCapture log;
  auto got = book.commit_receipt_paired(job_a(), ckpt(9), digest_of(1), 4, RecordWriter::node(0, 0),
                                        std::nullopt, policy);
  ASSERT_TRUE(got);
  EXPECT_FALSE((*got)->records().contains(ckpt(1)));
  EXPECT_TRUE((*got)->records().contains(ckpt(9)));
  EXPECT_EQ(log.count(fmt::format("warning could not remove a pruned object record job={} error=",
                                  kJobText)),
            1u);
}

TEST_F(PairedCommitTest, PairsTheReducerSiblingOnlyWhenItsDigestMatches) {
  ObjectRecordBook book(dir_.path());
  const Retention policy;
  ASSERT_TRUE(book.commit_receipt_paired(job_a(), ckpt(10) + ".reducer", digest_of(7), 4,
                                         RecordWriter::node(0, 0), digest_of(7), policy));
  auto recs = book.records(job_a());
  EXPECT_EQ((*recs)->records().at(ckpt(10) + ".reducer").sibling, std::nullopt);
  auto wrong = book.commit_receipt_paired(job_a(), ckpt(10), digest_of(1), 4,
                                          RecordWriter::node(0, 0), digest_of(8), policy);
  ASSERT_TRUE(wrong);
  EXPECT_EQ((*wrong)->records().at(ckpt(10)).sibling, std::nullopt);
  auto right = book.commit_receipt_paired(job_a(), ckpt(10), digest_of(1), 4,
                                          RecordWriter::node(0, 0), digest_of(7), policy);
  ASSERT_TRUE(right);
  EXPECT_EQ((*right)->records().at(ckpt(10)).sibling, digest_of(7));
  auto absent = book.commit_receipt_paired(job_a(), ckpt(20), digest_of(1), 4,
                                           RecordWriter::node(0, 0), digest_of(7), policy);
  EXPECT_EQ((*absent)->records().at(ckpt(20)).sibling, std::nullopt);
}

TEST_F(PairedCommitTest, ASettledVersionWritesNothing) {
  ObjectRecordBook book(dir_.path());
  const std::string key = fmt::format("{}/weights/best/v=3/stage=0/replica=0.bin", kJobText);
  BoundReceipt receipt = book.bind_receipt(key);
  ASSERT_TRUE(book.commit_receipt_paired(job_a(), key, digest_of(1), 4, RecordWriter::node(0, 0),
                                         std::nullopt, Retention{}));
  auto name = SavedName::of_uri(key);
  ASSERT_TRUE(book.settle_version({name->first, 3}));
  fs::remove(record_path(job_dir(), key));
  auto got = book.commit_receipt_paired(job_a(), key, digest_of(2), 4, RecordWriter::node(0, 0),
                                        std::nullopt, Retention{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ReceiptCommitError::Kind::kSettled);
  EXPECT_EQ(got.error().version, 3u);
  EXPECT_FALSE(fs::exists(record_path(job_dir(), key)));
}

TEST_F(PairedCommitTest, RefusalsChangeNothing) {
  ObjectRecordBook no_base(std::nullopt);
  auto none = no_base.commit_receipt_paired(job_a(), ckpt(1), digest_of(1), 4,
                                            RecordWriter::node(0, 0), std::nullopt, Retention{});
  ASSERT_FALSE(none);
  ASSERT_TRUE(none.error().record);
  EXPECT_EQ(none.error().record->kind, RecordError::Kind::kNoBase);

  ObjectRecordBook book(dir_.path());
  {
    testing::SyncProbe probe;
    probe.fail_from = 1;
    auto failed = book.commit_receipt_paired(job_a(), ckpt(1), digest_of(1), 4,
                                             RecordWriter::node(0, 0), std::nullopt, Retention{});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().record->kind, RecordError::Kind::kIo);
  }
  EXPECT_TRUE((*book.records(job_a()))->records().empty());
  WriteFence fence;
  book.set_fence(fence);
  testing::Runtime rt;
  rt.run(fence.close());
  auto stopped = book.commit_receipt_paired(job_a(), ckpt(1), digest_of(1), 4,
                                            RecordWriter::node(0, 0), std::nullopt, Retention{});
  ASSERT_FALSE(stopped);
  ASSERT_TRUE(stopped.error().record && stopped.error().record->source);
  EXPECT_TRUE(stopped.error().record->source->stopped.has_value());
}

}  // namespace
}  // namespace quorvane::coordinator
