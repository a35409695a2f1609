#include "protocol/adapter_messages.h"

#include <gtest/gtest.h>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

template <class T>
size_t round_trip_len(const T& v) {
  auto bytes = wire::encode(v);
  EXPECT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), *wire::checked_encoded_len(v));
  auto back = wire::decode<T>(*bytes);
  EXPECT_TRUE(back.has_value()) << back.error().message();
  if (back) {
    EXPECT_EQ(*back, v);
  }
  return bytes->size();
}

TEST(AdapterMessages, ByteSizes) {
  RegisterAdapter reg;
  reg.bytes.assign(10, 1);
  FetchAdapter fetch;
  fetch.blocks = {{1, {ServingChunk{5, {}}, ServingChunk{6, {}}}}, {2, {ServingChunk{1, {}}}}};
  struct Case {
    const char* name;
    size_t got, want;
  };
  auto ack = [](AdapterAckOutcome o) { return round_trip_len(RegisterAdapterAck{{}, 1, 2, o}); };
  const Case cases[] = {
      {"AdapterChunk", round_trip_len(AdapterChunk{1, 2, 3}), 16},
      {"RegisterAdapter, 10 bytes", round_trip_len(reg), 58},
      {"ack Held", ack(AdapterHeld{}), 29},
      {"ack Loaded", ack(AdapterBytes{1, 2}), 45},
      {"ack Refused OverBudget", ack(AdapterRefused{AdapterOverBudget{1, 2, 3, 4}}), 62},
      {"ack Refused Invalid", ack(AdapterRefused{AdapterInvalid{}}), 30},
      {"ack Refused SlotEnded", ack(AdapterRefused{AdapterSlotEnded{}}), 30},
      {"FetchAdapter, no blocks", round_trip_len(FetchAdapter{}), 72},
      {"FetchAdapter, 2 blocks of 3 chunks", round_trip_len(fetch), 72 + 16 + 120},
      {"UnloadAdapter", round_trip_len(UnloadAdapter{}), 29},
      {"AdapterUnloaded Unloaded", round_trip_len(AdapterUnloaded{{}, 1, 2, AdapterBytes{0, 0}}),
       45},
      {"AdapterUnloaded InUse", round_trip_len(AdapterUnloaded{{}, 1, 2, AdapterInUse{}}), 29},
      {"AdapterUnloaded Unsupported",
       round_trip_len(AdapterUnloaded{{}, 1, 2, AdapterUnsupported{}}), 29},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // Tags past the last variant, and a force byte of 2, are refused.
  auto unloaded = *wire::encode(AdapterUnloaded{{}, 1, 2, AdapterInUse{}});
  unloaded[28] = 3;
  EXPECT_FALSE(wire::decode<AdapterUnloaded>(unloaded).has_value());
  auto refused = *wire::encode(RegisterAdapterAck{{}, 1, 2, AdapterRefused{AdapterInvalid{}}});
  refused[29] = 7;
  EXPECT_FALSE(wire::decode<RegisterAdapterAck>(refused).has_value());
  auto unload = *wire::encode(UnloadAdapter{});
  unload[28] = 2;
  EXPECT_FALSE(wire::decode<UnloadAdapter>(unload).has_value());
}

FetchAdapter fetch_of(std::vector<FetchBlock> blocks) {
  FetchAdapter f;
  f.blocks = std::move(blocks);
  for (const auto& b : f.blocks)
    for (const auto& c : b.chunks) f.total_bytes += c.len;
  return f;
}

std::vector<FetchBlock> numbered(std::initializer_list<uint32_t> numbers) {
  std::vector<FetchBlock> out;
  for (uint32_t n : numbers) out.push_back({n, {ServingChunk{1, {}}}});
  return out;
}

TEST(FetchAdapter, Validate) {
  using K = FetchAdapterError::Kind;
  auto many = [](size_t blocks, size_t chunks_each, uint64_t len) {
    std::vector<FetchBlock> out;
    for (size_t i = 0; i < blocks; ++i)
      out.push_back({static_cast<uint32_t>(i + 1),
                     std::vector<ServingChunk>(chunks_each, ServingChunk{len, {}})});
    return out;
  };
  struct Case {
    const char* name;
    FetchAdapter fetch;
    std::optional<FetchAdapterError> want;
  };
  FetchAdapter off_by_one = fetch_of(numbered({1, 2}));
  off_by_one.total_bytes -= 1;
  FetchAdapter over = fetch_of(many(1, 2, (uint64_t{1} << 29) + 1));
  const Case cases[] = {
      {"1,024 blocks, 16,384 chunks, 1 GiB in all", fetch_of(many(1024, 16, 65536)), std::nullopt},
      {"1,025 blocks", fetch_of(many(1025, 1, 1)), FetchAdapterError{K::kTooManyBlocks, 1025, 1024}},
      {"16,385 chunks",
       [&] {
         auto b = many(1024, 16, 1);
         b.back().chunks.push_back(ServingChunk{1, {}});
         return fetch_of(b);
       }(),
       FetchAdapterError{K::kTooManyChunks, 16385, 16384}},
      {"blocks 1, 3, 7", fetch_of(numbered({1, 3, 7})), std::nullopt},
      {"first block numbered 0", fetch_of(numbered({0, 1})), FetchAdapterError{K::kBlockOrder, 0, 0}},
      {"blocks 2 then 2", fetch_of(numbered({2, 2})), FetchAdapterError{K::kBlockOrder, 2, 2}},
      {"blocks 1, 3, 3", fetch_of(numbered({1, 3, 3})), FetchAdapterError{K::kBlockOrder, 3, 3}},
      {"empty block", fetch_of({{1, {}}}), FetchAdapterError{K::kEmptyChunk, 1, 0}},
      {"zero-length chunk", fetch_of({{1, {ServingChunk{1, {}}, ServingChunk{0, {}}}}}),
       FetchAdapterError{K::kEmptyChunk, 1, 1}},
      {"total one less than the sum", off_by_one, FetchAdapterError{K::kTotalBytes, 1, 2, 1u << 30}},
      {"sum over 1 GiB", over,
       FetchAdapterError{K::kTotalBytes, (uint64_t{1} << 30) + 2, (uint64_t{1} << 30) + 2,
                         1u << 30}},
      {"saturating sum",
       [] {
         FetchAdapter f = fetch_of({{1, {ServingChunk{~uint64_t{0}, {}}, ServingChunk{5, {}}}}});
         f.total_bytes = 3;
         return f;
       }(),
       FetchAdapterError{K::kTotalBytes, 3, ~uint64_t{0}, 1u << 30}},
      {"no blocks, 0 bytes", FetchAdapter{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.fetch.validate();
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.want) << r.error().message();
      EXPECT_FALSE(r.error().message().empty());
    }
  }
}

TEST(AdapterMessages, LogForms) {
  RegisterAdapter reg;
  reg.job_id = *JobId::parse("00000000-0000-4000-8000-000000000001");
  reg.id = 4;
  reg.chunk = {0, 1, 300};
  reg.bytes.assign(300, 0xb3);
  const std::string r = wire::debug(reg);
  EXPECT_NE(r.find("bytes_len: 300"), std::string::npos) << r;
  EXPECT_NE(r.find("chunk: AdapterChunk { index: 0, count: 1, total_bytes: 300 }"),
            std::string::npos)
      << r;
  EXPECT_EQ(r.find("179"), std::string::npos) << r;

  FetchAdapter f = fetch_of(numbered({1, 2, 3}));
  const std::string t = wire::debug(f);
  EXPECT_NE(t.find("blocks_len: 3"), std::string::npos) << t;
  EXPECT_NE(t.find("total_bytes: 3"), std::string::npos) << t;
  EXPECT_EQ(t.find("ServingChunk"), std::string::npos) << t;

  const std::string ack = wire::debug(RegisterAdapterAck{{}, 9, 0, AdapterRefused{AdapterOverBudget{1, 2, 3, 4}}});
  EXPECT_NE(ack.find("OverBudget { declared: 1, free: 2, free_total: 3, free_device: 4 }"),
            std::string::npos)
      << ack;
}

}  // namespace
}  // namespace quorvane::protocol
