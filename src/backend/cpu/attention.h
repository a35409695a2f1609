// Mha: the multi-head attention of a CPU transformer block, with grouped
// key/value heads (query head h reads key/value head h / (H / K)), causal
// masking with an optional sliding window, optional rotary embedding and
// per-head query/key RMS normalisation, and three optional extras:
//  - attention sinks: one learned logit per query head that joins every
//    softmax as an extra key without a value;
//  - an output gate: softplus(g_proj(x)) scales the attention output per head
//    or per element before the output projection;
//  - value embeddings (ValueEmbedding): per-token rows, scaled by a learned
//    sigmoid gate, added to the value projection.
//
// Layouts: token-major [B][T][H][D] (what projections see) and head-major
// [B][H][T][D] (what the attention arithmetic and the rotary tables use).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "backend/cpu/linear.h"
#include "backend/cpu/normalization.h"
#include "backend/cpu/optimizer.h"
#include "backend/cpu/rotary.h"
#include "backend/error/backend_error.h"
#include "models/embedding_config.h"

namespace quorvane::backend::cpu {

// ln(1 + e^z), or z above 20.
float softplus_cut(float z);

struct ValueEmbedding {
  Linear value_gate;         // 2 * gate_input_dim -> num_gates, no bias
  std::vector<float> table;  // vocab x row_width
  std::vector<float> table_grad, table_m, table_v;
  std::vector<uint32_t> cached_ids;
  std::vector<float> cached_table_rows;  // rows x row_width
  std::vector<float> cached_gates;       // rows x num_gates
  size_t vocab = 0, row_width = 0, num_gates = 0, head_dim = 0, gate_input_dim = 0;
  float gate_scale = 1.0f;
  bool frozen = false;

  // Validates the configuration (Io errors with the refused value) and
  // draws the table from a normal distribution of std init_std.
  static std::expected<ValueEmbedding, BackendError> build(const models::ValueEmbeddingConfig& cfg,
                                                           uint64_t seed, size_t vocab,
                                                           size_t hidden, size_t num_kv_heads,
                                                           size_t head_dim);

  // Adds gate * table[id] into the value projection output v (rows x
  // row_width) and caches ids, rows and gates. normed is the block's
  // normalised input (rows x hidden). Refuses ids at or above vocab.
  std::expected<void, BackendError> forward(std::span<const float> normed, size_t hidden,
                                            std::span<const uint32_t> ids, std::span<float> v,
                                            size_t rows);
  // The gradient with respect to the normalised input; accumulates the
  // table and gate gradients. dv is not changed.
  std::vector<float> backward(std::span<const float> dv, size_t rows, size_t hidden);
  void adamw_step(const OptimizerStepParams& p);
};

struct Mha {
  std::optional<size_t> window;
  Linear wq, wk, wv, wo;
  std::optional<RotaryEmbedding> rope;
  std::optional<std::vector<float>> cached_q, cached_k, cached_v, cached_probs;
  std::optional<RmsNorm> q_norm, k_norm;
  std::optional<float> scale;
  size_t hidden = 0, num_heads = 0, num_kv_heads = 0, head_dim = 0;
  size_t max_seq = 0, kv_capacity = 0;
  size_t batch = 0, seq = 0;

  std::optional<std::vector<float>> sink;
  std::vector<float> sink_grad, sink_m, sink_v;
  std::optional<std::vector<float>> cached_sink_prob;  // [B][H][T]
  std::optional<Linear> g_proj;
  std::optional<std::vector<float>> cached_gate_logits, cached_pre_gate;
  bool gate_per_head = false;
  std::optional<ValueEmbedding> value_embed;
  bool frozen = false;

  float score_scale() const;

  // Gates attn (rows x H*D, token-major) in place from the normalised input
  // x; caches logits and the ungated output when training.
  void apply_out_gate(std::span<const float> x, std::span<float> attn, size_t rows, bool train);
  // Scales dA in place and returns the gate's input gradient (rows x
  // hidden). Takes both gate caches.
  std::vector<float> out_gate_backward(std::span<float> dA, size_t rows);

  // The softmax attention over head-major q, k, v; writes the head-major
  // output and, when asked, the weights [B][H][T][T] and sink weights.
  void attend(std::span<const float> q, std::span<const float> k, std::span<const float> v,
              size_t b, size_t t, std::vector<float>& out, std::vector<float>* probs,
              std::vector<float>* sink_probs) const;

  void sink_adamw(const OptimizerStepParams& p);
};

}  // namespace quorvane::backend::cpu
