#include "backend/formats/quant.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <bit>
#include <cmath>
#include <limits>

#include "base/hex.h"
#include "base/le_bytes.h"
#include "base/panic.h"
#include "crypto/blake3_hash.h"

namespace quorvane::backend {
namespace {

using quant::dequantize;
using quant::quantize;

// The inputs of testdata/quant_reference.py; exact in single precision.
std::vector<float> ref_values(size_t n) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    x[i] = static_cast<float>(static_cast<int>((i * 37) % 101) - 50) / 16.0f *
           static_cast<float>(1 + (i / 64) % 3);
  }
  return x;
}
std::vector<float> ref_weights(size_t n) {
  std::vector<float> w(n);
  for (size_t i = 0; i < n; ++i) w[i] = static_cast<float>((i * 13) % 7) / 4.0f;
  return w;
}

std::string b3(const std::vector<uint8_t>& b) { return hex_encode(crypto::blake3(b)); }

TEST(Quant, EncodedLengths) {
  struct Row {
    QuantScheme s;
    uint64_t n;
    std::optional<uint64_t> len;
  };
  std::vector<Row> rows = {
      {QuantScheme::kQ2K, 512, 168},
      {QuantScheme::kIq2Xxs, 256, 4166},
      {QuantScheme::kQ8_0, 33, std::nullopt},
      {QuantScheme::kBf16, 3, 6},
      {QuantScheme::kQ8_0, 64, 68},
      {QuantScheme::kQ2K, 0, 0},
      {QuantScheme::kIq2Xxs, 0, 4100},
      {QuantScheme::kQ2K, 100, std::nullopt},
      {QuantScheme::kBf16, ~uint64_t{0}, std::nullopt},
      {QuantScheme::kQ8_0, ~uint64_t{0} / 32 * 32, std::nullopt},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(encoded_len(r.s, r.n), r.len) << quant_scheme_name(r.s) << " " << r.n;
  }
}

// Expected digests: b3sum of the outputs of testdata/quant_reference.py.
TEST(Quant, MatchesTheIndependentReference) {
  struct Row {
    const char* label;
    QuantScheme s;
    size_t n;
    bool weighted;
    const char* digest;
  };
  std::vector<Row> rows = {
      {"Q8_0", QuantScheme::kQ8_0, 512, false,
       "feae3ae57d3210370683f8f70a81ff03bd19d9f9e10c45a0ff35f99ba0595ac3"},
      {"Q2K", QuantScheme::kQ2K, 512, false,
       "136522b5a0765b68998e4eef6086efd5d962f87b75e4a4130abe18ebc8736046"},
      {"Q2K weighted", QuantScheme::kQ2K, 512, true,
       "490816788dc891e860fe26f12e233dc10ecb1581c4023f29f508c70ccfaa5380"},
      {"Bf16", QuantScheme::kBf16, 512, false,
       "88529d5d7d0c3d476de8827edadf48bbfd9d191a1d5a87d3427708bc3f17907f"},
      {"Iq2Xxs", QuantScheme::kIq2Xxs, 4096, false,
       "3d143bf0b3804f5c91f35c1b6c256ee78f1f0160c360089650e4a71da1cd60e5"},
      {"Iq2Xxs weighted", QuantScheme::kIq2Xxs, 4096, true,
       "62a567ad5f07ffb768065ae7c7b572641f59d82f0ebfc5252c79c86b755dca7b"},
  };
  for (const auto& r : rows) {
    auto x = ref_values(r.n);
    auto w = ref_weights(r.n);
    auto bytes = r.weighted ? quantize(r.s, x, std::span<const float>(w)) : quantize(r.s, x);
    EXPECT_EQ(bytes.size(), encoded_len(r.s, r.n).value()) << r.label;
    EXPECT_EQ(b3(bytes), r.digest) << r.label;
  }
}

TEST(Quant, EmptyInputs) {
  EXPECT_TRUE(quantize(QuantScheme::kQ2K, {}).empty());
  EXPECT_TRUE(quantize(QuantScheme::kQ8_0, {}).empty());
  EXPECT_TRUE(quantize(QuantScheme::kBf16, {}).empty());
  auto iq = quantize(QuantScheme::kIq2Xxs, {});
  ASSERT_EQ(iq.size(), 4100u);
  EXPECT_EQ(load_le<uint32_t>(iq.data()), 256u);
  EXPECT_TRUE(std::all_of(iq.begin() + 4, iq.end(), [](uint8_t b) { return b == 0; }));
}

TEST(Quant, PreconditionsPanic) {
  std::vector<float> v(48);
  EXPECT_THROW(quantize(QuantScheme::kQ8_0, v), Panic);
  EXPECT_THROW(quantize(QuantScheme::kQ2K, v), Panic);
  EXPECT_THROW(quantize(QuantScheme::kIq2Xxs, v), Panic);
  try {
    quantize(QuantScheme::kQ8_0, v);
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "Q8_0 needs a 32 multiple");
  }
  std::vector<float> x(256), w(255);
  EXPECT_THROW(quantize(QuantScheme::kQ2K, x, std::span<const float>(w)), Panic);
}

TEST(Quant, Q8_0) {
  std::vector<float> zeros(32, 0.0f);
  EXPECT_EQ(quantize(QuantScheme::kQ8_0, zeros), std::vector<uint8_t>(34, 0));
  std::vector<float> x(32);
  for (int i = 0; i < 32; ++i) x[i] = static_cast<float>(i - 16) * 0.25f;
  x[5] = std::numeric_limits<float>::quiet_NaN();  // skipped by amax, code 0
  auto q = quantize(QuantScheme::kQ8_0, x);
  EXPECT_EQ(quant::f16_to_f32(load_le<uint16_t>(q.data())),
            quant::f16_to_f32(quant::f32_to_f16(4.0f / 127)));
  EXPECT_EQ(static_cast<int8_t>(q[2]), -127);  // -4.0
  EXPECT_EQ(q[2 + 5], 0);
  auto back = dequantize(QuantScheme::kQ8_0, q, 32);
  for (int i = 0; i < 32; ++i) {
    if (i != 5) {
      EXPECT_NEAR(back[i], x[i], 0.02f) << i;
    }
  }
  // Truncated input: the uncovered block stays zero.
  auto two = quantize(QuantScheme::kQ8_0, ref_values(64));
  auto part = dequantize(QuantScheme::kQ8_0, std::span(two).first(50), 64);
  EXPECT_NE(part[0], 0.0f);
  EXPECT_EQ(part[40], 0.0f);
}

TEST(Quant, Q2KSubBlocks) {
  std::vector<float> x(256, 0.0f);
  for (int i = 0; i < 16; ++i) x[i] = 1.5f;     // equal positive: factor 1.00, codes 3
  for (int i = 16; i < 32; ++i) x[i] = -0.75f;  // equal negative: step 0, m = 0.75
  auto q = quantize(QuantScheme::kQ2K, x);
  ASSERT_EQ(q.size(), 84u);
  EXPECT_EQ(q[16], 0xff);      // the first four codes are all 3
  EXPECT_EQ(q[16 + 4], 0x00);  // sub-block 1 keeps codes 0
  EXPECT_EQ(q[1] & 0xf, 0);    // its scale code is 0
  auto back = dequantize(QuantScheme::kQ2K, q, 256);
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(back[i], 1.5f, 1.5f * 0.01f);
  float d = quant::f16_to_f32(load_le<uint16_t>(q.data() + 80));
  float dmin = quant::f16_to_f32(load_le<uint16_t>(q.data() + 82));
  EXPECT_FLOAT_EQ(d, quant::f16_to_f32(quant::f32_to_f16(1.5f / 3 / 15)));
  for (int i = 16; i < 32; ++i) EXPECT_FLOAT_EQ(back[i], -dmin * static_cast<float>(q[1] >> 4));
  EXPECT_NEAR(back[16], -0.75f, 0.01f);
}

TEST(Quant, Q2KZeroImportanceKeepsTheFirstCandidate) {
  std::vector<float> x(256, 0.0f);
  for (int i = 0; i < 16; ++i) x[i] = 3.0f;
  std::vector<float> w(256, 0.0f);
  auto q = quantize(QuantScheme::kQ2K, x, std::span<const float>(w));
  // Step 0.85 x 1.0 is the largest step, so d = 0.85 / 15 and sc = 15.
  EXPECT_EQ(quant::f16_to_f32(load_le<uint16_t>(q.data() + 80)),
            quant::f16_to_f32(quant::f32_to_f16(0.85f / 15.0f)));
  // Unweighted, the exact step 1.0 wins.
  auto plain = quantize(QuantScheme::kQ2K, x);
  EXPECT_EQ(quant::f16_to_f32(load_le<uint16_t>(plain.data() + 80)),
            quant::f16_to_f32(quant::f32_to_f16(1.0f / 15.0f)));
}

TEST(Quant, Iq2Xxs) {
  std::vector<float> zeros(256, 0.0f);
  auto q = quantize(QuantScheme::kIq2Xxs, zeros);
  ASSERT_EQ(q.size(), 4166u);
  EXPECT_EQ(load_le<uint16_t>(q.data() + 4100), 0u);  // scale 1e-12 is 0 as a half
  auto back = dequantize(QuantScheme::kIq2Xxs, q, 256);
  EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](float v) { return v == 0.0f; }));

  auto x = ref_values(4096);
  auto enc = quantize(QuantScheme::kIq2Xxs, x);
  auto dec = dequantize(QuantScheme::kIq2Xxs, enc, 4096);
  double err = 0, energy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    err += (dec[i] - x[i]) * (dec[i] - x[i]);
    energy += x[i] * x[i];
    if (x[i] != 0.0f && dec[i] != 0.0f) {
      EXPECT_EQ(std::signbit(dec[i]), std::signbit(x[i])) << i;
    }
  }
  EXPECT_LT(err, energy * 0.5);
  // Shorter than one block: all zeros.
  auto short_dec = dequantize(QuantScheme::kIq2Xxs, std::span(enc).first(4165), 256);
  EXPECT_TRUE(std::all_of(short_dec.begin(), short_dec.end(), [](float v) { return v == 0.0f; }));
  EXPECT_EQ(dequantize(QuantScheme::kIq2Xxs, std::span(enc).first(3), 256),
            std::vector<float>(256));
  // A header count of 16: groups with index 16 or more decode to zeros.
  auto small = enc;
  store_le(small.data(), uint32_t{16});
  auto sdec = dequantize(QuantScheme::kIq2Xxs, small, 4096);
  for (size_t b = 0; b < 16; ++b) {
    for (size_t g = 0; g < 32; ++g) {
      uint8_t idx = enc[4100 + 66 * b + 2 + 2 * g];
      for (size_t k = 0; k < 8; ++k) {
        size_t i = b * 256 + g * 8 + k;
        if (idx >= 16) {
          EXPECT_EQ(sdec[i], 0.0f);
        } else {
          EXPECT_EQ(sdec[i], dec[i]);
        }
      }
    }
  }
}

TEST(Quant, Iq2XxsSmallTensorTiesGoToTheLowestIndex) {
  // 32 groups: codeword j starts as sample j mod 32, so codewords 32.. repeat
  // earlier ones and are never chosen.
  auto x = ref_values(256);
  auto q = quantize(QuantScheme::kIq2Xxs, x);
  for (size_t g = 0; g < 32; ++g) EXPECT_LT(q[4100 + 2 + 2 * g], 32) << g;
}

TEST(Quant, Bf16) {
  struct Row {
    float in;
    uint16_t out;
  };
  std::vector<Row> rows = {
      {1.0f, 0x3f80},
      {-std::numeric_limits<float>::infinity(), 0xff80},
      {std::numeric_limits<float>::infinity(), 0x7f80},
      {std::bit_cast<float>(0xffa00001u), 0xffe0},  // signalling NaN: sign kept, quietened
      {std::bit_cast<float>(0x7f810000u), 0x7fc1},
      {std::bit_cast<float>(0x3f808000u), 0x3f80},  // tie to even (down)
      {std::bit_cast<float>(0x3f818000u), 0x3f82},  // tie to even (up)
      {std::bit_cast<float>(0x3f808001u), 0x3f81},
  };
  for (const auto& r : rows) {
    std::vector<float> one = {r.in};
    auto q = quantize(QuantScheme::kBf16, one);
    EXPECT_EQ(load_le<uint16_t>(q.data()), r.out) << std::hex << std::bit_cast<uint32_t>(r.in);
  }
  std::vector<float> one = {1.0f};
  EXPECT_EQ(quantize(QuantScheme::kBf16, one), (std::vector<uint8_t>{0x80, 0x3f}));
  std::vector<uint8_t> three = {0x80, 0x3f, 0x00, 0x40, 0x80};
  EXPECT_EQ(dequantize(QuantScheme::kBf16, three, 3), (std::vector<float>{1.0f, 2.0f, 0.0f}));
}

TEST(Quant, HalfConversion) {
  struct Row {
    float in;
    uint16_t out;
  };
  std::vector<Row> rows = {
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {1.0f, 0x3c00},
      {65504.0f, 0x7bff},
      {65520.0f, 0x7c00},
      {1e-12f, 0x0000},
      {0x1p-24f, 0x0001},
      {0x1p-25f, 0x0000},
      {0x1.8p-25f, 0x0001},
      {0x1p-14f, 0x0400},
      {1.0f + 0x1p-11f, 0x3c00},
      {1.0f + 0x1.8p-11f, 0x3c01},
      {1.0f + 0x1.8p-10f, 0x3c02},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(quant::f32_to_f16(r.in), r.out) << r.in;
    if ((r.out & 0x7c00) != 0x7c00) {
      EXPECT_EQ(quant::f32_to_f16(quant::f16_to_f32(r.out)), r.out);
    }
  }
  EXPECT_EQ(quant::f16_to_f32(0x0001), 0x1p-24f);
  EXPECT_TRUE(std::isnan(quant::f16_to_f32(quant::f32_to_f16(NAN))));
}

// The same bytes whatever the number of threads.
TEST(Quant, OutputDoesNotDependOnThreadCount) {
  auto x = ref_values(256 * 96);
  auto w = ref_weights(256 * 96);
  std::vector<std::vector<uint8_t>> outs;
  for (int threads : {1, 3, 16}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      outs.push_back(quantize(QuantScheme::kIq2Xxs, x, std::span<const float>(w)));
      auto q2 = quantize(QuantScheme::kQ2K, x, std::span<const float>(w));
      outs.back().insert(outs.back().end(), q2.begin(), q2.end());
    });
  }
  EXPECT_EQ(outs[0], outs[1]);
  EXPECT_EQ(outs[0], outs[2]);
}

}  // namespace
}  // namespace quorvane::backend
