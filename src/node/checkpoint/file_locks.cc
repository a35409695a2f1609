#include "node/checkpoint/file_locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "node/checkpoint/events.h"

namespace quorvane::node::checkpoint {
namespace {

std::atomic<bool> g_warned{false};

}  // namespace

bool names(const std::filesystem::path& path, int fd) {
  struct stat a {};
  struct stat b {};
  if (::fstat(fd, &a) != 0) return false;
  if (::lstat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool try_lock(int fd, bool exclusive, bool* unsupported) {
  if (unsupported) *unsupported = false;
  while (true) {
    if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
    int e = errno;
    if (e == EINTR) continue;
    if (e == EWOULDBLOCK) return false;
    lock_unsupported(std::error_code(e, std::generic_category()));
    if (unsupported) *unsupported = true;
    return true;
  }
}

LockOutcome holder(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return Busy{};
  bool unsupported = false;
  if (!try_lock(fd.get(), true, &unsupported)) return Busy{};
  if (unsupported) return LockUnsupported{};
  if (!names(path, fd.get())) return Busy{};
  return Held{std::move(fd)};
}

void downgrade(int fd) {
  (void)::flock(fd, LOCK_UN);
  while (::flock(fd, LOCK_SH) != 0) {
    if (errno == EINTR) continue;
    lock_unsupported(std::error_code(errno, std::generic_category()));
    return;
  }
}

void lock_unsupported(std::error_code code) {
  if (g_warned.exchange(true)) return;
  emit(Level::kWarn,
       "QVAF cache: cannot lock files here; another node process sharing the cache dir may "
       "delete what this one uses",
       {{"kind", code.message()}});
}

bool lock_warning_emitted() { return g_warned.load(); }

std::optional<std::chrono::system_clock::time_point> mtime_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  auto d = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
}

bool is_abandoned(std::chrono::system_clock::time_point mtime,
                  std::chrono::system_clock::time_point now) {
  if (mtime > now) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - mtime) >= kAbandonedAfter;
}

bool still_stale(int fd, std::chrono::system_clock::time_point now) {
  auto m = mtime_of_fd(fd);
  return m && is_abandoned(*m, now);
}

}  // namespace quorvane::node::checkpoint
