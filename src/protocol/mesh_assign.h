// `MeshAssign`: the coordinator's instruction to one node — which job it
// joins and in which role, which part of which model it holds, how the job
// is laid out, who its neighbours are, how it trains or serves, where its
// data and checkpoints live, and which kernels it may use. It travels as the
// MeshAssign variant of the message envelope (binary only).
//
//   MeshAssign a = MeshAssign::defaults();     // the toy model, one stage
//   auto bytes = *wire::encode(a);
//   auto back = wire::decode<MeshAssign>(bytes);
//   if (auto ok = back->admission_check(); !ok) refuse(admission_message(ok.error()));
//
// Decoding checks only the encoding; the node runs admission_check before it
// accepts an assignment.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/checkpoint_policy.h"
#include "protocol/compression_config.h"
#include "protocol/data_assignment.h"
#include "protocol/ids.h"
#include "protocol/inference_config.h"
#include "protocol/kernel_execution.h"
#include "protocol/lr_schedule.h"
#include "protocol/model_ref.h"
#include "protocol/neighbors.h"
#include "protocol/optimizer_config.h"
#include "protocol/relay_map.h"
#include "protocol/shard_key_handle.h"
#include "protocol/stage_assignment.h"
#include "protocol/vocab.h"
#include "wire/record.h"

namespace quorvane::protocol {

// Whether the node runs the training loop itself or a client drives every
// step through primitive calls.
enum class RunMode : uint8_t { kAutonomous, kDriven };
constexpr auto wire_enum(RunMode) {
  return wire::enumeration("RunMode", wire::alt("Autonomous", "autonomous"),
                           wire::alt("Driven", "driven"));
}

struct JoinGhost {
  uint64_t until_step = 0;
  static constexpr std::string_view kName = "Ghost";
  static constexpr auto kFields = wire::fields(wire::field("until_step", &JoinGhost::until_step));
  bool operator==(const JoinGhost&) const = default;
};

struct JoinWarmingMoments {
  uint64_t until_step = 0;
  static constexpr std::string_view kName = "WarmingMoments";
  static constexpr auto kFields =
      wire::fields(wire::field("until_step", &JoinWarmingMoments::until_step));
  bool operator==(const JoinWarmingMoments&) const = default;
};

struct JoinActive {
  static constexpr std::string_view kName = "Active";
  static constexpr auto kFields = wire::fields();
  bool operator==(const JoinActive&) const = default;
};

// A node's phase in a job it joins while the job runs: a new replica starts
// as a ghost or warms its optimiser moments until `until_step`, then a later
// assignment makes it Active.
struct JoinPhase : std::variant<JoinGhost, JoinWarmingMoments, JoinActive> {
  using variant::variant;
  static constexpr auto kVariants = wire::enumeration(
      "JoinPhase", wire::alt("Ghost", "ghost"), wire::alt("WarmingMoments", "warming_moments"),
      wire::alt("Active", "active"));
  bool operator==(const JoinPhase&) const = default;
};

// The checkpointed step every stage of the run returns to.
struct StageRollback {
  uint64_t step = 0;
  static constexpr std::string_view kName = "StageRollback";
  static constexpr auto kFields = wire::fields(wire::field("step", &StageRollback::step));
  bool operator==(const StageRollback&) const = default;
};

// Why a node refuses an assignment before accepting it.
using AdmissionError =
    std::variant<KernelExecutionConfigError, StageLocationError, ServingSourceIdentityError>;
std::string admission_message(const AdmissionError& e);

struct MeshAssign {
  JobId job_id;
  // Generation of the assignment within the job.
  uint64_t epoch = 0;
  NodeRole role = NodeRole::kStage;
  ModelRef model;
  ParallelLayout layout;
  StageAssignment stage;
  Neighbors neighbors;
  OptimizerConfig optimizer;
  ScheduleConfig schedule;
  InferenceConfig inference;
  CompressionConfig compression;
  KernelExecutionConfig execution;
  DataAssignment data;
  CheckpointPolicy checkpoint;
  ShardKeyHandle shard_key;
  std::optional<PeerRelayMap> peer_relay_map;
  RunMode run_mode = RunMode::kAutonomous;
  JoinPhase join_phase = JoinActive{};
  // The peer this stage keeps its tied weights in step with.
  std::optional<PeerRef> tie_partner;
  // The training step at which this stage begins.
  uint64_t start_step = 0;
  std::optional<StageRollback> rollback;

  // The assignment a node starts from: a new random job id, the built-in toy
  // model in one pipeline stage, the default optimiser, schedule, serving
  // and compression settings, no kernel overrides, the predictable
  // synthetic data stream with seed 0, no checkpointing and an all-zero
  // submitter shard key.
  static MeshAssign defaults();

  // The node's checks before it accepts the assignment: the kernel
  // configuration, the store keys and model directory of the stage, and the
  // serving source when one is named.
  std::expected<void, AdmissionError> admission_check() const;

  // Whether a running stage adopts this newly arrived assignment in place
  // of `current`: same job, and a higher epoch, or the same epoch with
  // neighbours that only lost peers.
  bool is_adoptable_refresh_of(const MeshAssign& current) const;

  using M = MeshAssign;
  static constexpr std::string_view kName = "MeshAssign";
  static constexpr auto kFields = wire::fields(
      wire::field("job_id", &M::job_id), wire::field("epoch", &M::epoch),
      wire::field("role", &M::role), wire::field("model", &M::model),
      wire::field("layout", &M::layout), wire::field("stage", &M::stage),
      wire::field("neighbors", &M::neighbors), wire::field("optimizer", &M::optimizer),
      wire::field("schedule", &M::schedule), wire::field("inference", &M::inference),
      wire::field("compression", &M::compression), wire::field("execution", &M::execution),
      wire::field("data", &M::data), wire::field("checkpoint", &M::checkpoint),
      wire::field("shard_key", &M::shard_key), wire::field("peer_relay_map", &M::peer_relay_map),
      wire::field("run_mode", &M::run_mode), wire::field("join_phase", &M::join_phase),
      wire::field("tie_partner", &M::tie_partner), wire::field("start_step", &M::start_step),
      wire::field("rollback", &M::rollback));
  bool operator==(const MeshAssign&) const = default;
};

}  // namespace quorvane::protocol
