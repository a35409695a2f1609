// Helpers shared by the sealed-shard tests and benchmarks: deterministic
// keys and plaintexts, temporary files, and a positional reader over a real
// file that counts what it reads.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/sealed_range.h"

namespace quorvane::crypto::shard_testing {

inline std::array<uint8_t, 32> test_key(uint8_t salt = 0) {
  std::array<uint8_t, 32> k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(7 * i + 3 + salt);
  return k;
}

inline std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Plaintext whose bytes differ from segment to segment and block to block.
inline std::vector<uint8_t> pattern(size_t len, uint32_t seed = 1) {
  std::vector<uint8_t> out(len);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < len; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<uint8_t>(x);
  }
  return out;
}

// A file under the temporary directory, removed when dropped.
class TempFile {
 public:
  explicit TempFile(std::span<const uint8_t> contents, std::string_view tag = "shard") {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("qv_" + std::string(tag) + "_" + std::to_string(::getpid()) + "_" +
             std::to_string(counter++));
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    size_t done = 0;
    while (fd_ >= 0 && done < contents.size()) {
      ssize_t n = ::write(fd_, contents.data() + done, contents.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    std::filesystem::remove(path_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  // Overwrites one byte in place.
  void poke(uint64_t offset, uint8_t value) const {
    [[maybe_unused]] auto n = ::pwrite(fd_, &value, 1, static_cast<off_t>(offset));
  }
  uint8_t peek(uint64_t offset) const {
    uint8_t v = 0;
    [[maybe_unused]] auto n = ::pread(fd_, &v, 1, static_cast<off_t>(offset));
    return v;
  }
  void truncate(uint64_t len) const {
    [[maybe_unused]] int r = ::ftruncate(fd_, static_cast<off_t>(len));
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Reads from a file with pread(2); counts calls and bytes asked for.
struct FileReader {
  int fd = -1;
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> bytes{0};

  PositionalReader reader() {
    return [this](uint64_t offset, std::span<uint8_t> out) -> std::expected<void, IoErrorKind> {
      calls += 1;
      bytes += out.size();
      size_t done = 0;
      while (done < out.size()) {
        ssize_t n =
            ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(io_error_kind_from_errno(errno));
        }
        if (n == 0) return std::unexpected(IoErrorKind::kUnexpectedEof);
        done += static_cast<size_t>(n);
      }
      return {};
    };
  }
};

// Runs a shell command; answers its standard output.
inline std::string run_command(const std::string& cmd, int* status = nullptr) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    const int rc = ::pclose(p);
    if (status) *status = rc;
  } else if (status) {
    *status = -1;
  }
  return out;
}

}  // namespace quorvane::crypto::shard_testing
