// CompressionConfig: how tensors exchanged between nodes are compressed —
// the codec, the projection rank and seed of ColumnSpaceV1, and the element
// type. 14 bytes in the binary encoding; in JSON all four keys are required:
//
//   {"codec": "column_space_v1", "rank": 8, "dtype": "bf16", "seed": 42}
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/vocab.h"
#include "wire/record.h"

namespace quorvane::protocol {

enum class CompressionCodec : uint8_t {
  // The tensor's 32-bit floats, uncompressed.
  kNone,
  // Projection of the tensor's columns onto `rank` random directions drawn
  // from a Gaussian matrix generated from `seed`.
  kColumnSpaceV1,
  // 8-bit integer quantisation.
  kQuantInt8,
};
constexpr auto wire_enum(CompressionCodec) {
  return wire::enumeration("CompressionCodec", wire::alt("None", "none"),
                           wire::alt("ColumnSpaceV1", "column_space_v1"),
                           wire::alt("QuantInt8", "quant_int8"));
}

struct CompressionConfig {
  CompressionCodec codec = CompressionCodec::kNone;
  uint32_t rank = 0;
  TensorDtype dtype = TensorDtype::kFp32;
  uint64_t seed = 0;

  using C = CompressionConfig;
  static constexpr std::string_view kName = "CompressionConfig";
  static constexpr auto kFields =
      wire::fields(wire::field("codec", &C::codec), wire::field("rank", &C::rank),
                   wire::field("dtype", &C::dtype), wire::field("seed", &C::seed));
  bool operator==(const CompressionConfig&) const = default;
};

}  // namespace quorvane::protocol
