#include "backend/formats/chunk_payload.h"

#include <gtest/gtest.h>

#include <cstring>

#include "backend/formats/chunk_digest.h"
#include "base/hex.h"
#include "base/le_bytes.h"
#include "crypto/blake3_hash.h"

namespace quorvane::backend {
namespace {

using E = ShardStreamError;

std::vector<uint8_t> iota_bytes(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
  return v;
}

std::vector<float> iota_floats(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * 0.5f - 3.0f;
  return v;
}

NamedTensor quant(std::string name, std::vector<uint32_t> shape, QuantScheme s, uint8_t seed = 0) {
  uint64_t n = 1;
  for (auto d : shape) n *= d;
  return NamedTensor{
      std::move(name), std::move(shape),
      QuantBlob{Bytes(iota_bytes(*encoded_len(s, n), seed)), static_cast<uint32_t>(n), s}};
}

TensorLayout dense_layout(std::string name, std::vector<uint32_t> shape) {
  return TensorLayout{std::move(name), std::move(shape), {PayloadKind::Dense{}}};
}

std::vector<std::vector<ChunkPlan::Part>> parts_of(const std::vector<ChunkPlan>& plan) {
  std::vector<std::vector<ChunkPlan::Part>> out;
  for (const auto& c : plan) out.push_back(c.parts);
  return out;
}

// Payload bytes and BLAKE3 digests below were produced independently (python
// struct and `b3sum`) at fixture-generation time.
constexpr std::string_view kSmallBlockPayload =
    "0200000000000000000100000000000000770200000000000000020000000000000003000000000000000000000000"
    "000000020000000000000018000000000000000000803f0000004000004040000080400000a0400000c04001020100"
    "00000000000071020000000000000002000000000000002000000000000000000000000000000002000000000000"
    "004400000000000000000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324"
    "25262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f40414243";
constexpr std::string_view kSmallBlockDigest =
    "f06fc02cbeccaee9a17b81c69360f0b533cc74ba32aad4ca398a817b840bfd55";
// b3sum of eight zero bytes.
constexpr std::string_view kEmptyBlockDigest =
    "71e0a99173564931c0b8acc52d2685a8e39c64dc52e3d02390fdac2a12b155cb";
// b3sum of the root preimages in ChunkRoot.MatchesIndependentHash.
constexpr std::string_view kRootTwoRecords =
    "273ca024ef0b5bfa6097d17913c2b57c461649f4f0ca84ebd95da50ae4cd6544";
constexpr std::string_view kRootNoRecords =
    "68126553c9031de2197916acc84cd8898970f937be575d9beb84697771e1b7cb";

BlockParams small_block() {
  BlockParams b;
  b.tensors.push_back(NamedTensor::make("w", {2, 3}, {1, 2, 3, 4, 5, 6}));
  b.tensors.push_back(quant("q", {2, 32}, QuantScheme::kQ8_0));
  return b;
}

TEST(ChunkPlanTest, SmallBlockIsOneChunkWithTheGoldenPayload) {
  auto b = small_block();
  auto plan = partition_layout(b.layout(), 0, kChunkBudget).value();
  ASSERT_EQ(plan.size(), 1u);
  // 8 + (41 + 1 + 16 + 24) + (42 + 1 + 16 + 68)
  EXPECT_EQ(plan[0].size, 217u);
  auto bytes = encode_chunk(b, 0, plan[0]).value();
  EXPECT_EQ(hex_encode(bytes), kSmallBlockPayload);
  auto digests = chunk_digests_with(b, 0, kChunkBudget).value();
  ASSERT_EQ(digests.size(), 1u);
  EXPECT_EQ(hex_encode(digests[0].digest), kSmallBlockDigest);
  EXPECT_EQ(digests[0].len, 217u);
}

TEST(ChunkPlanTest, EmptyBlockIsEightZeroBytes) {
  BlockParams b;
  auto plan = partition_layout(b.layout(), 7, kChunkBudget).value();
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].size, 8u);
  auto bytes = encode_chunk(b, 7, plan[0]).value();
  EXPECT_EQ(bytes, std::vector<uint8_t>(8, 0));
  EXPECT_TRUE(chunk_parts(7, 0, bytes).value().empty());
  auto d = chunk_digests_with(b, 7, kChunkBudget).value();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(hex_encode(d[0].digest), kEmptyBlockDigest);
  EXPECT_EQ(d[0].len, 8u);
}

TEST(ChunkPlanTest, Splits) {
  struct Case {
    const char* label;
    std::vector<TensorLayout> layouts;
    uint64_t budget;
    std::vector<std::vector<ChunkPlan::Part>> parts;
    std::vector<uint64_t> sizes;
  };
  auto q = [](std::string n, std::vector<uint32_t> s, QuantScheme k) {
    return TensorLayout{std::move(n), std::move(s), {PayloadKind::Quant{k}}};
  };
  std::vector<Case> cases = {
      {"dense [3, 1000] in 12000",
       {dense_layout("w", {3, 1000})},
       12000,
       {{{0, 2, 0}}, {{2, 3, 0}}},
       {8066, 4066}},
      {"two fit together",
       {dense_layout("a", {10}), dense_layout("b", {10})},
       1000,
       {{{0, 10, 0}, {0, 10, 1}}},
       {8 + 2 * (41 + 1 + 8 + 40)}},
      {"second closes the first",
       {dense_layout("a", {100}), dense_layout("b", {100})},
       600,
       {{{0, 100, 0}}, {{0, 100, 1}}},
       {8 + 50 + 400, 8 + 50 + 400}},
      // Q8_0 rows of 48 values: unit of 2 rows (102 bytes); header 42 + 1 + 16.
      {"q8 rows of 48",
       {q("q", {6, 48}, QuantScheme::kQ8_0)},
       8 + 59 + 204 + 50,
       {{{0, 4, 0}}, {{4, 6, 0}}},
       {8 + 59 + 204, 8 + 59 + 102}},
      // A tensor that split into a partly filled chunk shares it with the next.
      {"tail shares",
       {dense_layout("w", {3, 10}), dense_layout("x", {1})},
       8 + 58 + 80 + 30,
       {{{0, 2, 0}}, {{2, 3, 0}, {0, 1, 1}}},
       {8 + 58 + 80, 8 + 58 + 40 + 54}},
      {"zero rows", {dense_layout("z", {0, 4})}, kChunkBudget, {{{0, 0, 0}}}, {8 + 58}},
  };
  for (const auto& c : cases) {
    auto plan = partition_layout(c.layouts, 0, c.budget);
    ASSERT_TRUE(plan) << c.label << ": " << plan.error().message();
    EXPECT_EQ(parts_of(*plan), c.parts) << c.label;
    std::vector<uint64_t> sizes;
    for (const auto& p : *plan) sizes.push_back(p.size);
    EXPECT_EQ(sizes, c.sizes) << c.label;
    EXPECT_EQ(planned_chunk_lens_with(c.layouts, 0, c.budget).value(), c.sizes) << c.label;
  }
}

TEST(ChunkGeometry, LengthsAndRowRanges) {
  auto geo = [](std::vector<uint64_t> dims, uint8_t kind) { return Geometry::of(dims, kind); };
  auto dense = geo({3, 1000}, kDenseKind).value();
  EXPECT_EQ(dense.data_len(0, 2), 8000u);
  EXPECT_EQ(dense.data_len(2, 3), 4000u);
  auto iq = geo({4, 256}, 1).value();
  EXPECT_EQ(iq.prefix, 4100u);
  EXPECT_EQ(iq.data_len(0, 2), 4100u + 132);
  EXPECT_EQ(iq.data_len(2, 4), 132u);
  auto q8 = geo({6, 48}, 2).value();
  struct Row {
    uint64_t a, b;
    std::optional<std::string> fault;
  };
  std::vector<Row> rows = {
      {0, 2, std::nullopt},
      {2, 6, std::nullopt},
      {1, 2, "Misaligned { row: 1 }"},
      {0, 1, "Misaligned { row: 1 }"},
      {2, 2, "RowRange { row_start: 2, row_end: 2, rows: 6 }"},
      {0, 7, "RowRange { row_start: 0, row_end: 7, rows: 6 }"},
  };
  for (const auto& r : rows) {
    auto ok = q8.check_rows(r.a, r.b);
    if (r.fault) {
      ASSERT_FALSE(ok) << r.a << ".." << r.b;
      EXPECT_EQ(ok.error().debug(), *r.fault);
    } else {
      EXPECT_TRUE(ok) << r.a << ".." << r.b;
    }
  }
  EXPECT_TRUE(geo({0, 4}, kDenseKind).value().check_rows(0, 0));
  EXPECT_FALSE(geo({uint64_t{1} << 32, 1}, kDenseKind));
  EXPECT_FALSE(geo({3, 100}, 0));
  EXPECT_FALSE(geo({1u << 31, 1u << 31, 4}, kDenseKind));  // above 2^62 - 1 values
  auto scalar = geo({}, 3).value();
  EXPECT_EQ(scalar.rows, 1u);
  EXPECT_EQ(scalar.total, 1u);
  EXPECT_EQ(scalar.data_len(0, 1), 2u);
}

TEST(ChunkPlanTest, RowUnit) {
  auto g = [](std::vector<uint64_t> dims, QuantScheme s) {
    return Geometry::of(dims, static_cast<uint8_t>(s)).value().row_unit();
  };
  EXPECT_EQ(g({6, 48}, QuantScheme::kQ8_0), 2u);
  EXPECT_EQ(g({4, 64}, QuantScheme::kQ2K), 4u);
  EXPECT_EQ(g({2, 512}, QuantScheme::kIq2Xxs), 1u);
  EXPECT_EQ(g({3, 5}, QuantScheme::kBf16), 1u);
}

TEST(ChunkPlanTest, Iq2XxsSplitCarriesThePrefixOnce) {
  BlockParams b;
  b.tensors.push_back(quant("e", {4, 256}, QuantScheme::kIq2Xxs, 9));
  // Header 42 + 1 + 16 = 59; the first part holds the prefix and 2 rows.
  uint64_t budget = 8 + 59 + 4100 + 2 * 66;
  auto layouts = b.layout();
  auto plan = partition_layout(layouts, 0, budget).value();
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].parts, (std::vector<ChunkPlan::Part>{{0, 2, 0}}));
  EXPECT_EQ(plan[1].parts, (std::vector<ChunkPlan::Part>{{2, 4, 0}}));
  auto runs = block_runs_with(layouts, 0, budget).value();
  EXPECT_EQ(runs[0], (std::vector<DataRun>{{0, 0, 4100 + 132}}));
  EXPECT_EQ(runs[1], (std::vector<DataRun>{{0, 4100 + 132, 132}}));
  EXPECT_FALSE(chunk_runs_with(layouts, 0, 2, budget).value());
  EXPECT_EQ(*chunk_runs_with(layouts, 0, 1, budget).value(), runs[1]);
  // The pieces rebuild the tensor.
  BlockAssembler a;
  for (size_t i = 0; i < plan.size(); ++i) {
    ASSERT_TRUE(a.push_chunk(0, i, encode_chunk(b, 0, plan[i]).value()));
  }
  auto back = a.finish_block(0, 1).value();
  ASSERT_EQ(back.tensors.size(), 1u);
  const auto& q = std::get<QuantBlob>(back.tensors[0].payload);
  EXPECT_TRUE(std::ranges::equal(q.bytes.as_slice(),
                                 std::get<QuantBlob>(b.tensors[0].payload).bytes.as_slice()));
  EXPECT_EQ(q.n, 1024u);
  EXPECT_EQ(q.scheme, QuantScheme::kIq2Xxs);
}

TEST(ChunkPlanTest, Refusals) {
  std::vector<TensorLayout> big = {dense_layout("huge", {2, 1000})};
  auto e = partition_layout(big, 4, 4000);
  ASSERT_FALSE(e);
  EXPECT_EQ(
      e.error().message(),
      "shard stream block 4: tensor `huge` cannot be split within the 4000-byte frame budget");
  std::vector<TensorLayout> raw = {{"r", {4}, {PayloadKind::Raw{RawDtype::kU32}}}};
  EXPECT_TRUE(partition_layout(raw, 1, kChunkBudget).error().is<E::UnsupportedPayload>());
  std::vector<TensorLayout> misfit = {{"q", {3, 10}, {PayloadKind::Quant{QuantScheme::kQ8_0}}}};
  EXPECT_EQ(partition_layout(misfit, 2, kChunkBudget).error().message(),
            "shard stream block 2: tensor `q` is malformed: shape is not representable");
}

// A block of every kind, rebuilt at several budgets.
BlockParams mixed_block() {
  BlockParams b;
  b.tensors.push_back(NamedTensor::make("emb", {40, 12}, iota_floats(480)));
  b.tensors.push_back(quant("q8", {6, 48}, QuantScheme::kQ8_0, 1));
  b.tensors.push_back(NamedTensor::make("scalar", {}, {42}));
  b.tensors.push_back(quant("q2", {8, 128}, QuantScheme::kQ2K, 2));
  b.tensors.push_back(NamedTensor::make("empty", {0, 3}, {}));
  b.tensors.push_back(quant("iq", {3, 256}, QuantScheme::kIq2Xxs, 3));
  b.tensors.push_back(quant("bf", {7, 3}, QuantScheme::kBf16, 4));
  b.tensors.push_back(NamedTensor::make("bias", {5}, iota_floats(5)));
  return b;
}

bool same_block(const BlockParams& a, const BlockParams& b) {
  if (a.tensors.size() != b.tensors.size()) return false;
  for (size_t i = 0; i < a.tensors.size(); ++i) {
    const auto &x = a.tensors[i], &y = b.tensors[i];
    if (x.name != y.name || x.shape != y.shape || !(x.kind() == y.kind())) return false;
    if (auto* v = std::get_if<std::vector<float>>(&x.payload)) {
      if (*v != std::get<std::vector<float>>(y.payload)) return false;
    } else {
      const auto &p = std::get<QuantBlob>(x.payload), &q = std::get<QuantBlob>(y.payload);
      if (p.n != q.n || !std::ranges::equal(p.bytes.as_slice(), q.bytes.as_slice())) return false;
    }
  }
  return true;
}

TEST(ChunkAssembly, RoundTripsAtEveryBudget) {
  auto b = mixed_block();
  auto layouts = b.layout();
  for (uint64_t budget : {uint64_t{4400}, uint64_t{5000}, uint64_t{9000}, kChunkBudget}) {
    auto plan = partition_layout(layouts, 3, budget);
    ASSERT_TRUE(plan) << budget << ": " << plan.error().message();
    auto digests = chunk_digests_with(b, 3, budget).value();
    ASSERT_EQ(digests.size(), plan->size());
    BlockAssembler a;
    for (size_t i = 0; i < plan->size(); ++i) {
      auto bytes = encode_chunk(b, 3, (*plan)[i]).value();
      ASSERT_EQ(bytes.size(), (*plan)[i].size);
      ASSERT_LE(bytes.size(), budget);
      EXPECT_EQ(digests[i].len, bytes.size());
      EXPECT_EQ(digests[i].digest, crypto::blake3(bytes));
      // A source read through the runs gives the same bytes and digest.
      auto filled =
          fill_chunk(layouts, 3, i, budget, [&](const DataRun& r, std::span<uint8_t> dest) {
            const auto& t = b.tensors[r.tensor];
            if (auto* v = std::get_if<std::vector<float>>(&t.payload)) {
              std::memcpy(dest.data(), reinterpret_cast<const uint8_t*>(v->data()) + r.offset,
                          dest.size());
            } else {
              auto s = std::get<QuantBlob>(t.payload).bytes.as_slice();
              std::memcpy(dest.data(), s.data() + r.offset, dest.size());
            }
            return std::expected<void, ShardStreamError>{};
          }).value();
      ASSERT_TRUE(filled);
      EXPECT_EQ(filled->bytes, bytes);
      EXPECT_EQ(filled->digest, digests[i]);
      ASSERT_TRUE(a.push_chunk(3, i, bytes)) << budget << " chunk " << i;
    }
    auto back = a.finish_block(3, plan->size() - 1).value();
    EXPECT_TRUE(same_block(back, b)) << budget;
  }
}

TEST(ChunkAssembly, FaultsOfChunksOutOfOrder) {
  // "w" [3, 1000] in 12000: chunk 0 rows 0..2, chunk 1 rows 2..3.
  BlockParams b;
  b.tensors.push_back(NamedTensor::make("w", {3, 1000}, std::vector<float>(3000, 1.0f)));
  auto plan = partition_layout(b.layout(), 0, 12000).value();
  auto c0 = encode_chunk(b, 0, plan[0]).value();
  auto c1 = encode_chunk(b, 0, plan[1]).value();
  {
    BlockAssembler a;
    auto e = a.push_chunk(0, 0, c1);
    EXPECT_EQ(
        e.error().message(),
        "shard stream block 0 chunk 0: tensor `w`: a part starting at row 2 continues no tensor");
  }
  {
    BlockAssembler a;
    ASSERT_TRUE(a.push_chunk(0, 0, c0));
    auto e = a.push_chunk(0, 1, c0);
    EXPECT_EQ(e.error().message(),
              "shard stream block 0 chunk 1: tensor `w`: parts cover 2 of 3 rows");
  }
  {
    BlockAssembler a;
    ASSERT_TRUE(a.push_chunk(0, 0, c0));
    EXPECT_EQ(a.finish_block(0, 0).error().message(),
              "shard stream block 0 chunk 0: tensor `w`: parts cover 2 of 3 rows");
  }
  // A [4, 1000] tensor in chunks of one row: chunk 2 straight after chunk 0 leaves a gap.
  BlockParams four;
  four.tensors.push_back(NamedTensor::make("w", {4, 1000}, std::vector<float>(4000, 2.0f)));
  auto p4 = partition_layout(four.layout(), 0, 8 + 58 + 4000).value();
  ASSERT_EQ(p4.size(), 4u);
  std::vector<std::vector<uint8_t>> ch;
  for (const auto& p : p4) ch.push_back(encode_chunk(four, 0, p).value());
  {
    BlockAssembler a;
    ASSERT_TRUE(a.push_chunk(0, 0, ch[0]));
    auto e = a.push_chunk(0, 2, ch[2]);
    ASSERT_TRUE(e.error().is<E::Part>());
    EXPECT_TRUE(e.error().get_if<E::Part>()->fault.is<PartFault::Gap>());
    EXPECT_EQ(e.error().message(),
              "shard stream block 0 chunk 2: tensor `w`: rows from 2 leave a gap after row 1");
  }
  {
    BlockAssembler a;
    ASSERT_TRUE(a.push_chunk(0, 0, ch[0]));
    ASSERT_TRUE(a.push_chunk(0, 1, ch[1]));
    auto e = a.push_chunk(0, 2, ch[1]);
    EXPECT_EQ(e.error().message(),
              "shard stream block 0 chunk 2: tensor `w`: rows from 1 overlap rows already covered "
              "up to 2");
  }
  {
    // A continuation of a tensor with another name disagrees with the open one.
    BlockParams other;
    other.tensors.push_back(NamedTensor::make("v", {4, 1000}, std::vector<float>(4000, 2.0f)));
    auto o1 = encode_chunk(other, 0, p4[1]).value();
    BlockAssembler a;
    ASSERT_TRUE(a.push_chunk(0, 0, ch[0]));
    EXPECT_TRUE(a.push_chunk(0, 1, o1).error().get_if<E::Part>()->fault.is<PartFault::Mismatch>());
  }
}

std::vector<uint8_t> payload_of(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<uint8_t> u64(uint64_t v) {
  std::vector<uint8_t> b;
  append_le(b, v);
  return b;
}

TEST(ChunkAssembly, MalformedPayloads) {
  auto name = std::vector<uint8_t>{'w'};
  auto dense_head = [&](uint64_t rows, uint64_t a, uint64_t b, uint64_t len) {
    return payload_of({{0}, u64(1), name, u64(1), u64(rows), u64(a), u64(b), u64(len)});
  };
  struct Case {
    const char* label;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  std::vector<Case> cases = {
      {"short count", {1, 0, 0}, "shard stream block 1 chunk 2: malformed payload (part count)"},
      {"no kind", u64(1), "shard stream block 1 chunk 2: malformed payload (kind tag)"},
      {"kind 2", payload_of({u64(1), {2}}),
       "shard stream block 1 chunk 2: unknown payload kind tag 2"},
      {"no scheme", payload_of({u64(1), {1}}),
       "shard stream block 1 chunk 2: malformed payload (quant scheme)"},
      {"scheme 4", payload_of({u64(1), {1, 4}}),
       "shard stream block 1 chunk 2: unknown quant scheme 4"},
      {"name length", payload_of({u64(1), {0}, {1, 0}}),
       "shard stream block 1 chunk 2: malformed payload (name length)"},
      {"name past end", payload_of({u64(1), {0}, u64(~uint64_t{0}), name}),
       "shard stream block 1 chunk 2: malformed payload (name)"},
      {"bad utf8", payload_of({u64(1), {0}, u64(1), {0xff}}),
       "shard stream block 1 chunk 2: malformed payload (tensor name is not UTF-8)"},
      {"huge rank", payload_of({u64(1), {0}, u64(1), name, u64(uint64_t{1} << 61), u64(1)}),
       "shard stream block 1 chunk 2: malformed payload (rank)"},
      {"row start", payload_of({u64(1), {0}, u64(1), name, u64(0)}),
       "shard stream block 1 chunk 2: malformed payload (row start)"},
      {"data past end", payload_of({u64(1), dense_head(2, 0, 2, 8), {0, 0, 0}}),
       "shard stream block 1 chunk 2: malformed payload (data)"},
      {"data length", payload_of({u64(1), dense_head(2, 0, 2, 4), {0, 0, 0, 0}}),
       "shard stream block 1 chunk 2: tensor `w`: the part carries 4 data bytes, its descriptor "
       "implies 8"},
      {"row range", payload_of({u64(1), dense_head(2, 1, 3, 8), std::vector<uint8_t>(8)}),
       "shard stream block 1 chunk 2: tensor `w`: row range 1..3 is invalid for 2 rows"},
      {"empty range", payload_of({u64(1), dense_head(2, 1, 1, 0)}),
       "shard stream block 1 chunk 2: tensor `w`: row range 1..1 is invalid for 2 rows"},
      {"dimension too wide",
       payload_of({u64(1), dense_head(uint64_t{1} << 32, 0, 1, 4), {0, 0, 0, 0}}),
       "shard stream block 1 chunk 2: tensor `w`: shape is not representable"},
      {"misaligned",
       payload_of({u64(1),
                   {1, 2},
                   u64(1),
                   name,
                   u64(2),
                   u64(4),
                   u64(16),
                   u64(1),
                   u64(3),
                   u64(68),
                   std::vector<uint8_t>(68)}),
       "shard stream block 1 chunk 2: tensor `w`: row 1 is not on a quant block boundary"},
      {"trailing", payload_of({u64(0), {0}}),
       "shard stream block 1 chunk 2: malformed payload (trailing bytes after the last part)"},
  };
  for (const auto& c : cases) {
    BlockAssembler a;
    auto r = a.push_chunk(1, 2, c.bytes);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().message(), c.message) << c.label;
    auto parts = chunk_parts(1, 2, c.bytes);
    ASSERT_FALSE(parts) << c.label;
    EXPECT_EQ(parts.error().message(), c.message) << c.label;
  }
}

TEST(ChunkAssembly, ZeroRowTensorClosesAtOnce) {
  BlockParams b;
  b.tensors.push_back(NamedTensor::make("z", {0, 5}, {}));
  b.tensors.push_back(NamedTensor::make("after", {1}, {1}));
  auto plan = partition_layout(b.layout(), 0, kChunkBudget).value();
  auto bytes = encode_chunk(b, 0, plan[0]).value();
  auto parts = chunk_parts(0, 0, bytes).value();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].data_end, parts[0].data_start);
  BlockAssembler a;
  ASSERT_TRUE(a.push_chunk(0, 0, bytes));
  auto back = a.finish_block(0, 0).value();
  EXPECT_TRUE(same_block(back, b));
}

TEST(ChunkPayloads, CheckPayloadsRefusesWhatCannotBeCarried) {
  BlockParams raw;
  raw.push_raw("r", {4}, RawBlob{Bytes(iota_bytes(16)), RawDtype::kU32});
  EXPECT_EQ(chunk_digests_with(raw, 2, kChunkBudget).error().message(),
            "shard stream block 2: tensor `r` has a raw payload, which the stream cannot carry");
  BlockParams short_dense;
  short_dense.tensors.push_back(NamedTensor::make("d", {4}, {1, 2, 3}));
  EXPECT_EQ(check_payloads(short_dense, 0).error().message(),
            "shard stream block 0: tensor `d` is malformed: the part carries 12 data bytes, its "
            "descriptor implies 16");
  BlockParams wrong_n;
  wrong_n.tensors.push_back(
      NamedTensor{"q", {64}, QuantBlob{Bytes(iota_bytes(68)), 32, QuantScheme::kQ8_0}});
  EXPECT_TRUE(check_payloads(wrong_n, 0).error().is<E::InvalidTensor>());
}

TEST(ChunkPayloads, EncodingNeverReadsPastATensorsData) {
  // The plan is made from a layout whose shape promises more than the payload
  // holds: encoding refuses rather than reading past the values.
  BlockParams b;
  b.tensors.push_back(NamedTensor::make("d", {4, 4}, {1, 2, 3}));
  auto plan = partition_layout(b.layout(), 6, kChunkBudget).value();
  auto e = encode_chunk(b, 6, plan[0]);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "shard stream block 6 does not match the layout it was planned with");
}

TEST(ChunkRoot, MatchesIndependentHash) {
  std::string plan_text = "plan identity";
  std::span<const uint8_t> plan(reinterpret_cast<const uint8_t*>(plan_text.data()),
                                plan_text.size());
  ChunkDigest blk{}, empty{};
  std::ranges::copy(hex_decode(kSmallBlockDigest).value(), blk.digest.begin());
  blk.len = 217;
  std::ranges::copy(hex_decode(kEmptyBlockDigest).value(), empty.digest.begin());
  empty.len = 8;
  std::vector<ChunkBlockRecord> records = {{0, {blk}}, {5, {empty}}};
  EXPECT_EQ(hex_encode(chunk_root(plan, kChunkBudget, records)), kRootTwoRecords);
  EXPECT_EQ(hex_encode(chunk_root(plan, kChunkBudget, {})), kRootNoRecords);

  auto base = chunk_root(plan, kChunkBudget, records);
  auto changed = [&](auto mutate) {
    auto r = records;
    std::string p = plan_text;
    uint64_t budget = kChunkBudget;
    mutate(r, p, budget);
    return chunk_root({reinterpret_cast<const uint8_t*>(p.data()), p.size()}, budget, r) != base;
  };
  EXPECT_TRUE(changed([](auto&, auto& p, auto&) { p += "!"; }));
  EXPECT_TRUE(changed([](auto&, auto&, auto& b) { b -= 1; }));
  EXPECT_TRUE(changed([](auto& r, auto&, auto&) { std::swap(r[0], r[1]); }));
  EXPECT_TRUE(changed([](auto& r, auto&, auto&) { r[0].digests[0].len += 1; }));
  EXPECT_TRUE(changed([](auto& r, auto&, auto&) { r[1].digests[0].digest[31] ^= 1; }));
  EXPECT_TRUE(changed([&](auto& r, auto&, auto&) {
    r[0].digests.push_back(empty);
    r[1].digests.insert(r[1].digests.begin(), blk);
    std::swap(r[0].digests, r[1].digests);
    std::swap(r[0].block, r[1].block);
  }));
}

TEST(ChunkNames, ObjectKeyAndFileName) {
  ChunkDigest d;
  d.digest.fill(0xab);
  auto key = serving_chunk_object(d);
  EXPECT_EQ(key.size(), 79u);
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "ab";
  EXPECT_EQ(key, "serving-chunks/" + hex);
  EXPECT_EQ(chunk_file_name(3, 0), "3-0.chunk");
  EXPECT_EQ(chunk_file_name(12, 345), "12-345.chunk");
}

TEST(ChunkDigests, SourceDigestsAreInBlockOrder) {
  std::vector<BlockParams> blocks = {small_block(), BlockParams{}, mixed_block()};
  auto all = source_chunk_digests(blocks, 5000).value();
  ASSERT_EQ(all.size(), 3u);
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(all[i], chunk_digests_with(blocks[i], i, 5000).value());
  }
  blocks[1].push_raw("r", {1}, RawBlob{Bytes(iota_bytes(4)), RawDtype::kF32});
  EXPECT_EQ(source_chunk_digests(blocks, 5000).error().message(),
            "shard stream block 1: tensor `r` has a raw payload, which the stream cannot carry");
}

}  // namespace
}  // namespace quorvane::backend
