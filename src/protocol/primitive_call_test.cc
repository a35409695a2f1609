#include "protocol/primitive_call.h"

#include <gtest/gtest.h>

#include <limits>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

const JobId kJob = *JobId::parse("0f0e0d0c-0b0a-4908-8706-050403020100");

SealedDatum datum(size_t n) {
  return SealedDatum{
      NodeId::from_bytes({}), {}, CompressionCodec::kNone, {}, std::vector<uint8_t>(n, 1)};
}

PrimitiveCall call(uint64_t id, PrimitiveOp op) {
  return PrimitiveCall{kJob, id, 2, std::move(op), std::nullopt};
}

TEST(PrimitiveCall, Layouts) {
  SampleParamsWire p;
  p.stop_tokens = {1, 2};
  auto sample = *wire::encode(call(1, OpSample{p, {datum(3)}}));
  EXPECT_EQ(sample.size(), 33u + (4 + 4 + 4 + 4 + 4 + 4 + 8 + 8) + (4 + 77 + 3) + 1);
  EXPECT_EQ(sample[32], 2);     // the operation's tag after job, call id and epoch
  EXPECT_EQ(sample.back(), 0);  // budget absent

  auto load = *wire::encode(call(1, OpLoadWeights{"s3://w", std::nullopt, std::nullopt}));
  EXPECT_EQ(load.size(), 33u + 4 + 6 + 1 + 1 + 1);
  EXPECT_EQ(std::vector<uint8_t>(load.end() - 3, load.end() - 1), (std::vector<uint8_t>{0, 0}));
  SaveIdentity id;
  id.bytes.fill(0xee);
  auto with_id = *wire::encode(call(1, OpLoadWeights{"s3://w", std::nullopt, id}));
  EXPECT_EQ(with_id.size(), load.size() + 32);
  EXPECT_EQ(with_id[with_id.size() - 34], 1);
  EXPECT_EQ(with_id[with_id.size() - 33], 0xee);

  auto exp = *wire::encode(call(1, OpExportAdapter{}));
  EXPECT_EQ(exp.size(), 33u + 32 + 1);

  auto budget = call(1, OpSaveWeights{"n", std::nullopt});
  budget.budget_secs = 60;
  EXPECT_EQ(wire::encoded_len(budget), 33u + 5 + 1 + 9);
  for (const auto& c :
       {call(5, OpSample{p, {datum(3)}}), budget,
        call(6, OpLoadWeights{"u", ShardObject{"k", {}, std::nullopt}, id}),
        call(7, OpTrainStep{{}, LossImportanceSampling{0.2f}, {datum(1), datum(2)}}),
        call(8, OpOptimStep{}), call(9, OpForwardBackward{{}, {datum(4)}})}) {
    EXPECT_EQ(*wire::decode<PrimitiveCall>(*wire::encode(c)), c);
    EXPECT_EQ(wire::encoded_len(c), wire::encode(c)->size());
  }
}

TEST(PrimitiveCall, Refusals) {
  auto bytes = *wire::encode(call(1, OpExportAdapter{}));
  bytes[32] = 7;
  auto r = wire::decode<PrimitiveCall>(bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Unexpected variant tag: 7");

  OpOptimStep nan;
  nan.optimizer.lr = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(wire::encode(call(1, nan)));
  EXPECT_FALSE(wire::checked_encoded_len(PrimitiveBatch{kJob, 1, {call(1, nan)}}));

  // An empty staged batch decodes, and is not accepted.
  auto empty = *wire::decode<PrimitiveBatch>(*wire::encode(PrimitiveBatch{kJob, 3, {}}));
  EXPECT_TRUE(empty.calls.empty());
  EXPECT_FALSE(check_staged_batch(empty));
}

TEST(PrimitiveCall, StagedBatchRules) {
  auto step = [](uint64_t id) { return call(id, OpTrainStep{}); };
  auto other_job = step(3);
  other_job.job_id = JobId::make();
  auto with_budget = step(3);
  with_budget.budget_secs = 1;
  std::vector<PrimitiveCall> full;
  for (uint64_t i = 1; i <= kMaxStagedCalls; ++i) full.push_back(step(i));
  auto over = full;
  over.push_back(step(kMaxStagedCalls + 1));
  struct Case {
    const char* name;
    std::vector<PrimitiveCall> calls;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"one", {step(1)}, true},
           {"256", full, true},
           {"257", over, false},
           {"not increasing", {step(2), step(2)}, false},
           {"decreasing", {step(3), step(2)}, false},
           {"another job", {step(1), other_job}, false},
           {"not a train step", {step(1), call(2, OpOptimStep{})}, false},
           {"reserved id", {step(kCoordinatorCallIdBase)}, false},
           {"last client id", {step(kCoordinatorCallIdBase - 1)}, true},
           {"budget", {with_budget}, false},
       }) {
    EXPECT_EQ(check_staged_batch(PrimitiveBatch{kJob, 1, c.calls}).has_value(), c.ok) << c.name;
  }
  EXPECT_FALSE(check_client_call(call(1, OpSaveWeights{"n", 4})));
  EXPECT_TRUE(check_client_call(call(1, OpSaveWeights{"n", std::nullopt})));
}

}  // namespace
}  // namespace quorvane::protocol
