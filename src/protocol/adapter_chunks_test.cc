#include "protocol/adapter_chunks.h"

#include <gtest/gtest.h>

namespace quorvane::protocol {
namespace {

constexpr uint64_t kMiB8 = 8ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

TEST(AdapterChunkGeometry, CountsAndLengths) {
  struct Case {
    uint64_t total;
    uint64_t count;
    std::vector<uint64_t> lens;  // of chunks 0.., then one past the end
  };
  const Case cases[] = {
      {0, 1, {0, 0}},
      {1, 1, {1, 0}},
      {kMiB8, 1, {kMiB8, 0}},
      {kMiB8 + 1, 2, {kMiB8, 1, 0}},
      {3 * kMiB8, 3, {kMiB8, kMiB8, kMiB8, 0}},
      {kGiB, 128, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    EXPECT_EQ(adapter_chunk_count(c.total), c.count);
    for (size_t i = 0; i < c.lens.size(); ++i) EXPECT_EQ(adapter_chunk_len(c.total, i), c.lens[i]);
    uint64_t sum = 0;
    for (uint64_t i = 0; i < c.count; ++i) sum += adapter_chunk_len(c.total, i);
    EXPECT_EQ(sum, c.total);
  }
  EXPECT_EQ(adapter_chunk_len(kGiB, ~uint64_t{0}), 0u);
}

// One step of a transfer: a header and the length that came with it.
struct Step {
  AdapterChunk h;
  uint64_t len;
};

TEST(ChunkOrder, AdmitRules) {
  using E = ChunkError;
  struct Case {
    const char* name;
    std::vector<Step> steps;  // all but the last must be accepted
    std::optional<ChunkError> last;
  };
  const Case cases[] = {
      {"8 MiB in one chunk", {{{0, 1, kMiB8}, kMiB8}}, std::nullopt},
      {"8 MiB + 1 in two", {{{0, 2, kMiB8 + 1}, kMiB8}, {{1, 2, kMiB8 + 1}, 1}}, std::nullopt},
      {"empty adapter, one empty chunk", {{{0, 1, 0}, 0}}, std::nullopt},
      {"first chunk with index 1", {{{1, 2, kMiB8 + 1}, 1}}, E::out_of_order(0, 1)},
      {"repeated chunk", {{{0, 2, kMiB8 + 1}, kMiB8}, {{0, 2, kMiB8 + 1}, kMiB8}},
       E::out_of_order(1, 0)},
      {"1 GiB + 1 byte", {{{0, 129, kGiB + 1}, kMiB8}}, E::too_large(kGiB + 1, kGiB)},
      {"exactly 1 GiB", {{{0, 128, kGiB}, kMiB8}}, std::nullopt},
      {"count not the geometry's, first chunk", {{{0, 3, kMiB8 + 1}, kMiB8}},
       E::inconsistent(0, 3, kMiB8 + 1)},
      {"count not the geometry's, one-chunk adapter", {{{0, 2, 5}, 5}}, E::inconsistent(0, 2, 5)},
      {"total differs from the first chunk", {{{0, 2, kMiB8 + 1}, kMiB8}, {{1, 2, kMiB8 + 2}, 2}},
       E::inconsistent(1, 2, kMiB8 + 2)},
      {"short chunk", {{{0, 1, 100}, 99}}, E::length(0, 99, 100)},
      {"long last chunk", {{{0, 2, kMiB8 + 1}, kMiB8}, {{1, 2, kMiB8 + 1}, 2}},
       E::length(1, 2, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkOrder order;
    std::expected<void, ChunkError> r;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      r = order.admit(c.steps[i].h, c.steps[i].len, 0);
      if (i + 1 < c.steps.size()) {
        ASSERT_TRUE(r.has_value()) << r.error().message();
      }
    }
    if (!c.last) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(order.accepted(), c.steps.size());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.last) << r.error().debug();
    }
  }
}

TEST(ChunkOrder, NothingPastTheLastChunk) {
  ChunkOrder order;
  ASSERT_TRUE(order.admit({0, 1, 5}, 5, 0).has_value());
  // Index 1 is "next due" and the geometry gives it 0 bytes, yet it is no
  // chunk of a one-chunk adapter.
  auto r = order.admit({1, 1, 5}, 0, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ChunkError::Kind::kInconsistent);
}

TEST(ChunkError, Messages) {
  struct Case {
    ChunkError e;
    const char* text;
  };
  const Case cases[] = {
      {ChunkError::too_large(kGiB + 1, kGiB),
       "a 1073741825-byte adapter is over the 1073741824-byte bound on an adapter"},
      {ChunkError::out_of_order(0, 1),
       "adapter chunk 1 arrived where chunk 0 was due: a chunk was lost, reordered or repeated"},
      {ChunkError::inconsistent(1, 3, 9),
       "adapter chunk 1 names 3 chunks of a 9-byte adapter, which does not match its export"},
      {ChunkError::length(2, 10, 66), "adapter chunk 2 is 10 sealed bytes, not 66"},
      {ChunkError::incomplete(3, 5), "the export ended after 3 of its 5 adapter chunks"},
      {ChunkError::unbound(4), "adapter chunk 4 does not open as chunk 4 of this export"},
      {ChunkError::seal(0), "sealing adapter chunk 0 failed"},
      {ChunkError::unregistered(2), "adapter chunk 2 continues no registration this node holds"},
      {ChunkError::reserve(7), "a 7-byte adapter registration could not be reserved"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
}

RegisterAdapter push(uint64_t registration, AdapterChunk h, uint8_t fill) {
  RegisterAdapter r;
  r.registration = registration;
  r.chunk = h;
  r.bytes.assign(adapter_chunk_len(h.total_bytes, h.index), fill);
  return r;
}

TEST(AdapterPush, StagesChunksInOrder) {
  AdapterPush node([] { return std::make_unique<HostAdapterBuffer>(); });
  const uint64_t total = kMiB8 + 3;
  auto r = node.receive(push(7, {1, 2, total}, 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ChunkError::unregistered(1));
  r = node.receive(push(7, {0, 2, total}, 1));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_EQ(node.receive(push(8, {1, 2, total}, 2)).error(), ChunkError::unregistered(1));
  r = node.receive(push(7, {1, 2, total}, 2));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  auto buffer = node.take();
  ASSERT_NE(buffer, nullptr);
  auto& bytes = static_cast<HostAdapterBuffer&>(*buffer).bytes();
  ASSERT_EQ(bytes.size(), total);
  EXPECT_EQ(bytes[kMiB8 - 1], 1);
  EXPECT_EQ(bytes[kMiB8], 2);
  EXPECT_EQ(node.take(), nullptr);
}

TEST(AdapterPush, FailuresEndTheRegistration) {
  struct FailingBuffer : AdapterBuffer {
    bool reserve(uint64_t) override { return false; }
    void append(std::span<const uint8_t>) override {}
  };
  AdapterPush refusing([] { return std::make_unique<FailingBuffer>(); });
  EXPECT_EQ(refusing.receive(push(1, {0, 1, 10}, 0)).error(), ChunkError::reserve(10));

  AdapterPush node([] { return std::make_unique<HostAdapterBuffer>(); });
  ASSERT_TRUE(node.receive(push(1, {0, 2, kMiB8 + 1}, 0)).has_value());
  EXPECT_EQ(node.receive(push(1, {0, 2, kMiB8 + 1}, 0)).error(), ChunkError::out_of_order(1, 0));
  // The registration is gone: its next chunk continues nothing.
  EXPECT_EQ(node.receive(push(1, {1, 2, kMiB8 + 1}, 0)).error(), ChunkError::unregistered(1));
}

}  // namespace
}  // namespace quorvane::protocol
