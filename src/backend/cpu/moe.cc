#include "backend/cpu/moe.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "backend/cpu/fatal.h"

namespace quorvane::backend::cpu {

MoeMlp MoeMlp::init(uint64_t seed, size_t dim, size_t intermediate, size_t num_experts,
                    uint64_t top_k, size_t shared, RouterScoring scoring, float routed_scale,
                    bool norm_topk_prob, bool with_router_bias) {
  MoeMlp m;
  m.router = Linear::init(seed ^ 0x9001, dim, num_experts);
  m.router.no_bias = true;
  for (size_t i = 0; i < num_experts; ++i)
    m.experts.push_back(SwigluMlp::init_dim(seed ^ (0x5151 + i), dim, intermediate));
  for (size_t j = 0; j < shared; ++j)
    m.shared.push_back(SwigluMlp::init_dim(seed ^ (0x7373 + j), dim, intermediate));
  if (with_router_bias) m.router_bias = std::vector<float>(num_experts, 0.0f);
  m.top_k = top_k;
  m.router_scoring = scoring;
  m.routed_scale = routed_scale;
  m.norm_topk_prob = norm_topk_prob;
  return m;
}

std::vector<float> MoeMlp::scores_from_logits(std::span<const float> logits, size_t rows) const {
  const size_t e_count = num_experts();
  std::vector<float> s(rows * e_count);
  std::vector<float> z(e_count);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t e = 0; e < e_count; ++e) {
      z[e] = logits[r * e_count + e];
      if (logit_bias_mode && router_bias) z[e] = z[e] + (*router_bias)[e];
    }
    float* out = &s[r * e_count];
    switch (router_scoring) {
      case RouterScoring::kSoftmax: {
        float m = -std::numeric_limits<float>::infinity();
        for (float v : z) m = std::fmax(m, v);
        float d = 0.0f;
        for (float v : z) d += std::exp(v - m);
        for (size_t e = 0; e < e_count; ++e) out[e] = std::exp(z[e] - m) / d;
        break;
      }
      case RouterScoring::kSigmoid:
        for (size_t e = 0; e < e_count; ++e) out[e] = 1.0f / (1.0f + std::exp(-z[e]));
        break;
      case RouterScoring::kSqrtSoftplus:
        for (size_t e = 0; e < e_count; ++e)
          out[e] = std::sqrt(std::fmax(z[e], 0.0f) + std::log(std::exp(-std::fabs(z[e])) + 1.0f));
        break;
    }
  }
  return s;
}

namespace {

// Indices ordered by key descending; equal keys and NaN comparisons keep
// the lower index first. A guarded insertion sort: well defined for any
// keys, and E is small.
std::vector<size_t> order_desc(std::span<const float> keys) {
  std::vector<size_t> idx;
  idx.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    size_t j = idx.size();
    idx.push_back(i);
    while (j > 0 && keys[i] > keys[idx[j - 1]]) {
      idx[j] = idx[j - 1];
      --j;
    }
    idx[j] = i;
  }
  return idx;
}

}  // namespace

RowRouting MoeMlp::route_row(std::span<const float> s) const {
  const size_t e_count = s.size();
  std::vector<float> keys(s.begin(), s.end());
  if (router_bias && !logit_bias_mode)
    for (size_t e = 0; e < e_count; ++e) keys[e] = s[e] + (*router_bias)[e];
  std::vector<float> sort_keys = keys;
  const uint64_t g_count = num_expert_groups;
  if (g_count >= 2 && topk_groups < g_count && e_count % g_count == 0) {
    const size_t per = e_count / g_count;
    std::vector<float> group_score(g_count);
    for (size_t g = 0; g < g_count; ++g) {
      std::span<const float> gk(&keys[g * per], per);
      auto ord = order_desc(gk);
      group_score[g] = per == 1 ? gk[ord[0]] : gk[ord[0]] + gk[ord[1]];
    }
    auto gorder = order_desc(group_score);
    std::vector<bool> eligible(g_count, false);
    for (uint64_t i = 0; i < topk_groups; ++i) eligible[gorder[i]] = true;
    for (size_t e = 0; e < e_count; ++e)
      if (!eligible[e / per]) sort_keys[e] = 0.0f;
  }
  auto order = order_desc(sort_keys);
  RowRouting rr;
  const size_t k = std::min<size_t>(top_k, e_count);
  for (size_t i = 0; i < k; ++i) {
    rr.experts.push_back(order[i]);
    rr.weights.push_back(s[order[i]]);
  }
  if (norm_topk_prob) {
    float sum = 0.0f;
    for (float w : rr.weights) sum += w;
    if (sum > 0.0f)
      for (auto& w : rr.weights) w = w / sum;
  }
  return rr;
}

void MoeMlp::add_shared_infer(std::span<const float> x, size_t rows, std::span<float> out) const {
  if (shared.empty()) return;
  const size_t d = dim();
  std::vector<float> sum(rows * d, 0.0f);
  for (const auto& sh : shared) {
    auto y = sh.forward_infer(x, rows, {});
    for (size_t i = 0; i < sum.size(); ++i) sum[i] = y[i] + sum[i];
  }
  if (shared_gate) {
    std::vector<float> gl;
    shared_gate->forward_infer_into(x, rows, gl);
    for (size_t r = 0; r < rows; ++r) {
      const float g = 1.0f / (1.0f + std::exp(-gl[r]));
      for (size_t k = 0; k < d; ++k) out[r * d + k] += g * sum[r * d + k];
    }
  } else {
    for (size_t i = 0; i < sum.size(); ++i) out[i] += sum[i];
  }
}

namespace {

struct Routed {
  size_t row;
  float weight;
};

// Runs every expert once on its gathered rows and adds the weighted output.
void run_routed_infer(const MoeMlp& m, std::span<const float> x,
                      const std::vector<std::vector<Routed>>& lists, std::span<float> out) {
  const size_t d = m.dim();
  for (size_t e = 0; e < lists.size(); ++e) {
    const auto& list = lists[e];
    if (list.empty()) continue;
    std::vector<float> block(list.size() * d);
    for (size_t i = 0; i < list.size(); ++i) std::copy_n(&x[list[i].row * d], d, &block[i * d]);
    auto y = m.experts[e].forward_infer(block, list.size(), {});
    for (size_t i = 0; i < list.size(); ++i) {
      const float f = m.routed_scale * list[i].weight;
      for (size_t k = 0; k < d; ++k) out[list[i].row * d + k] += f * y[i * d + k];
    }
  }
}

}  // namespace

std::vector<float> MoeMlp::forward_infer(std::span<const float> x, size_t rows) const {
  std::vector<float> logits;
  router.forward_infer_into(x, rows, logits);
  auto s = scores_from_logits(logits, rows);
  std::vector<float> out(rows * dim(), 0.0f);
  add_shared_infer(x, rows, out);
  const size_t e_count = num_experts();
  std::vector<std::vector<Routed>> lists(e_count);
  for (size_t r = 0; r < rows; ++r) {
    auto rr = route_row(std::span<const float>(&s[r * e_count], e_count));
    for (size_t i = 0; i < rr.experts.size(); ++i)
      lists[rr.experts[i]].push_back({r, rr.weights[i]});
  }
  run_routed_infer(*this, x, lists, out);
  return out;
}

std::expected<std::vector<float>, BackendError> MoeMlp::forward_infer_hash(
    std::span<const float> x, size_t rows, std::span<const uint64_t> expert_ids) const {
  const size_t e_count = num_experts();
  if (expert_ids.size() < rows * top_k) {
    return std::unexpected(BackendError::shape({static_cast<uint32_t>(rows * top_k)},
                                               {static_cast<uint32_t>(expert_ids.size())}));
  }
  for (size_t i = 0; i < rows * top_k; ++i) {
    if (expert_ids[i] >= e_count) {
      return std::unexpected(BackendError::io("hash-routed expert id " +
                                              std::to_string(expert_ids[i]) + " is not below " +
                                              std::to_string(e_count) + " experts"));
    }
  }
  std::vector<float> logits;
  router.forward_infer_into(x, rows, logits);
  auto s = scores_from_logits(logits, rows);
  std::vector<float> out(rows * dim(), 0.0f);
  add_shared_infer(x, rows, out);
  std::vector<std::vector<Routed>> lists(e_count);
  std::vector<float> w(top_k);
  for (size_t r = 0; r < rows; ++r) {
    float sum = 0.0f;
    for (size_t i = 0; i < top_k; ++i) {
      w[i] = s[r * e_count + expert_ids[r * top_k + i]];
      sum += w[i];
    }
    if (norm_topk_prob && sum > 0.0f)
      for (auto& v : w) v = v / sum;
    for (size_t i = 0; i < top_k; ++i) lists[expert_ids[r * top_k + i]].push_back({r, w[i]});
  }
  run_routed_infer(*this, x, lists, out);
  return out;
}

std::vector<float> MoeMlp::forward(std::span<const float> x, size_t rows) {
  const size_t d = dim(), e_count = num_experts();
  auto logits = router.forward(x, rows);
  auto s = scores_from_logits(logits, rows);
  std::vector<RowRouting> routing(rows);
  std::vector<std::vector<size_t>> lists(e_count);
  for (size_t r = 0; r < rows; ++r) {
    routing[r] = route_row(std::span<const float>(&s[r * e_count], e_count));
    for (uint64_t e : routing[r].experts) lists[e].push_back(r);
  }
  std::vector<float> out(rows * d, 0.0f);
  if (!shared.empty()) {
    std::vector<float> sum(rows * d, 0.0f);
    for (auto& sh : shared) {
      auto y = sh.forward(x, rows);
      for (size_t i = 0; i < sum.size(); ++i) sum[i] = y[i] + sum[i];
    }
    if (shared_gate) {
      auto gl = shared_gate->forward(x, rows);
      std::vector<float> g(rows);
      for (size_t r = 0; r < rows; ++r) {
        g[r] = 1.0f / (1.0f + std::exp(-gl[r]));
        for (size_t k = 0; k < d; ++k) out[r * d + k] = g[r] * sum[r * d + k];
      }
      cached_shared_sum = std::move(sum);
      cached_gate = std::move(g);
    } else {
      out = std::move(sum);
    }
  }
  if (!shared_gate || shared.empty()) {
    cached_shared_sum.reset();
    cached_gate.reset();
  }
  std::vector<float> expert_out(rows * top_k * d, 0.0f);
  for (size_t e = 0; e < e_count; ++e) {
    const auto& list = lists[e];
    if (list.empty()) continue;
    std::vector<float> block(list.size() * d);
    for (size_t i = 0; i < list.size(); ++i) std::copy_n(&x[list[i] * d], d, &block[i * d]);
    auto y = experts[e].forward(block, list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      const size_t r = list[i];
      const auto& rr = routing[r];
      const size_t slot = static_cast<size_t>(std::find(rr.experts.begin(), rr.experts.end(), e) -
                                              rr.experts.begin());
      std::copy_n(&y[i * d], d, &expert_out[(r * top_k + slot) * d]);
      const float f = rr.weights[slot] * routed_scale;
      for (size_t k = 0; k < d; ++k) out[r * d + k] += f * y[i * d + k];
    }
  }
  cached_scores = std::move(s);
  cached_routing = std::move(routing);
  cached_expert_out = std::move(expert_out);
  cached_lists = std::move(lists);
  cached_rows = rows;
  return out;
}

std::vector<float> MoeMlp::backward(std::span<const float> go) {
  if (!cached_scores || !cached_routing || !cached_expert_out || !cached_lists)
    invariant_broken(kBackwardWithoutForward);
  const std::vector<float>& s = *cached_scores;
  std::vector<RowRouting> routing = std::move(*cached_routing);
  std::vector<float> yout = std::move(*cached_expert_out);
  std::vector<std::vector<size_t>> lists = std::move(*cached_lists);
  cached_routing.reset();
  cached_expert_out.reset();
  cached_lists.reset();
  std::optional<std::vector<float>> shared_sum, gate;
  shared_sum.swap(cached_shared_sum);
  gate.swap(cached_gate);
  const size_t rows = cached_rows, d = dim(), e_count = num_experts();
  std::vector<float> gx(rows * d, 0.0f), dw(rows * e_count, 0.0f);

  if (!shared.empty()) {
    if (shared_gate && gate && shared_sum) {
      std::vector<float> gs(rows * d), dgate(rows);
      for (size_t r = 0; r < rows; ++r) {
        const float g = (*gate)[r];
        float dot = 0.0f;
        for (size_t k = 0; k < d; ++k) {
          gs[r * d + k] = g * go[r * d + k];
          dot += go[r * d + k] * (*shared_sum)[r * d + k];
        }
        dgate[r] = dot * g * (1.0f - g);
      }
      for (size_t j = shared.size(); j-- > 0;) {
        auto dx = shared[j].backward(gs);
        for (size_t i = 0; i < gx.size(); ++i) gx[i] += dx[i];
      }
      auto dxg = shared_gate->backward(dgate);
      for (size_t i = 0; i < gx.size(); ++i) gx[i] += dxg[i];
    } else {
      for (size_t j = shared.size(); j-- > 0;) {
        auto dx = shared[j].backward(go);
        for (size_t i = 0; i < gx.size(); ++i) gx[i] += dx[i];
      }
    }
  }

  for (size_t e = 0; e < e_count; ++e) {
    const auto& list = lists[e];
    if (list.empty()) continue;
    std::vector<float> gin(list.size() * d);
    for (size_t i = 0; i < list.size(); ++i) {
      const size_t r = list[i];
      const auto& rr = routing[r];
      const size_t slot = static_cast<size_t>(std::find(rr.experts.begin(), rr.experts.end(), e) -
                                              rr.experts.begin());
      float dot = 0.0f;
      for (size_t k = 0; k < d; ++k) dot += go[r * d + k] * yout[(r * top_k + slot) * d + k];
      dw[r * e_count + e] = routed_scale * dot;
      const float f = rr.weights[slot] * routed_scale;
      for (size_t k = 0; k < d; ++k) gin[i * d + k] = f * go[r * d + k];
    }
    auto dx = experts[e].backward(gin);
    for (size_t i = 0; i < list.size(); ++i)
      for (size_t k = 0; k < d; ++k) gx[list[i] * d + k] += dx[i * d + k];
  }

  std::vector<float> dz(rows * e_count, 0.0f), ds(e_count);
  for (size_t r = 0; r < rows; ++r) {
    const auto& rr = routing[r];
    const float* sr = &s[r * e_count];
    std::fill(ds.begin(), ds.end(), 0.0f);
    bool any = true;
    if (norm_topk_prob) {
      float z = 0.0f;
      for (uint64_t e : rr.experts) z += sr[e];
      if (z > 0.0f) {
        float a = 0.0f;
        for (size_t i = 0; i < rr.experts.size(); ++i)
          a += rr.weights[i] * dw[r * e_count + rr.experts[i]];
        for (uint64_t e : rr.experts) ds[e] = (dw[r * e_count + e] - a) / z;
      } else {
        any = false;
      }
    } else {
      for (uint64_t e : rr.experts) ds[e] = dw[r * e_count + e];
    }
    if (!any) continue;
    float* dzr = &dz[r * e_count];
    switch (router_scoring) {
      case RouterScoring::kSoftmax: {
        float b = 0.0f;
        for (size_t e = 0; e < e_count; ++e) b += ds[e] * sr[e];
        for (size_t e = 0; e < e_count; ++e) dzr[e] = sr[e] * (ds[e] - b);
        break;
      }
      case RouterScoring::kSigmoid:
        for (size_t e = 0; e < e_count; ++e) dzr[e] = (1.0f - sr[e]) * (sr[e] * ds[e]);
        break;
      case RouterScoring::kSqrtSoftplus:
        for (size_t e = 0; e < e_count; ++e)
          dzr[e] =
              sr[e] > 0.0f ? ((1.0f - std::exp(-(sr[e] * sr[e]))) * ds[e]) / (2.0f * sr[e]) : 0.0f;
        break;
    }
  }
  if (logit_bias_mode && router_bias) {
    grad::allocate(bias_grad, e_count);
    for (size_t r = 0; r < rows; ++r)
      for (size_t e = 0; e < e_count; ++e) bias_grad[e] += dz[r * e_count + e];
  }
  auto dxr = router.backward(dz);
  for (size_t i = 0; i < gx.size(); ++i) gx[i] += dxr[i];
  return gx;
}

namespace {

void swiglu_adamw(SwigluMlp& m, const OptimizerStepParams& p) {
  m.gate_proj.adamw_step(p);
  m.up_proj.adamw_step(p);
  m.down_proj.adamw_step(p);
}

void swiglu_muon(SwigluMlp& m, const OptimizerStepParams& p) {
  m.gate_proj.muon_step(p);
  m.up_proj.muon_step(p);
  m.down_proj.muon_step(p);
}

}  // namespace

void MoeMlp::adamw_step(const OptimizerStepParams& p) {
  router.adamw_step(p);
  if (shared_gate) shared_gate->adamw_step(p);
  for (auto& e : experts) swiglu_adamw(e, p);
  for (auto& e : shared) swiglu_adamw(e, p);
  router_bias_adamw(p);
}

void MoeMlp::muon_step(const OptimizerStepParams& p) {
  router.adamw_step(p);
  if (shared_gate) shared_gate->adamw_step(p);
  for (auto& e : experts) swiglu_muon(e, p);
  for (auto& e : shared) swiglu_muon(e, p);
  router_bias_adamw(p);
}

void MoeMlp::router_bias_adamw(const OptimizerStepParams& p) {
  if (!logit_bias_mode || !router_bias) return;
  if (std::isfinite(p.grad_scale)) grad::allocate(bias_grad, router_bias->size());
  adamw_update(*router_bias, bias_grad, bias_m, bias_v, p);
}

bool MoeMlp::sgd_step(float lr, float momentum) {
  bool ok = router.sgd_step(lr, momentum);
  if (shared_gate) ok = shared_gate->sgd_step(lr, momentum) && ok;
  for (auto& e : experts) ok = e.sgd_step(lr, momentum) && ok;
  for (auto& e : shared) ok = e.sgd_step(lr, momentum) && ok;
  if (logit_bias_mode && router_bias) {
    const size_t n = router_bias->size();
    if (bias_momentum.size() != n) bias_momentum.assign(n, 0.0f);
    grad::allocate(bias_grad, n);
    for (size_t e = 0; e < n; ++e) {
      const float g = bias_grad[e];
      bias_momentum[e] = momentum * bias_momentum[e] + g;
      (*router_bias)[e] -= lr * (g + momentum * bias_momentum[e]);
      bias_grad[e] = 0.0f;
      ok = ok && std::isfinite(bias_momentum[e]) && std::isfinite((*router_bias)[e]);
    }
  }
  return ok;
}

}  // namespace quorvane::backend::cpu
