#include "backend/composed/params.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "backend/formats/shard_optimizer.h"

namespace quorvane::backend::composed {

namespace {

namespace prim = components::primitives;
using Res = std::expected<void, BackendError>;

std::string cat(std::string_view a, std::string_view b) {
  std::string s(a);
  s += b;
  return s;
}

uint32_t u32(size_t n) { return static_cast<uint32_t>(n); }

void push_vec(BlockParams& out, const std::string& name, const std::vector<float>& v,
              const std::vector<float>& m, const std::vector<float>& var,
              const std::vector<float>& mom) {
  out.tensors.push_back(NamedTensor::make(name, {u32(v.size())}, v));
  push_opt(out, name, m, var, mom);
}

// Copies a required dense tensor of exactly dst.size() values.
Res assign_vec(const BlockParams& in, const std::string& name, std::vector<float>& dst) {
  auto t = in.require(name);
  if (!t) return std::unexpected(t.error());
  auto d = (*t)->dense();
  if (!d) return std::unexpected(d.error());
  if (d->size() != dst.size()) {
    return std::unexpected(BackendError::io(
        fmt::format("param `{}` length {} ≠ expected {}", name, d->size(), dst.size())));
  }
  std::copy(d->begin(), d->end(), dst.begin());
  return {};
}

Res load_vec(const BlockParams& in, const std::string& name, std::vector<float>& dst,
             std::vector<float>& m, std::vector<float>& v, std::vector<float>& mom) {
  if (auto ok = assign_vec(in, name, dst); !ok) return ok;
  return load_opt(in, name, dst.size(), m, v, mom);
}

void push_moe(BlockParams& out, const cpu::MoeMlp& moe) {
  push_linear(out, "mlp.router", moe.router);
  if (moe.router_bias) {
    push_vec(out, "mlp.router_bias", *moe.router_bias, moe.bias_m, moe.bias_v, moe.bias_momentum);
  }
  auto experts = [&](const std::vector<cpu::SwigluMlp>& list, std::string_view kind) {
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string p = fmt::format("mlp.{}.{}.", kind, i);
      push_linear(out, p + "gate_proj", list[i].gate_proj);
      push_linear(out, p + "up_proj", list[i].up_proj);
      push_linear(out, p + "down_proj", list[i].down_proj);
    }
  };
  experts(moe.experts, "experts");
  experts(moe.shared, "shared");
  if (moe.shared_gate) push_linear(out, "mlp.shared_gate", *moe.shared_gate);
}

Res load_moe(const BlockParams& in, cpu::MoeMlp& moe) {
  if (auto ok = load_linear(in, "mlp.router", moe.router); !ok) return ok;
  std::vector<float> none;
  if (moe.router_bias) {
    if (auto ok = load_vec(in, "mlp.router_bias", *moe.router_bias, moe.bias_m, moe.bias_v,
                           moe.bias_momentum);
        !ok) {
      return ok;
    }
  }
  auto experts = [&](std::vector<cpu::SwigluMlp>& list, std::string_view kind) -> Res {
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string p = fmt::format("mlp.{}.{}.", kind, i);
      if (auto ok = load_linear(in, p + "gate_proj", list[i].gate_proj); !ok) return ok;
      if (auto ok = load_linear(in, p + "up_proj", list[i].up_proj); !ok) return ok;
      if (auto ok = load_linear(in, p + "down_proj", list[i].down_proj); !ok) return ok;
    }
    return {};
  };
  if (auto ok = experts(moe.experts, "experts"); !ok) return ok;
  if (auto ok = experts(moe.shared, "shared"); !ok) return ok;
  if (moe.shared_gate) return load_linear(in, "mlp.shared_gate", *moe.shared_gate);
  return {};
}

void push_mlp(BlockParams& out, const cpu::Mlp& mlp) {
  if (const auto* d = std::get_if<cpu::DenseMlp>(&mlp.kind)) {
    push_linear(out, "mlp.fc1", d->fc1);
    push_linear(out, "mlp.fc2", d->fc2);
  } else if (const auto* s = std::get_if<cpu::SwigluMlp>(&mlp.kind)) {
    push_linear(out, "mlp.gate_proj", s->gate_proj);
    push_linear(out, "mlp.up_proj", s->up_proj);
    push_linear(out, "mlp.down_proj", s->down_proj);
  } else {
    push_moe(out, std::get<cpu::MoeMlp>(mlp.kind));
  }
}

Res load_mlp(const BlockParams& in, cpu::Mlp& mlp) {
  if (auto* d = std::get_if<cpu::DenseMlp>(&mlp.kind)) {
    if (auto ok = load_linear(in, "mlp.fc1", d->fc1); !ok) return ok;
    return load_linear(in, "mlp.fc2", d->fc2);
  }
  if (auto* s = std::get_if<cpu::SwigluMlp>(&mlp.kind)) {
    if (auto ok = load_linear(in, "mlp.gate_proj", s->gate_proj); !ok) return ok;
    if (auto ok = load_linear(in, "mlp.up_proj", s->up_proj); !ok) return ok;
    return load_linear(in, "mlp.down_proj", s->down_proj);
  }
  return load_moe(in, std::get<cpu::MoeMlp>(mlp.kind));
}

void push_transformer(BlockParams& out, const cpu::TransformerBlock& t) {
  push_norm(out, "norm1", t.norm1);
  push_linear(out, "attn.wq", t.attn.wq);
  push_linear(out, "attn.wk", t.attn.wk);
  push_linear(out, "attn.wv", t.attn.wv);
  push_linear(out, "attn.wo", t.attn.wo);
  if (t.attn.q_norm) {
    const auto& n = *t.attn.q_norm;
    push_vec(out, "attn.q_norm.gamma", n.gamma, n.m_gamma, n.v_gamma, n.vel_gamma);
  }
  if (t.attn.k_norm) {
    const auto& n = *t.attn.k_norm;
    push_vec(out, "attn.k_norm.gamma", n.gamma, n.m_gamma, n.v_gamma, n.vel_gamma);
  }
  if (t.attn.g_proj) push_linear(out, "attn.g_proj", *t.attn.g_proj);
  if (t.attn.value_embed) {
    const auto& ve = *t.attn.value_embed;
    out.tensors.push_back(
        NamedTensor::make("attn.value_embed", {u32(ve.vocab), u32(ve.row_width)}, ve.table));
    push_opt(out, "attn.value_embed", ve.table_m, ve.table_v, {});
    push_linear(out, "attn.value_gate", ve.value_gate);
  }
  if (t.attn.sink) push_vec(out, "attn.sink", *t.attn.sink, t.attn.sink_m, t.attn.sink_v, {});
  push_norm(out, "norm2", t.norm2);
  if (t.post_attn_norm) push_norm(out, "post_attn_norm", *t.post_attn_norm);
  if (t.post_ffn_norm) push_norm(out, "post_ffn_norm", *t.post_ffn_norm);
  push_mlp(out, t.mlp);
}

Res load_transformer(const BlockParams& in, cpu::TransformerBlock& t) {
  std::vector<float> unused;
  if (auto ok = load_norm(in, "norm1", t.norm1); !ok) return ok;
  for (auto [name, l] : {std::pair{"attn.wq", &t.attn.wq}, std::pair{"attn.wk", &t.attn.wk},
                         std::pair{"attn.wv", &t.attn.wv}, std::pair{"attn.wo", &t.attn.wo}}) {
    if (auto ok = load_linear(in, name, *l); !ok) return ok;
  }
  if (t.attn.g_proj) {
    if (auto ok = load_linear(in, "attn.g_proj", *t.attn.g_proj); !ok) return ok;
  }
  if (t.attn.value_embed) {
    auto& ve = *t.attn.value_embed;
    if (auto ok = load_vec(in, "attn.value_embed", ve.table, ve.table_m, ve.table_v, unused); !ok) {
      return ok;
    }
    if (auto ok = load_linear(in, "attn.value_gate", ve.value_gate); !ok) return ok;
  }
  if (t.attn.q_norm) {
    auto& n = *t.attn.q_norm;
    if (auto ok = load_vec(in, "attn.q_norm.gamma", n.gamma, n.m_gamma, n.v_gamma, n.vel_gamma);
        !ok) {
      return ok;
    }
  }
  if (t.attn.k_norm) {
    auto& n = *t.attn.k_norm;
    if (auto ok = load_vec(in, "attn.k_norm.gamma", n.gamma, n.m_gamma, n.v_gamma, n.vel_gamma);
        !ok) {
      return ok;
    }
  }
  if (t.attn.sink) {
    if (auto ok = load_vec(in, "attn.sink", *t.attn.sink, t.attn.sink_m, t.attn.sink_v, unused);
        !ok) {
      return ok;
    }
  }
  if (auto ok = load_norm(in, "norm2", t.norm2); !ok) return ok;
  if (t.post_attn_norm) {
    if (auto ok = load_norm(in, "post_attn_norm", *t.post_attn_norm); !ok) return ok;
  }
  if (t.post_ffn_norm) {
    if (auto ok = load_norm(in, "post_ffn_norm", *t.post_ffn_norm); !ok) return ok;
  }
  return load_mlp(in, t.mlp);
}

void push_raw(BlockParams& out, const char* name, const components::RawParam& r) {
  out.tensors.push_back(NamedTensor::make(name, {u32(r.value.size())}, r.value));
  push_opt(out, name, r.adam_m, r.adam_v, {});
}

void push_hybrid(BlockParams& out, const components::HybridBlock& h) {
  const auto& L = h.layer();
  prim::push_rms(out, "norm1", L.input_norm);
  prim::push_rms(out, "norm2", L.post_norm);
  if (const auto* m = std::get_if<components::LinearAttnMixer>(&L.mixer)) {
    prim::push_linear(out, "linear.qkv", m->in_qkv);
    prim::push_linear(out, "linear.z", m->in_z);
    prim::push_linear(out, "linear.b", m->in_b);
    prim::push_linear(out, "linear.a", m->in_a);
    push_raw(out, "linear.conv", m->conv);
    push_raw(out, "linear.A_log", m->a_log);
    push_raw(out, "linear.dt_bias", m->dt_bias);
    prim::push_rms(out, "linear.norm", m->norm);
    prim::push_linear(out, "linear.out", m->out);
  } else {
    const auto& f = std::get<components::FullAttnMixer>(L.mixer);
    prim::push_linear(out, "attn.q", f.q_proj);
    prim::push_linear(out, "attn.k", f.k_proj);
    prim::push_linear(out, "attn.v", f.v_proj);
    prim::push_linear(out, "attn.o", f.o_proj);
    prim::push_rms(out, "attn.q_norm", f.q_norm);
    prim::push_rms(out, "attn.k_norm", f.k_norm);
  }
  if (const auto* moe = std::get_if<std::unique_ptr<cpu::MoeMlp>>(&L.mlp)) {
    push_moe(out, **moe);
  } else {
    const auto& d = std::get<components::DenseHybridMlp>(L.mlp);
    prim::push_linear(out, "mlp.gate", d.gate);
    prim::push_linear(out, "mlp.up", d.fc1);
    prim::push_linear(out, "mlp.down", d.fc2);
  }
}

template <class T>
Res take(std::expected<T, BackendError> r, T& dst) {
  if (!r) return std::unexpected(r.error());
  dst = std::move(*r);
  return {};
}

const char* kind_debug(models::AttentionKind k) {
  switch (k) {
    case models::AttentionKind::kStandard:
      return "Standard";
    case models::AttentionKind::kMla:
      return "Mla";
    case models::AttentionKind::kLearnedSparse:
      return "LearnedSparse";
    case models::AttentionKind::kGatedDeltaNet:
      return "GatedDeltaNet";
    case models::AttentionKind::kDeepseekV4:
      return "DeepseekV4";
  }
  return "?";
}

Res load_hybrid(const BlockParams& in, components::HybridBlock& h, const models::ArchSpec& spec) {
  const size_t i = h.layer_index();
  const float eps = spec.norm_eps.value_or(1e-5f);
  const bool offset = spec.rmsnorm_offset_one.value_or(false);
  const uint64_t hidden = spec.hidden_dim;
  components::Layer L{prim::RmsNorm{}, prim::RmsNorm{}, components::FullAttnMixer{},
                      components::DenseHybridMlp{}};
  if (auto ok = take(prim::RmsNorm::load(in, "norm1", hidden, offset, eps), L.input_norm); !ok) {
    return ok;
  }
  if (auto ok = take(prim::RmsNorm::load(in, "norm2", hidden, offset, eps), L.post_norm); !ok) {
    return ok;
  }
  const auto kind = spec.blocks[i].attention;
  if (kind == models::AttentionKind::kStandard) {
    if (!spec.attn_output_gate.value_or(false)) {
      return std::unexpected(
          BackendError::io("qwen35: full-attention layer requires attn_output_gate"));
    }
    components::FullAttnMixer f;
    const uint64_t hd = spec.head_dim, nh = spec.num_heads;
    const uint64_t kv = spec.num_kv_heads.value_or(spec.num_heads);
    f.num_heads = nh;
    f.num_kv_heads = kv;
    f.head_dim = hd;
    if (auto ok = take(prim::Linear::load(in, "attn.q", hidden, 2 * nh * hd), f.q_proj); !ok) {
      return ok;
    }
    if (auto ok = take(prim::Linear::load(in, "attn.k", hidden, kv * hd), f.k_proj); !ok) return ok;
    if (auto ok = take(prim::Linear::load(in, "attn.v", hidden, kv * hd), f.v_proj); !ok) return ok;
    if (auto ok = take(prim::Linear::load(in, "attn.o", nh * hd, hidden), f.o_proj); !ok) return ok;
    if (auto ok = take(prim::RmsNorm::load(in, "attn.q_norm", hd, offset, eps), f.q_norm); !ok) {
      return ok;
    }
    if (auto ok = take(prim::RmsNorm::load(in, "attn.k_norm", hd, offset, eps), f.k_norm); !ok) {
      return ok;
    }
    L.mixer = std::move(f);
  } else if (kind == models::AttentionKind::kGatedDeltaNet) {
    if (!spec.linear_attn) {
      return std::unexpected(BackendError::io("qwen35: linear_attn spec missing"));
    }
    const auto& la = *spec.linear_attn;
    components::LinearAttnMixer m;
    m.num_v_heads = la.num_v_heads;
    m.num_k_heads = la.num_k_heads;
    m.head_k_dim = la.head_k_dim;
    m.head_v_dim = la.head_v_dim;
    m.conv_kernel = la.conv_kernel;
    const size_t qkv = m.conv_dim();
    auto conv = in.require("linear.conv");
    if (!conv) return std::unexpected(conv.error());
    auto cv = (*conv)->dense();
    if (!cv) return std::unexpected(cv.error());
    if (cv->size() != qkv * la.conv_kernel) {
      return std::unexpected(BackendError::io(
          fmt::format("qwen35: conv expected {}x{}, got {}", qkv, la.conv_kernel, cv->size())));
    }
    std::vector<float> vecs[2];
    const char* names[2] = {"linear.A_log", "linear.dt_bias"};
    for (int k = 0; k < 2; ++k) {
      auto t = in.require(names[k]);
      if (!t) return std::unexpected(t.error());
      auto d = (*t)->dense();
      if (!d) return std::unexpected(d.error());
      if (d->size() != la.num_v_heads) {
        return std::unexpected(BackendError::io("qwen35: A_log/dt_bias head mismatch"));
      }
      vecs[k].assign(d->begin(), d->end());
    }
    if (auto ok = take(prim::Linear::load(in, "linear.qkv", hidden, qkv), m.in_qkv); !ok) return ok;
    if (auto ok = take(prim::Linear::load(in, "linear.z", hidden, m.value_dim()), m.in_z); !ok) {
      return ok;
    }
    if (auto ok = take(prim::Linear::load(in, "linear.b", hidden, la.num_v_heads), m.in_b); !ok) {
      return ok;
    }
    if (auto ok = take(prim::Linear::load(in, "linear.a", hidden, la.num_v_heads), m.in_a); !ok) {
      return ok;
    }
    if (auto ok = take(prim::RmsNorm::load(in, "linear.norm", la.head_v_dim, false, eps), m.norm);
        !ok) {
      return ok;
    }
    if (auto ok = take(prim::Linear::load(in, "linear.out", m.value_dim(), hidden), m.out); !ok) {
      return ok;
    }
    m.conv.value.assign(cv->begin(), cv->end());
    m.a_log.value = std::move(vecs[0]);
    m.dt_bias.value = std::move(vecs[1]);
    std::vector<float> mom;
    if (auto ok =
            load_opt(in, "linear.conv", m.conv.value.size(), m.conv.adam_m, m.conv.adam_v, mom);
        !ok) {
      return ok;
    }
    for (auto [name, r] :
         {std::pair{"linear.A_log", &m.a_log}, std::pair{"linear.dt_bias", &m.dt_bias}}) {
      if (in.get(cat(name, ".mom")) != nullptr) {
        return std::unexpected(
            BackendError::io(fmt::format("CPU GDN `{}` has no persistent momentum", name)));
      }
      std::vector<float> none;
      if (auto ok = load_opt(in, name, r->value.size(), r->adam_m, r->adam_v, none); !ok) {
        return ok;
      }
    }
    L.mixer = std::move(m);
  } else {
    return std::unexpected(BackendError::io(
        fmt::format("qwen35: unsupported attention {} at layer {}", kind_debug(kind), i)));
  }
  auto mlp = components::Layer::build_mlp(spec, i);
  if (!mlp) return std::unexpected(mlp.error());
  if (auto* moe = std::get_if<std::unique_ptr<cpu::MoeMlp>>(&*mlp)) {
    if (auto ok = load_moe(in, **moe); !ok) return ok;
  } else {
    auto& d = std::get<components::DenseHybridMlp>(*mlp);
    const uint64_t ffn = d.gate.out_dim;
    if (auto ok = take(prim::Linear::load(in, "mlp.gate", hidden, ffn), d.gate); !ok) return ok;
    if (auto ok = take(prim::Linear::load(in, "mlp.up", hidden, ffn), d.fc1); !ok) return ok;
    if (auto ok = take(prim::Linear::load(in, "mlp.down", ffn, hidden), d.fc2); !ok) return ok;
  }
  L.mlp = std::move(*mlp);
  h.layer() = std::move(L);
  h.reset_kv();
  return {};
}

void push_mla(BlockParams& out, const components::MlaBlock& m) {
  push_norm(out, "norm1", m.norm1);
  if (m.attn.has_query_latent()) {
    prim::push_linear(out, "attn.q_a", *m.attn.q_a);
    prim::push_rms(out, "attn.q_a_norm", *m.attn.q_a_norm);
    prim::push_linear(out, "attn.q_b", m.attn.q_proj);
  } else {
    prim::push_linear(out, "attn.q_proj", m.attn.q_proj);
  }
  prim::push_linear(out, "attn.kv_a", m.attn.kv_a);
  prim::push_rms(out, "attn.kv_a_norm", m.attn.kv_a_norm);
  prim::push_linear(out, "attn.kv_b", m.attn.kv_b);
  prim::push_linear(out, "attn.o_proj", m.attn.o_proj);
  if (m.attn.indexer) {
    const auto& ix = *m.attn.indexer;
    prim::push_linear(out, "attn.ix.wq_b", ix.wq_b);
    prim::push_linear(out, "attn.ix.wk", ix.wk);
    prim::push_linear(out, "attn.ix.weights_proj", ix.weights_proj);
    out.tensors.push_back(
        NamedTensor::make("attn.ix.k_norm.gamma", {u32(ix.k_norm.dim)}, ix.k_norm.gamma));
    out.tensors.push_back(
        NamedTensor::make("attn.ix.k_norm.beta", {u32(ix.k_norm.dim)}, ix.k_norm.beta));
  }
  push_norm(out, "norm2", m.norm2);
  push_mlp(out, m.mlp);
}

Res load_mla(const BlockParams& in, components::MlaBlock& m) {
  if (auto ok = load_norm(in, "norm1", m.norm1); !ok) return ok;
  auto& a = m.attn;
  auto reload = [&](std::string_view prefix, prim::Linear& l) -> Res {
    return take(prim::Linear::load(in, prefix, l.in_dim, l.out_dim), l);
  };
  auto reload_rms = [&](std::string_view prefix, prim::RmsNorm& n) -> Res {
    return take(prim::RmsNorm::load(in, prefix, n.dim, n.offset_one, n.eps), n);
  };
  if (a.has_query_latent()) {
    if (auto ok = reload("attn.q_a", *a.q_a); !ok) return ok;
    if (auto ok = reload_rms("attn.q_a_norm", *a.q_a_norm); !ok) return ok;
    if (auto ok = reload("attn.q_b", a.q_proj); !ok) return ok;
  } else {
    if (auto ok = reload("attn.q_proj", a.q_proj); !ok) return ok;
  }
  if (a.indexer) {
    auto& ix = *a.indexer;
    if (auto ok = reload("attn.ix.wq_b", ix.wq_b); !ok) return ok;
    if (auto ok = reload("attn.ix.wk", ix.wk); !ok) return ok;
    if (auto ok = reload("attn.ix.weights_proj", ix.weights_proj); !ok) return ok;
    std::span<const float> vals[2];
    const char* names[2] = {"attn.ix.k_norm.gamma", "attn.ix.k_norm.beta"};
    for (int k = 0; k < 2; ++k) {
      const NamedTensor* t = in.get(names[k]);
      if (t == nullptr) {
        return std::unexpected(
            BackendError::unimplemented(k == 0 ? "DSA indexer: missing attn.ix.k_norm.gamma"
                                               : "DSA indexer: missing attn.ix.k_norm.beta"));
      }
      auto d = t->dense();
      if (!d) return std::unexpected(d.error());
      if (d->size() != ix.index_head_dim) {
        return std::unexpected(BackendError::shape({u32(ix.index_head_dim)}, {u32(d->size())}));
      }
      vals[k] = *d;
    }
    ix.k_norm.gamma.assign(vals[0].begin(), vals[0].end());
    ix.k_norm.beta.assign(vals[1].begin(), vals[1].end());
  }
  if (auto ok = reload("attn.kv_a", a.kv_a); !ok) return ok;
  if (auto ok = reload_rms("attn.kv_a_norm", a.kv_a_norm); !ok) return ok;
  if (auto ok = reload("attn.kv_b", a.kv_b); !ok) return ok;
  if (auto ok = reload("attn.o_proj", a.o_proj); !ok) return ok;
  a.reset_kv();
  if (auto ok = load_norm(in, "norm2", m.norm2); !ok) return ok;
  return load_mlp(in, m.mlp);
}

}  // namespace

void push_linear(BlockParams& out, std::string_view prefix, const cpu::Linear& l) {
  const std::string w = cat(prefix, ".w");
  out.tensors.push_back(NamedTensor::make(w, {u32(l.in_dim), u32(l.out_dim)}, l.weight));
  push_opt(out, w, l.adam_m_weight, l.adam_v_weight, l.momentum_weight);
  if (!l.no_bias) {
    const std::string b = cat(prefix, ".b");
    out.tensors.push_back(NamedTensor::make(b, {u32(l.out_dim)}, l.bias));
    push_opt(out, b, l.adam_m_bias, l.adam_v_bias, l.momentum_bias);
  }
}

std::expected<void, BackendError> load_linear_opt(const BlockParams& in, std::string_view prefix,
                                                  cpu::Linear& l) {
  if (auto ok = load_opt(in, cat(prefix, ".w"), l.weight.size(), l.adam_m_weight, l.adam_v_weight,
                         l.momentum_weight);
      !ok) {
    return ok;
  }
  if (l.no_bias) return {};
  return load_opt(in, cat(prefix, ".b"), l.bias.size(), l.adam_m_bias, l.adam_v_bias,
                  l.momentum_bias);
}

std::expected<void, BackendError> load_linear(const BlockParams& in, std::string_view prefix,
                                              cpu::Linear& l) {
  if (auto ok = assign_vec(in, cat(prefix, ".w"), l.weight); !ok) return ok;
  if (!l.no_bias) {
    if (auto ok = assign_vec(in, cat(prefix, ".b"), l.bias); !ok) return ok;
  }
  return load_linear_opt(in, prefix, l);
}

void push_norm(BlockParams& out, std::string_view prefix, const cpu::Norm& n) {
  if (const auto* ln = std::get_if<cpu::LayerNorm>(&n.kind)) {
    push_vec(out, cat(prefix, ".gamma"), ln->gamma, ln->m_gamma, ln->v_gamma, ln->vel_gamma);
    push_vec(out, cat(prefix, ".beta"), ln->beta, ln->m_beta, ln->v_beta, ln->vel_beta);
  } else {
    const auto& r = std::get<cpu::RmsNorm>(n.kind);
    push_vec(out, cat(prefix, ".gamma"), r.gamma, r.m_gamma, r.v_gamma, r.vel_gamma);
  }
}

std::expected<void, BackendError> load_norm(const BlockParams& in, std::string_view prefix,
                                            cpu::Norm& n) {
  if (auto* ln = std::get_if<cpu::LayerNorm>(&n.kind)) {
    if (auto ok =
            load_vec(in, cat(prefix, ".gamma"), ln->gamma, ln->m_gamma, ln->v_gamma, ln->vel_gamma);
        !ok) {
      return ok;
    }
    return load_vec(in, cat(prefix, ".beta"), ln->beta, ln->m_beta, ln->v_beta, ln->vel_beta);
  }
  auto& r = std::get<cpu::RmsNorm>(n.kind);
  return load_vec(in, cat(prefix, ".gamma"), r.gamma, r.m_gamma, r.v_gamma, r.vel_gamma);
}

BlockParams block_to_params(const Block& block) {
  BlockParams out;
  if (const auto* e = std::get_if<cpu::Embedding>(&block)) {
    out.tensors.push_back(NamedTensor::make("tok_embed", {u32(e->vocab), u32(e->dim)}, e->tok));
    push_opt(out, "tok_embed", e->m_tok, e->v_tok, e->mom_tok);
    if (!e->pos.empty()) {
      out.tensors.push_back(NamedTensor::make("pos_embed", {u32(e->rows), u32(e->dim)}, e->pos));
      push_opt(out, "pos_embed", e->m_pos, e->v_pos, e->mom_pos);
    }
  } else if (const auto* t = std::get_if<cpu::TransformerBlock>(&block)) {
    push_transformer(out, *t);
  } else if (const auto* h = std::get_if<components::HybridBlock>(&block)) {
    push_hybrid(out, *h);
  } else if (const auto* m = std::get_if<components::MlaBlock>(&block)) {
    push_mla(out, *m);
  } else {
    const auto& head = std::get<cpu::LmHead>(block);
    push_norm(out, "final_norm", head.final_norm);
    push_linear(out, "lm_head", head.lm_head);
  }
  return out;
}

std::expected<void, BackendError> load_block_params(Block& block, const BlockParams& in,
                                                    const models::ArchSpec& spec) {
  if (auto* e = std::get_if<cpu::Embedding>(&block)) {
    if (auto ok = load_vec(in, "tok_embed", e->tok, e->m_tok, e->v_tok, e->mom_tok); !ok) return ok;
    if (!e->pos.empty()) {
      return load_vec(in, "pos_embed", e->pos, e->m_pos, e->v_pos, e->mom_pos);
    }
    return load_opt(in, "pos_embed", 0, e->m_pos, e->v_pos, e->mom_pos);
  }
  if (auto* t = std::get_if<cpu::TransformerBlock>(&block)) return load_transformer(in, *t);
  if (auto* h = std::get_if<components::HybridBlock>(&block)) return load_hybrid(in, *h, spec);
  if (auto* m = std::get_if<components::MlaBlock>(&block)) return load_mla(in, *m);
  auto& head = std::get<cpu::LmHead>(block);
  if (auto ok = load_norm(in, "final_norm", head.final_norm); !ok) return ok;
  if (in.get("lm_head.w") != nullptr) return load_linear(in, "lm_head", head.lm_head);
  if (!head.lm_head.no_bias) {
    if (in.get("lm_head.b") != nullptr) {
      if (auto ok = assign_vec(in, "lm_head.b", head.lm_head.bias); !ok) return ok;
    } else {
      cpu::grad::clear(head.lm_head.bias);
    }
  }
  return load_linear_opt(in, "lm_head", head.lm_head);
}

}  // namespace quorvane::backend::composed
