// Staging: an owned host byte buffer sized once for a known total. Below
// 1 MiB it is a heap vector; from 1 MiB it is a private anonymous memory map
// of exactly the requested size, returned to the operating system when the
// buffer is dropped, so large adapter slices and artifact tensors never sit
// on the allocator's heap.
//
//   auto s = Staging::create(n);            // heap or mapped by size
//   s->append(bytes);                       // fills from the start
//   std::span<const uint8_t> b = s->bytes();   // the filled part only
//   auto map = std::move(*s).seal();        // read-only shared ByteMap
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "backend/formats/shard_records.h"

namespace quorvane::backend {

inline constexpr size_t kStagingMapThreshold = 1048576;

class Staging {
 public:
  // A buffer for `size` bytes: heap below 1 MiB, an anonymous map from
  // 1 MiB. The map's failure is the operating system's error.
  static std::expected<Staging, std::error_code> create(size_t size);
  // The adapter chunk protocol's buffer: as create, the error dropped.
  static std::optional<Staging> reserve(size_t total);

  Staging(Staging&& other) noexcept;
  Staging& operator=(Staging&& other) noexcept;
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging();

  // Copies `bytes` at the end. The heap form grows as needed; appending past
  // the mapped form's size is a programming error and stops the program.
  void append(std::span<const uint8_t> bytes);
  // Writable room at the fill point of a mapped buffer (empty for the heap
  // form) and the step that marks n of those bytes filled.
  std::span<uint8_t> spare();
  void advance(size_t n);

  bool is_mapped() const { return map_ != nullptr; }
  std::span<const uint8_t> bytes() const;
  size_t size() const { return is_mapped() ? fill_ : heap_.size(); }
  // The mapped size (or the heap capacity asked for).
  size_t capacity() const { return is_mapped() ? map_len_ : heap_.capacity(); }

  // The filled bytes as a read-only map shared by reference count: the heap
  // form moves its vector, the mapped form is made read-only in place.
  std::expected<std::shared_ptr<const ByteMap>, std::error_code> seal() &&;

 private:
  Staging() = default;
  void release();

  std::vector<uint8_t> heap_;
  uint8_t* map_ = nullptr;
  size_t map_len_ = 0;
  size_t fill_ = 0;
};

namespace staging::testing {
// Live mapped staging buffers and their bytes, process-wide; a buffer sealed
// into a ByteMap no longer counts.
extern std::atomic<int64_t> LIVE;
extern std::atomic<int64_t> LIVE_BYTES;
}  // namespace staging::testing

}  // namespace quorvane::backend
