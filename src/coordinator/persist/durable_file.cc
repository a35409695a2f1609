#include "coordinator/persist/durable_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "coordinator/persist/file_sync.h"

namespace quorvane::coordinator {
namespace fs = std::filesystem;
namespace {

std::atomic<uint64_t> g_temp_counter{0};

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

std::expected<void, IoError> fail_errno() { return std::unexpected(IoError::from_errno(errno)); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::expected<void, IoError> sync_directory(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail_errno();
  if (int err = sync_fd(fd.get(), SyncKind::kDirectory); err != 0)
    return std::unexpected(IoError::from_errno(err));
  return {};
}

std::expected<void, IoError> write_all(int fd, std::span<const uint8_t> bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    const size_t chunk = std::min<size_t>(bytes.size() - off, INT_MAX);
    const ssize_t n = ::write(fd, bytes.data() + off, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0)
      return std::unexpected(IoError{IoErrorKind::kWriteZero, "failed to write whole buffer", {}});
    off += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

std::string durable_temp_name(const fs::path& path, uint64_t n) {
  std::string name = "record";
  const fs::path last = path.filename();
  const std::string s = last.native();
  if (!s.empty() && s != "." && s != ".." && valid_utf8(s)) name = s;
  return fmt::format(".{}.{}.{}.tmp", name, ::getpid(), n);
}

std::expected<void, IoError> create_dir_durably(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty();) {
    if (fs::exists(fs::symlink_status(p, ec))) break;
    missing.push_back(p);
    fs::path parent = p.parent_path();
    if (parent == p) break;
    p = parent;
  }
  fs::create_directories(dir, ec);
  if (ec && !fs::is_directory(dir)) {
    return std::unexpected(IoError::from_errno(ec.value()));
  }
  if (!fs::is_directory(dir, ec)) return std::unexpected(IoError::from_errno(ENOTDIR));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const fs::path parent = it->parent_path();
    if (parent.empty()) continue;
    if (auto r = sync_directory(parent); !r) return r;
  }
  return {};
}

std::expected<void, IoError> sync_dir(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return {};
  return sync_directory(parent);
}

std::expected<void, IoError> write_durably(const fs::path& dir, const fs::path& path,
                                           std::span<const uint8_t> bytes) {
  if (auto r = create_dir_durably(dir); !r) return r;
  const uint64_t n = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
  const fs::path tmp = dir / durable_temp_name(path, n);
  auto attempt = [&]() -> std::expected<void, IoError> {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return fail_errno();
    if (auto r = write_all(fd.get(), bytes); !r) return r;
    if (int err = sync_fd(fd.get(), SyncKind::kFull); err != 0)
      return std::unexpected(IoError::from_errno(err));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail_errno();
    return sync_directory(dir);
  };
  auto r = attempt();
  if (!r) ::unlink(tmp.c_str());
  return r;
}

std::expected<std::vector<uint8_t>, IoError> read_whole_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(IoError::from_errno(errno));
  std::vector<uint8_t> out;
  uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

}  // namespace quorvane::coordinator
