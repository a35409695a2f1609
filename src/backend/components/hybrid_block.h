// HybridBlock: one decoder layer of a hybrid (Qwen3.5-family) model. A
// pre-norm residual block whose token mixer is either a gated-delta linear
// attention (short causal depthwise convolution, then a per-head gated
// delta-rule recurrence and a gated output norm) or a full softmax attention
// with per-head query/key norms, rotary positions and a sigmoid output gate;
// then a pre-norm residual feed-forward part, a dense SwiGLU or a mixture of
// experts.
//
//   HybridBlock b = ...;                          // weights from the stage's loader
//   b.reset_kv();
//   auto y = b.forward_infer_at(x, 1, T, std::span<const size_t>(pos));   // serving, chunked
//   auto out = b.forward_train(x, batch, T);      // training: fills the records
//   auto dx = b.backward(dy, batch, T);           // adds into every gradient
//   b.adamw_step(params);
//
// Layouts: rows are tokens; in_qkv's output row is [q | k | v] (key heads of
// head_k_dim, value heads of head_v_dim); q_proj's output holds, per head,
// head_dim query values then head_dim gate values. Value head h reads key
// head h / (num_v_heads / num_k_heads); query head h reads key/value head
// h / (num_heads / num_kv_heads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "backend/components/primitives.h"
#include "backend/components/rope.h"
#include "backend/cpu/moe.h"
#include "backend/error/backend_error.h"
#include "models/arch_spec.h"

namespace quorvane::backend::components {

using primitives::Linear;
using primitives::RmsNorm;

struct FullAttnMixer {
  Linear q_proj;           // hidden -> num_heads * head_dim * 2 (query then gate per head)
  Linear k_proj, v_proj;   // hidden -> num_kv_heads * head_dim
  Linear o_proj;           // num_heads * head_dim -> hidden
  RmsNorm q_norm, k_norm;  // width head_dim, per head
  size_t num_heads = 0, num_kv_heads = 0, head_dim = 0;
};

// A raw parameter vector of the gated-delta mixer with its gradient and
// AdamW moments.
struct RawParam {
  std::vector<float> value, grad, adam_m, adam_v;
};

struct LinearAttnMixer {
  Linear in_qkv;      // hidden -> conv_dim
  Linear in_z;        // hidden -> value_dim
  Linear in_b, in_a;  // hidden -> num_v_heads
  Linear out;         // value_dim -> hidden
  RawParam conv;      // conv_dim x conv_kernel, taps of channel c at c * K, oldest first
  RawParam a_log;     // num_v_heads
  RawParam dt_bias;   // num_v_heads
  RmsNorm norm;       // gated output norm, width head_v_dim, per value head
  uint32_t num_v_heads = 0, num_k_heads = 0, head_k_dim = 0, head_v_dim = 0, conv_kernel = 0;
  bool frozen = false;  // freezes the three raw vectors

  size_t key_dim() const { return size_t{num_k_heads} * head_k_dim; }
  size_t value_dim() const { return size_t{num_v_heads} * head_v_dim; }
  size_t conv_dim() const { return value_dim() + 2 * key_dim(); }
  size_t group() const { return num_k_heads == 0 ? 0 : num_v_heads / num_k_heads; }
};

using Mixer = std::variant<FullAttnMixer, LinearAttnMixer>;

struct DenseHybridMlp {
  Linear gate, fc1, fc2;  // hidden -> I, hidden -> I, I -> hidden
};
using HybridMlp = std::variant<DenseHybridMlp, std::unique_ptr<cpu::MoeMlp>>;

struct Layer {
  RmsNorm input_norm, post_norm;
  Mixer mixer;
  HybridMlp mlp;

  // The feed-forward part of block `block`: the stage's mixture-of-experts
  // builder (seed block ^ 0x935E) for an expert block, else a dense part with
  // empty weights of width intermediate_size (or hidden * mlp_ratio).
  static std::expected<HybridMlp, BackendError> build_mlp(const models::ArchSpec& spec,
                                                          size_t block);
};

struct FullCache {
  std::vector<float> keys, values;  // tokens x num_kv_heads x head_dim
  size_t len = 0;
};
struct LinearCache {
  std::vector<float> conv_state;  // (K - 1) x conv_dim, oldest row first
  std::vector<float> recurrent;   // num_v_heads x head_k_dim x head_v_dim
};
using LayerCache = std::variant<FullCache, LinearCache>;

// Training records of one batch row (see backward).
struct FullMixerFwd {
  std::vector<float> xn, raw_q, raw_k, values, gates, queries, keys, probs, attn_out;
};
struct LinearMixerFwd {
  std::vector<float> xn, qkv, conv_pre, conv_out, z, b, a, core_out, gated, states;
};
using MixerFwd = std::variant<FullMixerFwd, LinearMixerFwd>;
struct LayerFwd {
  std::vector<float> input;
  MixerFwd mixer;
};
struct DenseMlpFwd {
  std::vector<float> hn, g, u, a;
};
struct MoeMlpFwd {};
using HybridMlpFwd = std::variant<DenseMlpFwd, MoeMlpFwd>;

// The mixer on its own (used by the block and by tests).
namespace mixer {
// Serving forward of T rows against the cache; the cache must have the
// mixer's shape (else an internal error).
std::vector<float> forward_infer(Mixer& m, std::span<const float> xn, size_t T,
                                 const RopePositions& positions, const Rope& rope,
                                 LayerCache& cache);
// Training forward of one whole sequence from empty state, rotary position t
// for row t; returns the output and the records backward needs.
std::pair<std::vector<float>, MixerFwd> forward_train(const Mixer& m, std::span<const float> xn,
                                                      size_t T, const Rope& rope);
// Gradient with respect to xn; accumulates the mixer's parameter gradients.
std::vector<float> backward(Mixer& m, const MixerFwd& record, std::span<const float> grad, size_t T,
                            const Rope& rope);
}  // namespace mixer

class HybridBlock {
 public:
  HybridBlock(models::ArchSpec spec, Layer layer, Rope rope, size_t layer_index);

  Layer& layer() { return layer_; }
  const Layer& layer() const { return layer_; }
  const LayerCache& cache() const { return cache_; }
  size_t layer_index() const { return layer_index_; }

  // Runs seq new tokens of one sequence against the cache (batch must be 1).
  std::expected<std::vector<float>, BackendError> forward_infer_at(std::span<const float> x,
                                                                   size_t batch, size_t seq,
                                                                   const RopePositions& positions);
  // The training forward of batch whole sequences of seq rows each.
  std::vector<float> forward_train(std::span<const float> x, size_t batch, size_t seq);
  // Takes the training records; returns the input gradient.
  std::vector<float> backward(std::span<const float> grad, size_t batch, size_t seq);

  void reset_kv();
  void adamw_step(const cpu::OptimizerStepParams& p);
  std::vector<std::pair<const char*, cpu::LoraAdapter*>> lora_adapters_mut();

 private:
  models::ArchSpec spec_;
  Layer layer_;
  std::vector<LayerFwd> records_;
  std::vector<float> residual_;
  LayerCache cache_;
  std::optional<HybridMlpFwd> mlp_record_;
  Rope rope_;
  size_t layer_index_ = 0;
  size_t hidden_ = 0;
};

// The stage's mixture-of-experts builder: refuses experts_per_token of 0 or
// above num_experts ("MoE experts_per_token {} invalid for num_experts {}").
std::expected<std::unique_ptr<cpu::MoeMlp>, BackendError> build_moe_mlp(
    const models::ArchSpec& spec, uint64_t seed, const models::MoeConfig& cfg);

}  // namespace quorvane::backend::components
