// Tensor compression codecs: a matrix of f32 (batch rows x hidden columns)
// to bytes and back, chosen by the job's CompressionConfig.
//
//   protocol::CompressionConfig cfg{.codec = protocol::CompressionCodec::kQuantInt8};
//   auto bytes = compress::encode(cfg, {2, 3}, values);     // 4-byte scale + 6 codes
//   auto back = compress::decode(cfg, {2, 3}, *bytes);      // 6 values, within scale / 2
//
// Shapes have at least two dimensions: the last is hidden, the product of
// the others is batch. Sender and receiver get identical bytes and
// identical reconstructions; the lossy codecs refuse a thread whose
// floating-point mode is not the IEEE default (CompressError::kFpMode).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "node/compress/compress_error.h"
#include "protocol/compression_config.h"

namespace quorvane::compress {

using protocol::CompressionCodec;
using protocol::CompressionConfig;

using Bytes = std::vector<uint8_t>;
using Floats = std::vector<float>;

// One codec; stateless. encode() and decode() below are its only callers,
// after the shape check.
class Codec {
 public:
  virtual ~Codec() = default;
  // 0 None, 1 ColumnSpaceV1, 2 QuantInt8.
  virtual uint8_t id() const = 0;
  virtual std::expected<Bytes, CompressError> encode(const CompressionConfig& cfg, uint32_t batch,
                                                     uint32_t hidden,
                                                     std::span<const float> values) const = 0;
  virtual std::expected<Floats, CompressError> decode(const CompressionConfig& cfg, uint32_t batch,
                                                      uint32_t hidden,
                                                      std::span<const uint8_t> bytes) const = 0;
};

// The values as little-endian f32, lossless.
class NoneCodec final : public Codec {
 public:
  uint8_t id() const override { return 0; }
  std::expected<Bytes, CompressError> encode(const CompressionConfig& cfg, uint32_t batch,
                                             uint32_t hidden,
                                             std::span<const float> values) const override;
  std::expected<Floats, CompressError> decode(const CompressionConfig& cfg, uint32_t batch,
                                              uint32_t hidden,
                                              std::span<const uint8_t> bytes) const override;
};

// batch x rank coefficients: each row projected on a Gaussian sketch
// regenerated from the config's seed; exact only for rows in its span.
class ColumnSpaceV1Codec final : public Codec {
 public:
  uint8_t id() const override { return 1; }
  std::expected<Bytes, CompressError> encode(const CompressionConfig& cfg, uint32_t batch,
                                             uint32_t hidden,
                                             std::span<const float> values) const override;
  std::expected<Floats, CompressError> decode(const CompressionConfig& cfg, uint32_t batch,
                                              uint32_t hidden,
                                              std::span<const uint8_t> bytes) const override;
};

// One f32 scale (max |finite| / 127), then one signed byte per value;
// -128 marks a value that was not finite.
class QuantInt8Codec final : public Codec {
 public:
  uint8_t id() const override { return 2; }
  std::expected<Bytes, CompressError> encode(const CompressionConfig& cfg, uint32_t batch,
                                             uint32_t hidden,
                                             std::span<const float> values) const override;
  std::expected<Floats, CompressError> decode(const CompressionConfig& cfg, uint32_t batch,
                                              uint32_t hidden,
                                              std::span<const uint8_t> bytes) const override;
};

// The codec the configuration selects.
const Codec& codec_for(CompressionCodec codec);

// Shape check (BadShape, TooLarge), value count (InputLength), dispatch.
std::expected<Bytes, CompressError> encode(const CompressionConfig& cfg,
                                           std::span<const uint32_t> shape,
                                           std::span<const float> values);
// Shape check, dispatch; each codec checks the byte length itself.
std::expected<Floats, CompressError> decode(const CompressionConfig& cfg,
                                            std::span<const uint32_t> shape,
                                            std::span<const uint8_t> bytes);

// rows x rank N(0, 1/rank) values, row-major, from SplitMix64 at `seed` and
// Box-Muller in f32 with fixed logf/sinf/cosf.
Floats sketch_matrix(uint32_t rows, uint32_t rank, uint64_t seed);
// The batch x hidden reconstruction C * S^T of batch x rank coefficients.
Floats column_space_v1_decode(std::span<const float> coeffs, uint32_t batch, uint32_t hidden,
                              uint32_t rank, uint64_t seed);

Bytes floats_to_le_bytes(std::span<const float> values);
// OddByteLength when the length is not a multiple of 4.
std::expected<Floats, CompressError> le_bytes_to_floats(std::span<const uint8_t> bytes);

}  // namespace quorvane::compress
