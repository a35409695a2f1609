// Token sampling: the one function that turns a row of logits into a token
// on the host, and the per-request generator of its random draws. A request
// with a fixed seed yields the same tokens on every node, so every float
// step here is fixed to the bit (this area builds without FMA contraction,
// and exp/ln are the C library's expf/logf).
//
//   RngState rng(params.seed);
//   std::optional<float> draw;
//   if (params.temperature != 0.0f) draw = rng.next_draw();
//   auto s = infer::sample_with_draw(logits, params, history, draw);
//   if (s) emit(s->token, s->logprob);
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/sampling_params.h"

namespace quorvane::backend {

// One row of a batched sampled decode: a token, or a mark that the row's
// logits were not all finite (nothing sampled, `token` meaningless).
struct RowSample {
  enum class Tag : uint32_t { kToken = 0, kNonFinite = 1 };
  Tag tag = Tag::kToken;
  uint32_t token = 0;

  static RowSample of(uint32_t t) { return {Tag::kToken, t}; }
  static RowSample non_finite() { return {Tag::kNonFinite, 0}; }
  bool operator==(const RowSample&) const = default;
};

// The per-request generator of sampling draws: ChaCha12 keyed from a 64-bit
// seed through the PCG32 seed expansion, read as little-endian 32-bit words,
// refilled four blocks at a time.
class RngState {
 public:
  explicit RngState(uint64_t seed);

  // The next keystream word.
  uint32_t next_u32();
  // The next draw: (next_u32() >> 8) x 2^-24, in [0, 1 - 2^-24]. Taken once
  // per sampled row per step, only when the row's temperature is not 0.0.
  float next_draw();

  const std::array<uint32_t, 8>& key() const { return key_; }

 private:
  void refill();

  std::array<uint32_t, 64> buf_{};
  size_t index_ = 64;
  std::array<uint32_t, 8> key_{};
  uint64_t counter_ = 0;
  uint64_t stream_ = 0;
};

// The ChaCha block function with `rounds` rounds (12 for RngState): sixteen
// output words for one key, block counter and stream. Exposed for tests.
std::array<uint32_t, 16> chacha_block(const std::array<uint32_t, 8>& key, uint64_t counter,
                                      uint64_t stream, int rounds);

// The thread's reusable working lists (probabilities, ranking keys, token
// indices). Only grows; a call takes it for its duration.
struct SamplerScratch {
  std::vector<float> work;
  std::vector<uint64_t> keys;
  std::vector<uint32_t> indices;
};

// The lazy ranking of tokens by key (probability descending, then index
// ascending): the first `ranked` keys are final and sorted.
class Ranked {
 public:
  // Streams every token's key and keeps the `first` smallest, sorted.
  Ranked(std::vector<uint64_t>& keys, std::span<const float> probs, size_t first);

  // Makes the first min(want, n) keys final and sorted.
  void extend_to(size_t want);
  // The token at rank r (r below `ranked()`).
  uint32_t token(size_t r) const { return static_cast<uint32_t>(keys_[r]); }
  uint64_t key(size_t r) const { return keys_[r]; }
  size_t ranked() const { return ranked_; }

 private:
  std::vector<uint64_t>& keys_;
  std::span<const float> probs_;
  size_t ranked_ = 0;
  bool complete_ = false;  // the key list holds a key for every token
};

// The ranking key of token i with probability p: upper word the complement
// of p's bits, lower word i.
uint64_t rank_key(float p, uint32_t i);

namespace infer {

// The two caller errors of sampling.
enum class SampleError : uint8_t {
  kEmptyRow,    // "sample: empty logits row"
  kMissingDraw  // "stochastic sampling requires a random draw"
};
std::string_view message(SampleError e);

struct Sampled {
  uint32_t token = 0;
  float logprob = 0;
  bool operator==(const Sampled&) const = default;
};

// Applies the repetition penalty (when not 1.0 and the history is not
// empty), then greedy argmax (temperature 0.0 or -0.0) or temperature,
// top-k, top-p and a choice by `draw`. Returns the token and the natural-log
// probability of choosing it. `logits` is not modified. Needs a draw
// whenever the temperature is not 0.0. Allocates nothing once the thread's
// scratch has grown to the vocabulary.
std::expected<Sampled, SampleError> sample_with_draw(std::span<const float> logits,
                                                     const protocol::SamplingParams& params,
                                                     std::span<const uint32_t> history,
                                                     std::optional<float> draw);

// The first index of the greatest value (a later value wins only when
// strictly greater). Needs a non-empty row.
uint32_t argmax_first(std::span<const float> row);

}  // namespace infer
}  // namespace quorvane::backend
