#include "backend/formats/shard_wire.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/hex.h"

namespace quorvane::backend {
namespace {

std::vector<uint8_t> unhex(std::string_view h) { return hex_decode(h).value(); }

std::string io_text(const BackendError& e) {
  const auto* io = e.get_if<BackendError::Io>();
  return io ? io->message : "not Io: " + e.message();
}

std::vector<uint8_t> iota_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

// Golden bytes written independently (python struct) for the blocks below.
constexpr std::string_view kGoldenV2 =
    "0200000002000000020000000100000077010000000200000000020000000000803f000000bf0100000071010000"
    "002000000001022000000022000000000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e"
    "1f202101000000010000007300000000000100000000006040";
constexpr std::string_view kGoldenV1 =
    "010000000200000002000000000000000000803f0000004002000000010000000000404000008040000080bf0000"
    "807f";

std::vector<BlockParams> golden_blocks() {
  BlockParams b0;
  b0.tensors.push_back(NamedTensor::make("w", {2}, {1.0f, -0.5f}));
  b0.tensors.push_back(
      NamedTensor{"q", {32}, QuantBlob{Bytes(iota_bytes(34)), 32, QuantScheme::kQ8_0}});
  BlockParams b1;
  b1.tensors.push_back(NamedTensor::make("s", {}, {3.5f}));
  return {b0, b1};
}

TEST(ShardV2, EncodesTheGoldenBytes) {
  auto blocks = golden_blocks();
  auto bytes = shard::encode_v2(blocks);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(hex_encode(*bytes), kGoldenV2);
  EXPECT_EQ(shard::encoded_len_v2(blocks).value(), bytes->size());
}

bool same_bits(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), 4 * a.size()) == 0);
}

TEST(ShardV2, RoundTripIsBitExact) {
  BlockParams b0;
  // NaN payloads, signed zero, infinities and denormals keep their bits.
  std::vector<float> odd = {
      std::bit_cast<float>(0x7fc12345u),      -0.0f,
      std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min(),
      std::bit_cast<float>(0xffa00001u),      1e-30f};
  b0.tensors.push_back(NamedTensor::make("odd", {2, 3}, odd));
  b0.tensors.push_back(NamedTensor::make("ünïcødé", {}, {7.0f}));
  b0.tensors.push_back(
      NamedTensor{"iq", {1, 256}, QuantBlob{Bytes(iota_bytes(4166)), 256, QuantScheme::kIq2Xxs}});
  b0.tensors.push_back(
      NamedTensor{"bf", {3}, QuantBlob{Bytes(iota_bytes(6)), 3, QuantScheme::kBf16}});
  b0.tensors.push_back(
      NamedTensor{"q2", {512}, QuantBlob{Bytes(iota_bytes(168)), 512, QuantScheme::kQ2K}});
  b0.tensors.push_back(NamedTensor::make("empty", {0, 4}, {}));
  std::vector<BlockParams> blocks = {b0, BlockParams{}, golden_blocks()[1]};
  auto bytes = shard::encode_v2(blocks).value();
  auto back = shard::decode_v2(bytes);
  ASSERT_TRUE(back) << io_text(back.error());
  ASSERT_EQ(back->size(), blocks.size());
  for (size_t b = 0; b < blocks.size(); ++b) {
    ASSERT_EQ((*back)[b].tensors.size(), blocks[b].tensors.size());
    for (size_t i = 0; i < blocks[b].tensors.size(); ++i) {
      const auto& want = blocks[b].tensors[i];
      const auto& got = (*back)[b].tensors[i];
      EXPECT_EQ(got.name, want.name);
      EXPECT_EQ(got.shape, want.shape);
      EXPECT_EQ(got.kind(), want.kind());
      if (auto* v = std::get_if<std::vector<float>>(&want.payload)) {
        EXPECT_TRUE(same_bits(*v, std::get<std::vector<float>>(got.payload))) << want.name;
      } else {
        const auto& wq = std::get<QuantBlob>(want.payload);
        const auto& gq = std::get<QuantBlob>(got.payload);
        EXPECT_EQ(gq.n, wq.n);
        EXPECT_TRUE(std::ranges::equal(gq.bytes.as_slice(), wq.bytes.as_slice()));
      }
    }
  }
  // And back to the same bytes.
  EXPECT_EQ(shard::encode_v2(*back).value(), bytes);
}

TEST(ShardV2, QuantBytesFromAMapWindowEncodeAsTheWindow) {
  auto map = std::make_shared<OwnedByteMap>(iota_bytes(100));
  BlockParams b;
  b.tensors.push_back(
      NamedTensor{"q", {32}, QuantBlob{Bytes::window(map, 10, 34), 32, QuantScheme::kQ8_0}});
  auto bytes = shard::encode_v2(std::span(&b, 1)).value();
  auto index = shard::index_v2(bytes).value();
  ASSERT_EQ(index.size(), 1u);
  const auto& at = index[0][0];
  EXPECT_EQ(at.end - at.start, 34u);
  EXPECT_EQ(bytes[at.start], 10);
  EXPECT_EQ(bytes[at.end - 1], 43);
}

TEST(ShardV2, IndexGivesDataRanges) {
  auto bytes = unhex(kGoldenV2);
  auto index = shard::index_v2(bytes).value();
  ASSERT_EQ(index.size(), 2u);
  ASSERT_EQ(index[0].size(), 2u);
  EXPECT_EQ(index[0][0].name, "w");
  EXPECT_FALSE(index[0][0].scheme);
  EXPECT_EQ(index[0][0].end - index[0][0].start, 8u);
  EXPECT_EQ(index[0][1].scheme, QuantScheme::kQ8_0);
  EXPECT_EQ(index[0][1].n, 32u);
  EXPECT_EQ(bytes[index[0][1].start], 0);
  EXPECT_EQ(index[0][1].end - index[0][1].start, 34u);
  EXPECT_TRUE(index[1][0].shape.empty());
  EXPECT_EQ(index[1][0].n, 1u);
}

TEST(ShardV2, EmptyShards) {
  auto v2 = unhex("0200000000000000");
  EXPECT_TRUE(shard::decode_v2(v2).value().empty());
  auto v1 = unhex("0100000000000000");
  EXPECT_TRUE(shard::decode(v1, 0, 5).value().empty());
  auto e = shard::decode(v1, 1, 5);
  ASSERT_FALSE(e);
  EXPECT_EQ(io_text(e.error()), "shard num_layers 0 ≠ expected 1");
}

TEST(ShardV2, EachDecoderRefusesTheOtherVersion) {
  auto e1 = shard::decode(unhex("0200000000000000"), 0, 0);
  EXPECT_EQ(io_text(e1.error()), "shard version mismatch: got 2, want 1");
  auto e2 = shard::decode_v2(unhex("0100000000000000"));
  EXPECT_EQ(io_text(e2.error()), "shard v2 version mismatch: got 1, want 2");
}

// A one-tensor shard with the given record body after the name.
std::vector<uint8_t> one_tensor(std::string_view name, std::string_view after_name_hex) {
  auto b = unhex("020000000100000001000000");
  std::vector<uint8_t> len = {static_cast<uint8_t>(name.size()), 0, 0, 0};
  b.insert(b.end(), len.begin(), len.end());
  b.insert(b.end(), name.begin(), name.end());
  auto rest = unhex(after_name_hex);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

std::string q8_body(uint32_t n, uint32_t m, size_t data) {
  std::vector<uint8_t> b = {1, 0, 0, 0};  // rank 1
  auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(n);
  b.push_back(1);
  b.push_back(2);
  put(n);
  put(m);
  b.resize(b.size() + data, 0);
  return hex_encode(b);
}

TEST(ShardV2, Refusals) {
  struct Case {
    const char* label;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  std::string big_rank = "03000000ffffffffffffffff02000000";  // product overflows 64 bits
  std::vector<Case> cases = {
      {"short version", unhex("0200"), "shard truncated reading u32"},
      {"short count", unhex("020000000100"), "shard truncated reading u32"},
      {"huge block count", unhex("02000000ffffffff00000000"), "shard truncated reading u32"},
      {"name past end", unhex("0200000001000000010000000a00000061"),
       "shard v2 truncated reading name"},
      {"bad utf8", one_tensor("\xff\xfe", "0000000000010000000000803f"),
       "shard v2 tensor name not UTF-8"},
      {"overlong utf8", one_tensor("\xc0\xaf", "0000000000010000000000803f"),
       "shard v2 tensor name not UTF-8"},
      {"no kind", one_tensor("a", "00000000"), "shard truncated reading u8"},
      {"product overflow", one_tensor("a", big_rank),
       "shard v2 tensor `a`: shape product overflows usize"},
      {"dense count", one_tensor("a", "010000000200000000030000000000"),
       "shard v2 tensor `a`: num_elems 3 ≠ product(shape) 2"},
      {"dense past end", one_tensor("a", "01000000020000000002000000000080"),
       "shard truncated reading f32 slice"},
      {"scalar has one value", one_tensor("a", "000000000000000000"),
       "shard v2 tensor `a`: num_elems 0 ≠ product(shape) 1"},
      {"unknown kind", one_tensor("a", "0000000002"), "shard v2 tensor `a`: unknown tensor kind 2"},
      {"no scheme", one_tensor("a", "0000000001"), "shard truncated reading u8"},
      {"unknown scheme", one_tensor("a", "000000000104"),
       "shard v2 tensor `a`: unknown quant scheme"},
      {"quant n", one_tensor("a", "01000000200000000102400000004400000000"),
       "shard v2 tensor `a`: quant n 64 ≠ product(shape) 32"},
      {"q8 48 values", one_tensor("a", q8_body(48, 51, 51)),
       "shard v2 tensor `a`: quant n 48 not a multiple of 32"},
      {"quant m", one_tensor("a", q8_body(64, 67, 67)),
       "shard v2 tensor `a`: quant data 67 ≠ expected 68"},
      {"quant past end", one_tensor("a", q8_body(64, 68, 67)), "shard truncated reading u8 slice"},
      {"trailing",
       [] {
         auto b = unhex(kGoldenV2);
         b.push_back(0);
         return b;
       }(),
       "shard has 1 trailing byte(s) after the last block"},
  };
  for (const auto& c : cases) {
    auto r = shard::decode_v2(c.bytes);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(io_text(r.error()), c.message) << c.label;
  }
  // A well-formed Q8_0 of 64 values: m = 68.
  EXPECT_TRUE(shard::decode_v2(one_tensor("a", q8_body(64, 68, 68))));
}

TEST(ShardV2, RawPayloadIsRefusedByName) {
  std::vector<BlockParams> blocks(2);
  blocks[1].tensors.push_back(NamedTensor::make("ok", {1}, {1}));
  blocks[1].push_raw("codes", {4}, RawBlob{Bytes(iota_bytes(16)), RawDtype::kU32});
  auto r = shard::encode_v2(blocks);
  ASSERT_FALSE(r);
  EXPECT_EQ(io_text(r.error()),
            "shard v2: tensor `codes` in block 1 is a backend-native raw blob, which the portable "
            "v2 shard format cannot carry (artifact-only)");
}

TEST(ShardV2, DenseRefWriterMatchesEncodeV2) {
  std::vector<float> w = {1.0f, -0.5f};
  std::vector<float> s = {3.5f};
  std::vector<uint32_t> ws = {2};
  std::vector<std::vector<shard::DenseRef>> blocks = {{{"w", ws, w}}, {{"s", {}, s}}};
  std::vector<uint8_t> out(shard::dense_v2_len(blocks));
  ASSERT_TRUE(shard::write_dense_v2(blocks, out));
  std::vector<BlockParams> same(2);
  same[0].tensors.push_back(NamedTensor::make("w", {2}, w));
  same[1].tensors.push_back(NamedTensor::make("s", {}, s));
  EXPECT_EQ(out, shard::encode_v2(same).value());

  std::vector<uint8_t> small(out.size() - 1);
  EXPECT_EQ(
      io_text(shard::write_dense_v2(blocks, small).error()),
      fmt::format("shard v2: {} bytes to write into a buffer of {}", out.size(), small.size()));
  std::vector<uint32_t> wrong = {3};
  std::vector<std::vector<shard::DenseRef>> bad = {{{"w", wrong, w}}};
  std::vector<uint8_t> buf(shard::dense_v2_len(bad));
  EXPECT_EQ(io_text(shard::write_dense_v2(bad, buf).error()),
            "shard v2: tensor `w` holds 2 values for a shape of 3");
}

TEST(ShardV1, EncodesTheGoldenBytesAndRoundTrips) {
  std::vector<float> p0 = {1, 2}, p1 = {3, 4};
  std::vector<float> m1 = {-1.0f, std::numeric_limits<float>::infinity()};
  std::vector<shard::LayerStateRef> layers = {{p0, std::nullopt}, {p1, std::span<const float>(m1)}};
  auto bytes = shard::encode(layers);
  EXPECT_EQ(hex_encode(bytes), kGoldenV1);
  auto back = shard::decode(bytes, 2, 2).value();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].params, p0);
  EXPECT_FALSE(back[0].mom);
  EXPECT_EQ(back[1].params, p1);
  ASSERT_TRUE(back[1].mom);
  EXPECT_TRUE(same_bits(*back[1].mom, m1));
  // A layer with momentum takes 8 + 8P bytes.
  std::vector<shard::LayerStateRef> one = {{p1, std::span<const float>(m1)}};
  EXPECT_EQ(shard::encode(one).size(), 8u + 8 + 8 * 2);
}

TEST(ShardV1, Refusals) {
  struct Case {
    const char* label;
    std::string hex;
    uint32_t layers, params;
    std::string message;
  };
  std::vector<Case> cases = {
      {"empty", "", 0, 0, "shard truncated reading u32"},
      {"no count", "01000000", 0, 0, "shard truncated reading u32"},
      {"params", "010000000100000003000000", 1, 2, "shard params/layer 3 ≠ expected 2"},
      {"has_mom 2", "01000000010000000100000002000000", 1, 1,
       "shard has_mom flag 2 is not 0 or 1 (corrupt shard)"},
      {"values past end", "0100000001000000020000000000000000000000", 1, 2,
       "shard truncated reading f32 slice"},
      {"momentum past end", "010000000100000001000000010000000000803f", 1, 1,
       "shard truncated reading f32 slice"},
      {"huge layer count", "01000000ffffffff", 0xffffffffu, 1, "shard truncated reading u32"},
      {"trailing", std::string(kGoldenV1) + "00", 2, 2,
       "shard has 1 trailing byte(s) after the last layer"},
  };
  for (const auto& c : cases) {
    auto r = shard::decode(unhex(c.hex), c.layers, c.params);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(io_text(r.error()), c.message) << c.label;
  }
}

}  // namespace
}  // namespace quorvane::backend
