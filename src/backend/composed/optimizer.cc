// Gradient norm, gradient clearing and the optimiser step of a composed
// stage.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "backend/composed/params_grad.h"
#include "backend/composed/stage.h"

namespace quorvane::backend::composed {

namespace {

namespace prim = components::primitives;
using protocol::OptimizerRule;

void push_linear_grad(GradSumSq& v, const cpu::Linear& l) {
  v.add(l.grad_weight);
  if (!l.no_bias) v.add(l.grad_bias);
  if (l.lora) {
    v.add(l.lora->grad_a);
    v.add(l.lora->grad_b);
  }
}

void push_prim_grad(GradSumSq& v, const prim::Linear& l) {
  v.add(l.grad);
  if (l.lora) {
    v.add(l.lora->grad_a);
    v.add(l.lora->grad_b);
  }
}

void push_norm_grad(GradSumSq& v, const cpu::Norm& n) {
  if (const auto* ln = std::get_if<cpu::LayerNorm>(&n.kind)) {
    v.add(ln->grad_gamma);
    v.add(ln->grad_beta);
  } else {
    v.add(std::get<cpu::RmsNorm>(n.kind).grad_gamma);
  }
}

void push_swiglu_grad(GradSumSq& v, const cpu::SwigluMlp& s) {
  push_linear_grad(v, s.gate_proj);
  push_linear_grad(v, s.up_proj);
  push_linear_grad(v, s.down_proj);
}

}  // namespace

void push_moe_grad(GradSumSq& v, const cpu::MoeMlp& moe) {
  push_linear_grad(v, moe.router);
  if (moe.router_bias && moe.logit_bias_mode) v.add(moe.bias_grad);
  for (const auto& e : moe.experts) push_swiglu_grad(v, e);
  for (const auto& e : moe.shared) push_swiglu_grad(v, e);
  if (moe.shared_gate) push_linear_grad(v, *moe.shared_gate);
}

void push_mlp_grad(GradSumSq& v, const cpu::Mlp& mlp) {
  if (const auto* d = std::get_if<cpu::DenseMlp>(&mlp.kind)) {
    push_linear_grad(v, d->fc1);
    push_linear_grad(v, d->fc2);
  } else if (const auto* s = std::get_if<cpu::SwigluMlp>(&mlp.kind)) {
    push_swiglu_grad(v, *s);
  } else {
    push_moe_grad(v, std::get<cpu::MoeMlp>(mlp.kind));
  }
}

void push_block_grad(GradSumSq& v, const Block& block) {
  if (const auto* e = std::get_if<cpu::Embedding>(&block)) {
    v.add(e->grad_tok);
    if (!e->pos.empty()) v.add(e->grad_pos);
  } else if (const auto* t = std::get_if<cpu::TransformerBlock>(&block)) {
    push_norm_grad(v, t->norm1);
    push_linear_grad(v, t->attn.wq);
    push_linear_grad(v, t->attn.wk);
    push_linear_grad(v, t->attn.wv);
    push_linear_grad(v, t->attn.wo);
    if (t->attn.g_proj) push_linear_grad(v, *t->attn.g_proj);
    if (t->attn.value_embed) {
      v.add(t->attn.value_embed->table_grad);
      push_linear_grad(v, t->attn.value_embed->value_gate);
    }
    if (t->attn.q_norm) v.add(t->attn.q_norm->grad_gamma);
    if (t->attn.k_norm) v.add(t->attn.k_norm->grad_gamma);
    if (t->attn.sink) v.add(t->attn.sink_grad);
    push_norm_grad(v, t->norm2);
    if (t->post_attn_norm) push_norm_grad(v, *t->post_attn_norm);
    if (t->post_ffn_norm) push_norm_grad(v, *t->post_ffn_norm);
    push_mlp_grad(v, t->mlp);
  } else if (const auto* h = std::get_if<components::HybridBlock>(&block)) {
    const auto& L = h->layer();
    v.add(L.input_norm.grad);
    v.add(L.post_norm.grad);
    if (const auto* f = std::get_if<components::FullAttnMixer>(&L.mixer)) {
      push_prim_grad(v, f->q_proj);
      push_prim_grad(v, f->k_proj);
      push_prim_grad(v, f->v_proj);
      push_prim_grad(v, f->o_proj);
      v.add(f->q_norm.grad);
      v.add(f->k_norm.grad);
    } else {
      const auto& m = std::get<components::LinearAttnMixer>(L.mixer);
      push_prim_grad(v, m.in_qkv);
      push_prim_grad(v, m.in_z);
      push_prim_grad(v, m.in_b);
      push_prim_grad(v, m.in_a);
      v.add(m.conv.grad);
      v.add(m.a_log.grad);
      v.add(m.dt_bias.grad);
      v.add(m.norm.grad);
      push_prim_grad(v, m.out);
    }
    if (const auto* moe = std::get_if<std::unique_ptr<cpu::MoeMlp>>(&L.mlp)) {
      push_moe_grad(v, **moe);
    } else {
      const auto& d = std::get<components::DenseHybridMlp>(L.mlp);
      push_prim_grad(v, d.gate);
      push_prim_grad(v, d.fc1);
      push_prim_grad(v, d.fc2);
    }
  } else if (const auto* m = std::get_if<components::MlaBlock>(&block)) {
    push_norm_grad(v, m->norm1);
    if (m->attn.has_query_latent()) {
      push_prim_grad(v, *m->attn.q_a);
      v.add(m->attn.q_a_norm->grad);
    }
    push_prim_grad(v, m->attn.q_proj);
    push_prim_grad(v, m->attn.kv_a);
    v.add(m->attn.kv_a_norm.grad);
    push_prim_grad(v, m->attn.kv_b);
    push_prim_grad(v, m->attn.o_proj);
    push_norm_grad(v, m->norm2);
    push_mlp_grad(v, m->mlp);
  } else {
    const auto& head = std::get<cpu::LmHead>(block);
    push_norm_grad(v, head.final_norm);
    push_linear_grad(v, head.lm_head);
  }
}

float ComposedStage::live_grad_norm() const {
  GradSumSq v;
  for (const auto& b : blocks_) push_block_grad(v, b);
  return static_cast<float>(std::sqrt(v.sum));
}

void ComposedStage::clear_grads() {
  if (tied_ && !blocks_.empty()) {
    if (auto* head = std::get_if<cpu::LmHead>(&blocks_.back())) {
      cpu::grad::clear(head->lm_head.grad_weight);
      cpu::grad::clear(head->lm_head.grad_bias);
    }
  }
  cpu::OptimizerStepParams p;
  p.grad_scale = std::numeric_limits<float>::quiet_NaN();
  p.rule = OptimizerRule::kAdamW;
  p.step = opt_step_;
  adamw_walk(p, false);
}

std::vector<float>& ComposedStage::velocity(size_t block, int which) {
  return velocities_[{block, which}];
}

namespace {

void muon_mlp(cpu::Mlp& mlp, const cpu::OptimizerStepParams& p) {
  if (auto* d = std::get_if<cpu::DenseMlp>(&mlp.kind)) {
    d->fc1.muon_step(p);
    d->fc2.muon_step(p);
  } else if (auto* s = std::get_if<cpu::SwigluMlp>(&mlp.kind)) {
    s->gate_proj.muon_step(p);
    s->up_proj.muon_step(p);
    s->down_proj.muon_step(p);
  } else {
    std::get<cpu::MoeMlp>(mlp.kind).muon_step(p);
  }
}

void adamw_raw(components::RawParam& r, bool frozen, const cpu::OptimizerStepParams& p) {
  if (frozen || r.grad.size() != r.value.size()) return;
  cpu::adamw_update(r.value, r.grad, r.adam_m, r.adam_v, p);
}

// The Muon walk of a transformer block (matrices by Muon, the rest AdamW).
void muon_transformer(cpu::TransformerBlock& t, const cpu::OptimizerStepParams& p) {
  if (t.uses_attention) {
    t.norm1.adamw_step(p);
    if (t.attn.value_embed) t.attn.value_embed->adamw_step(p);
    if (t.attn.q_norm) t.attn.q_norm->adamw_step(p);
    if (t.attn.k_norm) t.attn.k_norm->adamw_step(p);
    t.attn.sink_adamw(p);
    t.attn.wq.muon_step(p);
    t.attn.wk.muon_step(p);
    t.attn.wv.muon_step(p);
    t.attn.wo.muon_step(p);
    if (t.attn.g_proj) t.attn.g_proj->muon_step(p);
  }
  t.norm2.adamw_step(p);
  if (t.post_attn_norm) t.post_attn_norm->adamw_step(p);
  if (t.post_ffn_norm) t.post_ffn_norm->adamw_step(p);
  muon_mlp(t.mlp, p);
}

void hybrid_walk(components::HybridBlock& h, const cpu::OptimizerStepParams& p) {
  auto& L = h.layer();
  L.input_norm.adamw_step(p);
  L.post_norm.adamw_step(p);
  if (auto* f = std::get_if<components::FullAttnMixer>(&L.mixer)) {
    f->q_norm.adamw_step(p);
    f->k_norm.adamw_step(p);
    f->q_proj.muon_step(p);
    f->k_proj.muon_step(p);
    f->v_proj.muon_step(p);
    f->o_proj.muon_step(p);
  } else {
    auto& m = std::get<components::LinearAttnMixer>(L.mixer);
    m.norm.adamw_step(p);
    adamw_raw(m.conv, m.frozen, p);
    adamw_raw(m.a_log, m.frozen, p);
    adamw_raw(m.dt_bias, m.frozen, p);
    m.in_qkv.muon_step(p);
    m.in_z.muon_step(p);
    m.in_b.muon_step(p);
    m.in_a.muon_step(p);
    m.out.muon_step(p);
  }
  if (auto* moe = std::get_if<std::unique_ptr<cpu::MoeMlp>>(&L.mlp)) {
    (*moe)->muon_step(p);
  } else {
    auto& d = std::get<components::DenseHybridMlp>(L.mlp);
    d.gate.muon_step(p);
    d.fc1.muon_step(p);
    d.fc2.muon_step(p);
  }
}

void mla_muon(components::MlaBlock& m, const cpu::OptimizerStepParams& p) {
  m.norm1.adamw_step(p);
  if (m.attn.q_a_norm) m.attn.q_a_norm->adamw_step(p);
  m.attn.kv_a_norm.adamw_step(p);
  m.norm2.adamw_step(p);
  if (m.attn.q_a) m.attn.q_a->muon_step(p);
  m.attn.q_proj.muon_step(p);
  m.attn.kv_a.muon_step(p);
  m.attn.kv_b.muon_step(p);
  m.attn.o_proj.muon_step(p);
  muon_mlp(m.mlp, p);
}

bool sgd_vec(std::vector<float>& param, std::vector<float>& grad, std::vector<float>& vel,
             bool frozen, float lr, float mu) {
  if (frozen) {
    cpu::grad::clear(grad);
    return true;
  }
  if (grad.size() != param.size()) return true;
  return cpu::sgd_update(param, grad, vel, lr, mu);
}

// p -= lr g; g = 0; true when every new value is finite.
bool plain_step(std::vector<float>& param, std::vector<float>& grad, float lr) {
  bool finite = true;
  for (size_t i = 0; i < param.size(); ++i) {
    const float d = lr * grad[i];
    param[i] = param[i] - d;
    finite = finite && std::isfinite(param[i]);
    grad[i] = 0.0f;
  }
  return finite;
}

}  // namespace

void ComposedStage::adamw_walk(const cpu::OptimizerStepParams& p, bool muon) {
  for (auto& b : blocks_) {
    if (auto* e = std::get_if<cpu::Embedding>(&b)) {
      e->adamw_step(p);
    } else if (auto* t = std::get_if<cpu::TransformerBlock>(&b)) {
      if (muon) {
        muon_transformer(*t, p);
      } else {
        t->adamw_step(p);
      }
    } else if (auto* h = std::get_if<components::HybridBlock>(&b)) {
      if (muon) {
        hybrid_walk(*h, p);
      } else {
        h->adamw_step(p);
      }
    } else if (auto* m = std::get_if<components::MlaBlock>(&b)) {
      if (muon) {
        mla_muon(*m, p);
      } else {
        m->adamw_step(p);
      }
    } else {
      auto& head = std::get<cpu::LmHead>(b);
      head.final_norm.adamw_step(p);
      if (!tied_) {
        if (muon && !p.muon_nesterov) {
          head.lm_head.muon_step(p);
        } else {
          head.lm_head.adamw_step(p);
        }
      }
    }
  }
}

bool ComposedStage::sgd_walk(float lr, float mu) {
  bool ok = true;
  auto step = [&](bool r) { ok = r && ok; };
  for (size_t j = 0; j < blocks_.size(); ++j) {
    Block& b = blocks_[j];
    if (auto* e = std::get_if<cpu::Embedding>(&b)) {
      if (e->frozen) {
        cpu::grad::clear(e->grad_tok);
        cpu::grad::clear(e->grad_pos);
        continue;
      }
      e->allocate_stepped_grads();
      step(cpu::sgd_update(e->tok, e->grad_tok, e->mom_tok, lr, mu));
      if (!e->pos.empty()) step(cpu::sgd_update(e->pos, e->grad_pos, e->mom_pos, lr, mu));
    } else if (auto* t = std::get_if<cpu::TransformerBlock>(&b)) {
      if (t->uses_attention) {
        step(t->norm1.sgd_step(lr, mu));
        step(t->attn.wq.sgd_step(lr, mu));
        step(t->attn.wk.sgd_step(lr, mu));
        step(t->attn.wv.sgd_step(lr, mu));
        step(t->attn.wo.sgd_step(lr, mu));
        if (t->attn.g_proj) step(t->attn.g_proj->sgd_step(lr, mu));
        if (auto& ve = t->attn.value_embed) {
          step(sgd_vec(ve->table, ve->table_grad, velocity(j, 0), ve->frozen, lr, mu));
          step(ve->value_gate.sgd_step(lr, mu));
        }
        if (t->attn.q_norm) step(t->attn.q_norm->sgd_step(lr, mu));
        if (t->attn.k_norm) step(t->attn.k_norm->sgd_step(lr, mu));
        if (t->attn.sink) {
          step(sgd_vec(*t->attn.sink, t->attn.sink_grad, velocity(j, 1), t->attn.frozen, lr, mu));
        }
      }
      step(t->norm2.sgd_step(lr, mu));
      if (t->post_attn_norm) step(t->post_attn_norm->sgd_step(lr, mu));
      if (t->post_ffn_norm) step(t->post_ffn_norm->sgd_step(lr, mu));
      step(t->mlp.sgd_step(lr, mu));
    } else if (auto* h = std::get_if<components::HybridBlock>(&b)) {
      auto& L = h->layer();
      step(L.input_norm.sgd_step(lr, mu));
      step(L.post_norm.sgd_step(lr, mu));
      if (auto* f = std::get_if<components::FullAttnMixer>(&L.mixer)) {
        step(f->q_norm.sgd_step(lr, mu));
        step(f->k_norm.sgd_step(lr, mu));
        step(f->q_proj.sgd_step(lr, mu));
        step(f->k_proj.sgd_step(lr, mu));
        step(f->v_proj.sgd_step(lr, mu));
        step(f->o_proj.sgd_step(lr, mu));
      } else {
        auto& m = std::get<components::LinearAttnMixer>(L.mixer);
        step(m.norm.sgd_step(lr, mu));
        if (!m.frozen) {
          auto& c = m.conv;
          if (!c.grad.empty() && c.grad.size() == c.value.size()) {
            step(mu == 0.0f ? plain_step(c.value, c.grad, lr)
                            : cpu::sgd_update(c.value, c.grad, velocity(j, 2), lr, mu));
          }
          for (auto* r : {&m.a_log, &m.dt_bias}) {
            if (!r->grad.empty() && r->grad.size() == r->value.size()) {
              step(plain_step(r->value, r->grad, lr));
            }
          }
        }
        step(m.in_qkv.sgd_step(lr, mu));
        step(m.in_z.sgd_step(lr, mu));
        step(m.in_b.sgd_step(lr, mu));
        step(m.in_a.sgd_step(lr, mu));
        step(m.out.sgd_step(lr, mu));
      }
      if (auto* moe = std::get_if<std::unique_ptr<cpu::MoeMlp>>(&L.mlp)) {
        step((*moe)->sgd_step(lr, mu));
      } else {
        auto& d = std::get<components::DenseHybridMlp>(L.mlp);
        step(d.gate.sgd_step(lr, mu));
        step(d.fc1.sgd_step(lr, mu));
        step(d.fc2.sgd_step(lr, mu));
      }
    } else if (auto* m = std::get_if<components::MlaBlock>(&b)) {
      step(m->norm1.sgd_step(lr, mu));
      if (m->attn.q_a) step(m->attn.q_a->sgd_step(lr, mu));
      if (m->attn.q_a_norm) step(m->attn.q_a_norm->sgd_step(lr, mu));
      step(m->attn.q_proj.sgd_step(lr, mu));
      step(m->attn.kv_a.sgd_step(lr, mu));
      step(m->attn.kv_a_norm.sgd_step(lr, mu));
      step(m->attn.kv_b.sgd_step(lr, mu));
      step(m->attn.o_proj.sgd_step(lr, mu));
      step(m->norm2.sgd_step(lr, mu));
      step(m->mlp.sgd_step(lr, mu));
    } else {
      auto& head = std::get<cpu::LmHead>(b);
      step(head.final_norm.sgd_step(lr, mu));
      if (!tied_) step(head.lm_head.sgd_step(lr, mu));
    }
  }
  return ok;
}

Result<void> ComposedStage::optimizer_step_scaled(const protocol::OptimizerConfig& cfg, float s) {
  if (auto ok = check_host("optimizer_step"); !ok) return ok;
  if (auto ok = check_usable("optimizer_step"); !ok) return ok;
  // A tied head's gradient belongs to the embedding table.
  if (tied_ && blocks_.size() >= 2) {
    auto* emb = std::get_if<cpu::Embedding>(&blocks_.front());
    auto* head = std::get_if<cpu::LmHead>(&blocks_.back());
    if (emb != nullptr && head != nullptr) {
      const size_t V = head->vocab, D = head->hidden;
      cpu::grad::allocate(head->lm_head.grad_weight, head->lm_head.weight.size());
      cpu::grad::allocate(emb->grad_tok, V * D);
      auto& hg = head->lm_head.grad_weight;
      auto& eg = emb->grad_tok;
      if (hg.size() == V * D && eg.size() == V * D) {
        for (size_t i = 0; i < V; ++i) {
          for (size_t j = 0; j < D; ++j) eg[i * D + j] += hg[j * V + i];
        }
        cpu::grad::clear(hg);
      }
    }
  }
  const float n = s * live_grad_norm();
  cached_grad_norm_ = n;
  const bool finite = std::fabs(n) <= std::numeric_limits<float>::max();
  const bool sgd = cfg.rule == OptimizerRule::kSgd || cfg.rule == OptimizerRule::kSpartaNag;
  bool sgd_ok = true;
  if (sgd && finite) {
    const float mu = cfg.rule == OptimizerRule::kSpartaNag ? cfg.nag_momentum : 0.0f;
    sgd_ok = sgd_walk(s * cfg.lr, mu);
  } else {
    float c = 1.0f;
    if (!finite) {
      c = std::numeric_limits<float>::quiet_NaN();
    } else if (cfg.grad_clip && *cfg.grad_clip > 0.0f && n > *cfg.grad_clip) {
      c = *cfg.grad_clip / n;
    }
    const float e = s * c;
    const bool adaptive = cfg.rule == OptimizerRule::kAdamW || cfg.rule == OptimizerRule::kMuon;
    if (adaptive && std::isfinite(e)) ++opt_step_;
    cpu::OptimizerStepParams p;
    p.muon_aux_lr = cfg.muon_aux_lr;
    p.muon_variance_beta2 = cfg.muon_variance_beta2;
    p.step = opt_step_;
    p.lr = cfg.lr;
    p.betas[0] = cfg.betas.first;
    p.betas[1] = cfg.betas.second;
    p.eps = cfg.eps;
    p.weight_decay = cfg.weight_decay;
    p.nag_momentum = cfg.nag_momentum;
    p.grad_scale = e;
    p.muon_nesterov = cfg.muon_nesterov;
    p.muon_shape_scale = cfg.muon_shape_scale;
    p.muon_orthogonalizer = cfg.muon_orthogonalizer;
    p.muon_cautious_weight_decay = cfg.muon_cautious_weight_decay;
    p.rule = cfg.rule;
    adamw_walk(p, cfg.rule == OptimizerRule::kMuon);
  }
  if (tied_) sync_tied_head(blocks_);
  if (!sgd_ok) {
    health_.overflowed("optimizer_step");
    return std::unexpected(BackendError::update_overflowed("optimizer_step"));
  }
  if (!finite) {
    // The walk above only cleared the gradients: nothing was applied, and
    // the caller must not count this as a step.
    return std::unexpected(BackendError::io(fmt::format(
        "gradient norm is not finite ({}); the optimizer step was skipped, no weight changed and "
        "the gradients were cleared",
        n)));
  }
  return {};
}

}  // namespace quorvane::backend::composed
