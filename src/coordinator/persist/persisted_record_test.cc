#include "coordinator/persist/persisted_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>

#include "coordinator/persist/durable_json.h"
#include "coordinator/persist/test_support.h"

namespace quorvane::coordinator {
namespace {
namespace asio = boost::asio;
using testing::LogCapture;
using testing::Runtime;

// An in-memory store whose reads and writes the test can make fail.
class MemStore final : public Store {
 public:
  std::map<std::string, std::vector<uint8_t>> objects;
  std::set<std::string> unreadable;  // get fails with PermissionDenied
  bool backend_down = false;         // get of every key fails as a backend error
  bool puts_fail = false;
  int puts = 0;

  asio::awaitable<StoreResult<void>> put(std::string key, std::vector<uint8_t> bytes) override {
    ++puts;
    if (puts_fail) co_return std::unexpected(StoreError::backend("put", "access denied"));
    objects[key] = std::move(bytes);
    co_return StoreResult<void>{};
  }
  asio::awaitable<StoreResult<std::vector<uint8_t>>> get(std::string key) override {
    if (backend_down) co_return std::unexpected(StoreError::backend("get", "503"));
    if (unreadable.contains(key))
      co_return std::unexpected(StoreError::from_io(IoError::from_errno(EACCES)));
    auto it = objects.find(key);
    if (it == objects.end()) co_return std::unexpected(StoreError::not_found(key));
    co_return it->second;
  }
  asio::awaitable<StoreResult<std::vector<std::string>>> list(std::string prefix) override {
    std::vector<std::string> out;
    for (const auto& [k, v] : objects)
      if (k.starts_with(prefix)) out.push_back(k);
    co_return out;
  }
  asio::awaitable<StoreResult<void>> remove(std::string key) override {
    objects.erase(key);
    co_return StoreResult<void>{};
  }
};

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

using Roster = std::map<std::string, uint64_t>;

std::expected<Roster, ParseFailure> parse_roster(std::span<const uint8_t> b) {
  auto r =
      wire::from_json<Roster>(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  if (!r) return std::unexpected(ParseFailure::of(r.error()));
  return *r;
}

const std::string kUri = "registry/membership.json";

std::expected<std::optional<Roster>, RegistryReadError> read(Runtime& rt, MemStore& store,
                                                             RegistryReadGate& gate,
                                                             uint64_t now = 1000) {
  return rt.run(read_registry<Roster>("membership", kUri, gate, now, store, parse_roster));
}

TEST(ReadRegistry, AnAbsentRecordReadsAsAbsentAndLogsNothing) {
  Runtime rt;
  LogCapture log;
  MemStore store;
  RegistryReadGate gate;
  auto r = read(rt, store, gate);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  mark_merged("membership", kUri, gate);
  EXPECT_EQ(log.text(), "");
  store.objects[kUri] = bytes("{\"a\":1}");
  EXPECT_EQ(read(rt, store, gate)->value(), (Roster{{"a", 1}}));
}

TEST(ReadRegistry, UnparsableBytesAreCopiedAsideAndTheRegistryReadsAsAbsent) {
  Runtime rt;
  LogCapture log;
  MemStore store;
  RegistryReadGate gate;
  store.objects[kUri] = bytes("not json");
  auto r = read(rt, store, gate);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(gate.unreadable());
  ASSERT_EQ(store.objects.size(), 2u);
  const auto& [kept, kept_bytes] = *std::next(store.objects.begin());
  EXPECT_TRUE(kept.starts_with(kUri + ".unreadable-")) << kept;
  EXPECT_EQ(kept_bytes, bytes("not json"));
  EXPECT_EQ(store.objects[kUri], bytes("not json"));  // left untouched
  EXPECT_NE(log.text().find("persisted record set aside error=persisted record " + kUri +
                            " could not be parsed (Syntax); its bytes are kept at " + kept +
                            " and it reads as absent"),
            std::string::npos)
      << log.text();
}

TEST(ReadRegistry, WhenEveryProbeKeyIsTakenTheCopyGoesToTheLastResortKey) {
  Runtime rt;
  MemStore store;
  RegistryReadGate gate;
  store.objects[kUri] = bytes("{\"a\":");
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // Taken for this second and the next, in case the clock ticks meanwhile.
  for (auto s : {secs, secs + 1}) {
    store.objects[kUri + ".unreadable-" + std::to_string(s)] = {};
    for (int k = 1; k < 16; ++k)
      store.objects[kUri + ".unreadable-" + std::to_string(s) + "-" + std::to_string(k)] = {};
  }
  ASSERT_TRUE(read(rt, store, gate).has_value());
  const std::string marker = "-p" + std::to_string(::getpid()) + "-";
  int last_resort = 0;
  for (const auto& [k, v] : store.objects)
    if (k.find(marker) != std::string::npos && v == bytes("{\"a\":")) ++last_resort;
  EXPECT_EQ(last_resort, 1);
}

TEST(ReadRegistry, ACopyThatCannotBeWrittenClosesTheRegistryToWrites) {
  Runtime rt;
  LogCapture log;
  MemStore store;
  RegistryReadGate gate;
  store.objects[kUri] = bytes("[");
  store.puts_fail = true;
  auto r = read(rt, store, gate);
  ASSERT_FALSE(r.has_value());
  const ReadFailure f = ReadFailure::of(r.error());
  EXPECT_EQ(f.text(), "unparsable, and its copy could not be written");
  EXPECT_TRUE(gate.unreadable());
  auto w = gate.check_writable(kUri);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "persisted record " + kUri +
                                     " could not be read, so it is not written until a read "
                                     "succeeds");
  EXPECT_NE(log.text().find("cause=unparsable, and its copy could not be written remedy=the bytes "
                            "do not parse and their copy could not be written"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(store.objects.size(), 1u);
}

TEST(ReadRegistry, RepeatedFailuresWarnOncePerTenMinutesAndRecoveryIsLoggedOnce) {
  Runtime rt;
  LogCapture log;
  MemStore store;
  RegistryReadGate gate;
  store.unreadable.insert(kUri);
  const std::string warning = "a registry cannot be read \u2014 nothing writes it until it reads";
  for (uint64_t t : {1000, 1010, 1020}) EXPECT_FALSE(read(rt, store, gate, t).has_value());
  EXPECT_EQ(log.count(warning), 1u);
  EXPECT_EQ(log.count("debug registry still cannot be read"), 2u);
  EXPECT_NE(log.text().find("cause=file-system error (PermissionDenied)"), std::string::npos);
  EXPECT_FALSE(read(rt, store, gate, 1609).has_value());
  EXPECT_EQ(log.count(warning), 1u);
  EXPECT_FALSE(read(rt, store, gate, 1610).has_value());
  EXPECT_EQ(log.count(warning), 2u);
  EXPECT_EQ(gate.unreadable_episodes.load(), 1u);

  store.unreadable.clear();
  ASSERT_TRUE(read(rt, store, gate, 1620).has_value());
  EXPECT_TRUE(gate.unreadable());  // until the owner has merged
  mark_merged("membership", kUri, gate);
  mark_merged("membership", kUri, gate);
  EXPECT_FALSE(gate.unreadable());
  EXPECT_EQ(log.count("a registry that could not be read reads again"), 1u);
}

TEST(ReadRegistry, ARecordOfANewerSchemaIsLeftUntouchedAndClosesTheRegistry) {
  Runtime rt;
  LogCapture log;
  MemStore store;
  RegistryReadGate gate;
  store.objects[kUri] = bytes("{\"schema_version\":4}");
  auto parse_versioned = [](std::span<const uint8_t>) -> std::expected<Roster, ParseFailure> {
    return std::unexpected(ParseFailure::newer(4));
  };
  auto r = rt.run(read_registry<Roster>("membership", kUri, gate, 1000, store, parse_versioned));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ReadFailure::of(r.error()).text(), "written by a newer build");
  EXPECT_TRUE(gate.unreadable());
  EXPECT_FALSE(gate.check_writable(kUri).has_value());
  EXPECT_EQ(store.objects.size(), 1u);  // not copied aside
  EXPECT_EQ(store.puts, 0);
}

TEST(ReadFailure, ClassesAndTheirTexts) {
  struct Row {
    RegistryReadError e;
    std::string text;
    std::string remedy_start;
  };
  const Row rows[] = {
      {{StoreError::from_io(IoError::from_errno(EACCES))},
       "file-system error (PermissionDenied)",
       "fix the coordinator's access to the file under its state base"},
      {{StoreError::backend("get", "503")}, "store backend error", "on S3/R2, grant"},
      {{StoreError{StoreError::Kind::kUriEscapesRoot, "../x", {}, {}}},
       "store error",
       "fix the store, or move the file aside"},
      {{SetAsideFailed{"u", StoreError::backend("put", "x")}},
       "unparsable, and its copy could not be written",
       "the bytes do not parse"},
  };
  for (const auto& row : rows) {
    const ReadFailure f = ReadFailure::of(row.e);
    EXPECT_EQ(f.text(), row.text);
    EXPECT_TRUE(f.remedy().starts_with(row.remedy_start)) << f.remedy();
  }
}

TEST(ParseFailure, JsonErrorsAreSortedByCategory) {
  auto reason = [](std::string_view text) {
    return ParseFailure::of(wire::from_json<Roster>(text).error()).reason;
  };
  EXPECT_EQ(reason("{\"a\": 1"), UnparsableReason::kEof);
  EXPECT_EQ(reason("[1, 2]"), UnparsableReason::kData);
  EXPECT_EQ(reason("{\"a\": -1}"), UnparsableReason::kData);
  EXPECT_EQ(reason("{\"a\" 1}"), UnparsableReason::kSyntax);
}

TEST(DurableJson, AStoreErrorOnLoadRefusesEveryWriteAndKeepsTheStoredCopy) {
  Runtime rt;
  LogCapture log;
  auto store = std::make_shared<MemStore>();
  store->objects["auth/sessions.json"] = bytes("{\"a\":1}");
  store->unreadable.insert("auth/sessions.json");
  DurableJson<Roster> table("auth/sessions.json", store);
  rt.run(table.load());
  EXPECT_FALSE(table.loaded());
  auto r = rt.run(table.mutate([](Roster& t) { t["b"] = 2; }));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "store backend durable-json-write failed: auth/sessions.json: refusing to write a "
            "table that is not known to be a faithful view of the stored object \u2014 either "
            "`load()` was never called, or it could not read/parse the stored copy. Writing now "
            "would overwrite it.");
  EXPECT_EQ(store->puts, 0);
  EXPECT_EQ(rt.run(table.read([](const Roster& t) { return t.size(); })), 0u);
  EXPECT_NE(log.text().find("error durable table could not be read \u2014 refusing to treat it as "
                            "empty"),
            std::string::npos);
}

TEST(DurableJson, ACorruptCopyIsNeverOverwritten) {
  Runtime rt;
  LogCapture log;
  auto store = std::make_shared<MemStore>();
  store->objects["t.json"] = bytes("{corrupt");
  DurableJson<Roster> table("t.json", store);
  rt.run(table.load());
  EXPECT_FALSE(rt.run(table.mutate([](Roster& t) { t["b"] = 2; })).has_value());
  EXPECT_EQ(store->objects["t.json"], bytes("{corrupt"));
  EXPECT_NE(log.text().find("error durable table is corrupt"), std::string::npos);
}

TEST(DurableJson, LoadedTablesStoreEveryChangeWhole) {
  Runtime rt;
  auto store = std::make_shared<MemStore>();
  store->objects["t.json"] = bytes("{\"a\":1}");
  DurableJson<Roster> table("t.json", store);
  EXPECT_FALSE(table.loaded());
  rt.run(table.load());
  ASSERT_TRUE(table.loaded());
  ASSERT_TRUE(rt.run(table.mutate([](Roster& t) { t["b"] = 2; })).has_value());
  EXPECT_EQ(store->objects["t.json"], bytes("{\"a\":1,\"b\":2}"));

  DurableJson<Roster> fresh("absent.json", store);
  rt.run(fresh.load());
  EXPECT_TRUE(fresh.loaded());

  DurableJson<Roster> memory_only("m.json", nullptr);
  EXPECT_TRUE(memory_only.loaded());
  const int puts = store->puts;
  ASSERT_TRUE(rt.run(memory_only.mutate([](Roster& t) { t["x"] = 1; })).has_value());
  EXPECT_EQ(store->puts, puts);
}

}  // namespace
}  // namespace quorvane::coordinator
