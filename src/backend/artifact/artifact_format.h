// The serving artifact file ("QVA1", version 3): one file holding a model's
// (or a block range's) tensors in the byte form the serving stages use.
//
//   "QVA1" | version u32 | H u32 | header (JSON, H bytes) | data (aligned
//   tensors, zero padding) | index (entries) | D u64 | blocks u32 |
//   entries u32 | "QVA1" | BLAKE3 of everything before it (32 bytes)
//
// Index entry: block u32 | name length u32 | name | kind tag u8 | rank u32 |
// dims u32 each | data offset u64 | data length u64. Kind tags: 0 Dense,
// 1 + scheme tag for Quant, 16 + element type tag for Raw. Dense and the
// 64-value quant schemes align to 64 bytes, Bf16 and raw blobs to 16 KiB.
//
//   auto layout = parse_layout(size, read);   // Layout or Fault
//   auto t = entry.tensor(bytes);             // NamedTensor or BackendError
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "backend/error/backend_error.h"
#include "backend/formats/shard_records.h"

namespace quorvane::backend::artifact {

inline constexpr std::array<uint8_t, 4> kMagic = {'Q', 'V', 'A', '1'};
inline constexpr uint32_t kVersion = 3;
inline constexpr uint32_t kHeaderCap = 16777216;
inline constexpr uint64_t kIndexCap = 268435456;
inline constexpr uint32_t kBlockCap = 1048576;
inline constexpr uint64_t kTrailerLen = 20;
inline constexpr uint64_t kHashLen = 32;
inline constexpr uint64_t kMinSize = 64;
inline constexpr uint64_t kDenseAlign = 64;
inline constexpr uint64_t kBlobAlign = 16384;

// The kind tag of a payload kind, the kind of a tag (nullopt for an unknown
// tag), and a tag's data alignment (0 for an unknown tag).
uint8_t kind_tag(const PayloadKind& kind);
std::optional<PayloadKind> kind_of_tag(uint8_t tag);
uint64_t tag_alignment(uint8_t tag);
// Bytes per element of a raw type.
uint64_t raw_elem_size(RawDtype d);

// One index entry: a tensor's place in the file.
struct Entry {
  std::string name;
  std::vector<uint32_t> shape;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t block = 0;
  PayloadKind kind;

  // Appends the entry's byte form. Refuses a name of 2^32 bytes or more
  // ("artifact write: tensor name of N B") and a rank of 2^32 or more.
  std::expected<void, BackendError> write(std::vector<uint8_t>& out) const;
  // Decodes one entry at `cursor`, advancing it; the texts of short or
  // malformed entries ("artifact: truncated u32", ...).
  static std::expected<Entry, BackendError> read(std::span<const uint8_t> index, size_t& cursor);
  // The tensor of this entry over its data bytes, checked against the shape
  // and kind. Quant and Raw payloads take `bytes` as given (a window or owned).
  std::expected<NamedTensor, BackendError> tensor(Bytes bytes) const;
};

// The little-endian number at the cursor, advancing it; "artifact:
// truncated u32|u64" when the bytes run out.
std::expected<uint32_t, BackendError> rd_u32(std::span<const uint8_t> bytes, size_t& cursor);
std::expected<uint64_t, BackendError> rd_u64(std::span<const uint8_t> bytes, size_t& cursor);

// Why a file's layout was refused.
struct Fault {
  enum class Kind : uint8_t { kNotArtifact, kVersion, kStructure };
  Kind kind = Kind::kStructure;
  std::string message;   // not-an-artifact and structure texts
  uint32_t version = 0;  // the version found, for kVersion

  static Fault not_artifact(std::string m) { return {Kind::kNotArtifact, std::move(m), 0}; }
  static Fault other_version(uint32_t v) { return {Kind::kVersion, {}, v}; }
  static Fault structure(std::string m) { return {Kind::kStructure, std::move(m), 0}; }
};

struct Layout {
  std::string header;
  std::vector<Entry> entries;  // index order
  std::vector<uint8_t> index;
  std::array<uint8_t, kTrailerLen> trailer{};
  uint32_t blocks = 0;
  uint64_t index_offset = 0;
};

// Reads `length` bytes at `offset`. The span must stay valid until the next
// call (or the end of parse_layout).
using ReadAt =
    std::function<std::expected<std::span<const uint8_t>, Fault>(uint64_t offset, uint64_t length)>;

// Reads and checks the layout of a file of `size` bytes, refusing it at the
// first fault in the documented order. The content hash is not checked here.
std::expected<Layout, Fault> parse_layout(uint64_t size, const ReadAt& read);

// The first block whose entries appear again after another block's, walking
// `entries` in the order given.
std::optional<uint32_t> interleaved_block(std::span<const Entry> entries);

// Entry indices ordered by (offset, length), ties in the given order.
std::vector<size_t> file_order(std::span<const Entry> entries);

}  // namespace quorvane::backend::artifact
