#include "node/compress/compress_error.h"

#include <fmt/format.h>

namespace quorvane::compress {

std::string CompressError::message() const {
  switch (kind) {
    case Kind::kBadRank:
      return fmt::format("rank {} must be > 0 and ≤ hidden_dim {}", a, b);
    case Kind::kInputLength:
      return fmt::format("input length {} ≠ batch*hidden {}", b, a);
    case Kind::kEncodedLength:
      return fmt::format("encoded length {} ≠ batch*rank {}", b, a);
    case Kind::kBadShape: {
      std::string s = "shape must be [batch, hidden] (rank 2); got [";
      for (size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
      }
      return s + "]";
    }
    case Kind::kTooLarge:
      return fmt::format("tensor element count {} exceeds the {}-element cap (DoS guard)", a, b);
    case Kind::kOddByteLength:
      return fmt::format(
          "encoded byte length {} is not a multiple of 4 (little-endian f32 wire format)", a);
    case Kind::kQuantLength:
      return fmt::format("quantized payload length {} ≠ 4-byte scale + {} codes ({})", b, c, a);
    case Kind::kBadScale:
      return "quantized scale must be finite and non-negative";
    case Kind::kOverflow:
      return fmt::format(
          "encode of a finite input overflows f32 ({}/{} coded slots non-finite; 0 means decode "
          "would)",
          a, b);
    case Kind::kFpMode:
      return fmt::format(
          "the thread's floating-point mode is not the IEEE default (control register {:#x}): "
          "flush-to-zero, denormals-are-zero or a directed rounding mode would change the "
          "codec's bytes",
          a);
  }
  return "unknown compression error";
}

}  // namespace quorvane::compress
