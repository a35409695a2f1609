#include "node/compress/codec.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/le_bytes.h"
#include "node/compress/fixed_math.h"
#include "node/compress/fp_mode.h"

namespace quorvane::compress {
namespace {

uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<uint64_t>::max();
  return out;
}

float load_f32(const uint8_t* p) { return std::bit_cast<float>(load_le<uint32_t>(p)); }

void store_f32(uint8_t* p, float v) { store_le(p, std::bit_cast<uint32_t>(v)); }

struct Dims {
  uint32_t batch = 0;
  uint32_t hidden = 0;
};

std::expected<Dims, CompressError> check_shape(std::span<const uint32_t> shape) {
  if (shape.size() < 2) {
    return std::unexpected(CompressError::bad_shape({shape.begin(), shape.end()}));
  }
  const uint32_t hidden = shape.back();
  uint64_t batch = 1;
  for (size_t i = 0; i + 1 < shape.size(); ++i) batch = sat_mul(batch, shape[i]);
  const uint64_t count = sat_mul(batch, hidden);
  if (batch > kMaxElements || count > kMaxElements) {
    return std::unexpected(CompressError::too_large(count, kMaxElements));
  }
  return Dims{static_cast<uint32_t>(batch), hidden};
}

std::expected<void, CompressError> check_rank(const CompressionConfig& cfg, uint32_t hidden) {
  const uint32_t r = cfg.rank;
  if (r < 1 || r > hidden) return std::unexpected(CompressError::bad_rank(r, hidden));
  const uint64_t sketch = uint64_t{hidden} * r;
  if (sketch > kMaxElements) return std::unexpected(CompressError::too_large(sketch, kMaxElements));
  return {};
}

// SplitMix64; the top 24 bits of each mixed state as a uniform in [0, 1).
struct SplitMixUniform {
  uint64_t state;
  float next() {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<float>(z >> 40) * 0x1p-24f;
  }
};

}  // namespace

Bytes floats_to_le_bytes(std::span<const float> values) {
  Bytes out(values.size() * 4);
  if constexpr (std::endian::native == std::endian::little) {
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
  }
  for (size_t i = 0; i < values.size(); ++i) store_f32(out.data() + 4 * i, values[i]);
  return out;
}

std::expected<Floats, CompressError> le_bytes_to_floats(std::span<const uint8_t> bytes) {
  if (bytes.size() % 4 != 0) return std::unexpected(CompressError::odd_byte_length(bytes.size()));
  Floats out(bytes.size() / 4);
  if constexpr (std::endian::native == std::endian::little) {
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
  }
  for (size_t i = 0; i < out.size(); ++i) out[i] = load_f32(bytes.data() + 4 * i);
  return out;
}

// ---- None ----

std::expected<Bytes, CompressError> NoneCodec::encode(const CompressionConfig&, uint32_t, uint32_t,
                                                      std::span<const float> values) const {
  return floats_to_le_bytes(values);
}

std::expected<Floats, CompressError> NoneCodec::decode(const CompressionConfig&, uint32_t batch,
                                                       uint32_t hidden,
                                                       std::span<const uint8_t> bytes) const {
  auto values = le_bytes_to_floats(bytes);
  if (!values) return values;
  const uint64_t expected = uint64_t{batch} * hidden;
  if (values->size() != expected) {
    return std::unexpected(CompressError::encoded_length(expected, values->size()));
  }
  return values;
}

// ---- QuantInt8 ----

std::expected<Bytes, CompressError> QuantInt8Codec::encode(const CompressionConfig&, uint32_t,
                                                           uint32_t,
                                                           std::span<const float> values) const {
  if (auto ok = check_fp_mode(); !ok) return std::unexpected(ok.error());
  float m = 0;
  for (float v : values) {
    if (std::isfinite(v)) m = std::max(m, std::fabs(v));
  }
  float scale = 0;
  if (m > 0) {
    scale = m / 127.0f;
    if (std::isinf(scale * 127.0f)) {
      scale = std::bit_cast<float>(std::bit_cast<uint32_t>(scale) - 1);
    }
    if (scale == 0) scale = std::bit_cast<float>(uint32_t{1});
  }
  Bytes out(4 + values.size());
  store_f32(out.data(), scale);
  for (size_t i = 0; i < values.size(); ++i) {
    const float v = values[i];
    int8_t code = 0;
    if (!std::isfinite(v)) {
      code = -128;
    } else if (scale != 0) {
      const float q = std::round(v / scale);
      code = static_cast<int8_t>(std::clamp(q, -127.0f, 127.0f));
    }
    out[4 + i] = static_cast<uint8_t>(code);
  }
  return out;
}

std::expected<Floats, CompressError> QuantInt8Codec::decode(const CompressionConfig&,
                                                            uint32_t batch, uint32_t hidden,
                                                            std::span<const uint8_t> bytes) const {
  if (auto ok = check_fp_mode(); !ok) return std::unexpected(ok.error());
  const uint64_t codes = uint64_t{batch} * hidden;
  if (bytes.size() != codes + 4) {
    return std::unexpected(CompressError::quant_length(codes + 4, bytes.size(), codes));
  }
  const float scale = load_f32(bytes.data());
  if (!std::isfinite(scale) || scale < 0) return std::unexpected(CompressError::bad_scale());
  Floats out(codes);
  const float nan = std::bit_cast<float>(uint32_t{0x7fc00000});
  for (size_t i = 0; i < codes; ++i) {
    const auto c = static_cast<int8_t>(bytes[4 + i]);
    out[i] = c == -128 ? nan : static_cast<float>(c) * scale;
  }
  return out;
}

// ---- ColumnSpaceV1 ----

Floats sketch_matrix(uint32_t rows, uint32_t rank, uint64_t seed) {
  const size_t n = size_t{rows} * rank;
  Floats out(n);
  if (n == 0) return out;
  SplitMixUniform rng{seed};
  const float s = 1.0f / std::sqrt(static_cast<float>(rank));
  for (size_t i = 0; i < n; i += 2) {
    const float u1 = std::max(rng.next(), 0x1p-126f);
    const float u2 = rng.next();
    const float rho = std::sqrt(-2.0f * fixed_logf(u1));
    const float theta = u2 * 6.2831855f;
    out[i] = s * (rho * fixed_cosf(theta));
    if (i + 1 < n) out[i + 1] = s * (rho * fixed_sinf(theta));
  }
  return out;
}

Floats column_space_v1_decode(std::span<const float> coeffs, uint32_t batch, uint32_t hidden,
                              uint32_t rank, uint64_t seed) {
  const Floats sk = sketch_matrix(hidden, rank, seed);
  Floats out(size_t{batch} * hidden);
  for (size_t i = 0; i < batch; ++i) {
    const float* c = coeffs.data() + i * rank;
    float* row = out.data() + i * hidden;
    for (size_t j = 0; j < hidden; ++j) {
      const float* sj = sk.data() + j * rank;
      float acc = 0;
      for (size_t k = 0; k < rank; ++k) {
        const float p = c[k] * sj[k];
        acc = acc + p;
      }
      row[j] = acc;
    }
  }
  return out;
}

std::expected<Bytes, CompressError> ColumnSpaceV1Codec::encode(
    const CompressionConfig& cfg, uint32_t batch, uint32_t hidden,
    std::span<const float> values) const {
  if (auto ok = check_fp_mode(); !ok) return std::unexpected(ok.error());
  if (auto ok = check_rank(cfg, hidden); !ok) return std::unexpected(ok.error());
  const uint32_t r = cfg.rank;
  const Floats sk = sketch_matrix(hidden, r, cfg.seed);
  Floats c(size_t{batch} * r, 0.0f);
  for (size_t i = 0; i < batch; ++i) {
    float* ci = c.data() + i * r;
    const float* xi = values.data() + i * hidden;
    for (size_t j = 0; j < hidden; ++j) {
      const float x = xi[j];
      const float* sj = sk.data() + j * r;
      for (size_t k = 0; k < r; ++k) {
        const float p = x * sj[k];
        ci[k] = ci[k] + p;
      }
    }
  }
  uint64_t non_finite = 0;
  for (float v : c) non_finite += !std::isfinite(v);
  if (non_finite > 0) {
    const bool input_finite =
        std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
    if (input_finite) return std::unexpected(CompressError::overflow(non_finite, c.size()));
  } else if (!c.empty()) {
    double m = 0;
    for (float v : c) m = std::max(m, std::fabs(static_cast<double>(v)));
    double l = 0;
    for (size_t j = 0; j < hidden; ++j) {
      double row = 0;
      for (size_t k = 0; k < r; ++k) row += std::fabs(static_cast<double>(sk[j * r + k]));
      l = std::max(l, row);
    }
    const double bound = m * l * (1.0 + (static_cast<double>(r) + 1.0) * 0x1p-23);
    if (bound > 3.4028234663852886e38) {
      return std::unexpected(CompressError::overflow(0, c.size()));
    }
  }
  return floats_to_le_bytes(c);
}

std::expected<Floats, CompressError> ColumnSpaceV1Codec::decode(
    const CompressionConfig& cfg, uint32_t batch, uint32_t hidden,
    std::span<const uint8_t> bytes) const {
  if (auto ok = check_fp_mode(); !ok) return std::unexpected(ok.error());
  auto coeffs = le_bytes_to_floats(bytes);
  if (!coeffs) return coeffs;
  if (auto ok = check_rank(cfg, hidden); !ok) return std::unexpected(ok.error());
  const uint32_t r = cfg.rank;
  const uint64_t expected = uint64_t{batch} * r;
  if (coeffs->size() != expected) {
    return std::unexpected(CompressError::encoded_length(expected, coeffs->size()));
  }
  const uint64_t sketch = uint64_t{hidden} * r;
  const uint64_t cap = sat_mul(65536, coeffs->size());
  if (sketch > cap) return std::unexpected(CompressError::too_large(sketch, cap));
  return column_space_v1_decode(*coeffs, batch, hidden, r, cfg.seed);
}

// ---- dispatch ----

const Codec& codec_for(CompressionCodec codec) {
  static const NoneCodec none;
  static const ColumnSpaceV1Codec column_space;
  static const QuantInt8Codec quant;
  switch (codec) {
    case CompressionCodec::kColumnSpaceV1:
      return column_space;
    case CompressionCodec::kQuantInt8:
      return quant;
    case CompressionCodec::kNone:
      break;
  }
  return none;
}

std::expected<Bytes, CompressError> encode(const CompressionConfig& cfg,
                                           std::span<const uint32_t> shape,
                                           std::span<const float> values) {
  auto dims = check_shape(shape);
  if (!dims) return std::unexpected(dims.error());
  const uint64_t expected = uint64_t{dims->batch} * dims->hidden;
  if (values.size() != expected) {
    return std::unexpected(CompressError::input_length(expected, values.size()));
  }
  return codec_for(cfg.codec).encode(cfg, dims->batch, dims->hidden, values);
}

std::expected<Floats, CompressError> decode(const CompressionConfig& cfg,
                                            std::span<const uint32_t> shape,
                                            std::span<const uint8_t> bytes) {
  auto dims = check_shape(shape);
  if (!dims) return std::unexpected(dims.error());
  return codec_for(cfg.codec).decode(cfg, dims->batch, dims->hidden, bytes);
}

}  // namespace quorvane::compress
