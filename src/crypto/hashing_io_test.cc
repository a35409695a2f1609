#include "crypto/hashing_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace quorvane::crypto {
namespace {

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
  return v;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv_hashio_XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An in-memory inner writer that scripts what each call does: accept at
// most `limit` bytes, or fail once with the next scripted error.
struct ScriptedWriter {
  std::vector<uint8_t>* held;
  size_t limit;
  std::vector<IoError> errors;       // returned (front first) before any byte is accepted
  int write_calls_before_zero = -1;  // after this many writes, accept 0 bytes

  std::expected<size_t, IoError> write(std::span<const uint8_t> data) {
    if (!errors.empty()) {
      IoError e = errors.front();
      errors.erase(errors.begin());
      return std::unexpected(e);
    }
    if (write_calls_before_zero == 0) return 0;
    if (write_calls_before_zero > 0) --write_calls_before_zero;
    const size_t n = std::min(limit, data.size());
    held->insert(held->end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
    return n;
  }
  std::expected<void, IoError> flush() { return {}; }
};

TEST(HashingWriter, PartialInnerWritesHashWhatTheInnerHolds) {
  std::vector<uint8_t> held;
  HashingWriter w(ScriptedWriter{&held, 7});
  const auto data = pattern(1000);
  ASSERT_TRUE(w.write(data));
  ASSERT_TRUE(w.write(std::span(data).first(3)));
  auto d = std::move(w).digest();
  ASSERT_TRUE(d);
  EXPECT_EQ(held.size(), 1003u);
  EXPECT_EQ(*d, sha256(held));
}

TEST(HashingWriter, InnerErrorsTable) {
  struct Row {
    const char* name;
    std::vector<IoError> errors;
    int calls_before_zero;
    bool ok;
    IoError::Kind kind;
    size_t held_after;
  };
  const IoError interrupted = IoError::from_errno(EINTR);
  const IoError no_space = IoError::from_errno(ENOSPC);
  const std::vector<Row> rows = {
      {"interrupted is retried", {interrupted, interrupted}, -1, true, {}, 100},
      {"other error passes through", {no_space}, -1, false, IoError::Kind::kOther, 0},
      {"zero-byte write after two pieces", {}, 2, false, IoError::Kind::kWriteZero, 60},
  };
  for (const auto& row : rows) {
    std::vector<uint8_t> held;
    HashingWriter w(ScriptedWriter{&held, 30, row.errors, row.calls_before_zero});
    auto r = w.write(pattern(100));
    EXPECT_EQ(r.has_value(), row.ok) << row.name;
    if (!r) {
      EXPECT_EQ(r.error().kind, row.kind) << row.name;
      if (row.kind == IoError::Kind::kWriteZero) {
        EXPECT_EQ(r.error().text, "failed to write whole buffer");
      }
      if (row.kind == IoError::Kind::kOther) {
        EXPECT_EQ(r.error(), no_space) << row.name;
      }
    }
    EXPECT_EQ(held.size(), row.held_after) << row.name;
    // The running digest covers exactly what reached the inner writer.
    EXPECT_EQ(*std::move(w).digest(), sha256(held)) << row.name;
  }
}

TEST(HashingWriter, FileDigestMatchesTheFileOnDisk) {
  TempDir dir;
  const std::string path = dir.file("shard.bin");
  auto file = FileWriter::create(path);
  ASSERT_TRUE(file);
  HashingWriter w(std::move(*file));
  const auto data = pattern(300000);
  // Pieces below, at and above the buffer size.
  size_t off = 0;
  for (size_t piece : {1u, 4095u, 65536u, 70000u, 100u}) {
    ASSERT_TRUE(w.write(std::span(data).subspan(off, piece)));
    off += piece;
  }
  ASSERT_TRUE(w.write(std::span(data).subspan(off)));
  ASSERT_TRUE(w.inner().sync());
  auto d = std::move(w).digest();
  ASSERT_TRUE(d);
  EXPECT_EQ(read_all(path), data);
  EXPECT_EQ(*d, sha256(data));
}

// Bytes sit in the file writer's buffer until the final flush; when that
// flush fails (a full device) the caller gets the error, not a digest of
// bytes that never landed.
TEST(HashingWriter, FailedFinalFlushIsReportedNotDigested) {
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "/dev/full not available";
  HashingWriter w{FileWriter(fd)};
  ASSERT_TRUE(w.write(pattern(100)));  // buffered, accepted
  auto d = std::move(w).digest();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().os_error, ENOSPC);
}

TEST(HashingWriter, SinkHashesEverything) {
  HashingWriter w{SinkWriter{}};
  const auto data = pattern(5000);
  ASSERT_TRUE(w.write(data));
  EXPECT_EQ(*std::move(w).digest(), sha256(data));
}

TEST(HashingReader, DigestCoversExactlyWhatWasRead) {
  TempDir dir;
  const std::string path = dir.file("in.bin");
  const auto data = pattern(200000);
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
  }
  // Stop part-way: the digest is that of the prefix read.
  auto file = FileReader::open(path);
  ASSERT_TRUE(file);
  HashingReader r(std::move(*file));
  std::vector<uint8_t> buf(777);
  size_t total = 0;
  while (total < 50000) {
    auto n = r.read(buf);
    ASSERT_TRUE(n);
    ASSERT_GT(*n, 0u);
    total += *n;
  }
  EXPECT_EQ(std::move(r).digest(), sha256(std::span(data).first(total)));

  auto whole = sha256_file(path);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, sha256(data));
  EXPECT_FALSE(sha256_file(dir.file("missing")));
}

}  // namespace
}  // namespace quorvane::crypto
