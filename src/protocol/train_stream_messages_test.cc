#include "protocol/train_stream_messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
const JobId kJob = *JobId::parse("0f0e0d0c-0b0a-4908-8706-050403020100");

TrainStreamTxn txn(uint64_t step = 9) { return TrainStreamTxn{1, kJob, 2, 7, step}; }

TrainStreamProgress progress(uint64_t steps, float mean, uint64_t tokens = 0, float secs = 0) {
  TrainStreamProgress p;
  p.job_id = kJob;
  p.epoch = 2;
  p.stream_id = 7;
  p.completed_steps = steps;
  p.mean_loss = mean;
  p.num_tokens = tokens;
  p.step_secs = secs;
  return p;
}

TEST(TrainStream, FixedSizes) {
  struct Case {
    const char* name;
    size_t got, want;
  };
  auto applied_err = TrainStreamApplied{txn(), TrainStreamDecisionKind::kCommit, "disk full"};
  auto stale = progress(1, 1);
  stale.error = TrainStreamErrorKind{StreamStaleEpoch{3, 5}};
  for (auto c : std::vector<Case>{
           {"txn", wire::encoded_len(txn()), 42},
           {"decision", wire::encoded_len(TrainStreamDecision{txn(), {}}), 43},
           {"close", wire::encoded_len(TrainStreamClose{kJob, 1, 2}), 32},
           {"applied", wire::encoded_len(TrainStreamApplied{txn(), {}, std::nullopt}), 44},
           {"applied with error", wire::encoded_len(applied_err), 48 + 9},
           {"prepared", wire::encoded_len(TrainStreamPrepared{txn(), 1.5f, {}, 10, 0.5f, {}}), 60},
           {"progress", wire::encoded_len(progress(1, 1)), 63},
           {"progress with StaleEpoch", wire::encoded_len(stale), 80},
       }) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

template <class T>
std::string decode_error(const std::vector<uint8_t>& bytes) {
  auto r = wire::decode<T>(bytes);
  return r ? std::string("decoded") : r.error().text;
}

TEST(TrainStream, DecodeRefusals) {
  auto decision = *wire::encode(TrainStreamDecision{txn(), TrainStreamDecisionKind::kAbort});
  decision[42] = 2;
  auto prepared = *wire::encode(TrainStreamPrepared{txn(), 1.5f, {}, 10, 0.5f, {}});
  prepared[42] = 0;
  prepared[43] = 0;
  prepared[44] = 0xc0;
  prepared[45] = 0x7f;
  EXPECT_EQ(decode_error<TrainStreamDecision>(decision), "Unexpected variant tag: 2");
  EXPECT_EQ(decode_error<TrainStreamSource>({3}), "Unexpected variant tag: 3");
  EXPECT_EQ(decode_error<TrainStreamErrorKind>({15}), "Unexpected variant tag: 15");
  EXPECT_EQ(decode_error<TrainStreamPrepared>(prepared),
            "For portability reasons we do not allow to deserialize NaNs.");
  const std::vector<uint8_t> fourteen = {14};
  const TrainStreamErrorKind permits{StreamPermitsFull{}};
  EXPECT_EQ(*wire::decode<TrainStreamErrorKind>(fourteen), permits);

  for (float bad : {kNan}) {
    EXPECT_FALSE(wire::encode(TrainStreamPrepared{txn(), bad, {}, 1, 0, {}}));
    EXPECT_FALSE(wire::encode(TrainStreamPrepared{txn(), 0, bad, 1, 0, {}}));
    EXPECT_FALSE(wire::encode(progress(1, bad)));
    TrainStreamOpen open;
    open.loss = LossImportanceSampling{bad};
    EXPECT_FALSE(wire::checked_encoded_len(open));
  }
}

TEST(TrainStream, OpenRoundTripAndWindowCheck) {
  TrainStreamOpen open;
  open.job_id = kJob;
  open.epoch = 3;
  open.stream_id = 11;
  open.loss = LossImportanceSampling{0.2f};
  open.source = TrainStreamSource::kAssignedTrajectories;
  open.total_steps = 500;
  open.requested_window = 4;
  open.solo_precommitted = true;
  auto bytes = *wire::encode(open);
  EXPECT_EQ(*wire::decode<TrainStreamOpen>(bytes), open);
  EXPECT_TRUE(check_stream_open(open));
  open.requested_window = 0;
  EXPECT_EQ(check_stream_open(open).error(), "training stream window must be non-zero");
}

TEST(TrainStream, ErrorKindTexts) {
  struct Case {
    TrainStreamErrorKind kind;
    std::string text;
    std::string debug;
  };
  for (const auto& c : std::vector<Case>{
           {StreamStaleEpoch{3, 5},
            "stream epoch 3 is not the session's current epoch 5 — re-open against the current "
            "epoch",
            "StaleEpoch { stream_epoch: 3, node_epoch: 5 }"},
           {StreamStepOutOfOrder{4, 6}, "expected stream step 4, got 6",
            "StepOutOfOrder { expected: 4, got: 6 }"},
           {StreamRolledBack{120},
            "a node of the session was lost and the session rolled back to step 120 — re-sync to "
            "that step",
            "RolledBack { step: 120 }"},
           {StreamCommitPoisoned{}, "atomic commit failed after decision; job is poisoned",
            "CommitPoisoned"},
           {StreamPermitsFull{},
            "the coordinator holds too many open streams of this session — close one, then retry",
            "PermitsFull"},
       }) {
    EXPECT_EQ(c.kind.message(), c.text);
    EXPECT_EQ(wire::debug(c.kind), c.debug);
  }
}

TEST(TrainStream, TxnJsonAndIdentity) {
  const auto t = txn();
  const std::string json = wire::to_json(t);
  EXPECT_EQ(
      json,
      R"({"version":1,"job_id":"0f0e0d0c-0b0a-4908-8706-050403020100","epoch":2,"stream_id":7,"step":9})");
  EXPECT_EQ(*wire::from_json<TrainStreamTxn>(json), t);
  EXPECT_EQ(
      *wire::from_json<TrainStreamTxn>(
          R"({"step":9,"stream_id":7,"epoch":2,"job_id":"0f0e0d0c-0b0a-4908-8706-050403020100","version":1,"x":0})"),
      t);
  EXPECT_EQ(*wire::from_json<TrainStreamTxn>(R"([1,"0f0e0d0c-0b0a-4908-8706-050403020100",2,7,9])"),
            t);
  auto missing = wire::from_json<TrainStreamTxn>(
      R"({"job_id":"0f0e0d0c-0b0a-4908-8706-050403020100","epoch":2,"stream_id":7,"step":9})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "missing field `version`");
  EXPECT_FALSE(wire::from_json<TrainStreamTxn>(R"({"version":1,"version":1})"));

  EXPECT_EQ(wire::to_json(TrainStreamDecisionKind::kCommit), R"("Commit")");
  EXPECT_EQ(*wire::from_json<TrainStreamDecisionKind>(R"("Abort")"),
            TrainStreamDecisionKind::kAbort);
  EXPECT_FALSE(wire::from_json<TrainStreamDecisionKind>(R"("abort")"));

  // Keyed by all five fields: a different version is another transaction.
  auto v2 = t;
  v2.version = 2;
  std::unordered_set<TrainStreamTxn> book = {t, v2, txn(10)};
  EXPECT_EQ(book.size(), 3u);
  EXPECT_TRUE(book.contains(txn()));
  EXPECT_NE(t, v2);
}

TEST(TrainStream, ProgressDeltas) {
  struct Case {
    const char* name;
    std::optional<TrainStreamProgress> prev;
    TrainStreamProgress now;
    std::optional<TrainStreamDelta> want;
  };
  auto other_stream = progress(5, 1.0f);
  other_stream.stream_id = 8;
  std::vector<Case> cases = {
      {"first message", std::nullopt, progress(4, 2.0f, 400, 1.0f),
       TrainStreamDelta{4, 400, 2.0, 1.0}},
      {"one more step", progress(4, 2.0f, 400, 1.0f), progress(5, 1.8f, 500, 1.25f),
       TrainStreamDelta{1, 100, 1.8f + (1.8f - 2.0) * 4, 0.25}},
      {"other stream counts from zero", other_stream, progress(2, 3.0f, 20),
       TrainStreamDelta{2, 20, 3.0, 0}},
      {"no new step", progress(4, 2.0f), progress(4, 2.0f), std::nullopt},
      {"steps went back", progress(4, 2.0f), progress(3, 2.0f), std::nullopt},
      {"tokens went back", progress(4, 2.0f, 400), progress(5, 2.0f, 300), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = progress_delta(c.prev, c.now);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->steps, c.want->steps) << c.name;
    EXPECT_EQ(got->tokens, c.want->tokens) << c.name;
    EXPECT_DOUBLE_EQ(got->mean_loss, c.want->mean_loss) << c.name;
    EXPECT_DOUBLE_EQ(got->secs, c.want->secs) << c.name;
  }
}

// A long stream with an unchanged mean: the new step's loss is exactly the
// mean. Subtracting the f32 running totals (mean × steps) would give 0 or a
// multiple of the totals' spacing here instead.
TEST(TrainStream, ProgressDeltaDoesNotCancel) {
  const float mean = 2.3456789f;
  for (uint64_t n : {uint64_t{1} << 24, uint64_t{1} << 40, uint64_t{1} << 62}) {
    auto d = progress_delta(progress(n, mean), progress(n + 1, mean));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->mean_loss, static_cast<double>(mean)) << n;
    const float naive = mean * static_cast<float>(n + 1) - mean * static_cast<float>(n);
    EXPECT_NE(naive, mean) << n;  // the form this avoids
  }
  // Tiny losses stay tiny and positive rather than flushing to zero.
  auto d = progress_delta(progress(1000, 1e-38f), progress(1001, 1e-38f));
  ASSERT_TRUE(d);
  EXPECT_GT(d->mean_loss, 0);
  EXPECT_NEAR(d->mean_loss, 1e-38, 1e-44);
}

}  // namespace
}  // namespace quorvane::protocol
