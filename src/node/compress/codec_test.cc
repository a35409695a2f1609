#include "node/compress/codec.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <bit>
#include <cmath>
#include <random>
#include <thread>

#include "base/le_bytes.h"
#include "node/compress/fixed_math.h"

namespace quorvane::compress {
namespace {

using protocol::CompressionCodec;

CompressionConfig cfg(CompressionCodec c, uint32_t rank = 0, uint64_t seed = 0) {
  CompressionConfig out;
  out.codec = c;
  out.rank = rank;
  out.seed = seed;
  return out;
}

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

Floats random_floats(size_t n, uint32_t seed, float lo = -3, float hi = 3) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  Floats v(n);
  for (auto& x : v) x = d(g);
  return v;
}

TEST(Codec, ShapeChecksAndMessages) {
  const auto none = cfg(CompressionCodec::kNone);
  struct Case {
    std::vector<uint32_t> shape;
    size_t values;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{7}, 7, "shape must be [batch, hidden] (rank 2); got [7]"},
      {{}, 0, "shape must be [batch, hidden] (rank 2); got []"},
      {{2, 3, 4}, 24, ""},
      {{2, 3}, 5, "input length 5 ≠ batch*hidden 6"},
      {{1u << 15, 1u << 14},
       0,
       "tensor element count 536870912 exceeds the 268435456-element cap (DoS guard)"},
      {{1u << 29, 0}, 0, "tensor element count 0 exceeds the 268435456-element cap (DoS guard)"},
      {{0, 5}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.shape));
    auto r = encode(none, c.shape, Floats(c.values, 1.0f));
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->size(), c.values * 4);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // decode shares the shape check.
  auto d = decode(none, std::vector<uint32_t>{7}, Bytes(28));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, CompressError::Kind::kBadShape);
}

TEST(Codec, NoneRoundTripsEveryBitPattern) {
  const auto none = cfg(CompressionCodec::kNone);
  const Floats v = {0.0f,
                    -0.0f,
                    1.5f,
                    std::bit_cast<float>(uint32_t{1}),
                    std::numeric_limits<float>::infinity(),
                    std::bit_cast<float>(uint32_t{0x7fc00123}),
                    -3.25e38f,
                    1e-40f};
  const std::vector<uint32_t> shape = {2, 4};
  auto bytes = encode(none, shape, v);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 32u);
  EXPECT_EQ((*bytes)[8], 0x00);  // 1.5f = 0x3fc00000, little-endian
  EXPECT_EQ((*bytes)[10], 0xc0);
  EXPECT_EQ((*bytes)[11], 0x3f);
  auto back = decode(none, shape, *bytes);
  ASSERT_TRUE(back);
  for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(bits((*back)[i]), bits(v[i])) << i;
}

TEST(Codec, NoneDecodeLengthErrors) {
  const auto none = cfg(CompressionCodec::kNone);
  const std::vector<uint32_t> shape = {2, 3};
  auto odd = decode(none, shape, Bytes(10));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(),
            "encoded byte length 10 is not a multiple of 4 (little-endian f32 wire format)");
  auto short_ = decode(none, shape, Bytes(20));
  ASSERT_FALSE(short_);
  EXPECT_EQ(short_.error(), CompressError::encoded_length(6, 5));
  EXPECT_EQ(short_.error().message(), "encoded length 5 ≠ batch*rank 6");
}

TEST(Codec, QuantInt8GoldenVector) {
  const auto q = cfg(CompressionCodec::kQuantInt8);
  const std::vector<uint32_t> shape = {1, 3};
  const Floats v = {1.0f, -2.0f, std::nanf("")};
  auto bytes = encode(q, shape, v);
  ASSERT_TRUE(bytes);
  // scale = 2/127 = 0x3c810204, codes 64, -127, -128.
  const Bytes golden = {0x04, 0x02, 0x81, 0x3c, 0x40, 0x81, 0x80};
  EXPECT_EQ(*bytes, golden);
  EXPECT_EQ(bits(2.0f / 127.0f), 0x3c810204u);
  auto back = decode(q, shape, *bytes);
  ASSERT_TRUE(back);
  EXPECT_NEAR((*back)[0], 1.0079f, 1e-4);
  EXPECT_EQ((*back)[1], -2.0f);
  EXPECT_EQ(bits((*back)[2]), 0x7fc00000u);
}

TEST(Codec, QuantInt8EdgeCases) {
  const auto q = cfg(CompressionCodec::kQuantInt8);
  const std::vector<uint32_t> shape = {2, 2};
  // All zeros (and a non-finite value): scale 0, zero codes, 0x80 for the NaN.
  auto zeros = encode(q, shape, Floats{0.0f, -0.0f, std::numeric_limits<float>::infinity(), 0});
  ASSERT_TRUE(zeros);
  EXPECT_EQ(*zeros, (Bytes{0, 0, 0, 0, 0, 0, 0x80, 0}));
  auto zback = decode(q, shape, *zeros);
  ASSERT_TRUE(zback);
  EXPECT_EQ((*zback)[0], 0.0f);
  EXPECT_TRUE(std::isnan((*zback)[2]));
  // The largest finite value: scale * 127 would overflow, so the scale steps down one ulp.
  auto big = encode(q, shape, Floats{3.4028235e38f, -3.4028235e38f, 1.0f, 0});
  ASSERT_TRUE(big);
  auto bback = decode(q, shape, *big);
  ASSERT_TRUE(bback);
  EXPECT_TRUE(std::isfinite((*bback)[0]));
  EXPECT_EQ((*big)[4], 127);
  EXPECT_EQ(static_cast<int8_t>((*big)[5]), -127);
  // A subnormal maximum: the scale is at least the smallest subnormal.
  const float tiny = std::bit_cast<float>(uint32_t{3});
  auto sub = encode(q, shape, Floats{tiny, 0, 0, 0});
  ASSERT_TRUE(sub);
  EXPECT_EQ(load_le<uint32_t>(sub->data()), 1u);
  EXPECT_EQ((*sub)[4], 3);
  // Negative scale, negative zero scale, wrong lengths.
  Bytes neg = {0x00, 0x00, 0x80, 0xbf, 1, 2, 3, 4};  // -1.0
  auto bad = decode(q, shape, neg);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "quantized scale must be finite and non-negative");
  Bytes negzero = {0x00, 0x00, 0x00, 0x80, 1, 2, 3, 4};
  auto nz = decode(q, shape, negzero);
  ASSERT_TRUE(nz);
  EXPECT_EQ((*nz)[3], 0.0f);
  Bytes nan_scale = {0x00, 0x00, 0xc0, 0x7f, 1, 2, 3, 4};
  EXPECT_FALSE(decode(q, shape, nan_scale));
  auto longer = decode(q, shape, Bytes(9));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message(), "quantized payload length 9 ≠ 4-byte scale + 4 codes (8)");
}

TEST(Codec, QuantInt8ErrorIsAtMostHalfAScale) {
  const auto q = cfg(CompressionCodec::kQuantInt8);
  for (uint32_t seed : {1u, 2u, 3u}) {
    const Floats v = random_floats(64 * 33, seed, -50, 50);
    const std::vector<uint32_t> shape = {64, 33};
    auto bytes = encode(q, shape, v);
    ASSERT_TRUE(bytes);
    const float scale = std::bit_cast<float>(load_le<uint32_t>(bytes->data()));
    auto back = decode(q, shape, *bytes);
    ASSERT_TRUE(back);
    for (size_t i = 0; i < v.size(); ++i) {
      ASSERT_LE(std::fabs((*back)[i] - v[i]), scale * 0.5f * (1 + 1e-5f)) << i;
    }
  }
}

TEST(Codec, SketchMatrixGolden) {
  // SplitMix64 from seed 42 through Box-Muller with the fixed logf/sinf/cosf.
  const Floats s = sketch_matrix(3, 2, 42);
  ASSERT_EQ(s.size(), 6u);
  const std::vector<uint32_t> golden = {0x3e962504, 0x3eec4bbb, 0xbf2172d4,
                                        0x3f702ebf, 0x3f9c8b7f, 0xbfaa77ab};
  for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(bits(s[i]), golden[i]) << i;
  // Odd element count: the last sine is dropped, the prefix is the same stream.
  const Floats odd = sketch_matrix(5, 1, 42);
  ASSERT_EQ(odd.size(), 5u);
  const Floats even = sketch_matrix(6, 1, 42);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(bits(odd[i]), bits(even[i]));
  EXPECT_TRUE(sketch_matrix(0, 4, 1).empty());
}

TEST(Codec, SketchMatrixIsGaussianWithVarianceOneOverRank) {
  const uint32_t rank = 4;
  const Floats s = sketch_matrix(20000, rank, 7);
  double sum = 0, sq = 0;
  for (float v : s) {
    ASSERT_TRUE(std::isfinite(v));
    sum += v;
    sq += double{v} * v;
  }
  const double mean = sum / s.size();
  const double var = sq / s.size() - mean * mean;
  EXPECT_NEAR(mean, 0.0, 0.01);
  EXPECT_NEAR(var, 1.0 / rank, 0.01);
}

TEST(Codec, ColumnSpaceIsReproducibleAndSeedBound) {
  const std::vector<uint32_t> shape = {4, 16};
  const Floats v = random_floats(64, 9);
  const auto a = cfg(CompressionCodec::kColumnSpaceV1, 4, 1234);
  auto e1 = encode(a, shape, v);
  auto e2 = encode(a, shape, v);
  ASSERT_TRUE(e1);
  ASSERT_EQ(e1->size(), 4u * 4 * 4);
  EXPECT_EQ(*e1, *e2);
  auto d1 = decode(a, shape, *e1);
  auto d2 = decode(a, shape, *e1);
  ASSERT_TRUE(d1);
  ASSERT_EQ(d1->size(), 64u);
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(bits((*d1)[i]), bits((*d2)[i]));
  // The reconstruction is C * S^T with the same sketch.
  const Floats sk = sketch_matrix(16, 4, 1234);
  auto coeffs = le_bytes_to_floats(*e1);
  for (size_t i = 0; i < 4; ++i) {
    for (size_t j = 0; j < 16; ++j) {
      float acc = 0;
      for (size_t k = 0; k < 4; ++k) acc = acc + (*coeffs)[i * 4 + k] * sk[j * 4 + k];
      EXPECT_EQ(bits((*d1)[i * 16 + j]), bits(acc));
    }
  }
  const auto b = cfg(CompressionCodec::kColumnSpaceV1, 4, 1235);
  auto other = decode(b, shape, *e1);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *d1);
}

TEST(Codec, ColumnSpaceRefusals) {
  const std::vector<uint32_t> shape = {2, 8};
  const Floats v = random_floats(16, 3);
  for (uint32_t rank : {0u, 9u}) {
    const auto c = cfg(CompressionCodec::kColumnSpaceV1, rank, 1);
    auto e = encode(c, shape, v);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(),
              "rank " + std::to_string(rank) + " must be > 0 and ≤ hidden_dim 8");
    auto d = decode(c, shape, Bytes(size_t{2} * rank * 4));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, CompressError::Kind::kBadRank);
  }
  const auto c = cfg(CompressionCodec::kColumnSpaceV1, 2, 1);
  EXPECT_EQ(decode(c, shape, Bytes(7)).error().kind, CompressError::Kind::kOddByteLength);
  EXPECT_EQ(decode(c, shape, Bytes(12)).error(), CompressError::encoded_length(4, 3));
  // A small payload may not force a large sketch.
  const std::vector<uint32_t> wide = {1, 65537};
  auto big = decode(cfg(CompressionCodec::kColumnSpaceV1, 1, 1), wide, Bytes(4));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), CompressError::too_large(65537, 65536));
  // A finite input whose coefficients overflow.
  const Floats huge(16, 3.0e38f);
  auto over = encode(cfg(CompressionCodec::kColumnSpaceV1, 2, 1), shape, huge);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, CompressError::Kind::kOverflow);
  EXPECT_EQ(over.error().b, 4u);
  // A non-finite input goes on.
  Floats with_inf = v;
  with_inf[0] = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(encode(cfg(CompressionCodec::kColumnSpaceV1, 2, 1), shape, with_inf));
}

TEST(Codec, LossyCodecsRefuseFlushToZero) {
  const std::vector<uint32_t> shape = {1, 4};
  const Floats v = {1, 2, 3, 4};
  std::vector<std::string> errors;
  bool none_ok = false;
  std::thread t([&] {
    _mm_setcsr(0x1f80 | 0x8000);  // the default mask, flags clear, plus FTZ
    for (auto c : {CompressionCodec::kQuantInt8, CompressionCodec::kColumnSpaceV1}) {
      auto r = encode(cfg(c, 2, 1), shape, v);
      errors.push_back(r ? "" : r.error().message());
      auto d = decode(cfg(c, 2, 1), shape, Bytes(8));
      errors.push_back(d ? "" : d.error().message());
    }
    none_ok = encode(cfg(CompressionCodec::kNone), shape, v).has_value();
  });
  t.join();
  ASSERT_EQ(errors.size(), 4u);
  for (const auto& e : errors) {
    EXPECT_EQ(e,
              "the thread's floating-point mode is not the IEEE default (control register 0x9f80): "
              "flush-to-zero, denormals-are-zero or a directed rounding mode would change the "
              "codec's bytes");
  }
  EXPECT_TRUE(none_ok);
}

// The fixed functions are within one ulp of the correctly rounded result.
TEST(FixedMath, WithinOneUlpOfDoublePrecision) {
  auto ulps = [](float got, double want) {
    const float w = static_cast<float>(want);
    return std::abs(static_cast<int64_t>(bits(got)) - static_cast<int64_t>(bits(w)));
  };
  for (uint32_t i = 1; i < (1u << 24); i += 997) {
    const float u = static_cast<float>(i) * 0x1p-24f;
    ASSERT_LE(ulps(fixed_logf(u), std::log(double{u})), 1) << u;
    const float th = u * 6.2831855f;
    if (std::fabs(std::sin(double{th})) > 1e-3) {
      ASSERT_LE(ulps(fixed_sinf(th), std::sin(double{th})), 1) << th;
    }
    if (std::fabs(std::cos(double{th})) > 1e-3) {
      ASSERT_LE(ulps(fixed_cosf(th), std::cos(double{th})), 1) << th;
    }
  }
  EXPECT_EQ(fixed_logf(1.0f), 0.0f);
  EXPECT_EQ(fixed_logf(0x1p-126f), static_cast<float>(std::log(0x1p-126)));
  EXPECT_TRUE(std::isinf(fixed_logf(0.0f)));
  EXPECT_TRUE(std::isnan(fixed_logf(-1.0f)));
  EXPECT_EQ(fixed_cosf(0.0f), 1.0f);
  EXPECT_EQ(fixed_sinf(0.0f), 0.0f);
}

}  // namespace
}  // namespace quorvane::compress
