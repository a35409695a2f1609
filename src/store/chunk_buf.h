// ChunkBuf: a writable memory mapping (the staging file of one serving or
// adapter chunk) that a frame fetch writes into. Unmapped when dropped.
//
//   auto buf = ChunkBuf::map_file(fd, len);   // or ChunkBuf::anonymous(len)
//   buf->bytes()[0] = 1;
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <system_error>
#include <utility>

namespace quorvane::store {

class ChunkBuf {
 public:
  ChunkBuf() = default;
  ChunkBuf(ChunkBuf&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), len_(std::exchange(o.len_, 0)) {}
  ChunkBuf& operator=(ChunkBuf&& o) noexcept;
  ~ChunkBuf();

  // A shared mapping of the first `len` bytes of `fd` (opened read-write).
  static std::expected<ChunkBuf, std::error_code> map_file(int fd, size_t len);
  // A private anonymous mapping of `len` zero bytes.
  static std::expected<ChunkBuf, std::error_code> anonymous(size_t len);

  // Takes ownership of a mapping made with mmap.
  static ChunkBuf adopt(uint8_t* data, size_t len);

  std::span<uint8_t> bytes() const { return {data_, len_}; }
  size_t size() const { return len_; }

 private:
  uint8_t* data_ = nullptr;
  size_t len_ = 0;
};

}  // namespace quorvane::store
