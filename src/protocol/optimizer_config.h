// OptimizerConfig: the optimiser part of a training job's specification —
// update rule and hyper-parameters, per-role overrides, the cadence and
// deadlines of cross-replica synchronisation, micro-batching and two compute
// switches. It travels in JSON (job resume records, training-step files) and
// in the binary encoding (assignments, client messages).
//
// JSON requires thirteen keys ("rule", "lr", "betas", "weight_decay",
// "nag_momentum", "sparta_sync_interval", "tie_sync_interval",
// "block_window", "max_staleness", "sender_timeout_ms", "reducer_timeout_ms",
// "microbatch_size", "grad_accum"); every other key takes the default of its
// member initialiser. The writer emits all 30 keys, absent optionals as null.
//
//   auto cfg = wire::from_json<OptimizerConfig>(text);
//   if (auto bad = validate_parameter_groups(*cfg); !bad) log(bad.error());
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/reducer.h"
#include "wire/record.h"

namespace quorvane::protocol {

// The update rule.
enum class OptimizerRule : uint8_t { kSgd, kSpartaNag, kAdamW, kMuon };
constexpr auto wire_enum(OptimizerRule) {
  return wire::enumeration("OptimizerRule", wire::alt("Sgd", "sgd"),
                           wire::alt("SpartaNag", "sparta_nag"), wire::alt("AdamW", "adam_w"),
                           wire::alt("Muon", "muon"));
}

// The orthogonalisation Muon uses.
enum class MuonOrthogonalizer : uint8_t { kNewtonSchulz5, kPolarExpress5 };
constexpr auto wire_enum(MuonOrthogonalizer) {
  return wire::enumeration("MuonOrthogonalizer", wire::alt("NewtonSchulz5", "newton_schulz5"),
                           wire::alt("PolarExpress5", "polar_express5"));
}

// The kind of parameter a parameter group covers; ordered by tag.
enum class OptimizerParameterRole : uint8_t {
  kMatrix,
  kEmbedding,
  kHead,
  kNormalization,
  kBias,
  kScalar,
  kAdapter,
  kValueEmbedding,
  kValueEmbeddingGate,
};
constexpr auto wire_enum(OptimizerParameterRole) {
  return wire::enumeration("OptimizerParameterRole", wire::alt("Matrix", "matrix"),
                           wire::alt("Embedding", "embedding"), wire::alt("Head", "head"),
                           wire::alt("Normalization", "normalization"), wire::alt("Bias", "bias"),
                           wire::alt("Scalar", "scalar"), wire::alt("Adapter", "adapter"),
                           wire::alt("ValueEmbedding", "value_embedding"),
                           wire::alt("ValueEmbeddingGate", "value_embedding_gate"));
}

// Whether a role's parameters are row-structured (may use sparse_rows):
// Embedding and ValueEmbedding.
constexpr bool is_row_structured(OptimizerParameterRole r) {
  return r == OptimizerParameterRole::kEmbedding || r == OptimizerParameterRole::kValueEmbedding;
}

// One override set for one role. An absent override means the group uses
// the configuration's own value. 14 to 34 bytes in the binary encoding.
struct OptimizerParameterGroup {
  OptimizerParameterRole role = OptimizerParameterRole::kMatrix;
  std::optional<float> lr;
  std::optional<std::pair<float, float>> betas;
  std::optional<float> eps;
  std::optional<float> weight_decay;
  // Stepping cadence in optimiser steps, and the phase within it
  // (update_offset < update_every).
  uint32_t update_every = 1;
  uint32_t update_offset = 0;
  // Row-sparse updates; only for row-structured roles.
  bool sparse_rows = false;

  using G = OptimizerParameterGroup;
  static constexpr std::string_view kName = "OptimizerParameterGroup";
  static constexpr auto kFields = wire::fields(
      wire::field("role", &G::role), wire::field("lr", &G::lr), wire::field("betas", &G::betas),
      wire::field("eps", &G::eps), wire::field("weight_decay", &G::weight_decay),
      wire::field("update_every", &G::update_every, wire::kDefault),
      wire::field("update_offset", &G::update_offset, wire::kDefault),
      wire::field("sparse_rows", &G::sparse_rows, wire::kDefault));
  bool operator==(const OptimizerParameterGroup&) const = default;
};

// sparta_sync_interval value that stands for "no averaging rounds".
inline constexpr uint32_t kNoSpartaSync = 4294967295u;

struct OptimizerConfig {
  OptimizerRule rule = OptimizerRule::kSgd;
  float lr = 0;
  std::pair<float, float> betas{0, 0};
  float weight_decay = 0;
  // Gradient-norm clips: when present and positive and the norm exceeds it,
  // the step is scaled by clip / norm. Head and tail apply to the parts of a
  // stage.
  std::optional<float> grad_clip;
  std::optional<float> grad_clip_head;
  std::optional<float> grad_clip_tail;
  // Momentum of SpartaNag and Muon.
  float nag_momentum = 0;
  bool muon_nesterov = false;
  bool muon_shape_scale = false;
  std::optional<float> muon_aux_lr;
  MuonOrthogonalizer muon_orthogonalizer = MuonOrthogonalizer::kPolarExpress5;
  std::optional<float> muon_variance_beta2;
  bool muon_cautious_weight_decay = false;
  // At most one group per role (validate_parameter_groups).
  std::vector<OptimizerParameterGroup> parameter_groups;
  // The optimiser step this configuration is for.
  uint64_t update_index = 0;
  // Steps between averaging rounds; kNoSpartaSync for none.
  uint32_t sparta_sync_interval = 0;
  // Steps between tied-weight exchanges; 0 uses sparta_sync_interval.
  uint32_t tie_sync_interval = 0;
  // Join-blocking half-window around each averaging round, in steps.
  uint32_t block_window = 0;
  // Oldest replica-synchronisation payload still merged, in steps.
  uint32_t max_staleness = 0;
  // Chunk deadlines of the chunked replica reduce, milliseconds.
  uint32_t sender_timeout_ms = 0;
  uint32_t reducer_timeout_ms = 0;
  uint32_t microbatch_size = 0;
  uint32_t grad_accum = 0;
  float eps = 1e-8f;
  ReducerSpec reducer = ReducerSpec::sparta();
  // int8 quantisation of the replica-synchronisation payload.
  bool quantize_payload = false;
  std::optional<uint32_t> pipeline_in_flight;
  bool recompute_activations = false;
  bool flash_attention = false;

  using C = OptimizerConfig;
  static constexpr std::string_view kName = "OptimizerConfig";
  static constexpr auto kFields = wire::fields(
      wire::field("rule", &C::rule), wire::field("lr", &C::lr), wire::field("betas", &C::betas),
      wire::field("weight_decay", &C::weight_decay), wire::field("grad_clip", &C::grad_clip),
      wire::field("grad_clip_head", &C::grad_clip_head),
      wire::field("grad_clip_tail", &C::grad_clip_tail),
      wire::field("nag_momentum", &C::nag_momentum),
      wire::field("muon_nesterov", &C::muon_nesterov, wire::kDefault),
      wire::field("muon_shape_scale", &C::muon_shape_scale, wire::kDefault),
      wire::field("muon_aux_lr", &C::muon_aux_lr),
      wire::field("muon_orthogonalizer", &C::muon_orthogonalizer, wire::kDefault),
      wire::field("muon_variance_beta2", &C::muon_variance_beta2),
      wire::field("muon_cautious_weight_decay", &C::muon_cautious_weight_decay, wire::kDefault),
      wire::field("parameter_groups", &C::parameter_groups, wire::kDefault),
      wire::field("update_index", &C::update_index, wire::kDefault),
      wire::field("sparta_sync_interval", &C::sparta_sync_interval),
      wire::field("tie_sync_interval", &C::tie_sync_interval),
      wire::field("block_window", &C::block_window),
      wire::field("max_staleness", &C::max_staleness),
      wire::field("sender_timeout_ms", &C::sender_timeout_ms),
      wire::field("reducer_timeout_ms", &C::reducer_timeout_ms),
      wire::field("microbatch_size", &C::microbatch_size),
      wire::field("grad_accum", &C::grad_accum), wire::field("eps", &C::eps, wire::kDefault),
      wire::field("reducer", &C::reducer, wire::kDefault),
      wire::field("quantize_payload", &C::quantize_payload, wire::kDefault),
      wire::field("pipeline_in_flight", &C::pipeline_in_flight),
      wire::field("recompute_activations", &C::recompute_activations, wire::kDefault),
      wire::field("flash_attention", &C::flash_attention, wire::kDefault));
  // Compares every field, floats by value (a NaN never equals itself).
  bool operator==(const OptimizerConfig&) const = default;
};

// Checks `parameter_groups` only, in sequence order; the first failing group
// ends the walk with its message, e.g.
// "optimizer role Matrix requires update_every > 0 and update_offset < update_every".
// The configuration's own lr, eps, betas and weight_decay are not checked.
std::expected<void, std::string> validate_parameter_groups(const OptimizerConfig& cfg);

}  // namespace quorvane::protocol
