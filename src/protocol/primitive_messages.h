// The records a driven session's primitive calls carry: the loss of a
// forward pass (`LossFnWire`), sampling settings (`SampleParamsWire`), data
// sealed from client to stage node (`SealedDatum`, whose plaintext is one
// `WireDatum`) and values sealed from stage node to client (`SealedTensor`),
// the staged-batch notices, and the signed sample with its signing preimage.
//
//   auto datum = decode_wire_datum(plaintext);               // whole slice, nothing left over
//   auto pre = signing_preimage(sample);                     // what the stage node signs
//   std::string json = sample_result_to_json(samples);       // the sealed sample result
//
// Every f32 travels as its 4 IEEE-754 bytes; a NaN is refused by encoder and
// decoder alike, infinities pass. Debug never prints sealed bytes: a
// SealedDatum or SealedTensor shows `ciphertext_len`, SampleParamsWire shows
// `stop_tokens_len` after its seed.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/compression_config.h"
#include "protocol/ids.h"
#include "wire/codec.h"
#include "wire/error.h"
#include "wire/record.h"

namespace quorvane::protocol {

// ------------------------------------------------------------ loss

struct LossCrossEntropy {
  static constexpr std::string_view kName = "CrossEntropy";
  static constexpr auto kFields = wire::fields();
  bool operator==(const LossCrossEntropy&) const = default;
};

// The clipped importance-sampling loss of policy training.
struct LossImportanceSampling {
  float clip = 0;
  static constexpr std::string_view kName = "ImportanceSampling";
  static constexpr auto kFields = wire::fields(wire::field("clip", &LossImportanceSampling::clip));
  bool operator==(const LossImportanceSampling&) const = default;
};

struct LossFnWire : std::variant<LossCrossEntropy, LossImportanceSampling> {
  using variant::variant;
  static constexpr auto kVariants =
      wire::enumeration("LossFnWire", wire::alt("CrossEntropy", "cross_entropy"),
                        wire::alt("ImportanceSampling", "importance_sampling"));
  bool operator==(const LossFnWire&) const = default;
};

// ------------------------------------------------------------ sampling

struct SampleParamsWire {
  uint32_t num_samples = 1;
  uint32_t max_tokens = 0;
  float temperature = 1;
  float top_p = 1;
  uint32_t top_k = 0;
  std::vector<uint32_t> stop_tokens;
  uint64_t seed = 0;

  using C = SampleParamsWire;
  static constexpr std::string_view kName = "SampleParamsWire";
  static constexpr auto kFields = wire::fields(
      wire::field("num_samples", &C::num_samples), wire::field("max_tokens", &C::max_tokens),
      wire::field("temperature", &C::temperature), wire::field("top_p", &C::top_p),
      wire::field("top_k", &C::top_k), wire::field("stop_tokens", &C::stop_tokens),
      wire::field("seed", &C::seed));
  // The settings in order, the seed, then "stop_tokens_len".
  static void wire_debug(wire::DebugWriter& d, const SampleParamsWire& v);
  bool operator==(const SampleParamsWire&) const = default;
};

// ------------------------------------------------------------ sealed values

// One datum or prompt sealed by the client to one stage node: 77 bytes plus
// the ciphertext. A node opens only datums whose `dst_node` is its own id.
struct SealedDatum {
  NodeId dst_node{NodeId::from_bytes({})};
  // The client's X25519 public key, which the box was sealed with.
  std::array<uint8_t, 32> src_pubkey{};
  // Written None for datums; not consulted when opening.
  CompressionCodec codec = CompressionCodec::kNone;
  std::array<uint8_t, 24> nonce{};
  // The box of one encoded WireDatum.
  std::vector<uint8_t> ciphertext;

  using C = SealedDatum;
  static constexpr std::string_view kName = "SealedDatum";
  static constexpr auto kFields =
      wire::fields(wire::field("dst_node", &C::dst_node), wire::field("src_pubkey", &C::src_pubkey),
                   wire::field("codec", &C::codec), wire::field("nonce", &C::nonce),
                   wire::field("ciphertext", &C::ciphertext, wire::kDebugLenLabel));
  bool operator==(const SealedDatum&) const = default;
};

// A value sealed by a stage node to the client: 29 bytes plus the ciphertext.
struct SealedTensor {
  CompressionCodec codec = CompressionCodec::kNone;
  std::array<uint8_t, 24> nonce{};
  std::vector<uint8_t> ciphertext;

  using C = SealedTensor;
  static constexpr std::string_view kName = "SealedTensor";
  static constexpr auto kFields =
      wire::fields(wire::field("codec", &C::codec), wire::field("nonce", &C::nonce),
                   wire::field("ciphertext", &C::ciphertext, wire::kDebugLenLabel));
  bool operator==(const SealedTensor&) const = default;
};

// The plaintext of a SealedDatum, and one record of a trajectory shard:
// `batch` rows of `seq` positions, row after row. The three f32 lists are
// empty or batch × seq long.
struct WireDatum {
  std::vector<uint32_t> tokens;
  uint32_t seq = 0;
  uint32_t batch = 0;
  std::vector<uint32_t> targets;
  std::vector<float> advantages;
  std::vector<float> old_logprobs;
  std::vector<float> weights;

  using C = WireDatum;
  static constexpr std::string_view kName = "WireDatum";
  static constexpr auto kFields = wire::fields(
      wire::field("tokens", &C::tokens), wire::field("seq", &C::seq),
      wire::field("batch", &C::batch), wire::field("targets", &C::targets),
      wire::field("advantages", &C::advantages), wire::field("old_logprobs", &C::old_logprobs),
      wire::field("weights", &C::weights));
  bool operator==(const WireDatum&) const = default;
};

// Decodes the whole plaintext of an opened datum; bytes left over after the
// last field are refused ("Not all bytes read").
std::expected<WireDatum, wire::Error> decode_wire_datum(std::span<const uint8_t> bytes);

// ------------------------------------------------------------ staged batches

// A stage node holds a staged batch (44 bytes).
struct PrimitiveBatchAccepted {
  JobId job_id{JobId::from_bytes({})};
  uint64_t batch_id = 0;
  // The acknowledging node; ignored unless it is the sender's own id.
  NodeId node_id{NodeId::from_bytes({})};
  uint32_t call_count = 0;

  using C = PrimitiveBatchAccepted;
  static constexpr std::string_view kName = "PrimitiveBatchAccepted";
  static constexpr auto kFields =
      wire::fields(wire::field("job_id", &C::job_id), wire::field("batch_id", &C::batch_id),
                   wire::field("node_id", &C::node_id), wire::field("call_count", &C::call_count));
  bool operator==(const PrimitiveBatchAccepted&) const = default;
};

// The client releases a staged batch so that its calls run (24 bytes).
struct PrimitiveBatchRelease {
  JobId job_id{JobId::from_bytes({})};
  uint64_t batch_id = 0;

  static constexpr std::string_view kName = "PrimitiveBatchRelease";
  static constexpr auto kFields =
      wire::fields(wire::field("job_id", &PrimitiveBatchRelease::job_id),
                   wire::field("batch_id", &PrimitiveBatchRelease::batch_id));
  bool operator==(const PrimitiveBatchRelease&) const = default;
};

enum class PrimitiveBatchAbortReason : uint8_t {
  // A stage could not prepare the batch.
  kRankPrepareFailed,
  // Staging did not complete in time.
  kStagingTimedOut,
  // The client gave the batch up.
  kClientAbandoned,
};
constexpr auto wire_enum(PrimitiveBatchAbortReason) {
  return wire::enumeration("PrimitiveBatchAbortReason",
                           wire::alt("RankPrepareFailed", "rank_prepare_failed"),
                           wire::alt("StagingTimedOut", "staging_timed_out"),
                           wire::alt("ClientAbandoned", "client_abandoned"));
}

// A staged batch given up; every stage node drops it (25 bytes).
struct PrimitiveBatchAbort {
  JobId job_id{JobId::from_bytes({})};
  uint64_t batch_id = 0;
  PrimitiveBatchAbortReason reason = PrimitiveBatchAbortReason::kClientAbandoned;

  static constexpr std::string_view kName = "PrimitiveBatchAbort";
  static constexpr auto kFields =
      wire::fields(wire::field("job_id", &PrimitiveBatchAbort::job_id),
                   wire::field("batch_id", &PrimitiveBatchAbort::batch_id),
                   wire::field("reason", &PrimitiveBatchAbort::reason));
  bool operator==(const PrimitiveBatchAbort&) const = default;
};

// The coordinator tells the client that a call is being worked on (24 bytes).
struct PrimitiveWorking {
  JobId job_id{JobId::from_bytes({})};
  uint64_t call_id = 0;

  static constexpr std::string_view kName = "PrimitiveWorking";
  static constexpr auto kFields = wire::fields(wire::field("job_id", &PrimitiveWorking::job_id),
                                               wire::field("call_id", &PrimitiveWorking::call_id));
  bool operator==(const PrimitiveWorking&) const = default;
};

// Call ids at or above this are the coordinator's own.
inline constexpr uint64_t kCoordinatorCallIdBase = uint64_t{1} << 42;

// ------------------------------------------------------------ signed samples

// One sampled completion, signed by the stage node that produced it. It has
// no binary form; it travels in the JSON of the sealed sample result.
struct SignedSample {
  uint32_t prompt_index = 0;
  std::vector<uint32_t> tokens;
  // A non-finite value is written as JSON null, and null reads as NaN.
  std::vector<float> logprobs;
  // "stop" or "length".
  std::string finish_reason;
  // prompt_hash of the prompt's token ids: 64 lower-case hex digits.
  std::string prompt_hash;
  uint64_t rng_state = 0;
  std::string active_weight_hash;
  // Ed25519 signature of signing_preimage(); 64 bytes.
  std::vector<uint8_t> se_signature;

  using C = SignedSample;
  static constexpr std::string_view kName = "SignedSample";
  static constexpr auto kFields = wire::fields(
      wire::field("prompt_index", &C::prompt_index), wire::field("tokens", &C::tokens),
      wire::field("logprobs", &C::logprobs, wire::kNullIsNaN),
      wire::field("finish_reason", &C::finish_reason), wire::field("prompt_hash", &C::prompt_hash),
      wire::field("rng_state", &C::rng_state),
      wire::field("active_weight_hash", &C::active_weight_hash),
      wire::field("se_signature", &C::se_signature));
  bool operator==(const SignedSample&) const = default;
};

// The domain tag that opens every sample's signing preimage.
inline constexpr std::string_view kSignedSampleTag = "quorvane-signed-sample-v1";

// A log-probability in the preimage's fixed point: x widened to double,
// times 10000, rounded half away from zero, saturated to i64; NaN gives
// 9223372036854775806. -1.5 gives -15000.
int64_t logprob_fixed_point(float x);

// The bytes a stage node signs for `s` (every count and length a u64 here):
// tag, prompt_index (u32), token count and tokens (u32 each), log-prob count
// and fixed-point values (i64 each), finish_reason, prompt_hash, rng_state,
// active_weight_hash. `se_signature` is not part of them.
std::vector<uint8_t> signing_preimage(const SignedSample& s);

// The sealed sample result: {"samples":[{...}, ...]} with the keys of each
// sample in declaration order, non-finite log-probabilities as null.
std::string sample_result_to_json(const std::vector<SignedSample>& samples);
// Reads a sample result back; a null log-probability reads as NaN.
std::expected<std::vector<SignedSample>, std::string> sample_result_from_json(
    std::string_view text);

}  // namespace quorvane::protocol
