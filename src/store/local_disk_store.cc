#include "store/local_disk_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "store/blocking.h"
#include "store/object_key.h"

namespace quorvane::store {
namespace fs = std::filesystem;
namespace {

std::atomic<uint64_t> g_tmp_seq{0};

StoreError errno_error(int err) {
  return StoreError::io_error(std::error_code(err, std::system_category()));
}

// True when `p` lies within `root` (whole-component prefix).
bool within(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto i = p.begin();
  for (; r != root.end(); ++r, ++i) {
    if (r->empty() && std::next(r) == root.end()) return true;  // trailing "/" of root
    if (i == p.end() || *r != *i) return false;
  }
  return true;
}

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 0;
    bool ok = len > 0 && i + len <= s.size();
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; ok && k < len; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      ok = (d & 0xC0) == 0x80;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (ok) {
      ok = (len == 1) || (len == 2 && cp >= 0x80) ||
           (len == 3 && cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) ||
           (len == 4 && cp >= 0x10000 && cp <= 0x10FFFF);
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

bool same_path(const fs::path& a, const fs::path& b) { return within(a, b) && within(b, a); }

StoreResult<void> write_all(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno));
    }
    if (n == 0) {
      return std::unexpected(StoreError::io_error(std::make_error_code(std::errc::io_error),
                                                  "failed to write whole buffer"));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

template <class T>
boost::asio::awaitable<StoreResult<T>> on_pool(boost::asio::any_io_executor pool, auto fn) {
  auto r = co_await run_blocking(pool, std::move(fn));
  if (!r) {
    co_return std::unexpected(StoreError::io_error(std::make_error_code(std::errc::interrupted),
                                                   blocking_end_text(r.error())));
  }
  co_return std::move(*r);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

StoreResult<UniqueFd> create_object_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_error(errno));
  return UniqueFd(fd);
}

StoreResult<void> sync_dir(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno_error(errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(errno_error(errno));
  return {};
}

std::optional<std::pair<uint64_t, uint64_t>> disk_space_at(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  uint64_t avail = 0, total = 0;
  if (__builtin_mul_overflow(uint64_t{st.f_bavail}, uint64_t{st.f_frsize}, &avail) ||
      __builtin_mul_overflow(uint64_t{st.f_blocks}, uint64_t{st.f_frsize}, &total)) {
    return std::nullopt;
  }
  return std::pair{avail, total};
}

LocalDiskStore::LocalDiskStore(fs::path root, boost::asio::any_io_executor blocking)
    : root_(std::move(root)), blocking_(std::move(blocking)) {}

StoreResult<void> LocalDiskStore::put_now(std::string_view key,
                                          std::span<const uint8_t> data) const {
  auto path = safe_join(root_, key);
  if (!path) return std::unexpected(path.error());
  fs::path parent = path->parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(StoreError::io_error(ec));
  uint64_t seq = g_tmp_seq.fetch_add(1, std::memory_order_relaxed);
  fs::path tmp = path->string() + fmt::format(".{}.{}.tmp", ::getpid(), seq);
  {
    auto fd = create_object_file(tmp);
    if (!fd) return std::unexpected(fd.error());
    if (auto w = write_all(fd->get(), data); !w) return w;
    if (::fsync(fd->get()) != 0) return std::unexpected(errno_error(errno));
  }
  if (::rename(tmp.c_str(), path->c_str()) != 0) return std::unexpected(errno_error(errno));
  fs::path dir = parent;
  while (within(root_, dir)) {
    if (auto s = sync_dir(dir); !s) return s;
    if (same_path(dir, root_) || !dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return {};
}

StoreResult<std::vector<uint8_t>> LocalDiskStore::get_now(std::string_view key) const {
  auto path = safe_join(root_, key);
  if (!path) return std::unexpected(path.error());
  UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::unexpected(StoreError::not_found(std::string(key)));
    return std::unexpected(errno_error(errno));
  }
  std::vector<uint8_t> out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

StoreResult<std::vector<std::string>> LocalDiskStore::list_now(std::string_view prefix) const {
  auto start = safe_join(root_, prefix);
  if (!start) return std::unexpected(start.error());
  std::vector<std::string> out;
  std::vector<fs::path> stack{*start};
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      if (errno == ENOENT) continue;
      return std::unexpected(errno_error(errno));
    }
    std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
    while (true) {
      errno = 0;
      dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) return std::unexpected(errno_error(errno));
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      fs::path p = dir / std::string(name);
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          return std::unexpected(errno_error(errno));
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        stack.push_back(std::move(p));
      } else if (type == DT_REG) {
        size_t dot = name.rfind('.');
        if (dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "tmp") continue;
        if (!within(root_, p)) continue;
        fs::path rel = p.lexically_relative(root_);
        if (rel.empty()) continue;
        out.push_back(lossy_utf8(rel.string()));
      }
    }
  }
  return out;
}

StoreResult<void> LocalDiskStore::remove_now(std::string_view key) const {
  auto path = safe_join(root_, key);
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_error(errno));
  return {};
}

boost::asio::awaitable<StoreResult<void>> LocalDiskStore::put(std::string key,
                                                              std::span<const uint8_t> data) {
  co_return co_await on_pool<void>(blocking_, [&] { return put_now(key, data); });
}

boost::asio::awaitable<StoreResult<std::vector<uint8_t>>> LocalDiskStore::get(std::string key) {
  co_return co_await on_pool<std::vector<uint8_t>>(blocking_, [&] { return get_now(key); });
}

boost::asio::awaitable<StoreResult<std::vector<std::string>>> LocalDiskStore::list(
    std::string prefix) {
  co_return co_await on_pool<std::vector<std::string>>(blocking_, [&] { return list_now(prefix); });
}

boost::asio::awaitable<StoreResult<void>> LocalDiskStore::remove(std::string key) {
  co_return co_await on_pool<void>(blocking_, [&] { return remove_now(key); });
}

}  // namespace quorvane::store
