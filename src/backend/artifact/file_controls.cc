#include "backend/artifact/file_controls.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quorvane::backend::artifact::file_controls {

std::error_code set_no_cache(int fd) {
  int rc = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  if (rc != 0) return {rc, std::system_category()};
  return {};
}

void drop_cached(int fd, uint64_t offset, uint64_t length) {
  (void)::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                        POSIX_FADV_DONTNEED);
}

std::error_code full_sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return {errno, std::system_category()};
  }
  return {};
}

}  // namespace quorvane::backend::artifact::file_controls
