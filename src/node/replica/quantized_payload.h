// The 8-bit value payload of replica synchronisation: a little-endian f32
// scale, then one signed byte per value (value = code * scale).
//
//   auto bytes = encode_quantized_payload(values);   // values.size() + 4 bytes
//   auto back = decode_quantized_payload(bytes);     // empty when invalid
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace quorvane::replica {

// Symmetric linear quantisation with `bits` clamped to [2, 8]: scale =
// max |finite| / qmax (stepped down one ulp if scale * qmax would overflow),
// codes round(v / scale) halves away from zero, clamped to +-qmax; 0 for a
// non-finite value, all 0 with scale 0 when nothing finite is non-zero.
std::pair<std::vector<int8_t>, float> quantize_bits(std::span<const float> values, uint32_t bits);

std::vector<uint8_t> encode_quantized_payload(std::span<const float> values);
// Empty for fewer than 4 bytes or a non-finite or negative scale (negative
// zero is accepted); never an error.
std::vector<float> decode_quantized_payload(std::span<const uint8_t> bytes);

}  // namespace quorvane::replica
