// Training streams: many steps of a driven session run as one flow, each
// step a transaction (`TrainStreamTxn`) that every stage holder prepares and
// then commits or aborts together on the coordinator's decision.
//
//   TrainStreamOpen open{job, epoch, 1, cfg, LossFnWire{LossCrossEntropy{}},
//                        TrainStreamSource::kPushedBatches, 1000, 8, false};
//   if (auto ok = check_stream_open(open); !ok) return fail(ok.error());
//   ...
//   auto delta = progress_delta(previous, progress);   // the newly completed steps
//
// Fixed sizes: TrainStreamTxn 42 bytes, TrainStreamDecision 43,
// TrainStreamClose 32. A NaN f32 is refused in both directions.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/ids.h"
#include "protocol/primitive_messages.h"
#include "protocol/train_step_config.h"
#include "wire/record.h"

namespace quorvane::protocol {

enum class TrainStreamSource : uint8_t {
  // The client sends every step's data in TrainStreamBatch.
  kPushedBatches,
  // The stage holders read the session's assigned corpus themselves.
  kAssignedCorpus,
  // The stage holders read assigned trajectories themselves.
  kAssignedTrajectories,
};
constexpr auto wire_enum(TrainStreamSource) {
  return wire::enumeration("TrainStreamSource", wire::alt("PushedBatches", "pushed_batches"),
                           wire::alt("AssignedCorpus", "assigned_corpus"),
                           wire::alt("AssignedTrajectories", "assigned_trajectories"));
}

struct TrainStreamOpen {
  JobId job_id{JobId::from_bytes({})};
  uint64_t epoch = 0;
  uint64_t stream_id = 0;
  TrainStepConfig config;
  LossFnWire loss;
  TrainStreamSource source = TrainStreamSource::kPushedBatches;
  uint64_t total_steps = 0;
  // Steps the client asks to have in flight; never 0 from a client.
  uint32_t requested_window = 1;
  // One participant with a pre-granted commit permit.
  bool solo_precommitted = false;

  using C = TrainStreamOpen;
  static constexpr std::string_view kName = "TrainStreamOpen";
  static constexpr auto kFields =
      wire::fields(wire::field("job_id", &C::job_id), wire::field("epoch", &C::epoch),
                   wire::field("stream_id", &C::stream_id), wire::field("config", &C::config),
                   wire::field("loss", &C::loss), wire::field("source", &C::source),
                   wire::field("total_steps", &C::total_steps),
                   wire::field("requested_window", &C::requested_window),
                   wire::field("solo_precommitted", &C::solo_precommitted));
  bool operator==(const TrainStreamOpen&) const = default;
};

// The client's check before sending an open: "training stream window must
// be non-zero".
std::expected<void, std::string> check_stream_open(const TrainStreamOpen& open);

struct TrainStreamBatch {
  JobId job_id{JobId::from_bytes({})};
  uint64_t epoch = 0;
  uint64_t stream_id = 0;
  uint64_t step = 0;
  // The step's data, sealed for the stage that takes it.
  SealedDatum datum;

  using C = TrainStreamBatch;
  static constexpr std::string_view kName = "TrainStreamBatch";
  static constexpr auto kFields =
      wire::fields(wire::field("job_id", &C::job_id), wire::field("epoch", &C::epoch),
                   wire::field("stream_id", &C::stream_id), wire::field("step", &C::step),
                   wire::field("datum", &C::datum));
  bool operator==(const TrainStreamBatch&) const = default;
};

// The only transaction record version in use.
inline constexpr uint16_t kTrainStreamTxnVersion = 1;

// One step of one stream (42 bytes). Two transactions are the same only when
// all five fields are equal. JSON: {"version":1,"job_id":"..","epoch":2,
// "stream_id":7,"step":9}; the reader also takes the array of the five values.
struct TrainStreamTxn {
  uint16_t version = kTrainStreamTxnVersion;
  JobId job_id{JobId::from_bytes({})};
  uint64_t epoch = 0;
  uint64_t stream_id = 0;
  uint64_t step = 0;

  using C = TrainStreamTxn;
  static constexpr std::string_view kName = "TrainStreamTxn";
  static constexpr auto kFields =
      wire::fields(wire::field("version", &C::version), wire::field("job_id", &C::job_id),
                   wire::field("epoch", &C::epoch), wire::field("stream_id", &C::stream_id),
                   wire::field("step", &C::step));
  bool operator==(const TrainStreamTxn&) const = default;
};

// A participant's vote on a transaction.
struct TrainStreamPrepared {
  TrainStreamTxn txn;
  float loss = 0;
  std::optional<float> grad_norm;
  uint64_t num_tokens = 0;
  float step_secs = 0;
  // Present when the participant could not prepare the step.
  std::optional<std::string> error;

  using C = TrainStreamPrepared;
  static constexpr std::string_view kName = "TrainStreamPrepared";
  static constexpr auto kFields = wire::fields(
      wire::field("txn", &C::txn), wire::field("loss", &C::loss),
      wire::field("grad_norm", &C::grad_norm), wire::field("num_tokens", &C::num_tokens),
      wire::field("step_secs", &C::step_secs), wire::field("error", &C::error));
  bool operator==(const TrainStreamPrepared&) const = default;
};

// JSON "Commit" or "Abort", exactly.
enum class TrainStreamDecisionKind : uint8_t { kCommit, kAbort };
constexpr auto wire_enum(TrainStreamDecisionKind) {
  return wire::enumeration("TrainStreamDecisionKind", wire::alt("Commit", "Commit"),
                           wire::alt("Abort", "Abort"));
}

// 43 bytes.
struct TrainStreamDecision {
  TrainStreamTxn txn;
  TrainStreamDecisionKind decision = TrainStreamDecisionKind::kAbort;

  static constexpr std::string_view kName = "TrainStreamDecision";
  static constexpr auto kFields =
      wire::fields(wire::field("txn", &TrainStreamDecision::txn),
                   wire::field("decision", &TrainStreamDecision::decision));
  bool operator==(const TrainStreamDecision&) const = default;
};

// A participant's acknowledgement of a decision: 44 bytes, or 48 + n with an
// error text of n bytes.
struct TrainStreamApplied {
  TrainStreamTxn txn;
  TrainStreamDecisionKind decision = TrainStreamDecisionKind::kAbort;
  std::optional<std::string> error;

  static constexpr std::string_view kName = "TrainStreamApplied";
  static constexpr auto kFields =
      wire::fields(wire::field("txn", &TrainStreamApplied::txn),
                   wire::field("decision", &TrainStreamApplied::decision),
                   wire::field("error", &TrainStreamApplied::error));
  bool operator==(const TrainStreamApplied&) const = default;
};

// ------------------------------------------------------------ errors

struct StreamStaleEpoch {
  uint64_t stream_epoch = 0;
  uint64_t node_epoch = 0;
  static constexpr std::string_view kName = "StaleEpoch";
  static constexpr auto kFields =
      wire::fields(wire::field("stream_epoch", &StreamStaleEpoch::stream_epoch),
                   wire::field("node_epoch", &StreamStaleEpoch::node_epoch));
  bool operator==(const StreamStaleEpoch&) const = default;
};
struct StreamStepOutOfOrder {
  uint64_t expected = 0;
  uint64_t got = 0;
  static constexpr std::string_view kName = "StepOutOfOrder";
  static constexpr auto kFields =
      wire::fields(wire::field("expected", &StreamStepOutOfOrder::expected),
                   wire::field("got", &StreamStepOutOfOrder::got));
  bool operator==(const StreamStepOutOfOrder&) const = default;
};
struct StreamRolledBack {
  uint64_t step = 0;
  static constexpr std::string_view kName = "RolledBack";
  static constexpr auto kFields = wire::fields(wire::field("step", &StreamRolledBack::step));
  bool operator==(const StreamRolledBack&) const = default;
};

#define QV_STREAM_UNIT_ERROR(Type, Debug)            \
  struct Type {                                      \
    static constexpr std::string_view kName = Debug; \
    static constexpr auto kFields = wire::fields();  \
    bool operator==(const Type&) const = default;    \
  };
QV_STREAM_UNIT_ERROR(StreamInvalidStream, "InvalidStream")
QV_STREAM_UNIT_ERROR(StreamLossFnMismatch, "LossFnMismatch")
QV_STREAM_UNIT_ERROR(StreamDataOpenFailed, "DataOpenFailed")
QV_STREAM_UNIT_ERROR(StreamDataDecodeFailed, "DataDecodeFailed")
QV_STREAM_UNIT_ERROR(StreamShapeMismatch, "ShapeMismatch")
QV_STREAM_UNIT_ERROR(StreamOom, "Oom")
QV_STREAM_UNIT_ERROR(StreamCommitPoisoned, "CommitPoisoned")
QV_STREAM_UNIT_ERROR(StreamAborted, "Aborted")
QV_STREAM_UNIT_ERROR(StreamInternal, "Internal")
QV_STREAM_UNIT_ERROR(StreamStageLoading, "StageLoading")
QV_STREAM_UNIT_ERROR(StreamBookFull, "BookFull")
QV_STREAM_UNIT_ERROR(StreamPermitsFull, "PermitsFull")
#undef QV_STREAM_UNIT_ERROR

// Why a stream ended. message() is the text a client shows and the text of
// the error its library raises; callers test the variant, never the text.
struct TrainStreamErrorKind
    : std::variant<StreamStaleEpoch, StreamInvalidStream, StreamLossFnMismatch,
                   StreamDataOpenFailed, StreamDataDecodeFailed, StreamShapeMismatch,
                   StreamStepOutOfOrder, StreamOom, StreamCommitPoisoned, StreamAborted,
                   StreamInternal, StreamStageLoading, StreamRolledBack, StreamBookFull,
                   StreamPermitsFull> {
  using variant::variant;
  static constexpr auto kVariants = wire::enumeration(
      "TrainStreamErrorKind", wire::alt("StaleEpoch", "stale_epoch"),
      wire::alt("InvalidStream", "invalid_stream"), wire::alt("LossFnMismatch", "loss_fn_mismatch"),
      wire::alt("DataOpenFailed", "data_open_failed"),
      wire::alt("DataDecodeFailed", "data_decode_failed"),
      wire::alt("ShapeMismatch", "shape_mismatch"),
      wire::alt("StepOutOfOrder", "step_out_of_order"), wire::alt("Oom", "oom"),
      wire::alt("CommitPoisoned", "commit_poisoned"), wire::alt("Aborted", "aborted"),
      wire::alt("Internal", "internal"), wire::alt("StageLoading", "stage_loading"),
      wire::alt("RolledBack", "rolled_back"), wire::alt("BookFull", "book_full"),
      wire::alt("PermitsFull", "permits_full"));
  std::string message() const;
  bool operator==(const TrainStreamErrorKind&) const = default;
};

// ------------------------------------------------------------ progress

// Running totals of one stream. Progress without a gradient norm or error
// is 63 bytes.
struct TrainStreamProgress {
  JobId job_id{JobId::from_bytes({})};
  uint64_t epoch = 0;
  uint64_t stream_id = 0;
  uint64_t completed_steps = 0;
  // Further steps the stream may start now.
  uint32_t credits = 0;
  // Mean loss over all completed steps.
  float mean_loss = 0;
  std::optional<float> grad_norm;
  uint64_t num_tokens = 0;
  float step_secs = 0;
  // The stream's last progress.
  bool terminal = false;
  std::optional<TrainStreamErrorKind> error;

  using C = TrainStreamProgress;
  static constexpr std::string_view kName = "TrainStreamProgress";
  static constexpr auto kFields = wire::fields(
      wire::field("job_id", &C::job_id), wire::field("epoch", &C::epoch),
      wire::field("stream_id", &C::stream_id), wire::field("completed_steps", &C::completed_steps),
      wire::field("credits", &C::credits), wire::field("mean_loss", &C::mean_loss),
      wire::field("grad_norm", &C::grad_norm), wire::field("num_tokens", &C::num_tokens),
      wire::field("step_secs", &C::step_secs), wire::field("terminal", &C::terminal),
      wire::field("error", &C::error));
  bool operator==(const TrainStreamProgress&) const = default;
};

// What a progress message adds to the previous one of the same stream and
// epoch: the newly completed steps, their tokens and seconds, and their mean
// loss. The loss is derived as mean_now + (mean_now - mean_prev) * n_prev / d
// in double precision, which is algebraically the difference of the two
// running totals over d but never forms (and subtracts) the two large
// products, so it neither cancels nor overflows where the totals would.
struct TrainStreamDelta {
  uint64_t steps = 0;
  uint64_t tokens = 0;
  double mean_loss = 0;
  double secs = 0;
};

// The delta from `prev` (absent, or of another stream or epoch: counted from
// zero) to `now`. Nothing when no new step completed or a running total went
// backwards (the message is then not accounted).
std::optional<TrainStreamDelta> progress_delta(const std::optional<TrainStreamProgress>& prev,
                                               const TrainStreamProgress& now);

struct TrainStreamClose {
  JobId job_id{JobId::from_bytes({})};
  uint64_t epoch = 0;
  uint64_t stream_id = 0;

  static constexpr std::string_view kName = "TrainStreamClose";
  static constexpr auto kFields =
      wire::fields(wire::field("job_id", &TrainStreamClose::job_id),
                   wire::field("epoch", &TrainStreamClose::epoch),
                   wire::field("stream_id", &TrainStreamClose::stream_id));
  bool operator==(const TrainStreamClose&) const = default;
};

}  // namespace quorvane::protocol

template <>
struct std::hash<quorvane::protocol::TrainStreamTxn> {
  size_t operator()(const quorvane::protocol::TrainStreamTxn& t) const noexcept;
};
