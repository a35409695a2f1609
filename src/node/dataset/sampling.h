// Sampling completions on a training stage for a client's Sample call: per
// completion a ChaCha12 generator seeded from the call's seed, the prompt
// index and the completion number (the same on a solo stage and on the last
// stage of a two-stage pipeline), greedy or stochastic draws, the finish
// rules, a signed sample per completion and the whole result sealed to the
// client.
//
//   auto sealed = sample_solo(data_key, stage, {max_seq_len, window},
//                             {identity_seed, weight_hash}, {params, prompts, my_node});
//   if (!sealed) reply_error(message(sealed.error()));
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "backend/core/stage.h"
#include "crypto/box.h"
#include "crypto/ed25519.h"
#include "node/dataplane/stage_error.h"
#include "node/dataset/stage_utils.h"
#include "protocol/primitive_messages.h"
#include "protocol/sampling_params.h"
#include "protocol/train_msg.h"

namespace quorvane::node {

using SampleCallError =
    std::variant<IdsOutOfVocab, PromptPastMax, SamplePastSizedStep, StageFailure>;
std::string message(const SampleCallError& e);

struct SampleLimits {
  std::optional<uint32_t> max_seq_len;
  // The window (in tokens) the stage's inference state was sized for.
  std::optional<uint32_t> sized_window;
};
struct SampleSigning {
  crypto::Ed25519Seed identity{};
  std::string active_weight_hash;
};
struct SampleCall {
  protocol::SampleParamsWire params;
  std::vector<protocol::SealedDatum> prompts;
  protocol::NodeId me{protocol::NodeId::from_bytes({})};
};

// The call's parameters for decoding (no stop strings, repetition penalty 1).
protocol::SamplingParams sampling_params(const protocol::SampleParamsWire& p);
// [1, n] with the ids as f32.
backend::Tensor prompt_tensor(std::span<const uint32_t> ids);
// "stop" for a stop token; "length" at max_tokens generated or when the
// next position reaches a known max_seq_len; nothing to go on.
std::optional<std::string> finish_reason(const protocol::SamplingParams& p, uint32_t token,
                                         size_t generated, uint64_t position,
                                         std::optional<uint32_t> max_seq_len);

struct FinishedCompletion {
  uint32_t prompt_index = 0;
  std::vector<uint32_t> prompt;
  std::vector<uint32_t> tokens;
  std::vector<float> logprobs;
  std::string finish_reason;
  uint64_t rng_state = 0;
};
protocol::SignedSample signed_sample(const SampleSigning& signing, const FinishedCompletion& c);
// The compact JSON result sealed from the data key to the client.
std::expected<crypto::SealedBox, std::string> seal_sample_result(
    const crypto::Keypair& data_key, std::span<const uint8_t, 32> client,
    const std::vector<protocol::SignedSample>& samples);

std::expected<crypto::SealedBox, SampleCallError> sample_solo(const crypto::Keypair& data_key,
                                                              backend::Stage& stage,
                                                              const SampleLimits& limits,
                                                              const SampleSigning& signing,
                                                              const SampleCall& call);

// Hop identifiers of one two-stage sample call: bit 60, the call id in bits
// 16-59, a 16-bit hop counter.
struct SampleHops {
  static constexpr uint64_t kCallLimit = uint64_t{1} << 44;
  uint64_t call_id = 0;
  uint64_t next_hop = 0;
  std::expected<uint64_t, std::string> next_id();
};

// The last 64 sample calls that ended on this stage; late frames of theirs
// are dropped and counted.
struct EndedSamples {
  std::deque<uint64_t> ended;
  uint64_t dropped = 0;
  void note_ended(uint64_t call_id);
  bool drops(const protocol::TrainMsg& m, const protocol::JobId& job);
};

}  // namespace quorvane::node
