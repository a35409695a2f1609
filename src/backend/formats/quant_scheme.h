// QuantScheme: the one-byte block encoding of a quantised weight payload, and
// the byte length of n values under it. Every weight format (portable shards,
// serving chunks, artifacts) sizes quantised payloads with `encoded_len`.
//
//   QuantScheme s = QuantScheme::kQ8_0;
//   std::optional<uint64_t> m = encoded_len(s, 64);   // 68
//   encoded_len(s, 33);                               // nullopt: not whole blocks
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane::backend {

// Tag = declaration index, as stored in shards and chunk payloads.
enum class QuantScheme : uint8_t { kQ2K = 0, kIq2Xxs = 1, kQ8_0 = 2, kBf16 = 3 };

inline constexpr uint8_t kLastQuantSchemeTag = 3;

// The scheme of a stored tag, or nullopt for a tag above 3.
std::optional<QuantScheme> quant_scheme_from_tag(uint8_t tag);

// "Q2K", "Iq2Xxs", "Q8_0", "Bf16".
std::string_view quant_scheme_name(QuantScheme s);

// Values covered by one block: 256, 256, 32, 1.
uint64_t quant_block_values(QuantScheme s);
// Bytes of one block: 84, 66, 34, 2.
uint64_t quant_block_bytes(QuantScheme s);
// Bytes in front of the blocks: 4100 for Iq2Xxs (its codebook), 0 otherwise.
uint64_t quant_prefix_bytes(QuantScheme s);

// The encoded length of n values: (n / values per block) x bytes per block +
// prefix. Nullopt when n is not a whole number of blocks or the arithmetic
// overflows 64 bits.
std::optional<uint64_t> encoded_len(QuantScheme s, uint64_t n);

}  // namespace quorvane::backend
