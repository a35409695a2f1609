#include "node/checkpoint/artifact_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "crypto/hash.h"
#include "node/checkpoint/events.h"
#include "node/checkpoint/serving_cache.h"
#include "node/checkpoint/test_util.h"

namespace quorvane::node::checkpoint {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

EntryKey key_of(uint8_t b) {
  EntryKey k;
  k.fill(b);
  return k;
}
std::string hex_of(uint8_t b) { return ObjectDigest::from_bytes(key_of(b)).to_hex(); }
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
void touch(const fs::path& p, std::string_view text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}
std::string read_text(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A context for synchronous cache work (no pool needed).
CheckpointCtx cache_ctx(const fs::path& root) {
  return CheckpointCtx{{}, root.string(), root / "cache", nullptr, testing::test_dek(),
                       {}, {0, 2},        false,          true,    {}};
}

TEST(CacheDir, EnvironmentAndPrivateDefault) {
  ::setenv("QUORVANE_QVAF_CACHE_DIR", "/some/where", 1);
  EXPECT_EQ(qvaf_cache_dir(), fs::path("/some/where"));
  ::setenv("QUORVANE_QVAF_CACHE_DIR", "  ", 1);
  auto dflt = qvaf_cache_dir();
  ::unsetenv("QUORVANE_QVAF_CACHE_DIR");
  EXPECT_EQ(dflt.filename(), "quorvane-qvaf-cache");
  EXPECT_FALSE(dflt.string().starts_with(fs::temp_directory_path().string()));
}

TEST(CacheDir, PrivateDirectoryIsEnforced) {
  auto root = store::testing::temp_dir("ckpriv");
  auto open_dir = root / "shared";
  fs::create_directory(open_dir);
  fs::permissions(open_dir, fs::perms::all);
  ASSERT_TRUE(ensure_private_dir(open_dir, "qvaf cache"));
  EXPECT_EQ(fs::status(open_dir).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_TRUE(ensure_private_dir(root / "a/b/c", "qvaf cache"));
  EXPECT_EQ(fs::status(root / "a/b/c").permissions() & fs::perms::all, fs::perms::owner_all);
  fs::create_directory_symlink(open_dir, root / "link");
  EXPECT_EQ(ensure_private_dir(root / "link", "qvaf cache").error().message(),
            "qvaf cache " + (root / "link").string() + " is not a directory owned by this user");
  touch(root / "file");
  EXPECT_FALSE(ensure_private_dir(root / "file", "qvaf cache"));
  fs::remove_all(root);
}

TEST(CacheNames, PathsAndStems) {
  EXPECT_EQ(*qvaf_cache_path("/c", key_of(0xAB)),
            fs::path("/c/verified-v1/" + hex_of(0xAB) + ".qvaf"));
  std::string h = hex_of(0x5c);
  struct Row {
    std::string name;
    bool ok;
  };
  for (const auto& r : std::vector<Row>{{h + ".qvaf", true},
                                        {upper(h) + ".qvaf", true},
                                        {h + ".partial", true},
                                        {h.substr(1) + ".qvaf", false},
                                        {h + "0.qvaf", false},
                                        {"g" + h.substr(1) + ".qvaf", false},
                                        {".qvaf", false},
                                        {h + ".part", false},
                                        {h + ".qvaf.partial", false}}) {
    EXPECT_EQ(cache_entry_stem(fs::path("/c") / r.name).has_value(), r.ok) << r.name;
  }
  EXPECT_EQ(staging_stem("j/w/v=3/stage-0.bin"), "j_w_v_3_stage_0_bin");
  EXPECT_EQ(staging_stem("a\xc3\xa9z"), "a_z");
}

TEST(Leases, CountsAndParkedFiles) {
  auto root = store::testing::temp_dir("cklease");
  touch(root / "f");
  auto k = key_of(1);
  {
    auto l1 = QvafCacheLease::hold(k);
    {
      auto l2 = QvafCacheLease::hold(k);
      keep_while_leased(k, UniqueFd(::open((root / "f").c_str(), O_RDONLY)));
      EXPECT_EQ(lease_state(k), (std::pair<size_t, bool>{2, true}));
    }
    EXPECT_EQ(lease_state(k), (std::pair<size_t, bool>{1, true}));
  }
  EXPECT_EQ(lease_state(k), (std::pair<size_t, bool>{0, false}));
  keep_while_leased(k, UniqueFd(::open((root / "f").c_str(), O_RDONLY)));
  EXPECT_EQ(lease_state(k), (std::pair<size_t, bool>{0, false}));
  fs::remove_all(root);
}

TEST(Prune, KeepsLeasedKeptAndYoungPartials) {
  EventCapture cap;
  auto root = store::testing::temp_dir("ckprune");
  auto dir = root / "verified-v1";
  touch(dir / (upper(hex_of(1)) + ".qvaf"));  // kept by key, any case
  touch(dir / (hex_of(2) + ".qvaf"));         // leased
  touch(dir / (hex_of(3) + ".qvaf"), "12345");
  touch(dir / (hex_of(4) + ".partial"));
  touch(dir / (hex_of(5) + ".partial"), "abc");
  touch(dir / "unrelated.qvaf");
  testing::age_file(dir / (hex_of(4) + ".partial"), seconds(599));
  testing::age_file(dir / (hex_of(5) + ".partial"), seconds(601));
  auto lease = QvafCacheLease::hold(key_of(2));
  prune_qvaf_cache(dir, key_of(1));
  EXPECT_TRUE(fs::exists(dir / (upper(hex_of(1)) + ".qvaf")));
  EXPECT_TRUE(fs::exists(dir / (hex_of(2) + ".qvaf")));
  EXPECT_FALSE(fs::exists(dir / (hex_of(3) + ".qvaf")));
  EXPECT_TRUE(fs::exists(dir / (hex_of(4) + ".partial")));
  EXPECT_FALSE(fs::exists(dir / (hex_of(5) + ".partial")));
  EXPECT_TRUE(fs::exists(dir / "unrelated.qvaf"));
  bool saw_pruned = false, saw_leftover = false;
  for (const auto& e : cap.events()) {
    if (e.text == "pruned a model the node no longer serves from the QVAF cache")
      saw_pruned = e.field("bytes") == "5";
    if (e.text == "removed an interrupted write's leftover from the QVAF cache")
      saw_leftover = e.field("bytes") == "3";
  }
  EXPECT_TRUE(saw_pruned && saw_leftover);
  fs::remove_all(root);
}

TEST(Purge, OncePerDirectoryAndNeverInsideVerified) {
  auto root = store::testing::temp_dir("ckpurge");
  touch(root / (hex_of(7) + ".qvaf"));
  touch(root / (hex_of(8) + ".partial"));
  touch(root / "verified-v1" / (hex_of(9) + ".qvaf"));
  purge_unverified_cache(root);
  EXPECT_FALSE(fs::exists(root / (hex_of(7) + ".qvaf")));
  EXPECT_FALSE(fs::exists(root / (hex_of(8) + ".partial")));
  EXPECT_TRUE(fs::exists(root / "verified-v1" / (hex_of(9) + ".qvaf")));
  touch(root / (hex_of(7) + ".qvaf"));
  purge_unverified_cache(root);
  EXPECT_TRUE(fs::exists(root / (hex_of(7) + ".qvaf")));
  fs::remove_all(root);
}

TEST(Sweep, OwnersAndAges) {
  auto root = store::testing::temp_dir("cksweep");
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  std::string mine = std::to_string(::getpid());
  touch(root / ("a_b." + std::to_string(dead) + ".0.part"));  // owner gone: at once
  touch(root / ("a_b." + mine + ".1.part"));                  // live owner, fresh
  touch(root / ("a_b." + mine + ".2.part"));                  // live owner, abandoned
  touch(root / "a_b.0.3.part");                               // pid 0 never gone
  touch(root / ("a-b." + std::to_string(dead) + ".4.part"));  // not a staging name
  touch(root / ("a.b." + std::to_string(dead) + ".5.part"));  // extra dot
  testing::age_file(root / ("a_b." + mine + ".2.part"), seconds(700));
  sweep_staging(root);
  EXPECT_FALSE(fs::exists(root / ("a_b." + std::to_string(dead) + ".0.part")));
  EXPECT_TRUE(fs::exists(root / ("a_b." + mine + ".1.part")));
  EXPECT_FALSE(fs::exists(root / ("a_b." + mine + ".2.part")));
  EXPECT_TRUE(fs::exists(root / "a_b.0.3.part"));
  EXPECT_TRUE(fs::exists(root / ("a-b." + std::to_string(dead) + ".4.part")));
  EXPECT_TRUE(fs::exists(root / ("a.b." + std::to_string(dead) + ".5.part")));
  testing::age_file(root / "a_b.0.3.part", seconds(600));
  sweep_staging(root);
  EXPECT_FALSE(fs::exists(root / "a_b.0.3.part"));
  fs::remove_all(root);
}

TEST(Staging, UniqueLockedPrivateAndRemoved) {
  auto root = store::testing::temp_dir("ckstage");
  fs::path kept;
  {
    auto a = StagedShard::create(root / "stage", "j/w.bin");
    auto b = StagedShard::create(root / "stage", "j/w.bin");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->path(), b->path());
    EXPECT_TRUE(a->path().filename().string().starts_with("j_w_bin." + std::to_string(::getpid())));
    EXPECT_EQ(fs::status(a->path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(std::holds_alternative<Busy>(holder(a->path())));
    // A sweep leaves a live, locked download alone, even when old.
    testing::age_file(a->path(), seconds(900));
    sweep_staging(root / "stage");
    EXPECT_TRUE(fs::exists(a->path()));
    kept = a->path();
  }
  EXPECT_FALSE(fs::exists(kept));
  fs::remove_all(root);
}

// A second writer must neither truncate nor remove the partial file that a
// first writer (another process) is filling; it serves its decoded blocks.
TEST(Mend, SecondWriterLeavesTheFirstWritersFileAlone) {
  auto root = store::testing::temp_dir("ckwriter");
  auto ctx = cache_ctx(root);
  auto key = key_of(0x42);
  auto entry = *qvaf_cache_path(ctx.cache_dir, key);
  auto partial = fs::path(entry).replace_extension("partial");
  ASSERT_TRUE(ensure_private_dir(partial.parent_path(), "qvaf cache"));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT, 0600);
    ::flock(fd, LOCK_EX);
    (void)!::write(fd, "FIRST WRITER", 12);
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  testing::RecordingStage stage;
  ASSERT_TRUE(cache_and_serve(stage, ctx, key, testing::test_blocks(2)));
  EXPECT_EQ(stage.loaded.size(), 2u);
  EXPECT_EQ(read_text(partial), "FIRST WRITER");
  EXPECT_FALSE(fs::exists(entry));
  // The first writer is killed: its lock goes, its leftover ages out.
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  prune_qvaf_cache(partial.parent_path(), std::nullopt,
                   std::chrono::system_clock::now() + seconds(601));
  EXPECT_FALSE(fs::exists(partial));
  ASSERT_TRUE(cache_and_serve(stage, ctx, key, testing::test_blocks(2)));
  EXPECT_TRUE(fs::exists(entry));
  ::close(ready[0]);
  ::close(ready[1]);
  fs::remove_all(root);
}

// Three node processes share one cache: one fills it, the others are served
// from it; a fourth is killed mid-download and its staging file is swept.
TEST(MultiProcess, FillServeAndSweepAfterKill) {
  auto root = store::testing::temp_dir("ckmulti");
  auto ctx = cache_ctx(root);
  auto key = key_of(0x77);
  auto run = [&](int tag) -> int {
    testing::RecordingStage stage;
    auto served = try_serving_cache(stage, ctx, true, key);
    if (!served) return 10;
    if (!*served) {
      if (!cache_and_serve(stage, ctx, key, testing::test_blocks(3, static_cast<float>(tag))))
        return 11;
    }
    if (stage.loaded.size() != 3) return 12;
    return *served ? 0 : 1;  // 1: this one decoded (wrote or served its own blocks)
  };
  std::vector<pid_t> kids;
  for (int i = 0; i < 3; ++i) {
    pid_t p = ::fork();
    if (p == 0) ::_exit(run(i));
    kids.push_back(p);
  }
  int writers = 0;
  for (pid_t p : kids) {
    int st = 0;
    ::waitpid(p, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    ASSERT_LE(WEXITSTATUS(st), 1) << "child failed with " << WEXITSTATUS(st);
    writers += WEXITSTATUS(st);
  }
  EXPECT_GE(writers, 1);
  auto entry = *qvaf_cache_path(ctx.cache_dir, key);
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_FALSE(fs::exists(fs::path(entry).replace_extension("partial")));
  // Everyone now is served from the committed entry.
  for (int i = 0; i < 3; ++i) {
    pid_t p = ::fork();
    if (p == 0) ::_exit(run(10 + i));
    int st = 0;
    ::waitpid(p, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
  }
  // A download killed with SIGKILL leaves its staging file; the next sweep removes it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t dl = ::fork();
  if (dl == 0) {
    auto s = StagedShard::create(ctx.cache_dir, "j/big.bin");
    char c = s ? 1 : 0;
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 1);
  ::kill(dl, SIGKILL);
  ::waitpid(dl, nullptr, 0);
  auto staged = ctx.cache_dir / ("j_big_bin." + std::to_string(dl) + ".0.part");
  bool found = false;
  for (auto& e : fs::directory_iterator(ctx.cache_dir))
    found |= e.path().filename().string().starts_with("j_big_bin." + std::to_string(dl) + ".");
  EXPECT_TRUE(found);
  sweep_staging(ctx.cache_dir);
  for (auto& e : fs::directory_iterator(ctx.cache_dir))
    EXPECT_FALSE(e.path().filename().string().starts_with("j_big_bin." + std::to_string(dl) + "."));
  (void)staged;
  // A leased entry survives a clear; the next clear after the lease removes it.
  ::setenv("QUORVANE_QVAF_CACHE_DIR", ctx.cache_dir.c_str(), 1);
  {
    auto lease = QvafCacheLease::hold(key);
    clear_decrypt_once_cache();
    EXPECT_TRUE(fs::exists(entry));
  }
  clear_decrypt_once_cache();
  EXPECT_FALSE(fs::exists(entry));
  ::unsetenv("QUORVANE_QVAF_CACHE_DIR");
  ::close(ready[0]);
  ::close(ready[1]);
  fs::remove_all(root);
}

TEST(ServingCache, EntryHeldExclusivelyElsewhereIsNotServedNorRemoved) {
  auto root = store::testing::temp_dir("ckexcl");
  auto ctx = cache_ctx(root);
  auto key = key_of(0x31);
  testing::RecordingStage stage;
  ASSERT_TRUE(cache_and_serve(stage, ctx, key, testing::test_blocks(2)));
  auto entry = *qvaf_cache_path(ctx.cache_dir, key);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open(entry.c_str(), O_RDONLY);
    ::flock(fd, LOCK_EX);
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_FALSE(*try_serving_cache(stage, ctx, true, key));
  EXPECT_TRUE(fs::exists(entry));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(*try_serving_cache(stage, ctx, true, key));
  auto off = ctx;
  off.use_artifact_cache = false;
  EXPECT_FALSE(*try_serving_cache(stage, off, true, key));
  EXPECT_FALSE(*try_serving_cache(stage, ctx, false, key));
  ::close(ready[0]);
  ::close(ready[1]);
  fs::remove_all(root);
}

}  // namespace
}  // namespace quorvane::node::checkpoint
