// A stage node's answer to one primitive call (`PrimitiveReply`), which the
// coordinator forwards to the client, and its outcome (`PrimitiveResultWire`,
// tags 0-8): pass statistics, a gradient norm, sealed samples, one sealed
// chunk of an exported adapter, saved weights, or an acknowledgement,
// error, rollback or departed stage.
//
//   PrimitiveReply r{job, call_id, PrimitiveResultWire{ResultOptimStep{0.5f}}, std::nullopt};
//   wire::encoded_len(r);  // 16 + 8 + 1 + 4 + 1
//
// f32 values refuse NaN in both directions; infinities pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/adapter_messages.h"
#include "protocol/ids.h"
#include "protocol/primitive_messages.h"
#include "wire/record.h"

namespace quorvane::protocol {

struct ResultForwardBackward {
  float loss = 0;
  // True when this stage computed the loss.
  bool loss_owner = false;
  std::optional<float> grad_norm;
  uint64_t num_tokens = 0;
  float step_secs = 0;
  uint64_t peak_mem_bytes = 0;
  float flops_per_token = 0;
  std::optional<SealedTensor> sealed_logprobs;

  using C = ResultForwardBackward;
  static constexpr std::string_view kName = "ForwardBackward";
  static constexpr auto kFields = wire::fields(
      wire::field("loss", &C::loss), wire::field("loss_owner", &C::loss_owner),
      wire::field("grad_norm", &C::grad_norm), wire::field("num_tokens", &C::num_tokens),
      wire::field("step_secs", &C::step_secs), wire::field("peak_mem_bytes", &C::peak_mem_bytes),
      wire::field("flops_per_token", &C::flops_per_token),
      wire::field("sealed_logprobs", &C::sealed_logprobs));
  bool operator==(const ResultForwardBackward&) const = default;
};

struct ResultOptimStep {
  float grad_norm = 0;
  static constexpr std::string_view kName = "OptimStep";
  static constexpr auto kFields = wire::fields(wire::field("grad_norm", &ResultOptimStep::grad_norm));
  bool operator==(const ResultOptimStep&) const = default;
};

// The sealed sample result (a JSON text, codec None).
struct ResultSample {
  SealedTensor sealed;
  static constexpr std::string_view kName = "Sample";
  static constexpr auto kFields = wire::fields(wire::field("sealed", &ResultSample::sealed));
  bool operator==(const ResultSample&) const = default;
};

// One sealed chunk of an exported adapter and its place in the export.
struct ResultAdapter {
  AdapterChunk chunk;
  SealedTensor sealed;
  static constexpr std::string_view kName = "Adapter";
  static constexpr auto kFields = wire::fields(wire::field("chunk", &ResultAdapter::chunk),
                                               wire::field("sealed", &ResultAdapter::sealed));
  bool operator==(const ResultAdapter&) const = default;
};

struct ResultWeights {
  std::string uri;
  std::string content_hash;
  uint64_t version = 0;
  std::optional<uint64_t> save_version;
  using C = ResultWeights;
  static constexpr std::string_view kName = "Weights";
  static constexpr auto kFields =
      wire::fields(wire::field("uri", &C::uri), wire::field("content_hash", &C::content_hash),
                   wire::field("version", &C::version),
                   wire::field("save_version", &C::save_version));
  bool operator==(const ResultWeights&) const = default;
};

struct ResultAck {
  static constexpr std::string_view kName = "Ack";
  static constexpr auto kFields = wire::fields();
  bool operator==(const ResultAck&) const = default;
};

struct ResultError {
  std::string message;
  static constexpr std::string_view kName = "Error";
  static constexpr auto kFields = wire::fields(wire::field("message", &ResultError::message));
  bool operator==(const ResultError&) const = default;
};

struct ResultRolledBack {
  uint64_t step = 0;
  static constexpr std::string_view kName = "RolledBack";
  static constexpr auto kFields = wire::fields(wire::field("step", &ResultRolledBack::step));
  bool operator==(const ResultRolledBack&) const = default;
};

struct ResultStageLeft {
  uint32_t stage = 0;
  std::string message;
  static constexpr std::string_view kName = "StageLeft";
  static constexpr auto kFields = wire::fields(wire::field("stage", &ResultStageLeft::stage),
                                               wire::field("message", &ResultStageLeft::message));
  bool operator==(const ResultStageLeft&) const = default;
};

// Tag = declaration index; a decoder refuses 9 and above.
struct PrimitiveResultWire
    : std::variant<ResultForwardBackward, ResultOptimStep, ResultSample, ResultAdapter,
                   ResultWeights, ResultAck, ResultError, ResultRolledBack, ResultStageLeft> {
  using variant::variant;
  static constexpr auto kVariants = wire::enumeration(
      "PrimitiveResultWire", wire::alt("ForwardBackward", "forward_backward"),
      wire::alt("OptimStep", "optim_step"), wire::alt("Sample", "sample"),
      wire::alt("Adapter", "adapter"), wire::alt("Weights", "weights"), wire::alt("Ack", "ack"),
      wire::alt("Error", "error"), wire::alt("RolledBack", "rolled_back"),
      wire::alt("StageLeft", "stage_left"));
  bool operator==(const PrimitiveResultWire&) const = default;
};

struct PrimitiveReply {
  JobId job_id{JobId::from_bytes({})};
  uint64_t call_id = 0;
  PrimitiveResultWire result{ResultAck{}};
  // Left absent by the error replies a stage node builds.
  std::optional<uint64_t> drain_secs;

  using C = PrimitiveReply;
  static constexpr std::string_view kName = "PrimitiveReply";
  static constexpr auto kFields =
      wire::fields(wire::field("job_id", &C::job_id), wire::field("call_id", &C::call_id),
                   wire::field("result", &C::result), wire::field("drain_secs", &C::drain_secs));
  bool operator==(const PrimitiveReply&) const = default;
};

}  // namespace quorvane::protocol
