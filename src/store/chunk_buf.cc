#include "store/chunk_buf.h"

#include <sys/mman.h>

#include <cerrno>

namespace quorvane::store {

ChunkBuf& ChunkBuf::operator=(ChunkBuf&& o) noexcept {
  if (this != &o) {
    if (data_) ::munmap(data_, len_);
    data_ = std::exchange(o.data_, nullptr);
    len_ = std::exchange(o.len_, 0);
  }
  return *this;
}

ChunkBuf::~ChunkBuf() {
  if (data_) ::munmap(data_, len_);
}

namespace {
std::expected<ChunkBuf, std::error_code> map(int fd, size_t len, int flags) {
  ChunkBuf out;
  if (len == 0) return out;
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, flags, fd, 0);
  if (p == MAP_FAILED) return std::unexpected(std::error_code(errno, std::system_category()));
  return ChunkBuf::adopt(static_cast<uint8_t*>(p), len);
}
}  // namespace

std::expected<ChunkBuf, std::error_code> ChunkBuf::map_file(int fd, size_t len) {
  return map(fd, len, MAP_SHARED);
}

std::expected<ChunkBuf, std::error_code> ChunkBuf::anonymous(size_t len) {
  return map(-1, len, MAP_PRIVATE | MAP_ANONYMOUS);
}

ChunkBuf ChunkBuf::adopt(uint8_t* data, size_t len) {
  ChunkBuf b;
  b.data_ = data;
  b.len_ = len;
  return b;
}

}  // namespace quorvane::store
