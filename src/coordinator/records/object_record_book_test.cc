#include "coordinator/records/object_record_book.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "coordinator/persist/test_support.h"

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

std::string ckpt(uint64_t step, uint32_t stage = 0) {
  return fmt::format("{}/stage={}/replica=0/epoch=1/step={}.bin", kJobText, stage, step);
}

void write_text(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

class BookTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path job_dir() const { return dir_.path() / "object-records" / std::string(kJobText); }
};

TEST_F(BookTest, CommitsAndReopenedBookGivesSameAnswers) {
  std::vector<std::string> keys = {ckpt(10), ckpt(10, 1), ckpt(20), ckpt(20, 1)};
  ObjectRecordBook book(dir_.path());
  for (size_t i = 0; i < keys.size(); ++i) {
    auto r = book.commit(job_a(), keys[i], digest_of(static_cast<uint8_t>(i)), 100 + i,
                         RecordWriter::node(static_cast<uint32_t>(i % 2), 0));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)->records().at(keys[i]).seq, i);
  }
  ASSERT_TRUE(book.commit_shared("artifact/x", digest_of(9), 5, RecordWriter::coordinator()));
  auto before = *book.records(job_a());

  ObjectRecordBook reopened(dir_.path());
  auto after = reopened.records(job_a());
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ((*after)->records(), before->records());
  EXPECT_EQ((*after)->checkpoints(), before->checkpoints());
  EXPECT_EQ((*after)->next_seq(), 4u);
  std::vector<std::pair<uint32_t, uint32_t>> slots = {{0, 0}, {1, 0}};
  EXPECT_EQ((*after)->autonomous_resume_boundary(slots, 0, 0, false, std::nullopt),
            before->autonomous_resume_boundary(slots, 0, 0, false, std::nullopt));
  auto shared = reopened.shared("artifact/x");
  ASSERT_TRUE(shared && *shared);
  EXPECT_EQ((**shared).seq, 0u);
  EXPECT_EQ((**shared).writer, RecordWriter::coordinator());
  EXPECT_FALSE(*reopened.shared("artifact/y"));
  EXPECT_EQ(*reopened.recorded_jobs(), std::vector<JobId>{job_a()});
  EXPECT_TRUE(reopened.sync_job_dir(job_a()));
}

TEST_F(BookTest, ForgettingTheNewestKeepsSequenceNumbersFresh) {
  {
    ObjectRecordBook book(dir_.path());
    ASSERT_TRUE(book.commit(job_a(), ckpt(10), digest_of(1), 1, RecordWriter::node(0, 0)));
    ASSERT_TRUE(book.commit(job_a(), ckpt(20), digest_of(2), 1, RecordWriter::node(0, 0)));
    ASSERT_TRUE(book.forget(job_a(), {ckpt(20)}));
    EXPECT_TRUE(fs::exists(job_dir() / "seq-floor"));
  }
  ObjectRecordBook book(dir_.path());
  auto r = book.commit(job_a(), ckpt(30), digest_of(3), 1, RecordWriter::node(0, 0));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->records().at(ckpt(30)).seq, 2u);

  // Forgetting every record removes the job's directory.
  ASSERT_TRUE(book.forget(job_a(), {ckpt(10), ckpt(30)}));
  EXPECT_FALSE(fs::exists(job_dir()));
  EXPECT_TRUE(book.recorded_jobs()->empty());
}

TEST_F(BookTest, LoadRules) {
  ObjectRecordBook book(dir_.path());
  ASSERT_TRUE(book.commit(job_a(), ckpt(10), digest_of(1), 1, RecordWriter::node(0, 0)));
  // A record copied under another name no longer matches its key; a file
  // that does not parse is skipped too; other files are ignored.
  fs::copy_file(record_path(job_dir(), ckpt(10)), job_dir() / (std::string(64, 'b') + ".json"));
  write_text(job_dir() / (std::string(64, 'c') + ".json"), "{not json");
  write_text(job_dir() / "notes.txt", "x");
  struct Case {
    std::string floor;
    bool ok;
    uint64_t next_seq;
  };
  const std::vector<Case> cases = {{"  42 \n", true, 42}, {"0", true, 1}, {"4x", false, 0}};
  for (const auto& c : cases) {
    write_text(job_dir() / "seq-floor", c.floor);
    testing::LogCapture log;
    ObjectRecordBook fresh(dir_.path());
    auto r = fresh.records(job_a());
    ASSERT_EQ(r.has_value(), c.ok) << c.floor;
    if (!r) {
      EXPECT_EQ(r.error().message(),
                fmt::format("read object records of job {}: the sequence floor {} does not parse "
                            "— fix or remove it",
                            kJobText, (job_dir() / "seq-floor").string()));
      continue;
    }
    EXPECT_EQ((*r)->next_seq(), c.next_seq) << c.floor;
    EXPECT_EQ((*r)->records().size(), 1u);
    EXPECT_EQ((*r)->unreadable_files(), 2u);
    EXPECT_EQ(log.count("object record files that do not parse or do not match their key were "
                        "ignored job=" +
                        std::string(kJobText) + " skipped=2"),
              1u)
        << log.text();
  }
}

TEST_F(BookTest, RecordedJobsListsOnlyCanonicalIds) {
  ObjectRecordBook book(dir_.path());
  ASSERT_TRUE(book.commit(job_a(), ckpt(10), digest_of(1), 1, RecordWriter::node(0, 0)));
  ASSERT_TRUE(book.commit_shared("s", digest_of(1), 1, RecordWriter::coordinator()));
  std::string upper = "0F0E0D0C-0B0A-4908-8706-050403020101";
  fs::create_directories(dir_.path() / "object-records" / upper);
  EXPECT_EQ(*book.recorded_jobs(), std::vector<JobId>{job_a()});
}

TEST_F(BookTest, CacheEvictsBeyond128JobsAndKeepsTheClock) {
  ObjectRecordBook book(dir_.path());
  std::vector<JobId> jobs;
  for (int i = 0; i < 129; ++i) jobs.push_back(JobId::make());
  auto first = book.commit(jobs[0], "k", digest_of(1), 1, RecordWriter::coordinator());
  ASSERT_TRUE(first);
  EXPECT_EQ(book.change_clock(jobs[0]), 1u);
  ASSERT_TRUE(book.cached_at(jobs[0]));
  for (int i = 1; i < 129; ++i) ASSERT_TRUE(book.records(jobs[i]));
  EXPECT_FALSE(book.cached(jobs[0]));
  EXPECT_EQ(book.change_clock(jobs[0]), 1u);  // the largest evicted stamp
  EXPECT_EQ(book.change_clock(JobId::make()), 1u);
  // Disk is the truth: the evicted job loads again.
  auto again = book.records(jobs[0]);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->records().size(), 1u);
  // A published snapshot is never changed by a later commit.
  ASSERT_TRUE(book.commit(jobs[0], "k2", digest_of(2), 1, RecordWriter::coordinator()));
  EXPECT_EQ((*again)->records().size(), 1u);
  EXPECT_EQ(book.cached(jobs[0])->records().size(), 2u);
}

TEST_F(BookTest, NoBaseAndStoppedFence) {
  ObjectRecordBook none(std::nullopt);
  EXPECT_EQ(
      none.commit(job_a(), "k", digest_of(1), 1, RecordWriter::coordinator()).error().message(),
      RecordError::no_base().message());
  EXPECT_EQ(none.commit_shared("k", digest_of(1), 1, RecordWriter::coordinator()).error().kind,
            RecordError::Kind::kNoBase);
  EXPECT_TRUE(none.forget(job_a(), {"k"}));
  EXPECT_TRUE((*none.records(job_a()))->records().empty());
  EXPECT_TRUE(none.recorded_jobs()->empty());

  ObjectRecordBook book(dir_.path());
  WriteFence fence;
  book.set_fence(fence);
  testing::Runtime rt;
  rt.run(fence.close());
  auto r = book.commit(job_a(), "k", digest_of(1), 1, RecordWriter::coordinator());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RecordError::Kind::kIo);
  ASSERT_TRUE(r.error().source);
  EXPECT_EQ(r.error().source->stopped, Seam::kRecordBook);
  EXPECT_FALSE(fs::exists(dir_.path() / "object-records"));
  EXPECT_FALSE(book.forget(job_a(), {"k"}));
}

TEST_F(BookTest, FailedRecordWriteChangesNothing) {
  ObjectRecordBook book(dir_.path());
  ASSERT_TRUE(book.commit(job_a(), ckpt(10), digest_of(1), 1, RecordWriter::node(0, 0)));
  uint64_t clock = book.change_clock(job_a());
  {
    testing::SyncProbe probe;
    probe.fail_from = 1;
    auto r = book.commit(job_a(), ckpt(20), digest_of(2), 1, RecordWriter::node(0, 0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RecordError::Kind::kIo);
    EXPECT_TRUE(r.error().message().starts_with("record object digest for " + ckpt(20) + ": "))
        << r.error().message();
  }
  EXPECT_EQ(book.change_clock(job_a()), clock);
  EXPECT_EQ(book.cached(job_a())->records().size(), 1u);
  // The next commit takes the sequence number the failed one would have had.
  auto r = book.commit(job_a(), ckpt(20), digest_of(2), 1, RecordWriter::node(0, 0));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->records().at(ckpt(20)).seq, 1u);
}

TEST_F(BookTest, ParallelCommitsToDistinctJobs) {
  ObjectRecordBook book(dir_.path());
  std::vector<JobId> jobs;
  for (int i = 0; i < 6; ++i) jobs.push_back(JobId::make());
  std::vector<std::thread> threads;
  for (const auto& job : jobs) {
    threads.emplace_back([&book, job] {
      for (int k = 0; k < 8; ++k) {
        ASSERT_TRUE(book.commit(job, fmt::format("obj/{}", k), digest_of(1), 1,
                                RecordWriter::coordinator()));
      }
    });
  }
  for (auto& t : threads) t.join();
  ObjectRecordBook reopened(dir_.path());
  for (const auto& job : jobs) {
    auto r = reopened.records(job);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->records().size(), 8u);
    EXPECT_EQ((*r)->next_seq(), 8u);
  }
}

}  // namespace
}  // namespace quorvane::coordinator
