#include "coordinator/records/save_versions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "coordinator/persist/test_support.h"
#include "coordinator/records/object_record_book.h"

namespace quorvane::coordinator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::JobId;

constexpr std::string_view kJobText = "0f0e0d0c-0b0a-4908-8706-050403020100";
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

JobId job_a() { return *JobId::parse(kJobText); }

protocol::ObjectDigest digest_of(uint8_t b) {
  protocol::ObjectDigest d;
  d.bytes.fill(b);
  return d;
}

SavedName weights(std::string name = "best") {
  return SavedName::make(job_a(), SaveKind::kWeights, std::move(name));
}
SavedName adapters(std::string name = "best") {
  return SavedName::make(job_a(), SaveKind::kAdapters, std::move(name));
}

std::string save_key(uint64_t v, std::string_view name = "best") {
  return fmt::format("{}/weights/{}/v={}/stage=0/replica=0.bin", kJobText, name, v);
}

void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class VersionsTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path job_dir() const { return dir_.path() / "object-records" / std::string(kJobText); }
  fs::path floor_path() const { return job_dir() / "version-floor"; }
  fs::path tomb_path() const { return job_dir() / "pruned-versions"; }
};

// ---- Floors and versions.

struct FloorRow {
  const char* what;
  std::optional<std::string> floor_file;
  std::optional<uint64_t> recorded;  // a saved version already in the records
  uint64_t first;                    // the first version allocated
  std::string floor_after;           // "version-floor" after the first reservation
};

class FloorRows : public VersionsTest, public ::testing::WithParamInterface<FloorRow> {};

TEST_P(FloorRows, FirstVersionAndCeiling) {
  const FloorRow& row = GetParam();
  if (row.floor_file) write_text(floor_path(), *row.floor_file);
  ObjectRecordBook book(dir_.path());
  if (row.recorded) {
    ASSERT_TRUE(
        book.commit(job_a(), save_key(*row.recorded), digest_of(1), 4, RecordWriter::node(0, 0)));
  }
  ASSERT_TRUE(book.reserve_versions(job_a(), 8));
  EXPECT_EQ(book.next_version(job_a()), row.first);
  EXPECT_EQ(book.allocate_version(job_a()), row.first);
  EXPECT_EQ(read_text(floor_path()), row.floor_after);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, FloorRows,
    ::testing::Values(FloorRow{"new job: no floor, no records", {}, {}, 1, "64"},
                      FloorRow{"restart after a floor of 64", "64", {}, 65, "128"},
                      FloorRow{"records hold version 200, floor 64", "64", 200, 201, "264"},
                      FloorRow{"records without a floor", {}, 7, 8, "71"},
                      FloorRow{"floor above the records", "300", 7, 301, "364"}));

TEST_F(VersionsTest, ReservesTheNextBlockWhenEightOrFewerRemain) {
  ObjectRecordBook book(dir_.path());
  for (uint64_t v = 1; v <= 56; ++v) {
    ASSERT_TRUE(book.reserve_versions(job_a(), 8));
    ASSERT_EQ(book.allocate_version(job_a()), v);
  }
  EXPECT_EQ(read_text(floor_path()), "64");
  ASSERT_TRUE(book.reserve_versions(job_a(), 8));
  EXPECT_EQ(read_text(floor_path()), "128");
  for (uint64_t v = 57; v <= 128; ++v) ASSERT_EQ(book.allocate_version(job_a()), v);
  EXPECT_EQ(book.allocate_version(job_a()), std::nullopt);  // next = reserved_to + 1
  EXPECT_EQ(book.next_version(job_a()), 129u);
}

TEST_F(VersionsTest, ARestartNeverHandsOutAVersionAgain) {
  {
    ObjectRecordBook book(dir_.path());
    ASSERT_TRUE(book.reserve_versions(job_a(), 8));
    for (uint64_t v = 1; v <= 10; ++v) ASSERT_EQ(book.allocate_version(job_a()), v);
  }
  ObjectRecordBook again(dir_.path());
  EXPECT_EQ(again.allocate_version(job_a()), std::nullopt);  // nothing before a reservation
  ASSERT_TRUE(again.reserve_versions(job_a(), 8));
  EXPECT_EQ(again.allocate_version(job_a()), 65u);
  // Forgetting the job's numbering reads the floor again.
  again.forget_versions(job_a());
  EXPECT_EQ(again.next_version(job_a()), std::nullopt);
  ASSERT_TRUE(again.reserve_versions(job_a(), 8));
  EXPECT_EQ(again.allocate_version(job_a()), 129u);
}

TEST_F(VersionsTest, WithoutAStateBaseVersionsStayInMemory) {
  ObjectRecordBook book(std::nullopt);
  ASSERT_TRUE(book.reserve_versions(job_a(), 8));
  for (uint64_t v = 1; v <= 56; ++v) ASSERT_EQ(book.allocate_version(job_a()), v);
  ASSERT_TRUE(book.reserve_versions(job_a(), 8));
  EXPECT_EQ(book.allocate_version(job_a()), 57u);
  EXPECT_EQ(book.version_floor(job_a()).value(), std::nullopt);
}

TEST_F(VersionsTest, AJobAtTheLastVersionNeverAllocatesAgain) {
  write_text(floor_path(), std::to_string(kMax));
  ObjectRecordBook book(dir_.path());
  ASSERT_TRUE(book.reserve_versions(job_a(), 8));
  EXPECT_EQ(book.next_version(job_a()), kMax);
  EXPECT_EQ(book.allocate_version(job_a()), std::nullopt);
  EXPECT_EQ(read_text(floor_path()), std::to_string(kMax));
}

struct ParseRow {
  const char* what;
  std::string text;
  std::optional<uint64_t> value;  // nothing: FloorUnparsable
};

class FloorParse : public VersionsTest, public ::testing::WithParamInterface<ParseRow> {};

TEST_P(FloorParse, ReadsOrRefuses) {
  const ParseRow& row = GetParam();
  write_text(floor_path(), row.text);
  auto got = read_floor(floor_path(), job_a());
  if (row.value) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, row.value);
    return;
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, VersionError::Kind::kFloorUnparsable);
  EXPECT_EQ(got.error().message(),
            fmt::format("the save-version floor of job {} does not parse \u2014 fix or remove it",
                        kJobText));
  // Reservation refuses and leaves the file for the operator.
  ObjectRecordBook book(dir_.path());
  EXPECT_FALSE(book.reserve_versions(job_a(), 8));
  EXPECT_EQ(read_text(floor_path()), row.text);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, FloorParse,
    ::testing::Values(ParseRow{"spaces and newline", " 42\n", 42}, ParseRow{"plus sign", "+42", 42},
                      ParseRow{"largest", "18446744073709551615", kMax}, ParseRow{"minus", "-", {}},
                      ParseRow{"empty", "", {}}, ParseRow{"letter after", "42a", {}},
                      ParseRow{"2^64", "18446744073709551616", {}}, ParseRow{"plus alone", "+", {}},
                      ParseRow{"two signs", "++42", {}}, ParseRow{"inner space", "4 2", {}},
                      ParseRow{"invalid UTF-8", "4\xff", {}}));

TEST_F(VersionsTest, AMissingFloorReadsAsNothingAndAnUnreadableOneRefuses) {
  EXPECT_EQ(read_floor(floor_path(), job_a()).value(), std::nullopt);
  fs::create_directories(floor_path());  // a directory in the file's place
  auto got = read_floor(floor_path(), job_a());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, VersionError::Kind::kReadFloor);
  EXPECT_TRUE(got.error().message().starts_with(
      fmt::format("read the save-version floor of job {}: ", kJobText)));
}

TEST_F(VersionsTest, AFailedFloorWriteHandsOutNothingAboveTheDisk) {
  ObjectRecordBook book(dir_.path());
  {
    testing::SyncProbe probe;
    probe.fail_from = 1;
    auto got = book.reserve_versions(job_a(), 8);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, VersionError::Kind::kPersistFloor);
    EXPECT_TRUE(got.error().message().starts_with(
        fmt::format("persist the save-version floor of job {}: ", kJobText)));
  }
  EXPECT_EQ(book.allocate_version(job_a()), std::nullopt);
  EXPECT_FALSE(fs::exists(floor_path()));
  ASSERT_TRUE(book.reserve_versions(job_a(), 8));
  EXPECT_EQ(book.allocate_version(job_a()), 1u);
}

TEST_F(VersionsTest, AClosedFenceRefusesReservation) {
  ObjectRecordBook book(dir_.path());
  WriteFence fence;
  book.set_fence(fence);
  testing::Runtime rt;
  rt.run(fence.close());
  auto got = book.reserve_versions(job_a(), 8);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, VersionError::Kind::kPersistFloor);
  ASSERT_TRUE(got.error().io);
  EXPECT_TRUE(got.error().io->stopped.has_value());
  EXPECT_EQ(book.allocate_version(job_a()), std::nullopt);
  EXPECT_FALSE(fs::exists(floor_path()));
}

TEST_F(VersionsTest, AHigherFloorWrittenMeanwhileIsAdopted) {
  ObjectRecordBook book(dir_.path());
  ASSERT_TRUE(book.reserve_versions(job_a(), 8));
  for (uint64_t v = 1; v <= 56; ++v) ASSERT_TRUE(book.allocate_version(job_a()));
  write_text(floor_path(), "500");
  ASSERT_TRUE(book.reserve_versions(job_a(), 8));
  EXPECT_EQ(read_text(floor_path()), "500");
  for (uint64_t v = 57; v <= 500; ++v) ASSERT_EQ(book.allocate_version(job_a()), v);
  EXPECT_EQ(book.allocate_version(job_a()), std::nullopt);
}

TEST_F(VersionsTest, ConcurrentSaversNeverShareAVersion) {
  ObjectRecordBook book(dir_.path());
  std::vector<std::vector<uint64_t>> got(4);
  std::vector<std::thread> threads;
  for (auto& mine : got) {
    threads.emplace_back([&book, &mine] {
      while (mine.size() < 100) {
        if (!book.reserve_versions(job_a(), 8)) return;
        if (auto v = book.allocate_version(job_a())) mine.push_back(*v);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint64_t> all;
  for (const auto& mine : got) {
    ASSERT_EQ(mine.size(), 100u);
    all.insert(mine.begin(), mine.end());
  }
  EXPECT_EQ(all.size(), 400u);
  const uint64_t floor = std::stoull(*read_text(floor_path()));
  EXPECT_GE(floor, *all.rbegin());
}

TEST_F(VersionsTest, HighestRecordedVersionTakesEveryNameAndKind) {
  JobRecords recs;
  EXPECT_EQ(ObjectRecordBook::highest_recorded_version(recs), std::nullopt);
  ObjectRecordBook book(dir_.path());
  ASSERT_TRUE(book.commit(job_a(), save_key(12, "a"), digest_of(1), 1, RecordWriter::node(0, 0)));
  ASSERT_TRUE(book.commit(job_a(),
                          fmt::format("{}/adapters/b/v=40/stage=0/replica=0.bin", kJobText),
                          digest_of(2), 1, RecordWriter::node(0, 0)));
  ASSERT_TRUE(book.commit(job_a(),
                          fmt::format("{}/stage=0/replica=0/epoch=1/step=900.bin", kJobText),
                          digest_of(3), 1, RecordWriter::node(0, 0)));
  EXPECT_EQ(ObjectRecordBook::highest_recorded_version(**book.records(job_a())), 40u);
}

// ---- Pins, marks and generations.

enum class Op { kMark3, kUnmark3, kForget, kPin5Exact, kDropPins };

struct StaleRow {
  const char* what;
  std::vector<Op> between;  // run after the generation was read, before pinning version 5
  bool exact;               // pin_exact rather than pin_resolved
  std::optional<PinRefused> refused;
};

class StaleRows : public VersionsTest, public ::testing::WithParamInterface<StaleRow> {};

TEST_P(StaleRows, PinAfterResolving) {
  const StaleRow& row = GetParam();
  ObjectRecordBook book(std::nullopt);
  const VersionKey v3{weights(), 3}, v5{weights(), 5};
  const uint64_t g = book.prune_generation(weights());
  std::vector<PinGuard> held;
  for (Op op : row.between) {
    switch (op) {
      case Op::kMark3:
        ASSERT_TRUE(book.mark_for_prune(v3));
        break;
      case Op::kUnmark3:
        book.unmark_pruned(v3);
        break;
      case Op::kForget:
        book.forget_generations(job_a());
        break;
      case Op::kPin5Exact:
        held.push_back(*book.pin_exact(v5));
        break;
      case Op::kDropPins:
        held.clear();
        break;
    }
  }
  auto pin = row.exact ? book.pin_exact(v5) : book.pin_resolved(v5, g);
  if (!row.refused) {
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->key(), v5);
    return;
  }
  ASSERT_FALSE(pin);
  EXPECT_EQ(pin.error(), *row.refused);
}

INSTANTIATE_TEST_SUITE_P(
    Pins, StaleRows,
    ::testing::Values(
        StaleRow{"nothing changed", {}, false, {}},
        StaleRow{"another version marked", {Op::kMark3}, false, PinRefused::kStale},
        StaleRow{"another version marked, exact pin", {Op::kMark3}, true, {}},
        StaleRow{"marked and unmarked", {Op::kMark3, Op::kUnmark3}, false, PinRefused::kStale},
        StaleRow{"marked, unmarked, forgotten",
                 {Op::kMark3, Op::kUnmark3, Op::kForget},
                 false,
                 PinRefused::kStale},
        StaleRow{"forgotten with nothing changed", {Op::kForget}, false, {}},
        StaleRow{"unmarking a version never marked", {Op::kUnmark3}, false, {}},
        StaleRow{"pinned and dropped", {Op::kPin5Exact, Op::kDropPins}, false, {}}));

TEST_F(VersionsTest, MarksAndPinsExcludeEachOther) {
  ObjectRecordBook book(std::nullopt);
  const VersionKey v1{weights(), 1}, v2{weights(), 2};
  {
    auto pin = book.pin_exact(v1);
    ASSERT_TRUE(pin);
    EXPECT_FALSE(book.mark_for_prune(v1));  // pinned
  }
  ASSERT_TRUE(book.mark_for_prune(v1));
  EXPECT_FALSE(book.mark_for_prune(v1));  // already marked
  const uint64_t g = book.prune_generation(weights());
  auto refused = book.pin_exact(v1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(pin_refused_message(refused.error()), "the save version is being pruned");
  auto resolved = book.pin_resolved(v1, g);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error(), PinRefused::kPruning);
  EXPECT_TRUE(book.pin_exact(v2));  // other versions of the name stay pinnable
  book.unmark_pruned(v1);
  auto stale = book.pin_resolved(v1, g);
  ASSERT_FALSE(stale);
  EXPECT_EQ(pin_refused_message(stale.error()),
            "a prune of the save ran since it was resolved \u2014 resolve again");
  EXPECT_TRUE(book.pin_resolved(v1, book.prune_generation(weights())));
}

TEST_F(VersionsTest, DroppingTheLastPinQueuesOneNameRequestAndWakes) {
  ObjectRecordBook book(std::nullopt);
  const VersionKey v1{weights(), 1};
  auto first = book.pin_exact(v1);
  auto second = book.pin_exact(v1);
  ASSERT_TRUE(first && second);
  { PinGuard gone = std::move(*second); }
  EXPECT_FALSE(book.mark_for_prune(v1));  // still pinned once
  EXPECT_TRUE(book.take_prune_requests().empty());
  EXPECT_FALSE(book.prune_requested(0ms));
  { PinGuard gone = std::move(*first); }
  auto reqs = book.take_prune_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0], PruneRequest(PruneName{weights()}));
  EXPECT_TRUE(book.prune_requested(0ms));
  EXPECT_FALSE(book.prune_requested(0ms));  // one stored wake-up only
  EXPECT_TRUE(book.mark_for_prune(v1));
}

TEST_F(VersionsTest, ForgettingGenerationsKeepsHeldAndMarkedNames) {
  ObjectRecordBook book(std::nullopt);
  const SavedName held = weights("held"), marked = weights("marked"), idle = weights("idle");
  ASSERT_TRUE(book.mark_for_prune({idle, 1}));
  book.unmark_pruned({idle, 1});  // idle at 2
  ASSERT_TRUE(book.mark_for_prune({held, 1}));
  book.unmark_pruned({held, 1});  // held at 4
  auto pin = book.pin_exact({held, 2});
  ASSERT_TRUE(book.mark_for_prune({marked, 1}));  // marked at 5
  const auto other = SavedName::make(*JobId::parse("00000000-0000-4000-8000-000000000001"),
                                     SaveKind::kWeights, "x");
  ASSERT_TRUE(book.mark_for_prune({other, 1}));
  book.unmark_pruned({other, 1});  // another job's name at 7
  book.forget_generations(job_a());
  EXPECT_EQ(book.prune_generation(held), 4u);
  EXPECT_EQ(book.prune_generation(marked), 5u);
  EXPECT_EQ(book.prune_generation(other), 7u);
  EXPECT_EQ(book.prune_generation(idle), 2u);  // base generation raised to the removed one
  EXPECT_EQ(book.prune_generation(weights("never")), 2u);
}

TEST_F(VersionsTest, PruneRequestsCollapseAndRequeueDoesNotWake) {
  ObjectRecordBook book(std::nullopt);
  book.queue_prune(PruneJob{job_a()});
  book.queue_prune(PruneJob{job_a()});
  book.queue_prune(PruneResume{job_a()});
  book.requeue_prune(PruneName{weights()});
  EXPECT_EQ(book.take_prune_requests().size(), 3u);
  EXPECT_TRUE(book.take_prune_requests().empty());
  EXPECT_TRUE(book.prune_requested(0ms));
  book.requeue_prune(PruneName{weights()});
  EXPECT_FALSE(book.prune_requested(0ms));
  EXPECT_EQ(book.take_prune_requests().size(), 1u);
}

// ---- Bound receipts.

TEST_F(VersionsTest, ReceiptsCountUntilTheVersionIsSettled) {
  ObjectRecordBook book(dir_.path());
  {
    BoundReceipt none =
        book.bind_receipt(fmt::format("{}/stage=0/replica=0/epoch=1/step=4.bin", kJobText));
    EXPECT_FALSE(none.key());
  }
  EXPECT_TRUE(book.bound_versions_of(weights()).empty());
  std::optional<BoundReceipt> a(book.bind_receipt(save_key(3)));
  std::optional<BoundReceipt> b(book.bind_receipt(save_key(3)));
  BoundReceipt c = book.bind_receipt(save_key(7));
  BoundReceipt other = book.bind_receipt(save_key(9, "other"));
  EXPECT_EQ(book.bound_versions_of(weights()), (std::set<uint64_t>{3, 7}));
  a.reset();
  EXPECT_EQ(book.bound_versions_of(weights()), (std::set<uint64_t>{3, 7}));
  ASSERT_TRUE(book.commit(job_a(), save_key(7), digest_of(1), 4, RecordWriter::node(0, 0)));
  auto recs = book.settle_version({weights(), 7});
  ASSERT_TRUE(recs);
  EXPECT_TRUE((*recs)->records().contains(save_key(7)));
  EXPECT_EQ(book.bound_versions_of(weights()), (std::set<uint64_t>{3}));
  b.reset();
  EXPECT_TRUE(book.bound_versions_of(weights()).empty());
  // A new receipt after the last one went starts unsettled again.
  BoundReceipt again = book.bind_receipt(save_key(3));
  EXPECT_EQ(book.bound_versions_of(weights()), (std::set<uint64_t>{3}));
}

TEST_F(VersionsTest, SettlingWithoutAStateBaseIsRefused) {
  ObjectRecordBook book(std::nullopt);
  BoundReceipt r = book.bind_receipt(save_key(3));
  // Without a base the records are empty, not an error.
  auto recs = book.settle_version({weights(), 3});
  ASSERT_TRUE(recs);
  EXPECT_TRUE((*recs)->records().empty());
  EXPECT_TRUE(book.bound_versions_of(weights()).empty());
}

// ---- Tombstones.

TEST_F(VersionsTest, TombstoneFileFormat) {
  ObjectRecordBook book(dir_.path());
  ASSERT_TRUE(book.record_pruned(weights("b"), 10, digest_of(0xab)));
  ASSERT_TRUE(book.record_pruned(weights("b"), 9, digest_of(0x01)));
  ASSERT_TRUE(book.record_pruned(weights("a"), 2, digest_of(0x02)));
  auto hex = [](uint8_t b) { return digest_of(b).to_hex(); };
  EXPECT_EQ(read_text(tomb_path()),
            fmt::format("{{\n  \"schema_version\": 0,\n  \"config\": {{\n    \"names\": {{\n"
                        "      \"a\": {{\n        \"2\": \"{}\"\n      }},\n"
                        "      \"b\": {{\n        \"9\": \"{}\",\n        \"10\": \"{}\"\n"
                        "      }}\n    }}\n  }}\n}}",
                        hex(2), hex(1), hex(0xab)));
  EXPECT_EQ(book.pruned_version(weights("b"), digest_of(0xab)), 10u);
  EXPECT_EQ(book.pruned_version(weights("b"), digest_of(0x02)), std::nullopt);
  EXPECT_EQ(book.pruned_version(adapters("b"), digest_of(0xab)), std::nullopt);
  ObjectRecordBook reopened(dir_.path());
  EXPECT_EQ(reopened.pruned_version(weights("a"), digest_of(2)), 2u);
}

TEST_F(VersionsTest, TombstonesKeepSixteenVersionsAndWriteOnlyChanges) {
  ObjectRecordBook book(dir_.path());
  for (uint64_t v = 1; v <= 16; ++v) ASSERT_TRUE(book.record_pruned(weights(), v, digest_of(v)));
  EXPECT_EQ(book.pruned_version(weights(), digest_of(1)), 1u);
  ASSERT_TRUE(book.record_pruned(weights(), 17, digest_of(17)));
  EXPECT_EQ(book.pruned_version(weights(), digest_of(1)), std::nullopt);
  EXPECT_EQ(book.pruned_version(weights(), digest_of(2)), 2u);
  EXPECT_EQ(book.pruned_version(weights(), digest_of(17)), 17u);
  {
    testing::SyncProbe probe;
    ASSERT_TRUE(book.record_pruned(weights(), 17, digest_of(17)));  // same: no write
    EXPECT_EQ(probe.total(), 0u);
    ASSERT_TRUE(book.record_pruned(weights(), 17, digest_of(99)));  // a new digest replaces
    EXPECT_GT(probe.total(), 0u);
  }
  EXPECT_EQ(book.pruned_version(weights(), digest_of(99)), 17u);
  EXPECT_EQ(book.pruned_version(weights(), digest_of(17)), std::nullopt);
}

TEST_F(VersionsTest, AdapterSavesAndMissingBasesRecordNothing) {
  ObjectRecordBook book(dir_.path());
  ASSERT_TRUE(book.record_pruned(adapters(), 3, digest_of(3)));
  EXPECT_FALSE(fs::exists(tomb_path()));
  ObjectRecordBook no_base(std::nullopt);
  auto got = no_base.record_pruned(weights(), 3, digest_of(3));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().label(), "no_base");
  EXPECT_EQ(no_base.pruned_version(weights(), digest_of(3)), std::nullopt);
}

TEST_F(VersionsTest, AnUnreadableTombstoneFileIsNeverReplaced) {
  for (std::string bad :
       {std::string("{"), std::string(R"({"schema_version": 1, "config": {"names": {}}})"),
        std::string(R"({"schema_version": 0, "config": {}})"),
        std::string(R"({"schema_version": 0, "config": {"names": {"a": {"x": "00"}}}})")}) {
    SCOPED_TRACE(bad);
    write_text(tomb_path(), bad);
    ObjectRecordBook book(dir_.path());
    auto got = book.record_pruned(weights(), 3, digest_of(3));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().label(), "unreadable");
    EXPECT_EQ(read_text(tomb_path()), bad);
    EXPECT_EQ(book.pruned_version(weights(), digest_of(3)), std::nullopt);
  }
}

TEST_F(VersionsTest, AFailedTombstoneWriteKeepsTheVersion) {
  ObjectRecordBook book(dir_.path());
  ASSERT_TRUE(book.record_pruned(weights(), 1, digest_of(1)));
  const auto before = read_text(tomb_path());
  const VersionKey v2{weights(), 2};
  ASSERT_TRUE(book.mark_for_prune(v2));
  (void)book.take_prune_requests();
  (void)book.prune_requested(0ms);
  {
    testing::SyncProbe probe;
    probe.fail_from = 1;
    auto got = book.tombstone_before_delete(v2, digest_of(2));
    ASSERT_FALSE(got);  // the caller must not delete
    EXPECT_EQ(got.error().label(), "write_failed");
    ASSERT_TRUE(got.error().io);
  }
  EXPECT_EQ(read_text(tomb_path()), before);
  // The name goes back on the queue for the pruner's next pass, without a wake-up.
  EXPECT_FALSE(book.prune_requested(0ms));
  auto reqs = book.take_prune_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0], PruneRequest(PruneName{weights()}));
  EXPECT_TRUE(book.pin_exact(v2));  // no longer marked
}

TEST_F(VersionsTest, AStoppedCoordinatorRecordsNoTombstoneAndDeletesNothing) {
  ObjectRecordBook book(dir_.path());
  WriteFence fence;
  book.set_fence(fence);
  testing::Runtime rt;
  rt.run(fence.close());
  const VersionKey v2{weights(), 2};
  ASSERT_TRUE(book.mark_for_prune(v2));
  auto got = book.tombstone_before_delete(v2, digest_of(2));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().label(), "write_failed");
  EXPECT_TRUE(got.error().io && got.error().io->stopped);
  EXPECT_FALSE(fs::exists(tomb_path()));
}

TEST_F(VersionsTest, ATombstoneRecordedAllowsTheDelete) {
  ObjectRecordBook book(dir_.path());
  const VersionKey v2{weights(), 2};
  ASSERT_TRUE(book.mark_for_prune(v2));
  EXPECT_TRUE(book.tombstone_before_delete(v2, digest_of(2)));
  EXPECT_FALSE(book.pin_exact(v2));  // still marked while the pruner deletes
  EXPECT_EQ(book.pruned_version(weights(), digest_of(2)), 2u);
  ObjectRecordBook no_base(std::nullopt);
  ASSERT_TRUE(no_base.mark_for_prune(v2));
  EXPECT_TRUE(no_base.tombstone_before_delete(v2, digest_of(2)));
}

}  // namespace
}  // namespace quorvane::coordinator
