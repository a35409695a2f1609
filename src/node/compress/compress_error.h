// CompressError: why a tensor codec refused to encode or decode, with the
// texts peers and logs show.
//
//   auto bytes = compress::encode(cfg, {2, 3}, values);
//   if (!bytes && bytes.error().kind == CompressError::Kind::kInputLength) ...
//   log(bytes.error().message());  // "input length 5 ≠ batch*hidden 6"
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::compress {

// The element cap of every tensor and sketch: 2^28.
inline constexpr uint64_t kMaxElements = uint64_t{1} << 28;

struct CompressError {
  enum class Kind : uint8_t {
    kBadRank,        // a = rank, b = hidden
    kInputLength,    // a = expected, b = got
    kEncodedLength,  // a = expected, b = got
    kBadShape,       // shape
    kTooLarge,       // a = count, b = cap
    kOddByteLength,  // a = length
    kQuantLength,    // a = expected, b = got, c = codes
    kBadScale,
    kOverflow,  // a = non-finite count, b = total count
    kFpMode,    // a = the control register
  };
  Kind kind = Kind::kBadShape;
  uint64_t a = 0, b = 0, c = 0;
  std::vector<uint32_t> shape;

  static CompressError bad_rank(uint32_t rank, uint32_t hidden) {
    return {Kind::kBadRank, rank, hidden, 0, {}};
  }
  static CompressError input_length(uint64_t expected, uint64_t got) {
    return {Kind::kInputLength, expected, got, 0, {}};
  }
  static CompressError encoded_length(uint64_t expected, uint64_t got) {
    return {Kind::kEncodedLength, expected, got, 0, {}};
  }
  static CompressError bad_shape(std::vector<uint32_t> shape) {
    return {Kind::kBadShape, 0, 0, 0, std::move(shape)};
  }
  static CompressError too_large(uint64_t count, uint64_t cap) {
    return {Kind::kTooLarge, count, cap, 0, {}};
  }
  static CompressError odd_byte_length(uint64_t length) {
    return {Kind::kOddByteLength, length, 0, 0, {}};
  }
  static CompressError quant_length(uint64_t expected, uint64_t got, uint64_t codes) {
    return {Kind::kQuantLength, expected, got, codes, {}};
  }
  static CompressError bad_scale() { return {Kind::kBadScale, 0, 0, 0, {}}; }
  static CompressError overflow(uint64_t non_finite, uint64_t total) {
    return {Kind::kOverflow, non_finite, total, 0, {}};
  }
  static CompressError fp_mode(uint64_t reg) { return {Kind::kFpMode, reg, 0, 0, {}}; }

  std::string message() const;
  bool operator==(const CompressError&) const = default;
};

}  // namespace quorvane::compress
