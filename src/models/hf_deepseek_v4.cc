#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "models/hf_decoders.h"
#include "models/hf_try.h"

namespace quorvane::models {

namespace {
using Json = nlohmann::json;
}  // namespace

HfResult<ArchSpec> deepseek_v4_decoder(const Json& config) {
  HF_TRY(d, parse_core_dims_but_width(config));
  const uint32_t n = d.num_hidden_layers;
  HF_TRY(moe_inter, req_u32(config, "moe_intermediate_size"));
  // Every layer holds experts; their width stands for the dense width.
  d.intermediate_size = moe_inter;
  HF_TRY(head_dim, req_u32(config, "head_dim"));
  HF_TRY(max_seq, capped_max_pos(config, 8192, 2048));
  HF_TRY(eps, opt_f32(config, "rms_norm_eps"));
  HF_TRY(theta, opt_f32(config, "rope_theta"));
  std::optional<bool> tie = opt_bool(config, "tie_word_embeddings");
  HF_TRY(routed, req_u32(config, "n_routed_experts"));
  HF_TRY(per_token, req_u32(config, "num_experts_per_tok"));
  HF_TRY(shared, opt_u32(config, "n_shared_experts"));
  bool norm_topk = opt_bool(config, "norm_topk_prob").value_or(true);
  HF_TRY(routed_scale, opt_f32(config, "routed_scaling_factor"));

  const Json* ratios = member(config, "compress_ratios");
  if (ratios == nullptr || !ratios->is_array()) {
    return std::unexpected(HfConfigError::missing_field("compress_ratios"));
  }
  if (ratios->size() < n) {
    return std::unexpected(
        HfConfigError::bad_value("compress_ratios shorter than num_hidden_layers"));
  }
  std::vector<uint64_t> entries(n);
  for (uint32_t i = 0; i < n; ++i) {
    std::optional<uint64_t> e = unsigned_integer((*ratios)[i]);
    if (!e) return std::unexpected(HfConfigError::bad_type("compress_ratios"));
    entries[i] = *e;
  }
  std::vector<uint64_t> rates;
  for (uint64_t e : entries) {
    if (e != 0 && std::find(rates.begin(), rates.end(), e) == rates.end()) {
      rates.push_back(e);
      if (rates.size() > 2) {
        return std::unexpected(
            HfConfigError::bad_value("compress_ratios has more than two distinct nonzero rates"));
      }
    }
  }
  std::sort(rates.begin(), rates.end());
  uint64_t csa = rates.empty() ? 4 : rates.front();
  uint64_t hca = rates.empty() ? 128 : rates.back();
  std::vector<V4LayerType> layer_types(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (entries[i] == 0) {
      layer_types[i] = V4LayerType::kSliding;
    } else if (entries[i] == csa) {
      layer_types[i] = V4LayerType::kCsa;
    } else if (entries[i] == hca) {
      layer_types[i] = V4LayerType::kHca;
    } else {
      return std::unexpected(HfConfigError::bad_value("unknown compress_ratios entry"));
    }
  }
  // The rates are stored as 32-bit counts.
  if (hca > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(HfConfigError::bad_value("compress_ratios"));
  }

  V4Spec v4;
  struct Req {
    std::string_view key;
    uint32_t V4Spec::*field;
  };
  for (const Req& r :
       {Req{"q_lora_rank", &V4Spec::q_lora_rank},
        Req{"qk_rope_head_dim", &V4Spec::qk_rope_head_dim}, Req{"o_groups", &V4Spec::o_groups},
        Req{"o_lora_rank", &V4Spec::o_lora_rank}}) {
    HF_TRY(v, req_u32(config, r.key));
    v4.*(r.field) = v;
  }
  HF_TRY(window, opt_u32(config, "sliding_window"));
  v4.sliding_window = window.value_or(128);
  for (const Req& r :
       {Req{"index_n_heads", &V4Spec::index_n_heads},
        Req{"index_head_dim", &V4Spec::index_head_dim}, Req{"index_topk", &V4Spec::index_topk}}) {
    HF_TRY(v, req_u32(config, r.key));
    v4.*(r.field) = v;
  }
  v4.compress_rate_csa = static_cast<uint32_t>(csa);
  v4.compress_rate_hca = static_cast<uint32_t>(hca);
  HF_TRY(compress_theta, opt_f32(config, "compress_rope_theta"));
  v4.compress_rope_theta = compress_theta.value_or(160000.0f);
  HF_TRY(hc_mult, opt_u32(config, "hc_mult"));
  v4.hc_mult = hc_mult.value_or(4);
  HF_TRY(hc_iters, opt_u32(config, "hc_sinkhorn_iters"));
  v4.hc_sinkhorn_iters = hc_iters.value_or(20);
  HF_TRY(hc_eps, opt_f32(config, "hc_eps"));
  v4.hc_eps = hc_eps.value_or(1e-6f);
  HF_TRY(limit, opt_f32(config, "swiglu_limit"));
  v4.swiglu_limit = limit.value_or(10.0f);
  HF_TRY(hash_layers, opt_u32(config, "num_hash_layers"));
  v4.num_hash_layers = hash_layers.value_or(0);
  v4.layer_types = std::move(layer_types);
  // The rotary fraction is qk_rope_head_dim / head_dim; a zero head width
  // would make it NaN or infinite, which no architecture may hold.
  if (head_dim == 0) return std::unexpected(HfConfigError::bad_value("head_dim"));

  ArchSpec a =
      base_arch("deepseek_v4-hf", d, head_dim, max_seq,
                {"matmul", "softmax", "rms_norm", "silu", "rope", "attention_sink",
                 "sliding_window", "compressed_sparse_attention", "heavily_compressed_attention",
                 "lightning_indexer", "hyper_connections", "moe_router"});
  BlockSpec block = swiglu_rope_block(AttentionKind::kDeepseekV4);
  block.moe = MoeConfig{routed, per_token};
  a.blocks.assign(n, block);
  a.num_kv_heads = 1;
  a.rope_theta = theta;
  a.norm_eps = eps;
  a.tie_word_embeddings = tie;
  a.rope_half_split = false;
  a.partial_rotary_factor = static_cast<float>(v4.qk_rope_head_dim) / static_cast<float>(head_dim);
  a.moe = MoeModelConfig{.intermediate_size = moe_inter,
                         .shared_experts = shared.value_or(0),
                         .norm_topk_prob = norm_topk,
                         .router_scoring = RouterScoring::kSqrtSoftplus,
                         .routed_scale = routed_scale.value_or(1.0f),
                         .router_bias = true};
  a.v4 = std::move(v4);
  return a;
}

HfResult<DsaSpec> parse_dsa(const Json& config, uint32_t num_layers) {
  const Json* types = member(config, "indexer_types");
  if (types == nullptr || !types->is_array()) {
    return std::unexpected(HfConfigError::missing_field("indexer_types"));
  }
  if (types->size() != num_layers) {
    return std::unexpected(HfConfigError::bad_value("indexer_types length != num_hidden_layers"));
  }
  DsaSpec s;
  s.indexer_types.reserve(num_layers);
  for (const Json& t : *types) {
    if (t.is_string() && t == "full") {
      s.indexer_types.push_back(DsaIndexerKind::kFull);
    } else if (t.is_string() && t == "shared") {
      s.indexer_types.push_back(DsaIndexerKind::kShared);
    } else {
      return std::unexpected(
          HfConfigError::bad_value("indexer_types entries must be \"full\" or \"shared\""));
    }
  }
  HF_TRY(heads, req_u32(config, "index_n_heads"));
  HF_TRY(head_dim, req_u32(config, "index_head_dim"));
  HF_TRY(topk, req_u32(config, "index_topk"));
  HF_TRY(freq, opt_u32(config, "index_topk_freq"));
  HF_TRY(skip, opt_u32(config, "index_skip_topk_offset"));
  s.index_n_heads = heads;
  s.index_head_dim = head_dim;
  s.index_topk = topk;
  s.index_topk_freq = freq.value_or(1);
  s.skip_topk_offset = skip.value_or(0);
  s.rope_interleave = opt_bool(config, "indexer_rope_interleave").value_or(false);
  s.share_for_mtp_iteration = opt_bool(config, "index_share_for_mtp_iteration").value_or(false);
  if (s.index_n_heads == 0) return std::unexpected(HfConfigError::bad_value("index_n_heads"));
  if (s.index_head_dim == 0) return std::unexpected(HfConfigError::bad_value("index_head_dim"));
  if (s.index_topk == 0) return std::unexpected(HfConfigError::bad_value("index_topk"));
  if (s.index_topk_freq == 0) return std::unexpected(HfConfigError::bad_value("index_topk_freq"));
  if (s.indexer_types.empty() || s.indexer_types.front() != DsaIndexerKind::kFull) {
    return std::unexpected(
        HfConfigError::bad_value("first indexer layer must compute a full selection"));
  }
  if (const Json* p = member(config, "index_topk_pattern"); p != nullptr && !p->is_null()) {
    return std::unexpected(HfConfigError::unsupported(
        "glm_moe_dsa", "index_topk_pattern overrides the indexer schedule and is not implemented"));
  }
  const uint64_t skip_n = s.skip_topk_offset;
  const uint64_t freq_n = s.index_topk_freq;
  for (uint64_t i = 0; i < s.indexer_types.size(); ++i) {
    bool full = i < skip_n || (i - skip_n + 1) % freq_n == 0;
    DsaIndexerKind want = full ? DsaIndexerKind::kFull : DsaIndexerKind::kShared;
    if (s.indexer_types[i] != want) {
      return std::unexpected(HfConfigError::bad_value(
          "indexer_types disagrees with index_skip_topk_offset/index_topk_freq"));
    }
  }
  return s;
}

HfResult<ArchSpec> glm_moe_dsa_decoder(const Json& config) {
  HF_TRY(d, parse_core_dims(config));
  const uint32_t n = d.num_hidden_layers;
  HF_TRY(max_seq, capped_max_pos(config, 1048576, 2048));
  HF_TRY(eps, opt_f32(config, "rms_norm_eps"));
  std::optional<float> theta;
  const Json* rp = member(config, "rope_parameters");
  if (rp != nullptr && rp->is_object()) {
    const Json* type = member(*rp, "rope_type");
    if (type == nullptr || !type->is_string() || *type != "default") {
      return std::unexpected(HfConfigError::unsupported(
          "glm_moe_dsa", "only default rope_parameters are implemented for DSA"));
    }
    HF_TRY(t, opt_f32(*rp, "rope_theta"));
    if (!t) return std::unexpected(HfConfigError::missing_field("rope_parameters.rope_theta"));
    theta = t;
  } else if (rp == nullptr || rp->is_null()) {
    HF_TRY(t, opt_f32(config, "rope_theta"));
    theta = t;
  } else {
    return std::unexpected(HfConfigError::bad_type("rope_parameters"));
  }
  std::optional<bool> tie = opt_bool(config, "tie_word_embeddings");
  HF_TRY(mla, parse_mla(config));
  HF_TRY(dsa, parse_dsa(config, n));
  HF_TRY(moe, deepseek_style_moe(config));
  HF_TRY(head_dim, mla_head_dim(mla.qk_nope_head_dim, mla.qk_rope_head_dim));
  if (const Json* mlp = member(config, "mlp_layer_types"); mlp != nullptr && !mlp->is_null()) {
    if (!mlp->is_array()) return std::unexpected(HfConfigError::bad_type("mlp_layer_types"));
    if (mlp->size() != n) {
      return std::unexpected(
          HfConfigError::bad_value("mlp_layer_types length != num_hidden_layers"));
    }
    uint64_t prefix = 0;
    while (prefix < mlp->size() && (*mlp)[prefix].is_string() && (*mlp)[prefix] == "dense") {
      ++prefix;
    }
    bool ok = prefix == moe.dense_layers;
    for (uint64_t i = prefix; ok && i < mlp->size(); ++i) {
      const Json& e = (*mlp)[i];
      ok = e.is_string() && e == "sparse";
    }
    if (!ok) {
      return std::unexpected(
          HfConfigError::bad_value("mlp_layer_types disagrees with first_k_dense_replace"));
    }
  }
  ArchSpec a = base_arch(
      "glm_moe_dsa-hf", d, head_dim, max_seq,
      {"matmul", "softmax", "rms_norm", "silu", "rope", "mla", "moe_router", "dsa_indexer"});
  a.blocks = moe_block_stack(n, moe.dense_layers, AttentionKind::kMla, moe.routed_experts,
                             moe.experts_per_token);
  a.rope_theta = theta;
  a.norm_eps = eps;
  a.tie_word_embeddings = tie;
  a.rope_half_split = !opt_bool(config, "rope_interleave").value_or(false);
  a.moe = moe.moe;
  a.mla = mla;
  a.dsa = std::move(dsa);
  return a;
}

}  // namespace quorvane::models
