// The file controls an artifact publish and the streaming reader need, behind
// one seam: keeping a file's data out of the page cache (macOS F_NOCACHE)
// and a full synchronisation to the storage device (macOS F_FULLFSYNC).
// On Linux the first is a posix_fadvise(DONTNEED) hint at open and after
// each written or read range, the second fsync(2).
#pragma once

#include <cstdint>
#include <system_error>

namespace quorvane::backend::artifact::file_controls {

// Asks the OS not to keep this file's data cached. Failure: the OS error.
std::error_code set_no_cache(int fd);
// Drops cached pages of [offset, offset + length) once they are written or
// read; a hint, never an error.
void drop_cached(int fd, uint64_t offset, uint64_t length);
// Flushes the file (or directory) to the device, retrying while interrupted.
std::error_code full_sync(int fd);

}  // namespace quorvane::backend::artifact::file_controls
