// The shard stream file ("OSS2"): a stage's weights as one sealed frame per
// serving chunk, so a reader checks and rebuilds the stage block by block
// with memory bounded by one frame.
//
//   "OSS2" | stream id (16) | block count u64 | frame total u64 | frames
//   frame: block u64 | chunk index u64 | chunk count u64 | length u64 | sealed
//
// Each frame is the chunk payload sealed (crypto::seal_shard) with its frame
// identity as associated data: byte 1, then
// "oss-frame;v=2;object=K:O;stream=S;block=B;chunk=C/N". A frame opens only
// at its own position, in its own file, under its own object key.
//
//   FrameWriter w(put);  write_stream(w, key, id, blocks, dek);
//   ReaderSource src(read);  auto blocks = read_stream(src, key, first, end, dek);
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/formats/shard_records.h"
#include "backend/formats/shard_stream_error.h"

namespace quorvane::backend {

inline constexpr uint64_t kFrameCap = 268500992;
inline constexpr size_t kStreamHeaderLen = 36;
using StreamId = std::array<uint8_t, 16>;
using StreamKey = std::span<const uint8_t, 32>;

// Byte 1 followed by the frame's identity text.
std::vector<uint8_t> frame_identity(std::string_view object_key, const StreamId& stream,
                                    uint64_t block, uint64_t chunk, uint64_t count);

// Opens one sealed frame under its identity: FrameOpen with the opener's
// text, ChunkTooLarge for a payload above the chunk budget.
std::expected<std::vector<uint8_t>, ShardStreamError> open_chunk(
    std::string_view object_key, const StreamId& stream, uint64_t block, uint64_t chunk,
    uint64_t count, std::span<const uint8_t> sealed, StreamKey key);

// The writing side: every byte goes to `put`, which answers an error text on
// failure (Io "write").
class FrameWriter {
 public:
  using Put = std::function<std::expected<void, std::string>(std::span<const uint8_t>)>;
  explicit FrameWriter(Put put) : put_(std::move(put)) {}
  std::expected<void, ShardStreamError> put(std::span<const uint8_t> bytes);

 private:
  Put put_;
};

// One block to stream: its index in the model, its tensors and the layouts
// it was planned with.
struct StreamBlock {
  uint64_t index = 0;
  const BlockParams* params = nullptr;
  std::vector<TensorLayout> planned;
};

// Writes the header and every block's chunks as sealed frames, in order.
std::expected<void, ShardStreamError> write_stream(FrameWriter& out, std::string_view object_key,
                                                   const StreamId& stream,
                                                   std::span<const StreamBlock> blocks,
                                                   StreamKey key);

// The reading interface of a stream; each read names the field it reads.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::expected<void, ShardStreamError> fill(std::span<uint8_t> buf,
                                                     std::string_view what) = 0;
  std::expected<uint64_t, ShardStreamError> u64(std::string_view what);
  // Exactly n bytes into a buffer owned by the source, reused across frames.
  virtual std::expected<std::span<const uint8_t>, ShardStreamError> blob(uint64_t n) = 0;
  // The input must be exhausted: TrailingBytes otherwise.
  virtual std::expected<void, ShardStreamError> finish() = 0;
};

// A Source over a byte reader answering the count read (0 at the end) or an
// error text. The frame buffer grows only as bytes arrive, so a forged
// length costs memory no faster than the input delivers it.
class ReaderSource final : public Source {
 public:
  using Read = std::function<std::expected<size_t, std::string>(std::span<uint8_t>)>;
  explicit ReaderSource(Read read) : read_(std::move(read)) {}
  std::expected<void, ShardStreamError> fill(std::span<uint8_t> buf,
                                             std::string_view what) override;
  std::expected<std::span<const uint8_t>, ShardStreamError> blob(uint64_t n) override;
  std::expected<void, ShardStreamError> finish() override;

 private:
  Read read_;
  std::vector<uint8_t> buf_;
};

// Reads a stream expected to carry blocks [first, end) and rebuilds them.
std::expected<std::vector<BlockParams>, ShardStreamError> read_stream(Source& src,
                                                                      std::string_view object_key,
                                                                      uint64_t first, uint64_t end,
                                                                      StreamKey key);

}  // namespace quorvane::backend
