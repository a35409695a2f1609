#include "crypto/hashing_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvane::crypto {

namespace {
constexpr size_t kBufferSize = 64 * 1024;
}  // namespace

IoError IoError::from_errno(int err) {
  return {err == EINTR ? Kind::kInterrupted : Kind::kOther, err, std::strerror(err)};
}

std::expected<FileWriter, IoError> FileWriter::create(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return FileWriter(fd);
}

FileWriter::FileWriter(int fd) : fd_(fd) { buf_.reserve(kBufferSize); }

FileWriter::FileWriter(FileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buf_(std::move(other.buf_)) {}

FileWriter& FileWriter::operator=(FileWriter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buf_ = std::move(other.buf_);
  }
  return *this;
}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<size_t, IoError> FileWriter::write(std::span<const uint8_t> data) {
  if (buf_.size() + data.size() > kBufferSize) {
    if (auto f = flush(); !f) return std::unexpected(f.error());
  }
  if (data.size() >= kBufferSize) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    return static_cast<size_t>(n);
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
  return data.size();
}

std::expected<void, IoError> FileWriter::flush() {
  size_t done = 0;
  while (done < buf_.size()) {
    ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(done));
      return std::unexpected(IoError::from_errno(err));
    }
    if (n == 0) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(done));
      return std::unexpected(IoError::write_zero());
    }
    done += static_cast<size_t>(n);
  }
  buf_.clear();
  return {};
}

std::expected<void, IoError> FileWriter::sync() {
  if (auto f = flush(); !f) return f;
  if (::fsync(fd_) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::expected<FileReader, IoError> FileReader::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return FileReader(fd);
}

FileReader::FileReader(int fd) : fd_(fd) {}

FileReader::FileReader(FileReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<size_t, IoError> FileReader::read(std::span<uint8_t> buf) {
  ssize_t n = ::read(fd_, buf.data(), buf.size());
  if (n < 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<size_t>(n);
}

std::expected<Digest, IoError> sha256_file(const std::string& path) {
  auto file = FileReader::open(path);
  if (!file) return std::unexpected(file.error());
  HashingReader reader(std::move(*file));
  std::vector<uint8_t> buf(kBufferSize);
  for (;;) {
    auto n = reader.read(buf);
    if (!n) {
      if (n.error().kind == IoError::Kind::kInterrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
  }
  return std::move(reader).digest();
}

}  // namespace quorvane::crypto
