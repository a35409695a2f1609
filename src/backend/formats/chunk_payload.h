// Serving chunks: one block's tensors cut into self-describing payloads of
// bounded size. The plan is a pure function of the block's tensor layouts,
// the block index and the budget, so every side cuts a block identically
// without exchanging it.
//
//   auto plan = partition_layout(block.layout(), 3, kChunkBudget);     // list of ChunkPlan
//   auto bytes = encode_chunk(block, 3, (*plan)[0]);                   // one payload
//   BlockAssembler a;
//   a.push_chunk(3, 0, *bytes);  ...  auto rebuilt = a.finish_block(3, last);
//
// Chunk payload (u64 little-endian): part count P, then P parts:
//   kind (0 dense f32, 1 quantised) [scheme if 1] | name length | name | rank |
//   dims (u64 each) | row start | row end | data length L | L data bytes
// A part starting at row 0 of an Iq2Xxs tensor carries its 4100-byte prefix.
//
// Every count, offset and length read from a payload is checked against the
// bytes present before anything is allocated for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/formats/quant_scheme.h"
#include "backend/formats/shard_records.h"
#include "backend/formats/shard_stream_error.h"

namespace quorvane::backend {

// The one chunk budget of the system: 256 MiB.
inline constexpr uint64_t kChunkBudget = 268435456;
// Geometry kind of dense f32 tensors (quantised ones use their scheme tag).
inline constexpr uint8_t kDenseKind = 255;

// Row geometry: the first dimension counts rows, the rest make one row.
struct Geometry {
  uint64_t rows = 0;
  uint64_t row_len = 0;  // values per row
  uint64_t total = 0;    // rows x row_len
  uint64_t prefix = 0;   // 4100 for Iq2Xxs, else 0
  uint8_t kind = kDenseKind;

  // The geometry of these dimensions under `kind`, or nullopt when a
  // dimension exceeds 32 bits, a product overflows, the total does not suit
  // the kind, or the encoded length overflows.
  static std::optional<Geometry> of(std::span<const uint64_t> dims, uint8_t kind);

  // Bytes of rows [a, b): the prefix when a = 0, then the encoded rows;
  // nullopt on overflow.
  std::optional<uint64_t> data_len(uint64_t a, uint64_t b) const;
  // RowRange unless a < b <= rows (or [0, 0) of a zero-row tensor);
  // Misaligned when a quantised split falls inside a block.
  std::expected<void, PartFault> check_rows(uint64_t a, uint64_t b) const;
  // The fewest rows that fill whole quantisation blocks.
  uint64_t row_unit() const;
  bool is_dense() const { return kind == kDenseKind; }
};

// The geometry of a layout: UnsupportedPayload for raw tensors,
// InvalidTensor{Shape} when none exists.
std::expected<Geometry, ShardStreamError> layout_geometry(const TensorLayout& layout,
                                                          uint64_t block);

struct ChunkPlan {
  struct Part {
    uint64_t row_start = 0;
    uint64_t row_end = 0;
    size_t tensor = 0;  // index within the block
    bool operator==(const Part&) const = default;
  };
  std::vector<Part> parts;
  uint64_t size = 8;  // exact byte length of the payload
};

// The plan of a block: its tensors in order, whole where they fit, split by
// rows where they do not.
std::expected<std::vector<ChunkPlan>, ShardStreamError> partition_layout(
    std::span<const TensorLayout> layouts, uint64_t block, uint64_t budget);

// A run of one tensor's encoded data: offset within that data and length.
struct DataRun {
  size_t tensor = 0;
  uint64_t offset = 0;
  uint64_t len = 0;
  bool operator==(const DataRun&) const = default;
};

// One contiguous run of a chunk's bytes: owned bytes (part count, part
// headers) or a data run.
using Piece = std::variant<std::vector<uint8_t>, DataRun>;

// The pieces of one chunk, in payload order.
std::expected<std::vector<Piece>, ShardStreamError> chunk_pieces(
    std::span<const TensorLayout> layouts, uint64_t block, const ChunkPlan& plan);

// Every tensor can be carried: no raw payloads, a geometry exists, a
// quantised element count equals the shape's product, and the payload holds
// exactly the geometry's bytes.
std::expected<void, ShardStreamError> check_payloads(const BlockParams& params, uint64_t block);

// Streams one chunk's payload to `sink` in order without materialising it
// (dense values are handed over in place: their bytes are the encoding).
std::expected<void, ShardStreamError> stream_chunk(
    const BlockParams& params, uint64_t block, const ChunkPlan& plan,
    const std::function<void(std::span<const uint8_t>)>& sink);

// The payload of one chunk, allocated once at the plan's size.
std::expected<std::vector<uint8_t>, ShardStreamError> encode_chunk(const BlockParams& params,
                                                                   uint64_t block,
                                                                   const ChunkPlan& plan);

// One parsed part; `name` and the data range point into the payload.
struct PartView {
  std::string_view name;
  std::vector<uint64_t> dims;
  uint8_t kind = kDenseKind;  // scheme tag, or kDenseKind
  Geometry geometry;
  uint64_t row_start = 0;
  uint64_t row_end = 0;
  size_t data_start = 0;
  size_t data_end = 0;
};

// Parses and checks the part at `cursor`, advancing it.
std::expected<PartView, ShardStreamError> part_view(uint64_t block, uint64_t chunk,
                                                    std::span<const uint8_t> bytes, size_t& cursor);

// Every part of a payload, in order.
std::expected<std::vector<PartView>, ShardStreamError> chunk_parts(uint64_t block, uint64_t chunk,
                                                                   std::span<const uint8_t> bytes);

// Rebuilds one block from its chunks received in order. After an error the
// assembler is in an unspecified state; discard it.
class BlockAssembler {
 public:
  std::expected<void, ShardStreamError> push_chunk(uint64_t block, uint64_t chunk,
                                                   std::span<const uint8_t> bytes);
  // The completed tensors; a tensor still open is Incomplete. Empties the assembler.
  std::expected<BlockParams, ShardStreamError> finish_block(uint64_t block, uint64_t chunk);

 private:
  struct OpenTensor {
    std::string name;
    std::vector<uint64_t> dims;
    uint8_t kind = kDenseKind;
    Geometry geometry;
    uint64_t covered = 0;
    std::vector<float> values;
    std::vector<uint8_t> bytes;

    NamedTensor close() &&;
  };

  std::vector<NamedTensor> done_;
  std::optional<OpenTensor> open_;
};

}  // namespace quorvane::backend
