// Advisory whole-file locks (flock) shared by the node processes of one
// machine that use the same cache and staging directories, and the
// staleness test for leftover files.
//
//   auto h = holder(path);                       // exclusive, never waits
//   if (auto* f = std::get_if<Held>(&h)) { ... unlink(path) ... }   // closing releases
#pragma once

#include <chrono>
#include <filesystem>
#include <system_error>
#include <variant>

#include "store/local_disk_store.h"

namespace quorvane::node::checkpoint {

using store::UniqueFd;

// Leftover partial entries and staging files count as abandoned this long
// after their last modification.
inline constexpr std::chrono::seconds kAbandonedAfter{600};

struct Held {
  UniqueFd file;  // this process holds an exclusive lock on it
};
struct Busy {};
struct LockUnsupported {};
using LockOutcome = std::variant<Held, Busy, LockUnsupported>;

// Opens the existing file read-only and takes an exclusive lock without
// waiting. Busy when it cannot be opened, another holder has a lock, or the
// path no longer names the opened file; LockUnsupported (reported once per
// process) when the file system refuses locks.
LockOutcome holder(const std::filesystem::path& path);

// Whether `path` (not following a final symbolic link) is still the open file.
bool names(const std::filesystem::path& path, int fd);

// Releases the exclusive lock and waits for a shared one (not atomic).
void downgrade(int fd);

// Takes an exclusive (or shared) lock without waiting: true when taken;
// false when another holder has it; LockUnsupported is reported through
// lock_unsupported and answered as taken-without-lock (`*unsupported` set).
bool try_lock(int fd, bool exclusive, bool* unsupported);

// Warns once per process: "QVAF cache: cannot lock files here; another node
// process sharing the cache dir may delete what this one uses" (field kind).
void lock_unsupported(std::error_code code);
// Whether the warning was emitted (for tests).
bool lock_warning_emitted();

// True when the open file was last modified at least 600 whole seconds
// before `now`; false when its time cannot be read or lies after `now`.
bool still_stale(int fd, std::chrono::system_clock::time_point now);

// The modification time of an open file or a path (not followed).
std::optional<std::chrono::system_clock::time_point> mtime_of_fd(int fd);

// Whether a modification time is at least 600 s before `now`.
bool is_abandoned(std::chrono::system_clock::time_point mtime,
                  std::chrono::system_clock::time_point now);

}  // namespace quorvane::node::checkpoint
