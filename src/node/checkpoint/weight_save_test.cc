#include "node/checkpoint/weight_save.h"

#include <gtest/gtest.h>

#include "crypto/sealed_shard.h"
#include "node/checkpoint/events.h"
#include "node/checkpoint/test_util.h"
#include "store/object_key.h"

namespace quorvane::node::checkpoint {
namespace {

namespace fs = std::filesystem;
using testing::AsyncHarness;

struct SaveFixture : ::testing::Test {
  AsyncHarness h;
  fs::path root = store::testing::temp_dir("cksave");
  std::pair<CoordinatorTx, node::Receiver<protocol::TrainMsg>> chan =
      node::make_chan<protocol::TrainMsg>();
  CheckpointCtx ctx = testing::local_ctx(h, root, root / "cache", chan.first);
  protocol::MeshAssign assign = testing::test_assign(1, 2);
  testing::RecordingStage stage;
  ~SaveFixture() override { fs::remove_all(root); }

  std::vector<protocol::ObjectWritten> receipts() {
    std::vector<protocol::ObjectWritten> out;
    while (auto m = chan.second.try_recv())
      out.push_back(std::get<protocol::msg::ObjectWritten>(*m).payload);
    return out;
  }
  std::vector<uint8_t> open_stored(const std::string& key) {
    std::ifstream f(root / key, std::ios::binary);
    std::vector<uint8_t> sealed((std::istreambuf_iterator<char>(f)), {});
    auto uri = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    return *crypto::open_shard(ctx.dek.bytes(), uri, sealed);
  }
};

TEST_F(SaveFixture, NamedSavesOfShardAndAdapter) {
  EventCapture cap;
  std::string key = checkpoint_key(assign.job_id, "best", 3, 1, 2, false);
  std::vector<std::string> seen;
  WriteObserver obs = [&](const WriteProgress& p) {
    if (auto* s = std::get_if<ProgressSeal>(&p)) seen.push_back("seal " + std::to_string(s->bytes));
    if (auto* s = std::get_if<ProgressPut>(&p)) seen.push_back("put " + std::to_string(s->bytes));
  };
  auto hex = h.run(save_weights(stage, key, obs, ctx, assign, {1, 2}, std::nullopt, false));
  ASSERT_TRUE(hex) << hex.error().message();
  EXPECT_EQ(hex->size(), 64u);
  EXPECT_EQ(stage.syncs, 1);
  EXPECT_EQ(open_stored(key), stage.shard);
  EXPECT_EQ(seen, (std::vector<std::string>{"seal 1000", "put 1046"}));
  auto r = receipts();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].digest.to_hex(), *hex);
  EXPECT_EQ(r[0].stage_index, 1u);

  std::string akey = checkpoint_key(assign.job_id, "best", 3, 1, 2, true);
  ASSERT_TRUE(h.run(save_weights(stage, akey, nullptr, ctx, assign, {1, 2}, std::nullopt, true)));
  EXPECT_EQ(open_stored(akey), stage.lora);
  EXPECT_EQ(cap.events().back().field("lora_only"), "true");

  // Over serving weights, a resume key's adapter save is the whole shard, unsynced.
  assign.stage.serving_source = protocol::ServingSourceIdentity{};
  std::string rkey = store::resume_shard_uri(assign.job_id.to_string(), true, 0, 5, 1, 2);
  int syncs = stage.syncs;
  ASSERT_TRUE(h.run(save_weights(stage, rkey, nullptr, ctx, assign, {1, 2}, std::nullopt, true)));
  EXPECT_EQ(open_stored(rkey), stage.shard);
  EXPECT_EQ(stage.syncs, syncs);

  auto bad = h.run(save_weights(stage, "a//b", nullptr, ctx, assign, {1, 2}, std::nullopt, false));
  EXPECT_TRUE(bad.error().message().starts_with("weights save: put a//b: "));
}

TEST_F(SaveFixture, FlushWritesTheSiblingFirstAndPairsTheReceipt) {
  EventCapture cap;
  std::vector<uint8_t> weights(300, 1), state(40, 2);
  auto out = h.run(flush_checkpoint_pair(weights, ctx, assign, state, 17));
  ASSERT_TRUE(out) << out.error().message();
  std::string key = checkpoint_flush_key(assign.job_id, 1, 2, assign.epoch, 17);
  EXPECT_EQ(key, assign.job_id.to_string() + "/stage=1/replica=2/epoch=0/step=17.bin");
  EXPECT_EQ(open_stored(key), weights);
  EXPECT_EQ(open_stored(key + ".reducer"), state);
  auto r = receipts();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].uri, key + ".reducer");
  EXPECT_EQ(r[1].uri, key);
  EXPECT_EQ(r[1].sibling, r[0].digest);
  EXPECT_EQ(out->sibling, r[0].digest);
  EXPECT_EQ(cap.events().back().text, "checkpoint flushed");
  EXPECT_EQ(cap.events().back().field("paired"), "true");

  auto lone = h.run(flush_checkpoint_pair(weights, ctx, assign, std::nullopt, 18));
  ASSERT_TRUE(lone);
  EXPECT_FALSE(lone->sibling);
  EXPECT_EQ(cap.events().back().field("paired"), "false");
}

TEST_F(SaveFixture, SiblingFailureLeavesTheWeightUnpaired) {
  EventCapture cap;
  std::string key = checkpoint_flush_key(assign.job_id, 1, 2, assign.epoch, 20);
  fs::create_directories(root / (key + ".reducer") / "blocker");  // the sibling cannot be written
  auto out = h.run(flush_checkpoint_pair(std::vector<uint8_t>(10, 1), ctx, assign,
                                         std::vector<uint8_t>(5, 2), 20));
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->sibling);
  auto r = receipts();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_FALSE(r[0].sibling);
  EXPECT_EQ(cap.count("reducer-state flush failed — the weight is written unpaired"), 1u);
  EXPECT_EQ(cap.events().back().field("paired"), "false");
}

TEST_F(SaveFixture, FailedFlushIsAnError) {
  EventCapture cap;
  std::string key = checkpoint_flush_key(assign.job_id, 1, 2, assign.epoch, 30);
  fs::create_directories(root / key / "blocker");
  auto out =
      h.run(flush_checkpoint_pair(std::vector<uint8_t>(10, 1), ctx, assign, std::nullopt, 30));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("checkpoint flush: put " + key));
  EXPECT_EQ(cap.count("checkpoint flush failed"), 1u);
  EXPECT_EQ(cap.count("checkpoint flushed"), 0u);
}

struct StateOf : ReducerState {
  std::optional<std::vector<uint8_t>> snapshot_state() const override {
    return std::vector<uint8_t>{9, 9};
  }
};

TEST_F(SaveFixture, DrivenResumeFlushSchedule) {
  assign.checkpoint.flush_every_steps = 10;
  assign.start_step = 95;
  EXPECT_FALSE(driven_flush_due(assign, 4));
  EXPECT_TRUE(driven_flush_due(assign, 5));
  EXPECT_FALSE(driven_flush_due(assign, 0));
  StateOf reducer;
  EXPECT_FALSE(*h.run(driven_resume_flush(stage, ctx, assign, &reducer, 4)));
  ASSERT_TRUE(*h.run(driven_resume_flush(stage, ctx, assign, &reducer, 5)));
  std::string key = store::resume_shard_uri(assign.job_id.to_string(), false, 0, 100, 1, 2);
  EXPECT_EQ(open_stored(key), stage.shard);
  EXPECT_EQ(open_stored(key + ".reducer"), (std::vector<uint8_t>{9, 9}));
  assign.model.lora = protocol::LoraCfgWire{4, 8, true, false, false};
  ASSERT_TRUE(*h.run(driven_resume_flush(stage, ctx, assign, &reducer, 15)));
  EXPECT_EQ(open_stored(store::resume_shard_uri(assign.job_id.to_string(), true, 0, 110, 1, 2)),
            stage.lora);
  for (auto every : {std::optional<uint64_t>(), std::optional<uint64_t>(0)}) {
    assign.checkpoint.flush_every_steps = every;
    EXPECT_FALSE(driven_flush_due(assign, 5));
  }
}

}  // namespace
}  // namespace quorvane::node::checkpoint
