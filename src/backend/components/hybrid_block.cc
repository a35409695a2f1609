#include "backend/components/hybrid_block.h"

#include <fmt/format.h>

#include <numeric>

#include "backend/components/check.h"
#include "backend/components/full_attn.h"
#include "backend/cpu/fatal.h"

namespace quorvane::backend::components {

namespace mixer {

std::vector<float> forward_infer(Mixer& m, std::span<const float> xn, size_t T,
                                 const RopePositions& positions, const Rope& rope,
                                 LayerCache& cache) {
  if (auto* full = std::get_if<FullAttnMixer>(&m)) {
    auto* c = std::get_if<FullCache>(&cache);
    if (!c) unreachable("full layer with non-full cache");
    return detail::full_forward(*full, xn, T, positions, rope, *c, nullptr);
  }
  auto* c = std::get_if<LinearCache>(&cache);
  if (!c) unreachable("linear layer with non-linear cache");
  return detail::linear_forward(std::get<LinearAttnMixer>(m), xn, T, *c, nullptr);
}

std::pair<std::vector<float>, MixerFwd> forward_train(const Mixer& m, std::span<const float> xn,
                                                      size_t T, const Rope& rope) {
  if (const auto* full = std::get_if<FullAttnMixer>(&m)) {
    std::vector<size_t> pos(T);
    std::iota(pos.begin(), pos.end(), size_t{0});
    FullCache fresh;
    FullMixerFwd rec;
    auto y = detail::full_forward(*full, xn, T, std::span<const size_t>(pos), rope, fresh, &rec);
    return {std::move(y), MixerFwd{std::move(rec)}};
  }
  LinearCache fresh;
  LinearMixerFwd rec;
  auto y = detail::linear_forward(std::get<LinearAttnMixer>(m), xn, T, fresh, &rec);
  return {std::move(y), MixerFwd{std::move(rec)}};
}

std::vector<float> backward(Mixer& m, const MixerFwd& record, std::span<const float> grad, size_t T,
                            const Rope& rope) {
  if (auto* full = std::get_if<FullAttnMixer>(&m)) {
    const auto* r = std::get_if<FullMixerFwd>(&record);
    if (!r) unreachable("mixer / cache kind mismatch");
    return detail::full_backward(*full, *r, grad, T, rope);
  }
  const auto* r = std::get_if<LinearMixerFwd>(&record);
  if (!r) unreachable("mixer / cache kind mismatch");
  return detail::linear_backward(std::get<LinearAttnMixer>(m), *r, grad, T);
}

}  // namespace mixer

std::expected<std::unique_ptr<cpu::MoeMlp>, BackendError> build_moe_mlp(
    const models::ArchSpec& spec, uint64_t seed, const models::MoeConfig& cfg) {
  if (cfg.experts_per_token == 0 || cfg.experts_per_token > cfg.num_experts) {
    return std::unexpected(
        BackendError::io(fmt::format("MoE experts_per_token {} invalid for num_experts {}",
                                     cfg.experts_per_token, cfg.num_experts)));
  }
  const auto& ms = spec.moe;
  size_t width = size_t{spec.hidden_dim} * spec.mlp_ratio;
  if (spec.intermediate_size) width = *spec.intermediate_size;
  if (ms && ms->intermediate_size) width = *ms->intermediate_size;
  auto moe = std::make_unique<cpu::MoeMlp>(cpu::MoeMlp::init(
      seed, spec.hidden_dim, width, cfg.num_experts, cfg.experts_per_token,
      ms ? ms->shared_experts : 0, ms ? ms->router_scoring : models::RouterScoring::kSoftmax,
      ms ? ms->routed_scale : 1.0f, ms && ms->norm_topk_prob, ms && ms->router_bias));
  if (ms) {
    moe->num_expert_groups = std::max<uint64_t>(ms->num_expert_groups, 1);
    moe->topk_groups = std::max<uint64_t>(ms->topk_groups, 1);
    if (ms->shared_expert_gate) {
      auto gate = cpu::Linear::init(seed ^ 0xA7A7, spec.hidden_dim, 1);
      gate.no_bias = true;
      std::fill(gate.bias.begin(), gate.bias.end(), 0.0f);
      moe->shared_gate = std::move(gate);
    }
  }
  if (spec.gpt_oss) {
    moe->logit_bias_mode = true;
    for (auto& e : moe->experts) {
      if (auto ok = e.set_gpt_oss(spec.gpt_oss->swiglu_alpha, spec.gpt_oss->swiglu_limit); !ok) {
        return std::unexpected(ok.error());
      }
    }
  }
  return moe;
}

std::expected<HybridMlp, BackendError> Layer::build_mlp(const models::ArchSpec& spec,
                                                        size_t block) {
  if (block < spec.blocks.size() && spec.blocks[block].moe) {
    auto moe = build_moe_mlp(spec, static_cast<uint64_t>(block) ^ 0x935E, *spec.blocks[block].moe);
    if (!moe) return std::unexpected(moe.error());
    return HybridMlp{std::move(*moe)};
  }
  const size_t hidden = spec.hidden_dim;
  const size_t inter =
      spec.intermediate_size ? size_t{*spec.intermediate_size} : hidden * spec.mlp_ratio;
  DenseHybridMlp d;
  d.gate.in_dim = d.fc1.in_dim = hidden;
  d.gate.out_dim = d.fc1.out_dim = inter;
  d.fc2.in_dim = inter;
  d.fc2.out_dim = hidden;
  return HybridMlp{std::move(d)};
}

HybridBlock::HybridBlock(models::ArchSpec spec, Layer layer, Rope rope, size_t layer_index)
    : spec_(std::move(spec)),
      layer_(std::move(layer)),
      rope_(std::move(rope)),
      layer_index_(layer_index),
      hidden_(spec_.hidden_dim) {
  reset_kv();
}

void HybridBlock::reset_kv() {
  const bool linear = layer_index_ < spec_.blocks.size() &&
                      spec_.blocks[layer_index_].attention == models::AttentionKind::kGatedDeltaNet;
  if (linear) {
    cache_ = LinearCache{};
  } else {
    cache_ = FullCache{};
  }
}

namespace {

// h + f of the feed-forward part over rows rows of h (the post-norm output
// hn given); with `record`, keeps what backward needs.
std::vector<float> mlp_forward(HybridMlp& mlp, std::span<const float> hn, size_t rows, bool train,
                               std::optional<HybridMlpFwd>* record) {
  if (auto* moe = std::get_if<std::unique_ptr<cpu::MoeMlp>>(&mlp)) {
    if (train) {
      if (record) *record = HybridMlpFwd{MoeMlpFwd{}};
      return (*moe)->forward(hn, rows);
    }
    return (*moe)->forward_infer(hn, rows);
  }
  auto& d = std::get<DenseHybridMlp>(mlp);
  auto g = d.gate.forward(hn, rows);
  auto u = d.fc1.forward(hn, rows);
  std::vector<float> a(g.size());
  for (size_t i = 0; i < a.size(); ++i) a[i] = u[i] * g[i] * detail::sigmoid(g[i]);
  auto f = d.fc2.forward(a, rows);
  if (record) {
    *record = HybridMlpFwd{DenseMlpFwd{std::vector<float>(hn.begin(), hn.end()), std::move(g),
                                       std::move(u), std::move(a)}};
  }
  return f;
}

// Positions come from the request: each row's position (or every component
// a rotated pair reads) must lie inside the rotary table.
std::expected<void, BackendError> check_positions(const RopePositions& positions, size_t seq,
                                                  const Rope& rope) {
  if (rope.half == 0) return {};
  const size_t limit = rope.max_positions();
  auto beyond = [&](size_t p) {
    return BackendError::io(
        fmt::format("qwen35: position {} beyond the rotary table of {} positions", p, limit));
  };
  if (const auto* plain = std::get_if<std::span<const size_t>>(&positions)) {
    if (plain->size() < seq) {
      return std::unexpected(
          BackendError::io(fmt::format("qwen35: {} positions for {} tokens", plain->size(), seq)));
    }
    for (size_t t = 0; t < seq; ++t)
      if ((*plain)[t] >= limit) return std::unexpected(beyond((*plain)[t]));
    return {};
  }
  const auto& mm = std::get<MultimodalPositions>(positions);
  const size_t pairs = std::min(rope.half, mm.section_map.size());
  for (size_t i = 0; i < pairs; ++i) {
    if (mm.section_map[i] > 2) {
      return std::unexpected(BackendError::io(fmt::format(
          "qwen35: multimodal section map entry {} names axis {}", i, mm.section_map[i])));
    }
  }
  for (const auto& row : mm.rows) {
    for (size_t i = 0; i < pairs; ++i)
      if (row[mm.section_map[i]] >= limit) return std::unexpected(beyond(row[mm.section_map[i]]));
  }
  return {};
}

}  // namespace

std::expected<std::vector<float>, BackendError> HybridBlock::forward_infer_at(
    std::span<const float> x, size_t batch, size_t seq, const RopePositions& positions) {
  if (batch != 1) return std::unexpected(BackendError::unimplemented("qwen35: batch>1 inference"));
  if (const auto* mm = std::get_if<MultimodalPositions>(&positions); mm && mm->rows.size() != seq) {
    return std::unexpected(BackendError::io(
        fmt::format("qwen35: {} multimodal RoPE positions for {} tokens", mm->rows.size(), seq)));
  }
  const size_t n = mul_size(seq, hidden_);
  require_range(x.size() >= n, "hybrid input shorter than seq x hidden");
  if (std::holds_alternative<FullAttnMixer>(layer_.mixer)) {
    if (auto ok = check_positions(positions, seq, rope_); !ok) return std::unexpected(ok.error());
  }
  auto xn = layer_.input_norm.forward(x, seq);
  auto m = mixer::forward_infer(layer_.mixer, xn, seq, positions, rope_, cache_);
  std::vector<float> h(n);
  for (size_t i = 0; i < n; ++i) h[i] = x[i] + m[i];
  auto hn = layer_.post_norm.forward(h, seq);
  auto f = mlp_forward(layer_.mlp, hn, seq, false, nullptr);
  for (size_t i = 0; i < n; ++i) h[i] = h[i] + f[i];
  return h;
}

std::vector<float> HybridBlock::forward_train(std::span<const float> x, size_t batch, size_t seq) {
  const size_t rows = mul_size(batch, seq), n = mul_size(rows, hidden_), per = seq * hidden_;
  require_range(x.size() >= n, "hybrid input shorter than batch x seq x hidden");
  records_.clear();
  std::vector<float> h(n);
  for (size_t r = 0; r < batch; ++r) {
    std::span<const float> xr = x.subspan(r * per, per);
    auto xn = layer_.input_norm.forward(xr, seq);
    auto [m, rec] = mixer::forward_train(layer_.mixer, xn, seq, rope_);
    for (size_t i = 0; i < per; ++i) h[r * per + i] = xr[i] + m[i];
    records_.push_back(LayerFwd{std::vector<float>(xr.begin(), xr.end()), std::move(rec)});
  }
  auto hn = layer_.post_norm.forward(h, rows);
  auto f = mlp_forward(layer_.mlp, hn, rows, true, &mlp_record_);
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = h[i] + f[i];
  residual_ = std::move(h);
  return out;
}

std::vector<float> HybridBlock::backward(std::span<const float> grad, size_t batch, size_t seq) {
  if (!mlp_record_) cpu::invariant_broken("hybrid backward without forward");
  HybridMlpFwd rec = std::move(*mlp_record_);
  mlp_record_.reset();
  const size_t rows = mul_size(batch, seq), n = mul_size(rows, hidden_), per = seq * hidden_;
  require_range(grad.size() >= n && residual_.size() == n && records_.size() >= batch,
                "hybrid backward sizes");
  std::vector<float> dhn;
  if (auto* moe = std::get_if<std::unique_ptr<cpu::MoeMlp>>(&layer_.mlp)) {
    if (!std::holds_alternative<MoeMlpFwd>(rec)) unreachable("hybrid mlp / cache kind mismatch");
    dhn = (*moe)->backward(grad.first(n));
  } else {
    auto* dr = std::get_if<DenseMlpFwd>(&rec);
    if (!dr) unreachable("hybrid mlp / cache kind mismatch");
    auto& d = std::get<DenseHybridMlp>(layer_.mlp);
    auto da = d.fc2.backward(dr->a, grad, rows);
    std::vector<float> dg(da.size()), du(da.size());
    for (size_t i = 0; i < da.size(); ++i) {
      const float g = dr->g[i], s = detail::sigmoid(g);
      dg[i] = dr->u[i] * da[i] * (s + g * s * (1.0f - s));
      du[i] = da[i] * g * s;
    }
    dhn = d.gate.backward(dr->hn, dg, rows);
    auto d1 = d.fc1.backward(dr->hn, du, rows);
    for (size_t i = 0; i < dhn.size(); ++i) dhn[i] = dhn[i] + d1[i];
  }
  auto dh = layer_.post_norm.backward(residual_, dhn, rows);
  for (size_t i = 0; i < n; ++i) dh[i] = dh[i] + grad[i];
  residual_.clear();
  std::vector<float> result(n);
  for (size_t r = 0; r < batch; ++r) {
    std::span<const float> dhr(dh.data() + r * per, per);
    auto dxn = mixer::backward(layer_.mixer, records_[r].mixer, dhr, seq, rope_);
    auto dx = layer_.input_norm.backward(records_[r].input, dxn, seq);
    for (size_t i = 0; i < per; ++i) result[r * per + i] = dx[i] + dhr[i];
  }
  records_.clear();
  return result;
}

namespace {
void raw_adamw(RawParam& p, const cpu::OptimizerStepParams& s) {
  cpu::adamw_update(p.value, p.grad, p.adam_m, p.adam_v, s);
}
}  // namespace

void HybridBlock::adamw_step(const cpu::OptimizerStepParams& p) {
  layer_.input_norm.adamw_step(p);
  layer_.post_norm.adamw_step(p);
  if (auto* f = std::get_if<FullAttnMixer>(&layer_.mixer)) {
    f->q_proj.adamw_step(p);
    f->k_proj.adamw_step(p);
    f->v_proj.adamw_step(p);
    f->o_proj.adamw_step(p);
    f->q_norm.adamw_step(p);
    f->k_norm.adamw_step(p);
  } else {
    auto& l = std::get<LinearAttnMixer>(layer_.mixer);
    l.in_qkv.adamw_step(p);
    l.in_z.adamw_step(p);
    l.in_b.adamw_step(p);
    l.in_a.adamw_step(p);
    l.out.adamw_step(p);
    l.norm.adamw_step(p);
    if (!l.frozen) {
      if (l.conv.grad.size() == l.conv.value.size()) raw_adamw(l.conv, p);
      if (l.a_log.grad.size() == l.a_log.value.size()) {
        raw_adamw(l.a_log, p);
        if (l.dt_bias.grad.size() == l.dt_bias.value.size()) raw_adamw(l.dt_bias, p);
      }
    }
  }
  if (auto* moe = std::get_if<std::unique_ptr<cpu::MoeMlp>>(&layer_.mlp)) {
    (*moe)->adamw_step(p);
  } else {
    auto& d = std::get<DenseHybridMlp>(layer_.mlp);
    d.gate.adamw_step(p);
    d.fc1.adamw_step(p);
    d.fc2.adamw_step(p);
  }
}

std::vector<std::pair<const char*, cpu::LoraAdapter*>> HybridBlock::lora_adapters_mut() {
  std::vector<std::pair<const char*, cpu::LoraAdapter*>> out;
  auto add = [&](const char* name, Linear& l) {
    if (l.lora) out.emplace_back(name, &*l.lora);
  };
  if (auto* f = std::get_if<FullAttnMixer>(&layer_.mixer)) {
    add("full.q_proj_lora", f->q_proj);
    add("full.k_proj_lora", f->k_proj);
    add("full.v_proj_lora", f->v_proj);
    add("full.o_proj_lora", f->o_proj);
  } else {
    auto& l = std::get<LinearAttnMixer>(layer_.mixer);
    add("linear.in_qkv_lora", l.in_qkv);
    add("linear.in_z_lora", l.in_z);
    add("linear.in_b_lora", l.in_b);
    add("linear.in_a_lora", l.in_a);
    add("linear.out_lora", l.out);
  }
  if (auto* d = std::get_if<DenseHybridMlp>(&layer_.mlp)) {
    add("ffn.gate_lora", d->gate);
    add("ffn.fc1_lora", d->fc1);
    add("ffn.fc2_lora", d->fc2);
  }
  return out;
}

}  // namespace quorvane::backend::components
