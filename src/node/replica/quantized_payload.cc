#include "node/replica/quantized_payload.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/le_bytes.h"

namespace quorvane::replica {

std::pair<std::vector<int8_t>, float> quantize_bits(std::span<const float> values, uint32_t bits) {
  const uint32_t b = std::clamp<uint32_t>(bits, 2, 8);
  const float qmax = static_cast<float>((1u << (b - 1)) - 1);
  std::vector<int8_t> codes(values.size(), 0);
  float m = 0;
  for (float v : values) {
    if (std::isfinite(v)) m = std::max(m, std::fabs(v));
  }
  if (m == 0) return {std::move(codes), 0.0f};
  float scale = m / qmax;
  if (scale == 0) return {std::move(codes), 0.0f};
  if (!std::isfinite(scale * qmax)) {
    scale = std::bit_cast<float>(std::bit_cast<uint32_t>(scale) - 1);
  }
  for (size_t i = 0; i < values.size(); ++i) {
    const float v = values[i];
    if (!std::isfinite(v)) continue;
    codes[i] = static_cast<int8_t>(std::clamp(std::round(v / scale), -qmax, qmax));
  }
  return {std::move(codes), scale};
}

std::vector<uint8_t> encode_quantized_payload(std::span<const float> values) {
  auto [codes, scale] = quantize_bits(values, 8);
  std::vector<uint8_t> out(4 + codes.size());
  store_le(out.data(), std::bit_cast<uint32_t>(scale));
  for (size_t i = 0; i < codes.size(); ++i) out[4 + i] = static_cast<uint8_t>(codes[i]);
  return out;
}

std::vector<float> decode_quantized_payload(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return {};
  const float scale = std::bit_cast<float>(load_le<uint32_t>(bytes.data()));
  if (!std::isfinite(scale) || scale < 0) return {};
  std::vector<float> out(bytes.size() - 4);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<float>(static_cast<int8_t>(bytes[4 + i])) * scale;
  }
  return out;
}

}  // namespace quorvane::replica
