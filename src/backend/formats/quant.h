// Block quantisers: the one place where single-precision values become the
// compact encodings `Q2K`, `Iq2Xxs`, `Q8_0` and `Bf16`, and back. The byte
// layouts are storage and exchange formats read by the CPU layers and the
// GPU kernels alike.
//
//   std::vector<uint8_t> q = quant::quantize(QuantScheme::kQ8_0, values);   // 34 bytes per 32
//   std::vector<float> back = quant::dequantize(QuantScheme::kQ8_0, q, values.size());
//
// `quantize` requires a whole number of blocks (Q2K, Iq2Xxs: 256; Q8_0: 32)
// and, when importance weights are given, one per value; callers check first
// (`encoded_len` answers nullopt for such counts), and a violation throws
// Panic. `dequantize` never fails: values no complete block covers stay 0.
// The Iq2Xxs encoder runs on the oneTBB pool and gives the same bytes at any
// thread count.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "backend/formats/quant_scheme.h"

namespace quorvane::backend::quant {

std::vector<uint8_t> quantize(QuantScheme scheme, std::span<const float> values,
                              std::optional<std::span<const float>> importance = std::nullopt);

std::vector<float> dequantize(QuantScheme scheme, std::span<const uint8_t> bytes, uint64_t n);

// The Q2K pair, reached through the two calls above.
std::vector<uint8_t> q2k_quantize(std::span<const float> values,
                                  std::optional<std::span<const float>> importance);
std::vector<float> q2k_dequantize(std::span<const uint8_t> bytes, uint64_t n);

// IEEE binary16 conversions, round to nearest even.
uint16_t f32_to_f16(float f);
float f16_to_f32(uint16_t h);
// Brain float: NaN kept (quietened), others rounded to nearest even.
uint16_t f32_to_bf16(float f);
float bf16_to_f32(uint16_t b);

}  // namespace quorvane::backend::quant
