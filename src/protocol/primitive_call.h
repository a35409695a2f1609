// A driven session's primitive calls: `PrimitiveCall` (one operation,
// `PrimitiveOp`, fanned out to every stage node of the job) and
// `PrimitiveBatch` (staged TrainStep calls that the nodes hold until the
// client releases them).
//
//   PrimitiveCall call{job, 7, epoch, PrimitiveOp{OpSample{params, prompts}}, std::nullopt};
//   if (auto ok = check_client_call(call); !ok) return fail(ok.error());
//
// A call is 33 bytes (job, call id, epoch, operation tag) plus the
// operation's payload plus 1 byte (budget absent) or 9 (present).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/ids.h"
#include "protocol/optimizer_config.h"
#include "protocol/primitive_messages.h"
#include "protocol/save_identity.h"
#include "protocol/stage_assignment.h"
#include "protocol/train_step_config.h"
#include "wire/record.h"

namespace quorvane::protocol {

struct OpForwardBackward {
  LossFnWire loss_fn;
  std::vector<SealedDatum> datums;
  static constexpr std::string_view kName = "ForwardBackward";
  static constexpr auto kFields = wire::fields(wire::field("loss_fn", &OpForwardBackward::loss_fn),
                                               wire::field("datums", &OpForwardBackward::datums));
  bool operator==(const OpForwardBackward&) const = default;
};

// An optimiser step with these settings (in their own encoding).
struct OpOptimStep {
  OptimizerConfig optimizer;
  static constexpr std::string_view kName = "OptimStep";
  static constexpr bool kTransparent = true;
  static constexpr auto kFields = wire::fields(wire::field("optimizer", &OpOptimStep::optimizer));
  bool operator==(const OpOptimStep&) const = default;
};

struct OpSample {
  SampleParamsWire params;
  std::vector<SealedDatum> prompts;
  static constexpr std::string_view kName = "Sample";
  static constexpr auto kFields = wire::fields(wire::field("params", &OpSample::params),
                                               wire::field("prompts", &OpSample::prompts));
  bool operator==(const OpSample&) const = default;
};

struct OpSaveWeights {
  std::string name;
  // Assigned by the coordinator; a client sends it absent.
  std::optional<uint64_t> version;
  static constexpr std::string_view kName = "SaveWeights";
  static constexpr auto kFields = wire::fields(wire::field("name", &OpSaveWeights::name),
                                               wire::field("version", &OpSaveWeights::version));
  bool operator==(const OpSaveWeights&) const = default;
};

struct OpLoadWeights {
  std::string uri;
  std::optional<ShardObject> object;
  // 32 raw bytes when present.
  std::optional<SaveIdentity> identity;
  static constexpr std::string_view kName = "LoadWeights";
  static constexpr auto kFields = wire::fields(wire::field("uri", &OpLoadWeights::uri),
                                               wire::field("object", &OpLoadWeights::object),
                                               wire::field("identity", &OpLoadWeights::identity));
  bool operator==(const OpLoadWeights&) const = default;
};

// The client's key for the export: 32 bytes, no length. The adapter comes
// back in sealed Adapter results.
struct OpExportAdapter {
  std::array<uint8_t, 32> client_pubkey{};
  static constexpr std::string_view kName = "ExportAdapter";
  static constexpr bool kTransparent = true;
  static constexpr auto kFields =
      wire::fields(wire::field("client_pubkey", &OpExportAdapter::client_pubkey));
  bool operator==(const OpExportAdapter&) const = default;
};

struct OpTrainStep {
  TrainStepConfig config;
  LossFnWire loss_fn;
  std::vector<SealedDatum> datums;
  static constexpr std::string_view kName = "TrainStep";
  static constexpr auto kFields = wire::fields(wire::field("config", &OpTrainStep::config),
                                               wire::field("loss_fn", &OpTrainStep::loss_fn),
                                               wire::field("datums", &OpTrainStep::datums));
  bool operator==(const OpTrainStep&) const = default;
};

struct PrimitiveOp : std::variant<OpForwardBackward, OpOptimStep, OpSample, OpSaveWeights,
                                  OpLoadWeights, OpExportAdapter, OpTrainStep> {
  using variant::variant;
  static constexpr auto kVariants = wire::enumeration(
      "PrimitiveOp", wire::alt("ForwardBackward", "forward_backward"),
      wire::alt("OptimStep", "optim_step"), wire::alt("Sample", "sample"),
      wire::alt("SaveWeights", "save_weights"), wire::alt("LoadWeights", "load_weights"),
      wire::alt("ExportAdapter", "export_adapter"), wire::alt("TrainStep", "train_step"));
  bool operator==(const PrimitiveOp&) const = default;
};

struct PrimitiveCall {
  JobId job_id{JobId::from_bytes({})};
  // Below 2^42 from a client; the coordinator's own calls use the rest.
  uint64_t call_id = 0;
  // The session's rollback epoch the call is stamped with.
  uint64_t epoch = 0;
  PrimitiveOp op{OpSaveWeights{}};
  // Set only by the coordinator.
  std::optional<uint64_t> budget_secs;

  using C = PrimitiveCall;
  static constexpr std::string_view kName = "PrimitiveCall";
  static constexpr auto kFields =
      wire::fields(wire::field("job_id", &C::job_id), wire::field("call_id", &C::call_id),
                   wire::field("epoch", &C::epoch), wire::field("op", &C::op),
                   wire::field("budget_secs", &C::budget_secs));
  bool operator==(const PrimitiveCall&) const = default;
};

// A staged batch of calls.
struct PrimitiveBatch {
  JobId job_id{JobId::from_bytes({})};
  uint64_t batch_id = 0;
  std::vector<PrimitiveCall> calls;

  static constexpr std::string_view kName = "PrimitiveBatch";
  static constexpr auto kFields = wire::fields(wire::field("job_id", &PrimitiveBatch::job_id),
                                               wire::field("batch_id", &PrimitiveBatch::batch_id),
                                               wire::field("calls", &PrimitiveBatch::calls));
  bool operator==(const PrimitiveBatch&) const = default;
};

// The most calls a staged batch holds.
inline constexpr size_t kMaxStagedCalls = 256;

// What the coordinator takes from a client as a call: a call id below 2^42,
// no budget, and no version on a SaveWeights.
std::expected<void, std::string> check_client_call(const PrimitiveCall& call);

// What the coordinator accepts as a staged batch: 1 to 256 calls, each a
// TrainStep of the batch's own job that passes check_client_call, with
// strictly increasing call ids.
std::expected<void, std::string> check_staged_batch(const PrimitiveBatch& batch);

}  // namespace quorvane::protocol
