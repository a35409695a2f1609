// The flush to stable storage, the one place the persistence code asks the
// operating system to make written bytes durable. Linux has no separate
// "full" flush: fsync and fdatasync both empty the device's write cache.
//
// Tests count the flushes and fail chosen ones through the seam:
//
//   set_sync_hook_for_testing(+[](int, SyncKind, void*) -> int { return EIO; }, nullptr);
#pragma once

#include <cstdint>

namespace quorvane::coordinator {

enum class SyncKind : uint8_t {
  kData,       // a file's data and its size (fdatasync): log appends
  kFull,       // a file's data and metadata (fsync): whole-file writes
  kDirectory,  // a directory's entries (fsync of the directory)
};

// Flushes `fd`, repeating a call interrupted by a signal. Returns 0 or errno.
int sync_fd(int fd, SyncKind kind);

// Flushes of every kind made since the process started (including those a
// test hook failed).
uint64_t sync_count();

// Test seam: while set, every flush calls `hook` first; a non-zero result is
// returned as the flush's errno and the real flush is skipped. nullptr
// restores the plain behaviour.
using SyncHook = int (*)(int fd, SyncKind kind, void* ctx);
void set_sync_hook_for_testing(SyncHook hook, void* ctx);

}  // namespace quorvane::coordinator
