#include "backend/artifact/publish.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "backend/artifact/file_controls.h"

namespace quorvane::backend::artifact {

std::atomic<uint64_t> Publish::counter{0};

void Publish::Free::operator()(uint8_t* p) const { std::free(p); }

namespace {
std::error_code last_error() { return {errno, std::system_category()}; }

// Writes all of `bytes` at the file's position: a short write continues, an
// interrupted one is retried, one that takes nothing is an error.
std::error_code write_fully(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (w == 0) return std::make_error_code(std::errc::io_error);
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}
}  // namespace

std::expected<Publish, ArtifactError> Publish::create(const std::filesystem::path& final_path) {
  uint64_t n = counter.fetch_add(1);
  Publish p;
  p.final_ = final_path;
  p.temp_ = final_path;
  p.temp_ += ".partial-" + std::to_string(::getpid()) + "-" + std::to_string(n);
  int fd = ::open(p.temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    auto ec = last_error();
    p.temp_.clear();
    return std::unexpected(ArtifactError{ArtifactError::Io{"create", ec}});
  }
  p.fd_ = fd;
  if (auto ec = file_controls::set_no_cache(fd)) {
    return std::unexpected(
        ArtifactError{ArtifactError::Io{"set F_NOCACHE", ec}});  // drop cleans up
  }
  void* w = std::aligned_alloc(16384, kPublishWindow);
  if (w == nullptr) std::abort();
  std::memset(w, 0, kPublishWindow);
  p.window_.reset(static_cast<uint8_t*>(w));
  return p;
}

Publish::Publish(Publish&& other) noexcept
    : temp_(std::move(other.temp_)),
      final_(std::move(other.final_)),
      fd_(std::exchange(other.fd_, -1)),
      written_(other.written_),
      window_(std::move(other.window_)),
      fill_(std::exchange(other.fill_, 0)) {
  other.temp_.clear();
}

Publish::~Publish() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

std::error_code Publish::flush_window() {
  if (fill_ == 0) return {};
  if (auto ec = write_fully(fd_, window_.get(), fill_)) return ec;
  file_controls::drop_cached(fd_, written_, fill_);
  written_ += fill_;
  fill_ = 0;
  return {};
}

std::expected<size_t, std::error_code> Publish::write(std::span<const uint8_t> bytes) {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  size_t take = std::min(bytes.size(), kPublishWindow - fill_);
  if (take > 0) std::memcpy(window_.get() + fill_, bytes.data(), take);
  fill_ += take;
  if (fill_ == kPublishWindow) {
    if (auto ec = flush_window()) return std::unexpected(ec);
  }
  return take;
}

std::expected<void, std::error_code> Publish::write_all(std::span<const uint8_t> bytes) {
  // With the window empty, whole windows go to the file straight from the
  // input: the same 1 MiB writes at the same offsets, without the copy.
  while (fill_ == 0 && bytes.size() >= kPublishWindow) {
    if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    if (auto ec = write_fully(fd_, bytes.data(), kPublishWindow)) return std::unexpected(ec);
    file_controls::drop_cached(fd_, written_, kPublishWindow);
    written_ += kPublishWindow;
    bytes = bytes.subspan(kPublishWindow);
  }
  while (!bytes.empty()) {
    auto n = write(bytes);
    if (!n) return std::unexpected(n.error());
    bytes = bytes.subspan(*n);
  }
  return {};
}

std::expected<void, ArtifactError> Publish::commit() && {
  auto fail = [](std::string_view op, std::error_code ec) {
    return std::unexpected(ArtifactError{ArtifactError::Io{op, ec}});
  };
  if (fd_ < 0) return fail("write", std::make_error_code(std::errc::bad_file_descriptor));
  if (auto ec = flush_window()) return fail("write", ec);
  int fd = std::exchange(fd_, -1);
  if (auto ec = file_controls::full_sync(fd)) {
    ::close(fd);
    return fail("sync", ec);
  }
  ::close(fd);
  if (::rename(temp_.c_str(), final_.c_str()) != 0) return fail("rename", last_error());
  temp_.clear();
  std::filesystem::path dir = final_.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail("sync directory", last_error());
  auto ec = file_controls::full_sync(dfd);
  ::close(dfd);
  if (ec) return fail("sync directory", ec);
  return {};
}

}  // namespace quorvane::backend::artifact
