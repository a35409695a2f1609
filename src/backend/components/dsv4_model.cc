#include "backend/components/dsv4_model.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string>

#include "backend/components/check.h"

namespace quorvane::backend::components {

namespace {

BackendError io(std::string text) { return BackendError::io(std::move(text)); }

#define QV_TRY(var, expr) \
  auto var = (expr);      \
  if (!var) return std::unexpected(std::move(var).error())

std::expected<V4Compressor, BackendError> load_comp(const BlockParams& b, const char* pre,
                                                    V4Rope rope, size_t hidden, size_t width,
                                                    size_t ratio, float eps) {
  const std::string p(pre);
  QV_TRY(kv, raw(b, p + ".kv"));
  QV_TRY(gate, raw(b, p + ".gate"));
  QV_TRY(bias, raw(b, p + ".position_bias"));
  QV_TRY(norm, raw(b, p + ".kv_norm"));
  return V4Compressor{std::move(*kv),
                      std::move(*gate),
                      std::move(*bias),
                      std::move(*norm),
                      std::move(rope),
                      hidden,
                      width,
                      ratio,
                      eps};
}

// Unsigned decimal with an optional leading '+'; anything else is absent.
template <class T>
std::optional<T> parse_unsigned(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view s = *text;
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  T v{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<uint64_t> expert_quant_group(const InferConfig& cfg) {
  auto bits = parse_unsigned<uint32_t>(cfg.get(InferVar::kV4ExpertQuantBits));
  if (!bits || *bits != 2) return std::nullopt;
  auto group = parse_unsigned<uint64_t>(cfg.get(InferVar::kV4ExpertQuantGroup));
  // A group of 0 cannot form blocks: the default stands in.
  if (!group || *group == 0) return uint64_t{256};
  return group;
}

std::expected<void, BackendError> load_proj(cpu::Linear& l, const BlockParams& block,
                                            std::string_view name) {
  auto t = block.require(name);
  if (!t) return std::unexpected(t.error());
  const auto& p = (*t)->payload;
  const uint64_t want = uint64_t{l.in_dim} * l.out_dim;
  if (const auto* d = std::get_if<std::vector<float>>(&p)) {
    if (d->size() != want) {
      return std::unexpected(io(fmt::format("tensor `{}` holds {} values, want {}x{}", name,
                                            d->size(), l.in_dim, l.out_dim)));
    }
    l.weight = *d;
    return {};
  }
  if (const auto* q = std::get_if<QuantBlob>(&p)) {
    if (q->scheme == QuantScheme::kBf16) {
      if (q->n != want) {
        return std::unexpected(io(fmt::format("tensor `{}` holds {} values, want {}x{}", name, q->n,
                                              l.in_dim, l.out_dim)));
      }
      auto bytes = q->bytes.as_slice();
      std::vector<float> w(q->n, 0.0f);
      for (size_t k = 0; k < w.size() && 2 * k + 1 < bytes.size(); ++k) {
        const uint32_t bits = (uint32_t{bytes[2 * k + 1]} << 24) | (uint32_t{bytes[2 * k]} << 16);
        w[k] = std::bit_cast<float>(bits);
      }
      l.weight = std::move(w);
      return {};
    }
    auto fresh = cpu::Linear::init(0, l.in_dim, l.out_dim);
    fresh.no_bias = true;
    fresh.weight.clear();
    if (auto ok = fresh.set_raw_weight(cpu::RawWeight{RawBlob{q->bytes, RawDtype::kU8},
                                                      static_cast<uint8_t>(q->scheme), q->n});
        !ok) {
      return std::unexpected(ok.error());
    }
    l = std::move(fresh);
    return {};
  }
  return std::unexpected(
      io(fmt::format("tensor `{}`: native raw payload unsupported by CPU", name)));
}

void V4Model::quantize_routed_experts(std::vector<DsV4Block>& blocks, size_t group) {
  if (group == 0) return;
  for (auto& b : blocks) {
    for (auto& e : b.moe.experts) {
      e.gate_proj.quantize_2bit(group);
      e.up_proj.quantize_2bit(group);
      e.down_proj.quantize_2bit(group);
    }
  }
}

std::expected<V4Model, BackendError> V4Model::from_named(const models::ArchSpec& spec,
                                                         std::vector<BlockParams> blocks,
                                                         const InferConfig& cfg) {
  if (!spec.v4) return std::unexpected(io("not a v4 spec"));
  const auto& v4 = *spec.v4;
  const size_t L = spec.num_blocks;
  if (blocks.size() != L + 2) {
    return std::unexpected(
        io(fmt::format("v4: expected {} blocks (embed+{}+head), got {}", L + 2, L, blocks.size())));
  }
  if (v4.o_groups == 0 || spec.blocks.size() < L || v4.layer_types.size() < L ||
      !std::isfinite(v4.swiglu_limit) || v4.swiglu_limit < 0.0f || spec.head_dim == 0) {
    return std::unexpected(io(
        "v4: spec needs o_groups >= 1, a block and a layer type per layer, a finite non-negative "
        "swiglu_limit and a head width"));
  }
  const float eps = spec.norm_eps.value_or(1e-5f);
  const size_t D = spec.hidden_dim, H = spec.num_heads, d = spec.head_dim;
  size_t F = D * spec.mlp_ratio;
  if (spec.intermediate_size) F = *spec.intermediate_size;
  if (spec.moe && spec.moe->intermediate_size) F = *spec.moe->intermediate_size;
  const size_t S = spec.moe ? spec.moe->shared_experts : 0;
  const float routed_scale = spec.moe ? spec.moe->routed_scale : 1.0f;
  const bool renorm = spec.moe && spec.moe->norm_topk_prob;
  const float attn_scale = std::pow(static_cast<float>(d), -0.5f);
  const size_t rows = spec.max_seq_len, rw = v4.qk_rope_head_dim;
  const size_t n = v4.hc_mult;

  V4Model model;
  model.hc_mult = n;
  model.hidden = D;
  model.vocab = spec.vocab_size;
  QV_TRY(embed, raw(blocks.front(), "tok_embed"));
  model.tok_embed = std::move(*embed);

  for (size_t i = 0; i < L; ++i) {
    const BlockParams& b = blocks[i + 1];
    const auto type = v4.layer_types[i];
    const auto& bs = spec.blocks[i];
    if (!bs.moe) return std::unexpected(io(fmt::format("v4: layer {} has no moe block spec", i)));
    const float theta = type == models::V4LayerType::kSliding ? spec.rope_theta.value_or(10000.0f)
                                                              : v4.compress_rope_theta;
    DsV4Block blk;
    auto& at = blk.attn;
    if (type == models::V4LayerType::kCsa) {
      const size_t m = v4.compress_rate_csa;
      QV_TRY(comp, load_comp(b, "comp", V4Rope{}, D, d, m, eps));
      comp->rope = V4Rope::make(rw, theta, rows);
      QV_TRY(icomp, load_comp(b, "idx", V4Rope{}, D, v4.index_head_dim, m, eps));
      QV_TRY(qb, raw(b, "idx.q_b"));
      QV_TRY(wp, raw(b, "idx.weights_proj"));
      V4Indexer ix{std::move(*icomp), std::move(*qb),    std::move(*wp), v4.q_lora_rank,
                   v4.index_n_heads,  v4.index_head_dim, v4.index_topk,  eps};
      at.long_range = CsaLong{std::move(*comp), std::move(ix)};
    } else if (type == models::V4LayerType::kHca) {
      QV_TRY(comp, load_comp(b, "comp", V4Rope{}, D, d, v4.compress_rate_hca, eps));
      comp->rope = V4Rope::make(rw, theta, rows);
      at.long_range = HcaLong{std::move(*comp)};
    } else {
      at.long_range = SlidingLong{};
    }
    const size_t gw = H * d / v4.o_groups;
    for (size_t g = 0; g < v4.o_groups; ++g) {
      QV_TRY(oa, primitives::Linear::load(b, fmt::format("attn.o_a.{}", g), gw, v4.o_lora_rank));
      at.o_a.push_back(std::move(*oa));
    }
    QV_TRY(q_a, primitives::Linear::load(b, "attn.q_a", D, v4.q_lora_rank));
    QV_TRY(q_a_norm, primitives::RmsNorm::load(b, "attn.q_a_norm", v4.q_lora_rank, false, eps));
    QV_TRY(q_b, primitives::Linear::load(b, "attn.q_b", v4.q_lora_rank, H * d));
    QV_TRY(kv, primitives::Linear::load(b, "attn.kv", D, d));
    QV_TRY(kv_norm, primitives::RmsNorm::load(b, "attn.kv_norm", d, false, eps));
    QV_TRY(o_b, primitives::Linear::load(b, "attn.o_b", size_t{v4.o_groups} * v4.o_lora_rank, D));
    QV_TRY(sinks, raw(b, "attn.sinks"));
    at.q_a = std::move(*q_a);
    at.q_a_norm = std::move(*q_a_norm);
    at.q_b = std::move(*q_b);
    at.kv = std::move(*kv);
    at.kv_norm = std::move(*kv_norm);
    at.o_b = std::move(*o_b);
    at.sinks = std::move(*sinks);
    at.rope = V4Rope::make(rw, theta, rows);
    at.n_heads = H;
    at.head_dim = d;
    at.o_groups = v4.o_groups;
    at.o_lora_rank = v4.o_lora_rank;
    at.sliding_window = v4.sliding_window;
    at.q_eps = eps;
    at.softmax_scale = attn_scale;
    if (auto ok = at.validate(); !ok) {
      return std::unexpected(io(fmt::format("v4: layer {}: {}", i, ok.error().message())));
    }

    const size_t E = bs.moe->num_experts, k = bs.moe->experts_per_token;
    if (k == 0 || k > E) {
      return std::unexpected(
          io(fmt::format("MoE experts_per_token {} invalid for num_experts {}", k, E)));
    }
    const bool hashed = i < v4.num_hash_layers;
    blk.moe = cpu::MoeMlp::init(0, D, F, E, k, S, models::RouterScoring::kSqrtSoftplus,
                                routed_scale, renorm, !hashed);
    QV_TRY(router, raw(b, "mlp.router.w"));
    if (router->size() != D * E) {
      return std::unexpected(io(
          fmt::format("tensor `mlp.router.w` holds {} values, want {}x{}", router->size(), D, E)));
    }
    blk.moe.router.weight = std::move(*router);
    if (blk.moe.router_bias) {
      QV_TRY(bias, raw(b, "mlp.router_bias"));
      if (bias->size() != E) {
        return std::unexpected(
            io(fmt::format("tensor `mlp.router_bias` holds {} values, want {}", bias->size(), E)));
      }
      blk.moe.router_bias = std::move(*bias);
    }
    auto load_swiglu = [&](cpu::SwigluMlp& e,
                           const std::string& p) -> std::expected<void, BackendError> {
      for (auto [suffix, lin] : {std::pair{".gate.w", &e.gate_proj}, std::pair{".up.w", &e.up_proj},
                                 std::pair{".down.w", &e.down_proj}}) {
        if (auto ok = load_proj(*lin, b, p + suffix); !ok) return ok;
      }
      return e.set_clamp_limit(v4.swiglu_limit);
    };
    for (size_t e = 0; e < E; ++e) {
      if (auto ok = load_swiglu(blk.moe.experts[e], fmt::format("mlp.experts.{}", e)); !ok) {
        return std::unexpected(ok.error());
      }
    }
    for (size_t s = 0; s < S; ++s) {
      if (auto ok = load_swiglu(blk.moe.shared[s], fmt::format("mlp.shared.{}", s)); !ok) {
        return std::unexpected(ok.error());
      }
    }
    if (hashed) {
      QV_TRY(table, raw(b, "mlp.tid2eid"));
      std::vector<uint32_t> ids(table->size());
      for (size_t j = 0; j < ids.size(); ++j) {
        const float v = (*table)[j];
        ids[j] = !(v > 0.0f) ? 0u : v >= 4294967295.0f ? 4294967295u : static_cast<uint32_t>(v);
      }
      blk.tid2eid = std::move(ids);
    }
    QV_TRY(ahc, HyperConnection::load(b, "attn_hc", n, D, v4.hc_sinkhorn_iters, v4.hc_eps, eps));
    QV_TRY(fhc, HyperConnection::load(b, "ffn_hc", n, D, v4.hc_sinkhorn_iters, v4.hc_eps, eps));
    blk.attn_hc = std::move(*ahc);
    blk.ffn_hc = std::move(*fhc);
    QV_TRY(n1, primitives::RmsNorm::load(b, "norm1", D, false, eps));
    QV_TRY(n2, primitives::RmsNorm::load(b, "norm2", D, false, eps));
    blk.norm1 = std::move(*n1);
    blk.norm2 = std::move(*n2);
    blk.hc_mult = n;
    blk.hidden = D;
    blk.experts_per_token = k;
    model.blocks.push_back(std::move(blk));
  }
  const BlockParams& head = blocks.back();
  QV_TRY(hh, HyperHead::load(head, n, D, v4.hc_eps, eps));
  model.head = std::move(*hh);
  QV_TRY(fnorm, primitives::RmsNorm::load(head, "final_norm", D, false, eps));
  model.final_norm = std::move(*fnorm);
  QV_TRY(lm, raw(head, "lm_head"));
  model.lm_head = std::move(*lm);
  if (auto g = expert_quant_group(cfg)) quantize_routed_experts(model.blocks, *g);
  return model;
}

#undef QV_TRY

}  // namespace quorvane::backend::components
