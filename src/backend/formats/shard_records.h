// The in-memory records every weight format moves: a named tensor
// (`NamedTensor`), one block's ordered list of them (`BlockParams`), the
// payload kinds, the lookups stage loaders use, the tied language-model head,
// tower shard splitting and the load-poison state of a stage.
//
//   BlockParams b;
//   b.tensors.push_back(NamedTensor::make("tok_embed", {3, 2}, {1, 2, 3, 4, 5, 6}));
//   auto e = b.require("tok_embed");         // const NamedTensor* or BackendError
//   auto vals = (*e)->dense();               // std::span<const float>
//   tie_head(head, b);                       // appends "lm_head.w" [2, 3]
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "backend/error/backend_error.h"
#include "backend/formats/quant_scheme.h"

namespace quorvane::backend {

// Element type of a backend-native raw blob. Tag = declaration index.
enum class RawDtype : uint8_t {
  kU8 = 0,
  kU16 = 1,
  kU32 = 2,
  kI8 = 3,
  kI32 = 4,
  kF16 = 5,
  kBf16 = 6,
  kF32 = 7,
  kF8E4M3 = 8,
  kF8E5M2 = 9,
  kF8E8M0 = 10,
};

// "U8", "U16", ... "F8E8M0".
std::string_view raw_dtype_name(RawDtype d);

// A read-only byte region shared by reference count: the map of a whole file,
// or an anonymous map a loader filled and then sealed. Subclasses own the
// mapping and release it in their destructor.
class ByteMap {
 public:
  virtual ~ByteMap() = default;
  virtual std::span<const uint8_t> bytes() const = 0;
};

// A ByteMap over an owned buffer (for loaders that read rather than map).
class OwnedByteMap final : public ByteMap {
 public:
  explicit OwnedByteMap(std::vector<uint8_t> data) : data_(std::move(data)) {}
  std::span<const uint8_t> bytes() const override { return data_; }

 private:
  std::vector<uint8_t> data_;
};

// The bytes of a quantised or raw payload: an owned buffer, or a window
// (offset, length) into a shared read-only map.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::vector<uint8_t> owned) : owned_(std::move(owned)) {}
  // A window into `map`. A window not wholly inside the map is a programming
  // error and stops the program.
  static Bytes window(std::shared_ptr<const ByteMap> map, size_t offset, size_t length);

  std::span<const uint8_t> as_slice() const;
  size_t size() const { return map_ ? length_ : owned_.size(); }
  bool is_window() const { return map_ != nullptr; }

 private:
  std::vector<uint8_t> owned_;
  std::shared_ptr<const ByteMap> map_;
  size_t offset_ = 0;
  size_t length_ = 0;
};

struct QuantBlob {
  Bytes bytes;
  uint32_t n = 0;  // logical values, = product of the shape
  QuantScheme scheme = QuantScheme::kQ8_0;
};

struct RawBlob {
  Bytes bytes;
  RawDtype dtype = RawDtype::kU8;
};

// Dense values (row-major, exactly the product of the shape), a quantised
// blob or a backend-native raw blob.
using TensorPayload = std::variant<std::vector<float>, QuantBlob, RawBlob>;

// The kind of a payload without its data.
struct PayloadKind {
  struct Dense {
    bool operator==(const Dense&) const = default;
  };
  struct Quant {
    QuantScheme scheme;
    bool operator==(const Quant&) const = default;
  };
  struct Raw {
    RawDtype dtype;
    bool operator==(const Raw&) const = default;
  };
  std::variant<Dense, Quant, Raw> value;

  bool operator==(const PayloadKind&) const = default;
  // "Dense", "Quant(Q8_0)", "Raw(U32)".
  std::string debug() const;
};

// A tensor's description without its data.
struct TensorLayout {
  std::string name;
  std::vector<uint32_t> shape;
  PayloadKind kind;
};

struct NamedTensor {
  std::string name;
  std::vector<uint32_t> shape;  // outermost first; empty = scalar
  TensorPayload payload;

  // A Dense tensor. The value count is not checked here; decoders check it.
  static NamedTensor make(std::string_view name, std::vector<uint32_t> shape,
                          std::vector<float> values);

  // The dense values; a Quant or Raw payload is refused with
  // "tensor `<name>` requires dense f32, got quantized|raw payload".
  std::expected<std::span<const float>, BackendError> dense() const;
  std::expected<std::vector<float>, BackendError> into_dense() &&;
  PayloadKind kind() const;
  TensorLayout layout() const;
};

struct BlockParams {
  std::vector<NamedTensor> tensors;

  // The first tensor whose name equals `name` byte for byte.
  const NamedTensor* get(std::string_view name) const;
  // Like get; a missing name is "shard block missing tensor `x` (has: ["a", "b"])".
  std::expected<const NamedTensor*, BackendError> require(std::string_view name) const;
  std::vector<TensorLayout> layout() const;
  void push_raw(std::string_view name, std::vector<uint32_t> shape, RawBlob blob);
};

// A vision or audio tower: its non-repeated stem block and its layer blocks.
struct VisionParams {
  BlockParams stem;
  std::vector<BlockParams> layers;
};
struct AudioParams {
  BlockParams stem;
  std::vector<BlockParams> layers;
};

// Weight-load state of a stage: clear, torn by a failed in-place load, or
// overflowed by an update that wrote a non-finite value.
class LoadPoison {
 public:
  struct Clear {};
  struct Torn {
    std::string message;
  };
  struct Overflowed {
    std::string_view op;  // static text
  };

  bool is_clear() const { return std::holds_alternative<Clear>(state_); }
  const std::variant<Clear, Torn, Overflowed>& state() const { return state_; }
  void clear() { state_ = Clear{}; }
  void overflowed(std::string_view op) { state_ = Overflowed{op}; }
  // Records "<what>: <error's text>" (replacing any earlier state) and hands
  // the error back unchanged for the failing load to return.
  BackendError torn(std::string_view what, BackendError error);

 private:
  std::variant<Clear, Torn, Overflowed> state_ = Clear{};
};

// The head layouts plus a Dense "lm_head.w" [d1, d0] for a "tok_embed"
// [d0, d1] of the embedding block, unless the head already has "lm_head.w"
// or there is no two-dimensional "tok_embed".
std::vector<TensorLayout> tied_head_layout(std::vector<TensorLayout> head,
                                           const std::vector<TensorLayout>& embedding);

// Appends the transposed embedding as "lm_head.w" to `head` under the same
// conditions. The embedding must be Dense with d0 x d1 values; on error the
// head is unchanged.
std::expected<void, BackendError> tie_head(BlockParams& head, const BlockParams& embedding);

// (stem, layers) of a decoded tower shard; `what` ("vision", "audio") names
// the tower in the empty-list error "<what> shard has no blocks".
std::expected<std::pair<BlockParams, std::vector<BlockParams>>, BackendError> split_tower_blocks(
    std::vector<BlockParams> blocks, std::string_view what);

// The inverse of split_tower_blocks: the stem, then the layers, as copies.
std::vector<BlockParams> flatten_tower_blocks(const BlockParams& stem,
                                              const std::vector<BlockParams>& layers);

}  // namespace quorvane::backend
