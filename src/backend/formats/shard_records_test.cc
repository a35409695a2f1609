#include "backend/formats/shard_records.h"

#include <gtest/gtest.h>

namespace quorvane::backend {
namespace {

std::string io_text(const BackendError& e) {
  const auto* io = e.get_if<BackendError::Io>();
  return io ? io->message : "not Io: " + e.message();
}

NamedTensor q8(std::string name, std::vector<uint32_t> shape) {
  return NamedTensor{std::move(name), std::move(shape),
                     QuantBlob{Bytes(std::vector<uint8_t>(34)), 32, QuantScheme::kQ8_0}};
}

TEST(ShardRecords, LookupsTakeTheFirstMatch) {
  BlockParams b;
  b.tensors.push_back(NamedTensor::make("a", {1}, {1}));
  b.tensors.push_back(NamedTensor::make("a", {1}, {2}));
  b.tensors.push_back(NamedTensor::make("c", {}, {5}));
  EXPECT_EQ(b.get("a")->dense().value()[0], 1.0f);
  EXPECT_EQ(b.require("a").value()->dense().value()[0], 1.0f);
  EXPECT_EQ(b.get("A"), nullptr);
  EXPECT_EQ(io_text(b.require("x").error()),
            R"(shard block missing tensor `x` (has: ["a", "a", "c"]))");
  EXPECT_EQ(io_text(BlockParams{}.require("x").error()),
            "shard block missing tensor `x` (has: [])");
  auto layout = b.layout();
  ASSERT_EQ(layout.size(), 3u);
  EXPECT_TRUE(layout[2].shape.empty());
}

TEST(ShardRecords, DenseRefusesQuantAndRaw) {
  auto q = q8("q", {32});
  EXPECT_EQ(io_text(q.dense().error()), "tensor `q` requires dense f32, got quantized payload");
  BlockParams b;
  b.push_raw("r", {4}, RawBlob{Bytes(std::vector<uint8_t>(16)), RawDtype::kU32});
  EXPECT_EQ(io_text(b.tensors[0].dense().error()),
            "tensor `r` requires dense f32, got raw payload");
  EXPECT_EQ(io_text(std::move(b.tensors[0]).into_dense().error()),
            "tensor `r` requires dense f32, got raw payload");
  EXPECT_EQ(std::move(NamedTensor::make("d", {2}, {1, 2})).into_dense().value(),
            (std::vector<float>{1, 2}));
}

TEST(ShardRecords, PayloadKindDebug) {
  EXPECT_EQ(PayloadKind{PayloadKind::Dense{}}.debug(), "Dense");
  EXPECT_EQ(PayloadKind{PayloadKind::Quant{QuantScheme::kQ8_0}}.debug(), "Quant(Q8_0)");
  EXPECT_EQ(PayloadKind{PayloadKind::Quant{QuantScheme::kIq2Xxs}}.debug(), "Quant(Iq2Xxs)");
  EXPECT_EQ(PayloadKind{PayloadKind::Raw{RawDtype::kU32}}.debug(), "Raw(U32)");
  EXPECT_EQ(PayloadKind{PayloadKind::Raw{RawDtype::kF8E8M0}}.debug(), "Raw(F8E8M0)");
}

TEST(ShardRecords, BytesWindowReadsItsMap) {
  std::vector<uint8_t> data = {0, 1, 2, 3, 4, 5};
  auto map = std::make_shared<OwnedByteMap>(data);
  Bytes w = Bytes::window(map, 2, 3);
  EXPECT_TRUE(std::ranges::equal(w.as_slice(), std::vector<uint8_t>{2, 3, 4}));
  EXPECT_EQ(w.size(), 3u);
  EXPECT_DEATH(Bytes::window(map, 4, 3), "outside its map");
}

TEST(TiedHead, TransposesTheEmbedding) {
  BlockParams embed;
  embed.tensors.push_back(NamedTensor::make("tok_embed", {3, 2}, {1, 2, 3, 4, 5, 6}));
  BlockParams head;
  ASSERT_TRUE(tie_head(head, embed));
  const auto* w = head.get("lm_head.w");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->shape, (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(std::vector<float>(w->dense()->begin(), w->dense()->end()),
            (std::vector<float>{1, 3, 5, 2, 4, 6}));
  // Already tied: nothing changes, even with a quantised embedding.
  BlockParams qembed;
  qembed.tensors.push_back(q8("tok_embed", {4, 8}));
  ASSERT_TRUE(tie_head(head, qembed));
  EXPECT_EQ(head.tensors.size(), 1u);
}

TEST(TiedHead, LayoutIgnoresPayloadKindButTieHeadDoesNot) {
  BlockParams qembed;
  qembed.tensors.push_back(q8("tok_embed", {4, 8}));
  auto l = tied_head_layout({}, qembed.layout());
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].name, "lm_head.w");
  EXPECT_EQ(l[0].shape, (std::vector<uint32_t>{8, 4}));
  EXPECT_EQ(l[0].kind, PayloadKind{PayloadKind::Dense{}});
  BlockParams head;
  EXPECT_EQ(io_text(tie_head(head, qembed).error()),
            "tensor `tok_embed` requires dense f32, got quantized payload");
  EXPECT_TRUE(head.tensors.empty());
}

TEST(TiedHead, WrongRankOrCountLeavesHeadAlone) {
  for (std::vector<uint32_t> shape : {std::vector<uint32_t>{6}, std::vector<uint32_t>{1, 2, 3}}) {
    BlockParams embed;
    embed.tensors.push_back(NamedTensor::make("tok_embed", shape, {1, 2, 3, 4, 5, 6}));
    BlockParams head;
    EXPECT_TRUE(tie_head(head, embed));
    EXPECT_TRUE(head.tensors.empty());
    EXPECT_TRUE(tied_head_layout({}, embed.layout()).empty());
  }
  BlockParams embed;
  embed.tensors.push_back(NamedTensor::make("tok_embed", {2, 2}, {1, 2, 3}));
  BlockParams head;
  EXPECT_EQ(io_text(tie_head(head, embed).error()), "tied-head embedding has 3 values, expected 4");
  EXPECT_TRUE(head.tensors.empty());
}

TEST(TowerBlocks, SplitAndFlatten) {
  EXPECT_EQ(io_text(split_tower_blocks({}, "vision").error()), "vision shard has no blocks");
  EXPECT_EQ(io_text(split_tower_blocks({}, "audio").error()), "audio shard has no blocks");
  std::vector<BlockParams> one(1);
  one[0].tensors.push_back(NamedTensor::make("patch", {1}, {1}));
  auto [stem, layers] = split_tower_blocks(one, "vision").value();
  EXPECT_EQ(stem.tensors.size(), 1u);
  EXPECT_TRUE(layers.empty());
  auto flat = flatten_tower_blocks(stem, layers);
  ASSERT_EQ(flat.size(), 1u);
  EXPECT_EQ(flat[0].tensors[0].name, "patch");
  std::vector<BlockParams> three(3);
  three[2].tensors.push_back(NamedTensor::make("l1", {1}, {1}));
  auto [s3, l3] = split_tower_blocks(three, "audio").value();
  ASSERT_EQ(l3.size(), 2u);
  EXPECT_EQ(l3[1].tensors[0].name, "l1");
}

TEST(LoadPoison, TornKeepsTheLastMessage) {
  LoadPoison p;
  EXPECT_TRUE(p.is_clear());
  auto e = p.torn("load_named_params", BackendError::io("first"));
  EXPECT_TRUE(e.is<BackendError::Io>());
  p.torn("load_named_params", BackendError::unimplemented("x"));
  const auto* t = std::get_if<LoadPoison::Torn>(&p.state());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->message, "load_named_params: kernel not implemented on this backend: x");
  p.clear();
  EXPECT_TRUE(p.is_clear());
}

}  // namespace
}  // namespace quorvane::backend
