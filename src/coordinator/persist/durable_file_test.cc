#include "coordinator/persist/durable_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "coordinator/persist/test_support.h"

namespace quorvane::coordinator {
namespace {
namespace fs = std::filesystem;
using testing::SyncProbe;
using testing::TempDir;

std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

size_t entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(CreateDirDurably, AnExistingDirectoryReturnsAtOnceWithoutFlushing) {
  TempDir dir;
  SyncProbe probe;
  ASSERT_TRUE(create_dir_durably(dir.path()).has_value());
  EXPECT_EQ(probe.total(), 0u);
}

TEST(CreateDirDurably, EachNewLevelIsFlushedIntoItsParentTopDown) {
  TempDir dir;
  SyncProbe probe;
  ASSERT_TRUE(create_dir_durably(dir.path() / "a" / "b").has_value());
  EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b"));
  EXPECT_EQ(probe.dir.load(), 2u);  // the existing parent, then "a"
  EXPECT_EQ(probe.total(), 2u);
}

TEST(CreateDirDurably, AFileInTheWayFails) {
  TempDir dir;
  std::ofstream(dir.path() / "f") << "x";
  EXPECT_FALSE(create_dir_durably(dir.path() / "f").has_value());
}

TEST(WriteDurably, ReplacesTheFileWholeFlushingTheFileAndItsDirectory) {
  TempDir dir;
  const fs::path p = dir.path() / "seq-floor";
  std::ofstream(p) << "old contents";
  SyncProbe probe;
  ASSERT_TRUE(write_durably(dir.path(), p, bytes_of("new")).has_value());
  EXPECT_EQ(text_of(p), "new");
  EXPECT_EQ(probe.full.load(), 1u);
  EXPECT_EQ(probe.dir.load(), 1u);
  EXPECT_EQ(entries(dir.path()), 1u);  // no temporary file left
}

TEST(WriteDurably, AnEmptyByteStringMakesAnEmptyFile) {
  TempDir dir;
  const fs::path p = dir.path() / "sub" / "empty";
  ASSERT_TRUE(write_durably(p.parent_path(), p, {}).has_value());
  EXPECT_TRUE(fs::exists(p));
  EXPECT_EQ(fs::file_size(p), 0u);
}

TEST(WriteDurably, AFailedFlushKeepsTheOldContentsAndRemovesTheTemporaryFile) {
  TempDir dir;
  const fs::path p = dir.path() / "record.json";
  std::ofstream(p) << "old";
  SyncProbe probe;
  probe.fail_from = 1;
  auto r = write_durably(dir.path(), p, bytes_of("new"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Input/output error (os error 5)");
  EXPECT_EQ(text_of(p), "old");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(WriteDurably, TemporaryNamesCarryTheNameThePidAndTheCounter) {
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(durable_temp_name("/x/seq-floor", 7), ".seq-floor." + pid + ".7.tmp");
  EXPECT_EQ(durable_temp_name(fs::path("/x/bad\xff\xfe"), 3), ".record." + pid + ".3.tmp");
  EXPECT_EQ(durable_temp_name(fs::path("/x/caf\xc3\xa9"), 1), ".caf\xc3\xa9." + pid + ".1.tmp");
}

}  // namespace
}  // namespace quorvane::coordinator
