// The one chunk geometry of adapter transfers (8 MiB chunks, at most 1 GiB
// in all), the order rules every receiver applies to chunk headers, and the
// staging buffer a node fills from pushed chunks.
//
//   ChunkOrder order;                                  // one per registration
//   if (auto ok = order.admit(msg.chunk, msg.bytes.size(), 0); !ok) refuse(ok.error());
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/adapter_messages.h"

namespace quorvane::protocol {

inline constexpr uint64_t kAdapterChunkBytes = uint64_t{8} << 20;  // 8 MiB
inline constexpr uint64_t kMaxAdapterBytes = uint64_t{1} << 30;    // 1 GiB

// Chunks of a `total_bytes` adapter: 1 up to 8 MiB (an empty adapter is one
// empty chunk), else total / 8 MiB rounded up.
uint64_t adapter_chunk_count(uint64_t total_bytes);
// Bytes of chunk `index`: min(8 MiB, total - index * 8 MiB), 0 past the end.
uint64_t adapter_chunk_len(uint64_t total_bytes, uint64_t index);

struct ChunkError {
  enum class Kind : uint8_t {
    kTooLarge,      // total_bytes, bound
    kOutOfOrder,    // expected, got
    kInconsistent,  // index, count, total_bytes
    kLength,        // index, len, expected
    kIncomplete,    // received, count
    kUnbound,       // index
    kSeal,          // index
    kUnregistered,  // index
    kReserve,       // total_bytes
  };
  Kind kind = Kind::kTooLarge;
  uint64_t index = 0;
  uint64_t count = 0;
  uint64_t total_bytes = 0;
  uint64_t bound = 0;
  uint64_t expected = 0;
  uint64_t got = 0;  // kOutOfOrder: the index that came; kLength: the length
  uint64_t received = 0;

  static ChunkError too_large(uint64_t total, uint64_t bound);
  static ChunkError out_of_order(uint64_t expected, uint64_t got);
  static ChunkError inconsistent(uint64_t index, uint64_t count, uint64_t total);
  static ChunkError length(uint64_t index, uint64_t len, uint64_t expected);
  static ChunkError incomplete(uint64_t received, uint64_t count);
  static ChunkError unbound(uint64_t index);
  static ChunkError seal(uint64_t index);
  static ChunkError unregistered(uint64_t index);
  static ChunkError reserve(uint64_t total);

  // "adapter chunk 1 arrived where chunk 0 was due: a chunk was lost,
  // reordered or repeated", ...
  std::string message() const;
  // "OutOfOrder { expected: 0, got: 1 }"
  std::string debug() const;
  bool operator==(const ChunkError&) const = default;
};

// The order state of one chunked transfer.
class ChunkOrder {
 public:
  explicit ChunkOrder(uint64_t bound = kMaxAdapterBytes) : bound_(bound) {}

  // Admits the chunk with header `h` that came with `len` bytes, `overhead`
  // of them not the chunk's own (0 for a push, 56 for a sealed export
  // chunk). In order: OutOfOrder unless h.index is the next due; on the
  // first chunk TooLarge above the bound; Inconsistent when the header
  // disagrees with the first one, its count is not the geometry's, or its
  // index is past the last chunk; Length unless len is the geometry's
  // length plus overhead. On success the chunk is counted.
  std::expected<void, ChunkError> admit(const AdapterChunk& h, uint64_t len, uint64_t overhead);

  const std::optional<AdapterChunk>& header() const { return header_; }
  uint64_t bound() const { return bound_; }
  uint32_t accepted() const { return accepted_; }
  // True once every chunk of the fixed header has been accepted.
  bool complete() const { return header_ && accepted_ == header_->count; }

 private:
  std::optional<AdapterChunk> header_;
  uint64_t bound_;
  uint32_t accepted_ = 0;
};

// A staging buffer for a pushed adapter: reserve once, then append chunks.
class AdapterBuffer {
 public:
  virtual ~AdapterBuffer() = default;
  // Room for `total_bytes`; false when it cannot be had.
  virtual bool reserve(uint64_t total_bytes) = 0;
  virtual void append(std::span<const uint8_t> bytes) = 0;
};

// Host memory staging.
class HostAdapterBuffer final : public AdapterBuffer {
 public:
  bool reserve(uint64_t total_bytes) override;
  void append(std::span<const uint8_t> bytes) override;
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// The node's side of a push registration: checks each RegisterAdapter chunk
// in order, reserves a buffer on the first and appends every accepted one.
class AdapterPush {
 public:
  using MakeBuffer = std::function<std::unique_ptr<AdapterBuffer>()>;
  explicit AdapterPush(MakeBuffer make_buffer, uint64_t bound = kMaxAdapterBytes);

  // True when this chunk completed the adapter (take() it then). A chunk
  // with index above 0 for a registration not held is Unregistered; a
  // failure ends the registration.
  std::expected<bool, ChunkError> receive(const RegisterAdapter& msg);

  // The filled buffer of the completed registration; resets the state.
  std::unique_ptr<AdapterBuffer> take();

 private:
  void reset();
  MakeBuffer make_buffer_;
  uint64_t bound_;
  std::optional<uint64_t> registration_;
  ChunkOrder order_;
  std::unique_ptr<AdapterBuffer> buffer_;
};

}  // namespace quorvane::protocol
