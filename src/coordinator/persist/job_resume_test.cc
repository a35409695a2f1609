#include "coordinator/persist/job_resume.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "coordinator/persist/fenced_store.h"
#include "coordinator/persist/test_support.h"
#include "wire/wire.h"

namespace quorvane::coordinator {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using protocol::JobId;
using testing::LogCapture;
using testing::Runtime;
using testing::TempDir;

const JobId kA = *JobId::parse("0f0e0d0c-0b0a-4908-8706-050403020100");
const JobId kB = *JobId::parse("1f0e0d0c-0b0a-4908-8706-050403020100");

DrivenResumeEntry entry(const JobId& id, uint64_t epoch) {
  DrivenResumeEntry e;
  e.resume.job_id = id;
  e.resume.epoch = epoch;
  e.resume.num_stages = 2;
  e.resume.last_checkpoint_step = 40;
  e.resume.resume_boundary.value =
      ResumeBoundary{40, {{0, 0, "jobs/a/stage=0/replica=0/epoch=1/step=40.bin"}}};
  e.resume.client_save = ClientSave{"best", 40, 3};
  e.resume.base = TrainedBaseServingSource{protocol::Blake3Digest{}, "main"};
  e.owner = EntryOwnerVerified{*protocol::VyreAccountId::create("alice.vyre")};
  e.drop_keeps = true;
  e.suspended_at = 1700000000;
  return e;
}

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The state store over a scratch directory.
struct Fixture {
  TempDir dir;
  Runtime rt;
  LocalDiskStore store{dir.path(), rt.blocking()};

  void put(const std::string& text) {
    std::string key(kDrivenResumeKey);
    ASSERT_TRUE(rt.run(store.put(key, bytes(text))).has_value());
  }
  std::expected<DrivenResumeEntry::Map, ResumeLoadError> load() {
    return rt.run(DrivenResumeEntry::load_record(store));
  }
  size_t objects() {
    return static_cast<size_t>(std::distance(fs::recursive_directory_iterator(dir.path()),
                                             fs::recursive_directory_iterator())) -
           1;  // less the "jobs" directory
  }
};

std::string envelope_of(const json& config) {
  return json{{"schema_version", 0}, {"config", config}}.dump();
}

json entry_json(const DrivenResumeEntry& e) { return json::parse(wire::to_json(e)); }

TEST(DrivenResume, AnAbsentRecordLoadsEmptyAndLogsNothing) {
  Fixture f;
  LogCapture log;
  auto r = f.load();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(log.text(), "");
}

TEST(DrivenResume, AnEmptyMapIsWrittenInThePrettyLayoutAndReadsBack) {
  Fixture f;
  const std::string text = DrivenResumeEntry::record_json({});
  EXPECT_EQ(text, "{\n  \"schema_version\": 0,\n  \"config\": []\n}");
  f.put(text);
  EXPECT_TRUE(f.load().value().empty());
}

TEST(DrivenResume, EntriesRoundTripInJobOrder) {
  Fixture f;
  DrivenResumeEntry::Map m;
  m[kB] = entry(kB, 2);
  m[kA] = entry(kA, 1);
  m[kA].suspended_at.reset();
  m[kA].owner = EntryOwnerAnonymous{};
  const std::string text = DrivenResumeEntry::record_json(m);
  EXPECT_LT(text.find(kA.to_string()), text.find(kB.to_string()));
  EXPECT_NE(text.find("\"suspended_at\": null"), std::string::npos);
  f.put(text);
  auto back = f.load();
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(DrivenResume, ANewerSchemaIsLeftAloneAndRefusedSoNothingOverwritesIt) {
  Fixture f;
  const std::string newer = "{\"schema_version\": 1, \"config\": [{\"future\": true}]}";
  f.put(newer);
  auto r = f.load();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "config record schema 1 is newer than this build reads (0) \u2014 upgrade the "
            "coordinator");
  EXPECT_EQ(f.objects(), 1u);  // not copied aside
}

TEST(DrivenResume, UnparsableRecordsAreCopiedAsideAndReadAsEmpty) {
  json no_drop_keeps = entry_json(entry(kA, 1));
  no_drop_keeps.erase("drop_keeps");
  json no_boundary = entry_json(entry(kA, 1));
  no_boundary["resume"].erase("resume_boundary");
  const std::string rows[] = {
      envelope_of(json::object()),
      envelope_of(json::array({no_drop_keeps})),
      envelope_of(json::array({no_boundary})),
      "{\"schema_version\": 0, \"config\": [",
  };
  for (const auto& text : rows) {
    SCOPED_TRACE(text.substr(0, 80));
    Fixture f;
    LogCapture log;
    f.put(text);
    auto r = f.load();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(f.objects(), 2u);
    EXPECT_NE(log.text().find("persisted record set aside"), std::string::npos);
  }
}

TEST(DrivenResume, ACopyAsideThatFailsIsALoadError) {
  Fixture f;
  f.put("{\"schema_version\": 0, \"config\": {}}");
  WriteFence fence;
  f.rt.run(fence.close());
  FencedStore fenced(std::shared_ptr<Store>(&f.store, [](Store*) {}), fence);
  auto r = f.rt.run(DrivenResumeEntry::load_record(fenced));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<SetAsideFailed>(r.error().cause));
}

TEST(DrivenResume, AJobNamedTwiceKeepsItsLastEntryWithOneWarning) {
  Fixture f;
  LogCapture log;
  f.put(envelope_of(json::array({entry_json(entry(kA, 1)), entry_json(entry(kA, 7))})));
  auto r = f.load();
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->at(kA).resume.epoch, 7u);
  EXPECT_EQ(
      log.count("the driven resume record names a job twice \u2014 its last entry is kept job=" +
                kA.to_string()),
      1u);
}

TEST(JobResume, OptionalKeysAndTheirDefaults) {
  json base = json::parse(wire::to_json(entry(kA, 1).resume));
  json sparse = base;
  for (const char* k : {"spec_inference", "loss_axis", "client_save", "served_arch"})
    sparse.erase(k);
  sparse["resume_boundary"] = nullptr;
  auto r = wire::from_json<JobResume>(sparse.dump());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->spec_inference, protocol::InferenceConfig{});
  EXPECT_FALSE(r->resume_boundary.value.has_value());
  EXPECT_FALSE(r->client_save.has_value());
  EXPECT_FALSE(r->loss_axis.has_value());
  EXPECT_FALSE(r->served_arch.has_value());

  json missing = base;
  missing.erase("resume_boundary");
  auto m = wire::from_json<JobResume>(missing.dump());
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().text, "missing field `resume_boundary`");
}

TEST(JobResume, TaggedRecordsReadAsWritten) {
  const std::string root(64, 'a');
  auto src =
      wire::from_json<TrainedBase>("{\"kind\": \"serving_source\", \"root\": \"" + root + "\"}");
  ASSERT_TRUE(src.has_value()) << src.error().message();
  EXPECT_EQ(std::get<TrainedBaseServingSource>(*src).revision, std::nullopt);
  auto no_root = wire::from_json<TrainedBase>("{\"kind\": \"serving_source\"}");
  ASSERT_FALSE(no_root.has_value());
  EXPECT_EQ(no_root.error().text, "missing field `root`");
  EXPECT_EQ(wire::to_json(TrainedBase{TrainedBaseScratch{}}), "{\"kind\":\"scratch\"}");

  auto anon = wire::from_json<EntryOwner>("{\"kind\": \"anonymous\"}");
  ASSERT_TRUE(anon.has_value());
  EXPECT_EQ(std::get<EntryOwnerAnonymous>(*anon).client_key, std::nullopt);
  EXPECT_FALSE(wire::from_json<EntryOwner>("{\"kind\": \"verified\"}").has_value());
  EntryOwnerAnonymous keyed;
  keyed.client_key.emplace();
  keyed.client_key->fill(7);
  const std::string keyed_json = wire::to_json(EntryOwner{keyed});
  EXPECT_TRUE(keyed_json.starts_with("{\"kind\":\"anonymous\",\"client_key\":[7,7,")) << keyed_json;
}

TEST(PreLaunchResume, ItsPresenceIsReportedAndItIsNeverRead) {
  Fixture f;
  {
    LogCapture log;
    f.rt.run(note_pre_launch_resume_record(f.store));
    EXPECT_EQ(log.text(), "");
  }
  std::string key(kPreLaunchResumeKey);
  ASSERT_TRUE(f.rt.run(f.store.put(key, bytes("not even json"))).has_value());
  LogCapture log;
  f.rt.run(note_pre_launch_resume_record(f.store));
  EXPECT_EQ(log.count("info the pre-launch driven resume record is ignored: it is not read, and it "
                      "is left in place uri=jobs/current.resume.json"),
            1u);
}

}  // namespace
}  // namespace quorvane::coordinator
