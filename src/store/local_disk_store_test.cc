#include "store/local_disk_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>

#include "store/shard_format.h"
#include "store/test_support.h"

namespace quorvane::store {
namespace {

using testing::AsyncHarness;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

class LocalDisk : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_ = testing::temp_dir("disk");
  AsyncHarness h_;
  LocalDiskStore store_{root_, h_.blocking()};
};

TEST_F(LocalDisk, PutGetDeleteThroughTheInterface) {
  Store& s = store_;
  auto data = bytes("hello");
  ASSERT_TRUE(h_.run(s.put("a/b/c/x.bin", data)));
  EXPECT_EQ(*h_.run(s.get("a/b/c/x.bin")), data);
  auto again = bytes("replaced");
  ASSERT_TRUE(h_.run(s.put("a/b/c/x.bin", again)));
  EXPECT_EQ(*h_.run(s.get("a/b/c/x.bin")), again);
  ASSERT_TRUE(h_.run(s.remove("a/b/c/x.bin")));
  auto gone = h_.run(s.get("a/b/c/x.bin"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "not found: a/b/c/x.bin");
  EXPECT_TRUE(h_.run(s.remove("a/b/c/x.bin")));
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "a/b/c"));
}

TEST_F(LocalDisk, ObjectFilesAreOwnerOnly) {
  ASSERT_TRUE(store_.put_now("a/b/c/x.bin", bytes("secret")));
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "a/b/c/x.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto fd = create_object_file(root_ / "staging");
  ASSERT_TRUE(fd);
  ASSERT_EQ(::stat((root_ / "staging").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(sync_dir(root_));
  EXPECT_FALSE(sync_dir(root_ / "missing"));
}

TEST_F(LocalDisk, EscapingKeysTouchNothing) {
  // The root sits in a private parent, so nothing else writes beside it.
  const std::filesystem::path parent = testing::temp_dir("escape");
  std::filesystem::create_directories(parent / "root");
  LocalDiskStore store{parent / "root", h_.blocking()};
  for (const char* key : {"a/../b", "/etc/x", "a//b", "./a"}) {
    auto r = store.put_now(key, bytes("x"));
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().kind, StoreError::Kind::kUriEscapesRoot);
    EXPECT_EQ(store.get_now(key).error().kind, StoreError::Kind::kUriEscapesRoot);
    EXPECT_EQ(store.remove_now(key).error().kind, StoreError::Kind::kUriEscapesRoot);
    EXPECT_EQ(store.list_now(key).error().kind, StoreError::Kind::kUriEscapesRoot);
  }
  EXPECT_TRUE(std::filesystem::is_empty(parent / "root"));
  EXPECT_FALSE(std::filesystem::exists(parent / "b"));
  std::filesystem::remove_all(parent);
}

TEST_F(LocalDisk, AFailedPutLeavesNoTemporaryFile) {
  // The key's name is taken by a directory, so the final rename fails.
  std::filesystem::create_directories(root_ / "taken" / "inner");
  auto r = store_.put_now("taken", bytes("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::kIo);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root_)) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"taken"});

  // The empty key names the root itself: refused before anything is written
  // beside the root (in a private parent, so nothing else writes there).
  const std::filesystem::path parent = testing::temp_dir("empty-key");
  std::filesystem::create_directories(parent / "root");
  LocalDiskStore nested{parent / "root", h_.blocking()};
  auto empty = nested.put_now("", bytes("x"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, StoreError::Kind::kIo);
  std::vector<std::string> beside;
  for (const auto& e : std::filesystem::directory_iterator(parent)) {
    beside.push_back(e.path().filename().string());
  }
  EXPECT_EQ(beside, std::vector<std::string>{"root"});
  EXPECT_TRUE(std::filesystem::is_empty(parent / "root"));
  std::filesystem::remove_all(parent);
}

TEST_F(LocalDisk, ListingFollowsWholeSegmentsAndSkipsStrays) {
  const std::string key = "J/weights/best/v=3/stage=0/replica=1.bin";
  ASSERT_TRUE(store_.put_now(key, bytes("1")));
  ASSERT_TRUE(store_.put_now("J/adapters/a/v=1/stage=0/replica=0.bin", bytes("2")));
  ASSERT_TRUE(store_.put_now("K/x", bytes("3")));
  testing::write_text(root_ / "J/x.bin.99.3.tmp", "stray");
  testing::write_text(root_ / "J/.tmp", "dot");
  testing::write_text(root_ / "J/a.TMP", "upper");
  std::filesystem::create_symlink(root_ / "K/x", root_ / "J/link");

  auto all = *store_.list_now("");
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"J/.tmp", "J/a.TMP",
                                           "J/adapters/a/v=1/stage=0/replica=0.bin", key, "K/x"}));
  EXPECT_EQ(*store_.list_now("J/weights"), std::vector<std::string>{key});
  EXPECT_EQ(*store_.list_now("J/weights/"), std::vector<std::string>{key});
  EXPECT_TRUE(store_.list_now("J/wei")->empty());
  EXPECT_TRUE(store_.list_now("nothing/here")->empty());
  auto file = store_.list_now("K/x");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, StoreError::Kind::kIo);
}

// A writer killed with SIGKILL at random points never leaves a torn object:
// every read sees one of the complete contents it was writing.
TEST_F(LocalDisk, KillDuringPutLeavesOldOrNew) {
  const std::string key = "J/weights/best/v=1/stage=0/replica=0.bin";
  auto content = [](int gen) { return std::vector<uint8_t>(1 << 20, static_cast<uint8_t>(gen)); };
  ASSERT_TRUE(store_.put_now(key, content(1)));
  for (int round = 0; round < 12; ++round) {
    pid_t child = ::fork();
    if (child == 0) {
      for (int gen = 2;; gen = gen % 200 + 2) {
        (void)store_.put_now(key, content(gen));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
    ::kill(child, SIGKILL);
    int st = 0;
    ::waitpid(child, &st, 0);
    auto got = store_.get_now(key);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), size_t{1} << 20);
    EXPECT_TRUE(std::all_of(got->begin(), got->end(), [&](uint8_t b) { return b == (*got)[0]; }))
        << "torn object in round " << round;
    auto listed = store_.list_now("");
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, std::vector<std::string>{key});
  }
}

TEST_F(LocalDisk, ConcurrentPutsOfOneKeyStayWhole) {
  const std::string key = "c/k.bin";
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      std::vector<uint8_t> data(256 * 1024, static_cast<uint8_t>(t + 1));
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(store_.put_now(key, data));
    });
  }
  for (int i = 0; i < 20; ++i) {
    auto got = store_.get_now(key);
    if (!got) continue;
    EXPECT_TRUE(std::all_of(got->begin(), got->end(), [&](uint8_t b) { return b == (*got)[0]; }));
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(*store_.list_now("c"), std::vector<std::string>{key});
}

TEST(DiskSpace, ProbeOfPaths) {
  EXPECT_FALSE(disk_space_at("/definitely/missing/path"));
  EXPECT_FALSE(disk_space_at(std::string("/tmp\0x", 6)));
  auto s = disk_space_at("/tmp");
  ASSERT_TRUE(s);
  EXPECT_LE(s->first, s->second);
  EXPECT_GT(s->second, 0u);
}

TEST(ShardAssociatedData, GoldenBytes) {
  EXPECT_EQ(associated_data(1, bytes("abc")),
            (std::vector<uint8_t>{0x4F, 0x53, 0x48, 0x44, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x61, 0x62, 0x63}));
}

}  // namespace
}  // namespace quorvane::store
