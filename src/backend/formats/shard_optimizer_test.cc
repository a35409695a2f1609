#include "backend/formats/shard_optimizer.h"

#include <gtest/gtest.h>

#include "backend/formats/shard_wire.h"

namespace quorvane::backend {
namespace {

std::string io_text(const BackendError& e) {
  const auto* io = e.get_if<BackendError::Io>();
  return io ? io->message : "not Io: " + e.message();
}

std::vector<std::string> names(const BlockParams& b) {
  std::vector<std::string> out;
  for (const auto& t : b.tensors) out.push_back(t.name);
  return out;
}

const std::vector<float> kM = {1, 2}, kV = {3, 4}, kMom = {5, 6}, kNone = {};

TEST(OptimizerState, PushWritesTheLegalCombinations) {
  struct Case {
    std::vector<float> m, v, mom;
    std::vector<std::string> written;
  };
  std::vector<Case> cases = {
      {kM, kV, kMom, {"p.adam_m", "p.adam_v", "p.mom"}},
      {kNone, kV, kMom, {"p.mom", "p.muon_v"}},
      {kNone, kV, kNone, {}},
      {kM, kNone, kNone, {}},
      {kM, kV, kNone, {"p.adam_m", "p.adam_v"}},
      {kNone, kNone, kMom, {"p.mom"}},
  };
  for (const auto& c : cases) {
    BlockParams b;
    push_opt(b, "p", c.m, c.v, c.mom);
    EXPECT_EQ(names(b), c.written);
  }
}

TEST(OptimizerState, RoundTripsThroughAShard) {
  BlockParams b;
  b.tensors.push_back(NamedTensor::make("p", {2}, {0, 0}));
  push_opt(b, "p", kM, kV, kMom);
  BlockParams muon;
  push_opt(muon, "q", {}, kV, kMom);
  std::vector<BlockParams> blocks = {b, muon};
  auto back = shard::decode_v2(shard::encode_v2(blocks).value()).value();
  std::vector<float> m = {9}, v = {9}, mom = {9};
  ASSERT_TRUE(load_opt(back[0], "p", 2, m, v, mom));
  EXPECT_EQ(m, kM);
  EXPECT_EQ(v, kV);
  EXPECT_EQ(mom, kMom);
  ASSERT_TRUE(load_opt(back[1], "q", 2, m, v, mom));
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(v, kV);
  EXPECT_EQ(mom, kMom);
  // No state at all empties every buffer.
  ASSERT_TRUE(load_opt(back[1], "none", 2, m, v, mom));
  EXPECT_TRUE(m.empty() && v.empty() && mom.empty());
}

TEST(OptimizerState, LoadRefusalsLeaveOutputsUnchanged) {
  auto block_of = [](std::vector<NamedTensor> ts) { return BlockParams{std::move(ts)}; };
  struct Case {
    BlockParams block;
    uint64_t n;
    std::string message;
  };
  std::vector<Case> cases = {
      {block_of({NamedTensor::make("p.adam_m", {2, 1}, {1, 2}),
                 NamedTensor::make("p.adam_v", {2}, {1, 2})}),
       2, "optimizer state `p.adam_m` must be a dense f32 tensor with shape [2]"},
      {block_of({NamedTensor::make("p.mom", {2}, {1})}), 2,
       "optimizer state `p.mom` must be a dense f32 tensor with shape [2]"},
      {block_of({NamedTensor{
           "p.mom", {32}, QuantBlob{Bytes(std::vector<uint8_t>(34)), 32, QuantScheme::kQ8_0}}}),
       32, "tensor `p.mom` requires dense f32, got quantized payload"},
      {block_of({NamedTensor::make("p.adam_v", {2}, {1, 2})}), 2,
       "optimizer state `p` requires paired adam_m and adam_v"},
      {block_of({NamedTensor::make("p.muon_v", {2}, {1, 2})}), 2,
       "optimizer state `p.muon_v` requires momentum without Adam moments"},
      {block_of(
           {NamedTensor::make("p.adam_m", {2}, {1, 2}), NamedTensor::make("p.adam_v", {2}, {1, 2}),
            NamedTensor::make("p.mom", {2}, {1, 2}), NamedTensor::make("p.muon_v", {2}, {1, 2})}),
       2, "optimizer state `p.muon_v` requires momentum without Adam moments"},
      {BlockParams{}, 0x100000000ull, "optimizer state `p` exceeds shard dimensions"},
  };
  for (const auto& c : cases) {
    std::vector<float> m = {7}, v = {8}, mom = {9};
    auto r = load_opt(c.block, "p", c.n, m, v, mom);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(io_text(r.error()), c.message);
    EXPECT_EQ(m, std::vector<float>{7});
    EXPECT_EQ(v, std::vector<float>{8});
    EXPECT_EQ(mom, std::vector<float>{9});
  }
}

TEST(OptimizerState, Names) {
  EXPECT_TRUE(is_optimizer_state(".mom"));
  EXPECT_TRUE(is_optimizer_state("a.b.mom"));
  EXPECT_TRUE(is_optimizer_state("x.adam_m"));
  EXPECT_TRUE(is_optimizer_state("x.adam_v"));
  EXPECT_TRUE(is_optimizer_state("x.muon_v"));
  EXPECT_TRUE(is_optimizer_state("__adam_step__"));
  EXPECT_FALSE(is_optimizer_state("__adam_step"));
  EXPECT_FALSE(is_optimizer_state("mom"));
  EXPECT_FALSE(is_optimizer_state("x.momentum"));
}

TEST(OptimizerState, StepCounter) {
  BlockParams b;
  EXPECT_EQ(read_adam_step(b).value(), 0u);
  push_adam_step(b, 0);
  EXPECT_TRUE(b.tensors.empty());
  push_adam_step(b, 2147483647);
  auto back = shard::decode_v2(shard::encode_v2(std::span(&b, 1)).value()).value();
  EXPECT_EQ(read_adam_step(back[0]).value(), 2147483647u);
  BlockParams big;
  push_adam_step(big, 2147483648ull);
  EXPECT_EQ(io_text(read_adam_step(big).error()),
            "optimizer step counter 2147483648 exceeds the i32 bias-correction range");
  BlockParams high;
  push_adam_step(high, 0x100000001ull);
  EXPECT_EQ(io_text(read_adam_step(high).error()),
            "optimizer step counter 4294967297 exceeds the i32 bias-correction range");
}

}  // namespace
}  // namespace quorvane::backend
