#include "backend/core/serving_adapter.h"

#include <gtest/gtest.h>

#include "backend/core/staging.h"
#include "backend/formats/chunk_payload.h"
#include "backend/formats/shard_wire.h"

namespace quorvane::backend {
namespace {

std::vector<std::vector<uint8_t>> chunks_of(const BlockParams& b, uint32_t block) {
  auto layouts = b.layout();
  auto plan = partition_layout(layouts, block, kChunkBudget);
  std::vector<std::vector<uint8_t>> out;
  for (const auto& p : *plan) out.push_back(*encode_chunk(b, block, p));
  return out;
}

TEST(Staging, FormChosenBySize) {
  auto heap = Staging::create(1048575);
  ASSERT_TRUE(heap);
  EXPECT_FALSE(heap->is_mapped());
  int64_t live = staging::testing::LIVE.load();
  {
    auto mapped = Staging::create(1048576);
    ASSERT_TRUE(mapped);
    EXPECT_TRUE(mapped->is_mapped());
    EXPECT_EQ(staging::testing::LIVE.load(), live + 1);
    std::vector<uint8_t> some(10, 4);
    mapped->append(some);
    EXPECT_EQ(mapped->bytes().size(), 10u);
  }
  EXPECT_EQ(staging::testing::LIVE.load(), live);
}

TEST(ServingAdapter, EmptyListAndEmptyBlock) {
  auto s = serving_adapter::slice_from_chunks({});
  ASSERT_TRUE(s);
  std::vector<uint8_t> want = {2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(std::ranges::equal(s->bytes(), want));
  auto e = serving_adapter::slice_from_chunks({{3, {}}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->bytes().size(), 12u);
}

TEST(ServingAdapter, SliceIsOneV2Block) {
  BlockParams b3, b4;
  b3.tensors.push_back(NamedTensor::make("q_proj.a", {2, 2}, {1, 2, 3, 4}));
  b3.tensors.push_back(NamedTensor::make("q_proj.scale", {1}, {0.5f}));
  b4.tensors.push_back(NamedTensor::make("v_proj.a", {1, 2}, {5, 6}));
  auto s = serving_adapter::slice_from_chunks({{3, chunks_of(b3, 3)}, {4, chunks_of(b4, 4)}});
  ASSERT_TRUE(s);
  auto back = shard::decode_v2(s->bytes());
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), 1u);
  ASSERT_EQ((*back)[0].tensors.size(), 3u);
  EXPECT_EQ((*back)[0].tensors[2].name, "v_proj.a");
  EXPECT_EQ(s->bytes().size(), 12u + (13 + 8 + 4 * 6) + (13 + 12 + 4 * 2) + (13 + 8 + 4 * 4));
}

TEST(ServingAdapter, MalformedInputIsFormat) {
  BlockParams b;
  b.tensors.push_back(NamedTensor::make("q_proj.a", {2, 2}, {1, 2, 3, 4}));
  auto chunk = chunks_of(b, 0)[0];
  chunk.resize(chunk.size() - 4);  // the tensor's last value is missing
  auto r = serving_adapter::slice_from_chunks({{0, {chunk}}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<AdapterRefusal::Format>());
  EXPECT_EQ(r.error().message(), "not a v2 adapter shard of one block");

  BlockParams q;
  q.tensors.push_back(NamedTensor{
      "q", {32}, QuantBlob{Bytes(std::vector<uint8_t>(34, 1)), 32, QuantScheme::kQ8_0}});
  auto rq = serving_adapter::slice_from_chunks({{0, chunks_of(q, 0)}});
  ASSERT_FALSE(rq);
  EXPECT_TRUE(rq.error().is<AdapterRefusal::Format>());
}

}  // namespace
}  // namespace quorvane::backend
