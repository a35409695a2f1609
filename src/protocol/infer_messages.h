// The records that carry one inference request through a pipeline of stage
// nodes and back: the decode setup for the last stage, activations and
// tokens between stages (sealed under the stages' serve session, see
// FrameSeal), the sealed results and stream chunks for the client, and the
// cancel and abort notices. LaneRefusal is the reason a node gives when it
// cannot prepare a serving lane.
//
//   InferCancel c{job, epoch, request};
//   wire::encoded_len(c);  // 40
//   wire::debug(token);    // "InferToken { job_id: ..., seal: FrameSeal { .. }, ciphertext_len: 4
//   }"
//
// Debug forms never print sealed payloads or log-probabilities: those show
// as `<field>_len` with their length, after every other field.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/compression_config.h"
#include "protocol/ids.h"
#include "protocol/sampling_params.h"
#include "protocol/vocab.h"
#include "wire/record.h"

namespace quorvane::protocol {

// A field that only the Debug form shows (neither binary nor JSON): used to
// print a length label at a place other than the field's wire position.
inline constexpr uint32_t kDebugOnly = wire::kJsonOnly | wire::kBinaryOnly;

using PublicKey32 = std::array<uint8_t, 32>;
using BoxNonce = std::array<uint8_t, 24>;

// The seal header of a peer frame: the sender's session key for the serve
// session and the frame's sequence number in it (its per-frame nonce).
struct FrameSeal {
  PublicKey32 session{};
  uint64_t seq = 0;

  static constexpr std::string_view kName = "FrameSeal";
  using T = FrameSeal;
  static constexpr auto kFields =
      wire::fields(wire::field("session", &T::session), wire::field("seq", &T::seq));
  bool operator==(const FrameSeal&) const = default;
};

enum class InferPhase : uint8_t { kPrefill, kDecode };
constexpr auto wire_enum(InferPhase) {
  return wire::enumeration("InferPhase", wire::alt("Prefill", "prefill"),
                           wire::alt("Decode", "decode"));
}

enum class FinishReason : uint8_t { kStop, kLength };
constexpr auto wire_enum(FinishReason) {
  return wire::enumeration("FinishReason", wire::alt("Stop", "stop"),
                           wire::alt("Length", "length"));
}

enum class InferAbortReason : uint8_t {
  kPromptTooLong,
  kInvalidRequest,
  kNonFiniteLogits,
  kStageFault
};
constexpr auto wire_enum(InferAbortReason) {
  return wire::enumeration("InferAbortReason", wire::alt("PromptTooLong", "prompt_too_long"),
                           wire::alt("InvalidRequest", "invalid_request"),
                           wire::alt("NonFiniteLogits", "non_finite_logits"),
                           wire::alt("StageFault", "stage_fault"));
}

// Why a node could not prepare a serving lane.
enum class LaneRefusal : uint8_t {
  kChunkBusy,
  kChunkNetwork,
  kByteBudget,
  kChunkRefused,
  kSourceChanged,
  kDigest,
  kCheck,
  kBackend,
  kKey,
  kDisk,
  kDiskAllowance,
  kCache,
  kBuild,
};
constexpr auto wire_enum(LaneRefusal) {
  return wire::enumeration(
      "LaneRefusal", wire::alt("ChunkBusy", "chunk_busy"),
      wire::alt("ChunkNetwork", "chunk_network"), wire::alt("ByteBudget", "byte_budget"),
      wire::alt("ChunkRefused", "chunk_refused"), wire::alt("SourceChanged", "source_changed"),
      wire::alt("Digest", "digest"), wire::alt("Check", "check"), wire::alt("Backend", "backend"),
      wire::alt("Key", "key"), wire::alt("Disk", "disk"),
      wire::alt("DiskAllowance", "disk_allowance"), wire::alt("Cache", "cache"),
      wire::alt("Build", "build"));
}
// The refusal's short snake_case text ("chunk_busy", "disk_allowance").
constexpr std::string_view kind(LaneRefusal r) {
  return wire_enum(r).alts[static_cast<size_t>(r)].json;
}

// Coordinator to the last-stage node: how to sample one request and to whom
// its results are sealed.
struct InferDecodeSetup {
  JobId job_id{JobId::from_bytes({})};
  uint64_t epoch = 0;
  RequestId request_id;
  SamplingParams sampling;
  PublicKey32 client_pubkey{};
  bool stream = false;

  static constexpr std::string_view kName = "InferDecodeSetup";
  using T = InferDecodeSetup;
  static constexpr auto kFields = wire::fields(
      wire::field("job_id", &T::job_id), wire::field("epoch", &T::epoch),
      wire::field("request_id", &T::request_id), wire::field("sampling", &T::sampling),
      wire::field("client_pubkey", &T::client_pubkey), wire::field("stream", &T::stream));
  bool operator==(const InferDecodeSetup&) const = default;
};

// Stage to next stage, one request. Senders use Fp32 values, no codec; the
// product of `shape` is the number of sealed values.
struct InferActivation {
  JobId job_id{JobId::from_bytes({})};
  uint64_t epoch = 0;
  RequestId request_id;
  uint32_t src_stage = 0;
  uint32_t dst_stage = 0;
  InferPhase phase = InferPhase::kPrefill;
  // Sequence position of the frame's first row.
  uint32_t position = 0;
  // Set on the last prefill chunk of the prompt.
  bool last_chunk = false;
  std::vector<uint32_t> shape;
  TensorDtype dtype = TensorDtype::kFp32;
  CompressionCodec codec = CompressionCodec::kNone;
  FrameSeal seal;
  std::vector<uint8_t> ciphertext;
  // The adapter id the request runs under; absent for the base model.
  std::optional<uint32_t> adapter;

  static constexpr std::string_view kName = "InferActivation";
  using T = InferActivation;
  static constexpr auto kFields = wire::fields(
      wire::field("job_id", &T::job_id), wire::field("epoch", &T::epoch),
      wire::field("request_id", &T::request_id), wire::field("src_stage", &T::src_stage),
      wire::field("dst_stage", &T::dst_stage), wire::field("phase", &T::phase),
      wire::field("position", &T::position), wire::field("last_chunk", &T::last_chunk),
      wire::field("shape", &T::shape), wire::field("dtype", &T::dtype),
      wire::field("codec", &T::codec), wire::field("seal", &T::seal),
      wire::field("ciphertext", &T::ciphertext, wire::kNoDebug),
      wire::field("adapter", &T::adapter),
      wire::field("ciphertext", &T::ciphertext, kDebugOnly | wire::kDebugLenLabel));
  bool operator==(const InferActivation&) const = default;
};

// Stage to next stage, the rows of several requests of one continuous batch.
struct InferActivationBatch {
  JobId job_id{JobId::from_bytes({})};
  uint64_t epoch = 0;
  uint32_t src_stage = 0;
  uint32_t dst_stage = 0;
  InferPhase phase = InferPhase::kPrefill;
  // One per row.
  std::vector<RequestId> request_ids;
  // One per row, in the order of request_ids.
  std::vector<uint32_t> positions;
  std::vector<uint32_t> shape;
  TensorDtype dtype = TensorDtype::kFp32;
  CompressionCodec codec = CompressionCodec::kNone;
  FrameSeal seal;
  std::vector<uint8_t> ciphertext;

  static constexpr std::string_view kName = "InferActivationBatch";
  using T = InferActivationBatch;
  static constexpr auto kFields =
      wire::fields(wire::field("job_id", &T::job_id), wire::field("epoch", &T::epoch),
                   wire::field("src_stage", &T::src_stage), wire::field("dst_stage", &T::dst_stage),
                   wire::field("phase", &T::phase), wire::field("request_ids", &T::request_ids),
                   wire::field("positions", &T::positions), wire::field("shape", &T::shape),
                   wire::field("dtype", &T::dtype), wire::field("codec", &T::codec),
                   wire::field("seal", &T::seal),
                   wire::field("ciphertext", &T::ciphertext, wire::kDebugLenLabel));
  bool operator==(const InferActivationBatch&) const = default;
};

// Last stage back to the first stage: one sampled token (sealed, 4 bytes).
struct InferToken {
  JobId job_id{JobId::from_bytes({})};
  uint64_t epoch = 0;
  RequestId request_id;
  uint32_t src_stage = 0;
  uint32_t dst_stage = 0;
  uint32_t position = 0;
  // The token ends the request; the first stage releases the row.
  bool eos = false;
  PublicKey32 sender_pubkey{};
  FrameSeal seal;
  std::vector<uint8_t> ciphertext;

  static constexpr std::string_view kName = "InferToken";
  using T = InferToken;
  static constexpr auto kFields =
      wire::fields(wire::field("job_id", &T::job_id), wire::field("epoch", &T::epoch),
                   wire::field("request_id", &T::request_id),
                   wire::field("src_stage", &T::src_stage), wire::field("dst_stage", &T::dst_stage),
                   wire::field("position", &T::position), wire::field("eos", &T::eos),
                   wire::field("sender_pubkey", &T::sender_pubkey), wire::field("seal", &T::seal),
                   wire::field("ciphertext", &T::ciphertext, wire::kDebugLenLabel));
  bool operator==(const InferToken&) const = default;
};

// Last stage back to the first stage: one token per row of a batch.
struct InferTokenBatch {
  JobId job_id{JobId::from_bytes({})};
  uint64_t epoch = 0;
  uint32_t src_stage = 0;
  uint32_t dst_stage = 0;
  std::vector<RequestId> request_ids;
  std::vector<uint32_t> positions;
  std::vector<bool> eos;
  PublicKey32 sender_pubkey{};
  FrameSeal seal;
  std::vector<uint8_t> ciphertext;

  static constexpr std::string_view kName = "InferTokenBatch";
  using T = InferTokenBatch;
  static constexpr auto kFields =
      wire::fields(wire::field("job_id", &T::job_id), wire::field("epoch", &T::epoch),
                   wire::field("src_stage", &T::src_stage), wire::field("dst_stage", &T::dst_stage),
                   wire::field("request_ids", &T::request_ids),
                   wire::field("positions", &T::positions), wire::field("eos", &T::eos),
                   wire::field("sender_pubkey", &T::sender_pubkey), wire::field("seal", &T::seal),
                   wire::field("ciphertext", &T::ciphertext, wire::kDebugLenLabel));
  bool operator==(const InferTokenBatch&) const = default;
};

// One candidate of a position's top log-probabilities: token id, then its
// log-probability.
using TokenLogprob = std::pair<uint32_t, float>;

// Last-stage node to the coordinator, once per request: the generated token
// ids sealed to the request's client key.
struct InferResult {
  JobId job_id{JobId::from_bytes({})};
  uint64_t epoch = 0;
  RequestId request_id;
  uint32_t src_stage = 0;
  uint32_t token_count = 0;
  uint32_t cached_input_token_count = 0;
  FinishReason finish_reason = FinishReason::kStop;
  PublicKey32 sender_pubkey{};
  BoxNonce nonce{};
  std::vector<uint8_t> ciphertext;
  std::optional<std::vector<float>> logprobs;
  std::optional<std::vector<std::vector<TokenLogprob>>> top_logprobs;

  static constexpr std::string_view kName = "InferResult";
  using T = InferResult;
  static constexpr auto kFields = wire::fields(
      wire::field("job_id", &T::job_id), wire::field("epoch", &T::epoch),
      wire::field("request_id", &T::request_id), wire::field("src_stage", &T::src_stage),
      wire::field("token_count", &T::token_count),
      wire::field("cached_input_token_count", &T::cached_input_token_count),
      wire::field("finish_reason", &T::finish_reason),
      wire::field("sender_pubkey", &T::sender_pubkey), wire::field("nonce", &T::nonce),
      wire::field("ciphertext", &T::ciphertext, wire::kDebugLenLabel),
      wire::field("logprobs", &T::logprobs, wire::kDebugLenLabel),
      wire::field("top_logprobs", &T::top_logprobs, wire::kDebugLenLabel));
  bool operator==(const InferResult&) const = default;
};

// Last-stage node to the coordinator, once per token while streaming.
struct InferStreamChunk {
  JobId job_id{JobId::from_bytes({})};
  uint64_t epoch = 0;
  RequestId request_id;
  uint32_t src_stage = 0;
  uint32_t position = 0;
  uint32_t cached_input_token_count = 0;
  PublicKey32 sender_pubkey{};
  BoxNonce nonce{};
  std::vector<uint8_t> ciphertext;

  static constexpr std::string_view kName = "InferStreamChunk";
  using T = InferStreamChunk;
  static constexpr auto kFields =
      wire::fields(wire::field("job_id", &T::job_id), wire::field("epoch", &T::epoch),
                   wire::field("request_id", &T::request_id),
                   wire::field("src_stage", &T::src_stage), wire::field("position", &T::position),
                   wire::field("cached_input_token_count", &T::cached_input_token_count),
                   wire::field("sender_pubkey", &T::sender_pubkey), wire::field("nonce", &T::nonce),
                   wire::field("ciphertext", &T::ciphertext, wire::kDebugLenLabel));
  bool operator==(const InferStreamChunk&) const = default;
};

// Coordinator to a node (forwarded to the request's stages): stop a request.
struct InferCancel {
  JobId job_id{JobId::from_bytes({})};
  uint64_t epoch = 0;
  RequestId request_id;

  static constexpr std::string_view kName = "InferCancel";
  using T = InferCancel;
  static constexpr auto kFields =
      wire::fields(wire::field("job_id", &T::job_id), wire::field("epoch", &T::epoch),
                   wire::field("request_id", &T::request_id));
  bool operator==(const InferCancel&) const = default;
};

// Node to the coordinator: a stage gave up on a request.
struct InferAbort {
  JobId job_id{JobId::from_bytes({})};
  uint64_t epoch = 0;
  RequestId request_id;
  uint32_t src_stage = 0;
  InferAbortReason reason = InferAbortReason::kStageFault;

  static constexpr std::string_view kName = "InferAbort";
  using T = InferAbort;
  static constexpr auto kFields =
      wire::fields(wire::field("job_id", &T::job_id), wire::field("epoch", &T::epoch),
                   wire::field("request_id", &T::request_id),
                   wire::field("src_stage", &T::src_stage), wire::field("reason", &T::reason));
  bool operator==(const InferAbort&) const = default;
};

}  // namespace quorvane::protocol
