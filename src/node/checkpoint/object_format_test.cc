#include "node/checkpoint/object_format.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>

#include "node/checkpoint/events.h"
#include "node/checkpoint/file_locks.h"
#include "node/checkpoint/test_util.h"

namespace quorvane::node::checkpoint {
namespace {

using F = ObjectFormat;
namespace fs = std::filesystem;

std::vector<uint8_t> b(std::string_view s) { return {s.begin(), s.end()}; }

TEST(DeclaredFormat, HeadsAgainstDeclarations) {
  struct Row {
    std::string head;
    F declared;
    std::string want;  // "" = accepted
  };
  const std::vector<Row> rows = {
      {"OSS", F::kSealedStream,
       "store object k is declared SealedStream, but its bytes are of no known format"},
      {"OSS1", F::kSealedStream,
       "stream shard k: unsupported shard stream format OSS1 (this build reads OSS2)"},
      {"OSS1", F::kSealed, "store object k is declared Sealed, but its bytes are SealedStream"},
      {"QVA1", F::kSealedStream,
       "store object k is declared SealedStream, but its bytes are PlaintextArtifact"},
      {"OSS2", F::kSealedStream, ""},
      {"OSHD", F::kSealed, ""},
      {"QVA1", F::kPlaintextArtifact, ""},
      {"", F::kSealed, "store object k is declared Sealed, but its bytes are of no known format"},
      {"OSHX", F::kSealed,
       "store object k is declared Sealed, but its bytes are of no known format"},
  };
  for (const auto& r : rows) {
    auto got = check_declared_format("k", r.declared, b(r.head));
    if (r.want.empty()) {
      EXPECT_TRUE(got) << r.head;
    } else {
      ASSERT_FALSE(got) << r.head;
      EXPECT_EQ(got.error().message(), r.want);
    }
  }
  auto none = check_declared_format("k", F::kSealedStream, b("OSS"));
  ASSERT_TRUE(none.error().find<FormatMismatch>());
  EXPECT_FALSE(none.error().find<FormatMismatch>()->found.has_value());
  auto v1 = check_declared_format("k", F::kSealedStream, b("OSS\x01"));
  ASSERT_TRUE(v1.error().find<backend::ShardStreamError>());
  EXPECT_EQ(v1.error().message(),
            "stream shard k: unsupported shard stream format OSS\\x01 (this build reads OSS2)");
}

TEST(DeclaredFormat, ReadHeadStopsAtTheEnd) {
  auto dir = store::testing::temp_dir("ckhead");
  testing::write_file(dir / "short", b("OS"));
  testing::write_file(dir / "long", b("OSHD and more"));
  UniqueFd s(::open((dir / "short").c_str(), O_RDONLY));
  UniqueFd l(::open((dir / "long").c_str(), O_RDONLY));
  EXPECT_EQ(*read_head(s.get(), "k"), b("OS"));
  EXPECT_EQ(*read_head(l.get(), "k"), b("OSHD"));
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
  auto bad = read_head(d.get(), "k");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("read shard head k: "));
  fs::remove_all(dir);
}

TEST(Refusals, Texts) {
  ObjectDigest e, f;
  e.bytes.fill(0xab);
  f.bytes.fill(0x01);
  EXPECT_EQ(DigestRefused::missing("u", kKindWeightShard).message(),
            "store object u (a weight shard) carries no recorded digest; it is not read");
  EXPECT_EQ(DigestRefused::placeholder("u", kKindLoraAdapter).message(),
            "store object u (a LoRA adapter) carries a placeholder digest; it is not read");
  EXPECT_EQ(DigestRefused::mismatch("u", kKindReducerState, e, f).message(),
            "store object u (a reducer state) is not the object recorded at that key: expected "
            "digest " +
                e.to_hex() + ", read " + f.to_hex());
  EXPECT_EQ((UnsupportedObjectFormat{"u", "LoRA adapter", F::kSealedStream}).message(),
            "store object u is a LoRA adapter declared SealedStream; a LoRA adapter is always a "
            "sealed object");
  EXPECT_EQ((ShapeRefused{ShapeRefused::Kind::kRows, std::nullopt, 6}).message(),
            "declared leading product none, expected 6");
  EXPECT_EQ((ShapeRefused{ShapeRefused::Kind::kWidth, 4, 8}).message(),
            "declared last axis 4, expected 8");
  EXPECT_EQ((BudgetExceeded{"restore"}).message(), "budget exceeded before restore");
}

TEST(Finite, FirstNonFiniteIndex) {
  float nan = std::numeric_limits<float>::quiet_NaN();
  float inf = std::numeric_limits<float>::infinity();
  std::vector<float> v{1.0f, nan, inf};
  EXPECT_EQ(check_finite(v).error().message(), "buffer has a non-finite value at index 1");
  std::vector<float> w{std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(), -inf};
  EXPECT_EQ(check_finite(w).error().message(), "buffer has a non-finite value at index 2");
  EXPECT_TRUE(check_finite(std::vector<float>{}));
}

TEST(SizeHook, FiresOnceAcrossThreads) {
  std::atomic<int> calls{0};
  auto hook = make_read_sized([&](uint64_t n) {
    EXPECT_EQ(n, 42u);
    ++calls;
  });
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { hook->offer(42); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(calls.load(), 1);
}

TEST(Staleness, BoundaryAndFuture) {
  auto dir = store::testing::temp_dir("ckstale");
  auto p = dir / "f";
  testing::write_file(p, b("x"));
  UniqueFd fd(::open(p.c_str(), O_RDONLY));
  auto now = std::chrono::system_clock::now();
  testing::age_file(p, std::chrono::seconds(599));
  EXPECT_FALSE(still_stale(fd.get(), std::chrono::system_clock::now()));
  testing::age_file(p, std::chrono::seconds(601));
  EXPECT_TRUE(still_stale(fd.get(), std::chrono::system_clock::now()));
  testing::age_file(p, std::chrono::seconds(-100));
  EXPECT_FALSE(still_stale(fd.get(), now));
  auto m = *mtime_of_fd(fd.get());
  EXPECT_FALSE(is_abandoned(m, m + std::chrono::milliseconds(599900)));
  EXPECT_TRUE(is_abandoned(m, m + std::chrono::seconds(600)));
  fs::remove_all(dir);
}

TEST(Locks, HolderBusyUnderAnotherProcessesSharedLock) {
  auto dir = store::testing::temp_dir("cklock");
  auto p = dir / "entry";
  testing::write_file(p, b("data"));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open(p.c_str(), O_RDONLY);
    ::flock(fd, LOCK_SH);
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_TRUE(std::holds_alternative<Busy>(holder(p)));
  EXPECT_TRUE(fs::exists(p));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The lock died with its process.
  EXPECT_TRUE(std::holds_alternative<Held>(holder(p)));
  EXPECT_TRUE(std::holds_alternative<Busy>(holder(dir / "missing")));
  ::close(ready[0]);
  ::close(ready[1]);
  fs::remove_all(dir);
}

TEST(Locks, ReplacedPathIsNotNamed) {
  auto dir = store::testing::temp_dir("cknames");
  auto p = dir / "entry";
  testing::write_file(p, b("old"));
  UniqueFd fd(::open(p.c_str(), O_RDONLY));
  EXPECT_TRUE(names(p, fd.get()));
  testing::write_file(dir / "new", b("new"));
  fs::rename(dir / "new", p);
  EXPECT_FALSE(names(p, fd.get()));
  fs::remove(p);
  EXPECT_FALSE(names(p, fd.get()));
  fs::remove_all(dir);
}

TEST(Locks, RefusedLocksWarnOncePerProcess) {
  EventCapture cap;
  bool before = lock_warning_emitted();  // an earlier test of this process may have warned
  lock_unsupported(std::make_error_code(std::errc::function_not_supported));
  lock_unsupported(std::make_error_code(std::errc::no_lock_available));
  EXPECT_EQ(cap.count("QVAF cache: cannot lock files here; another node process sharing the cache "
                      "dir may delete what this one uses"),
            before ? 0u : 1u);
  EXPECT_TRUE(lock_warning_emitted());
}

}  // namespace
}  // namespace quorvane::node::checkpoint
