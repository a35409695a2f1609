// ShardStreamError: every failure of the serving-chunk machinery (planning,
// encoding, parsing and assembling chunk payloads, digesting chunks, the
// sealed stream file), and PartFault, what is wrong with one part or tensor.
// Plain values with full-sentence texts; callers test the kind, never the text.
//
//   ShardStreamError e = ShardStreamError::Part{3, 0, "w", PartFault::Gap{10, 12}};
//   e.message();  // "shard stream block 3 chunk 0: tensor `w`: rows from 12 leave a gap after row
//   10"
//
// Fields documented as "static text" must point at storage that outlives the
// error (string literals).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvane::backend {

struct PartFault {
  struct Gap {
    uint64_t expected = 0;
    uint64_t row_start = 0;
  };
  struct Overlap {
    uint64_t expected = 0;
    uint64_t row_start = 0;
  };
  struct OutOfOrder {
    uint64_t row = 0;
  };
  struct Incomplete {
    uint64_t covered = 0;
    uint64_t rows = 0;
  };
  struct Mismatch {};
  struct RowRange {
    uint64_t row_start = 0;
    uint64_t row_end = 0;
    uint64_t rows = 0;
  };
  struct Misaligned {
    uint64_t row = 0;
  };
  struct DataLength {
    uint64_t expected = 0;
    uint64_t actual = 0;
  };
  struct Shape {};

  using Value = std::variant<Gap, Overlap, OutOfOrder, Incomplete, Mismatch, RowRange, Misaligned,
                             DataLength, Shape>;
  Value value;

  template <class V>
  requires std::is_constructible_v<Value, V&&> PartFault(
      V&& v)  // NOLINT(google-explicit-constructor)
      : value(std::forward<V>(v)) {}

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  std::string message() const;
  std::string debug() const;
};

class ShardStreamError {
 public:
  struct UnsupportedFormat {
    std::array<uint8_t, 4> magic{};
  };
  struct Truncated {
    std::string_view what;  // static text
  };
  struct Io {
    std::string_view op;  // static text: "read" or "write"
    std::string reason;
  };
  struct Empty {};
  struct BlockCount {
    uint64_t declared = 0;
    uint64_t expected = 0;
  };
  struct OutOfSequence {
    uint64_t frame = 0, block = 0, chunk_index = 0, expected_block = 0, expected_chunk = 0;
  };
  struct ChunkCount {
    uint64_t block = 0, chunk_index = 0, chunk_count = 0, expected = 0;
  };
  struct MissingChunk {
    uint64_t block = 0, chunk_index = 0;
  };
  struct FrameTotal {
    uint64_t declared = 0, needed = 0;
  };
  struct FrameTooLarge {
    uint64_t block = 0, chunk_index = 0, len = 0, cap = 0;
  };
  struct ChunkTooLarge {
    uint64_t block = 0, chunk_index = 0, len = 0, budget = 0;
  };
  struct FrameOpen {
    uint64_t block = 0, chunk_index = 0;
    std::string reason;
  };
  struct FrameSeal {
    uint64_t block = 0, chunk_index = 0;
    std::string reason;
  };
  struct TrailingBytes {};
  struct Payload {
    uint64_t block = 0, chunk_index = 0;
    std::string_view what;  // static text
  };
  struct UnknownPayloadKind {
    uint64_t block = 0, chunk_index = 0;
    uint8_t tag = 0;
  };
  struct UnknownQuantScheme {
    uint64_t block = 0, chunk_index = 0;
    uint8_t tag = 0;
  };
  struct Part {
    uint64_t block = 0, chunk_index = 0;
    std::string tensor;
    PartFault fault;
  };
  struct UnsupportedPayload {
    uint64_t block = 0;
    std::string tensor;
    std::string_view kind;  // static text: "raw"
  };
  struct InvalidTensor {
    uint64_t block = 0;
    std::string tensor;
    PartFault fault;
  };
  struct TensorExceedsBudget {
    uint64_t block = 0;
    std::string tensor;
    uint64_t budget = 0;
  };
  struct LengthOverflow {
    std::string_view what;  // static text
  };
  struct OutOfMemory {
    uint64_t bytes = 0;
  };
  struct LayoutMismatch {
    uint64_t block = 0;
  };

  using Value = std::variant<UnsupportedFormat, Truncated, Io, Empty, BlockCount, OutOfSequence,
                             ChunkCount, MissingChunk, FrameTotal, FrameTooLarge, ChunkTooLarge,
                             FrameOpen, FrameSeal, TrailingBytes, Payload, UnknownPayloadKind,
                             UnknownQuantScheme, Part, UnsupportedPayload, InvalidTensor,
                             TensorExceedsBudget, LengthOverflow, OutOfMemory, LayoutMismatch>;

  template <class V>
  requires std::is_constructible_v<Value, V&&> ShardStreamError(V&& v)  // NOLINT
      : value_(std::forward<V>(v)) {}

  const Value& value() const { return value_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }

  std::string message() const;
  // Variant and field names: `Part { block: 3, chunk_index: 0, tensor: "w", fault: Gap { ... } }`.
  std::string debug() const;

 private:
  Value value_;
};

// The stream format this build reads.
inline constexpr std::array<uint8_t, 4> kShardStreamMagic = {'O', 'S', 'S', '2'};

// Bytes 33..126 as ASCII, every other byte as "\xNN" (lowercase hex).
std::string show_magic(const std::array<uint8_t, 4>& magic);

// An input failure of the stream reader: an unexpected end of file, or any
// other failure with its text.
struct InputFailure {
  bool unexpected_eof = false;
  std::string text;
};

// End of file -> Truncated{what}; anything else -> Io{op, text}.
ShardStreamError read_error(std::string_view op, std::string_view what, InputFailure failure);

}  // namespace quorvane::backend
