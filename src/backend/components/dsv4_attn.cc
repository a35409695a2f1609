#include "backend/components/dsv4_attn.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "backend/components/check.h"
#include "backend/components/dsv4_compress.h"

namespace quorvane::backend::components {

namespace {

BackendError bad(std::string text) { return BackendError::io("v4 attention: " + text); }

std::expected<void, BackendError> check_comp(const V4Compressor& c, size_t channels,
                                             const char* what) {
  if (c.ratio == 0) return std::unexpected(bad(fmt::format("{} compression ratio is 0", what)));
  if (c.kv.size() < mul_size(channels, c.hidden) || c.gate.size() < channels * c.hidden ||
      c.position_bias.size() < mul_size(c.ratio, channels) || c.kv_norm.size() < c.width) {
    return std::unexpected(bad(fmt::format("{} weights are shorter than their use", what)));
  }
  if (c.width < 2 * c.rope.half) {
    return std::unexpected(bad(fmt::format("{} entry narrower than the rotary width", what)));
  }
  return {};
}

}  // namespace

namespace detail {

std::vector<size_t> order_by_score(std::span<const float> scores) {
  std::vector<size_t> a(scores.size()), b(scores.size());
  for (size_t i = 0; i < a.size(); ++i) a[i] = i;
  for (size_t w = 1; w < a.size(); w *= 2) {
    for (size_t lo = 0; lo < a.size(); lo += 2 * w) {
      const size_t mid = std::min(lo + w, a.size()), hi = std::min(lo + 2 * w, a.size());
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        // Take from the right only when strictly greater (NaN never is).
        if (scores[a[j]] > scores[a[i]]) {
          b[k++] = a[j++];
        } else {
          b[k++] = a[i++];
        }
      }
      while (i < mid) b[k++] = a[i++];
      while (j < hi) b[k++] = a[j++];
    }
    a.swap(b);
  }
  return a;
}

float index_score(const V4Indexer& ix, std::span<const float> qi, std::span<const float> w,
                  const float* key) {
  const size_t d = ix.index_head_dim;
  const float sn = std::pow(static_cast<float>(ix.index_n_heads), -0.5f);
  const float sd = std::pow(static_cast<float>(d), -0.5f);
  float s = 0.0f;
  for (size_t h = 0; h < ix.index_n_heads; ++h) {
    float dot = -0.0f;
    for (size_t i = 0; i < d; ++i) dot = dot + qi[h * d + i] * key[i];
    float prod = (sn * w[h]) * (sd * std::max(dot, 0.0f));
    if (std::isnan(prod)) prod = 0.0f;
    s = s + prod;
  }
  return s;
}

}  // namespace detail

std::expected<void, BackendError> V4Attn::validate() const {
  if (head_dim == 0 || o_groups == 0) return std::unexpected(bad("head width or o_groups is 0"));
  if (sinks.size() < n_heads) {
    return std::unexpected(bad(fmt::format("{} sink logits for {} heads", sinks.size(), n_heads)));
  }
  if (o_a.size() < o_groups) {
    return std::unexpected(bad(fmt::format("{} output groups, want {}", o_a.size(), o_groups)));
  }
  const size_t gw = mul_size(n_heads, head_dim) / o_groups;
  for (size_t g = 0; g < o_groups; ++g) {
    if (o_a[g].in_dim != gw || o_a[g].out_dim != o_lora_rank) {
      return std::unexpected(bad(fmt::format("output group {} maps {} -> {}, want {} -> {}", g,
                                             o_a[g].in_dim, o_a[g].out_dim, gw, o_lora_rank)));
    }
  }
  if (o_b.in_dim != mul_size(o_groups, o_lora_rank) || q_b.out_dim != mul_size(n_heads, head_dim) ||
      kv.out_dim != head_dim || q_b.in_dim != q_a.out_dim || q_a.in_dim != kv.in_dim ||
      q_a_norm.dim != q_a.out_dim || kv_norm.dim != head_dim) {
    return std::unexpected(bad("projection widths disagree"));
  }
  if (head_dim < 2 * rope.half) return std::unexpected(bad("head narrower than the rotary width"));
  if (const auto* h = std::get_if<HcaLong>(&long_range)) {
    if (h->comp.width != head_dim)
      return std::unexpected(bad("hca entry width differs from head_dim"));
    return check_comp(h->comp, h->comp.width, "hca compressor");
  }
  if (const auto* c = std::get_if<CsaLong>(&long_range)) {
    if (c->comp.width != head_dim)
      return std::unexpected(bad("csa entry width differs from head_dim"));
    if (auto ok = check_comp(c->comp, 2 * c->comp.width, "csa compressor"); !ok) return ok;
    const auto& ix = c->indexer;
    if (ix.comp.ratio != c->comp.ratio) {
      return std::unexpected(bad("indexer ratio differs from the compressor's"));
    }
    V4Compressor shaped = ix.comp;
    shaped.rope.half = c->comp.rope.half;
    if (auto ok = check_comp(shaped, 2 * ix.comp.width, "indexer compressor"); !ok) return ok;
    if (ix.index_head_dim != ix.comp.width ||
        ix.q_b.size() < mul_size(ix.index_n_heads, ix.index_head_dim, ix.q_lora_rank) ||
        ix.weights_proj.size() < mul_size(ix.index_n_heads, ix.comp.hidden) ||
        ix.q_lora_rank != q_a.out_dim) {
      return std::unexpected(bad("indexer weights are shorter than their use"));
    }
  }
  return {};
}

void V4Attn::queries(std::span<const float> x_row, uint64_t pos, std::vector<float>& ql,
                     std::vector<float>& q) const {
  ql = q_a_norm.forward(q_a.forward(x_row, 1), 1);
  q = q_b.forward(ql, 1);
  const float fd = static_cast<float>(head_dim);
  for (size_t h = 0; h < n_heads; ++h) {
    std::span<float> qh(q.data() + h * head_dim, head_dim);
    float s = -0.0f;
    for (float v : qh) s = s + v * v;
    const float inv = 1.0f / std::sqrt(s / fd + q_eps);
    for (float& v : qh) v = v * inv;
    rope.apply_trailing(qh, pos, false);
  }
}

std::vector<float> V4Attn::key_value(std::span<const float> x_row, uint64_t pos) const {
  auto k = kv_norm.forward(kv.forward(x_row, 1), 1);
  rope.apply_trailing(k, pos, false);
  return k;
}

std::vector<float> V4Attn::attend(std::span<const float> q, std::span<const float* const> window,
                                  std::span<const float* const> entries, uint64_t pos) const {
  const size_t d = head_dim;
  std::vector<float> out(mul_size(n_heads, d), 0.0f);
  std::vector<float> sc(window.size() + entries.size());
  for (size_t h = 0; h < n_heads; ++h) {
    const float* qh = q.data() + h * d;
    size_t at = 0;
    for (auto* list : {&window, &entries}) {
      for (const float* v : *list) {
        float s = -0.0f;
        for (size_t i = 0; i < d; ++i) s = s + qh[i] * v[i];
        sc[at++] = softmax_scale * s;
      }
    }
    const float sink = sinks[h];
    float mx = sink;
    for (float s : sc)
      if (s > mx) mx = s;
    float z = std::exp(sink - mx);
    for (float s : sc) z = z + std::exp(s - mx);
    float* o = out.data() + h * d;
    at = 0;
    for (auto* list : {&window, &entries}) {
      for (const float* v : *list) {
        const float w = std::exp(sc[at++] - mx) / z;
        for (size_t i = 0; i < d; ++i) o[i] = o[i] + w * v[i];
      }
    }
    rope.apply_trailing(std::span<float>(o, d), pos, true);
  }
  const size_t gw = n_heads * d / o_groups;
  std::vector<float> lat;
  lat.reserve(o_groups * o_lora_rank);
  for (size_t g = 0; g < o_groups; ++g) {
    auto y = o_a[g].forward(std::span<const float>(out).subspan(g * gw, gw), 1);
    require_range(y.size() == o_lora_rank, "output group width");
    lat.insert(lat.end(), y.begin(), y.end());
  }
  return o_b.forward(lat, 1);
}

std::expected<std::vector<float>, BackendError> V4Attn::forward_prefill(
    std::span<const float> x, std::span<const uint64_t> positions, size_t rows) const {
  if (auto ok = validate(); !ok) return std::unexpected(ok.error());
  const size_t D = kv.in_dim, d = head_dim;
  if (x.size() < mul_size(rows, D) || positions.size() < rows) {
    return std::unexpected(bad("prompt rows or positions shorter than the row count"));
  }
  for (size_t t = 0; t < rows; ++t) {
    if (positions[t] >= rope.rows()) {
      return std::unexpected(
          bad(fmt::format("position {} beyond the rotary table of {}", positions[t], rope.rows())));
    }
  }
  std::vector<std::vector<float>> ql(rows), q(rows), kvs(rows);
  for (size_t t = 0; t < rows; ++t) {
    auto xr = x.subspan(t * D, D);
    queries(xr, positions[t], ql[t], q[t]);
    kvs[t] = key_value(xr, positions[t]);
  }
  // Long-range entries and, per row, which of them it sees.
  std::vector<float> E;
  size_t n_entries = 0;
  std::vector<std::vector<size_t>> visible(rows);
  if (const auto* h = std::get_if<HcaLong>(&long_range)) {
    const auto& c = h->comp;
    const size_t m = c.ratio;
    n_entries = rows / m;
    std::vector<float> W(m * d), S(m * d);
    for (size_t i = 0; i < n_entries; ++i) {
      for (size_t j = 0; j < m; ++j) {
        auto xt = x.subspan((i * m + j) * D, D);
        auto v = matvec(c.kv, xt, d, D);
        auto g = matvec(c.gate, xt, d, D);
        for (size_t ch = 0; ch < d; ++ch) {
          W[j * d + ch] = v[ch];
          S[j * d + ch] = g[ch] + c.position_bias[j * d + ch];
        }
      }
      auto y = detail::pool_entry(W, S, m, d, c.kv_norm, c.eps, c.rope, i * m);
      E.insert(E.end(), y.begin(), y.end());
    }
    for (size_t t = 0; t < rows; ++t) {
      const size_t vis = std::min<uint64_t>((positions[t] + 1) / m, n_entries);
      for (size_t i = 0; i < vis; ++i) visible[t].push_back(i);
    }
  } else if (const auto* cs = std::get_if<CsaLong>(&long_range)) {
    const auto& c = cs->comp;
    const auto& ix = cs->indexer;
    const size_t m = c.ratio, di = ix.index_head_dim;
    n_entries = rows / m;
    auto project = [&](const V4Compressor& k, size_t width, std::vector<float>& kvp,
                       std::vector<float>& gp) {
      for (size_t t = 0; t < n_entries * m; ++t) {
        auto xt = x.subspan(t * D, D);
        auto a = matvec(k.kv, xt, 2 * width, D);
        auto b = matvec(k.gate, xt, 2 * width, D);
        kvp.insert(kvp.end(), a.begin(), a.end());
        gp.insert(gp.end(), b.begin(), b.end());
      }
    };
    std::vector<float> kvp, gp, ikv, ig;
    project(c, d, kvp, gp);
    E = overlap_compress(kvp, gp, c.position_bias, c.kv_norm, c.eps, c.rope, m, d, n_entries * m);
    project(ix.comp, di, ikv, ig);
    auto K = overlap_compress(ikv, ig, ix.comp.position_bias, ix.comp.kv_norm, ix.comp.eps, c.rope,
                              m, di, n_entries * m);
    std::vector<float> scores(n_entries);
    for (size_t t = 0; t < rows; ++t) {
      if (n_entries == 0) break;
      auto qi = matvec(ix.q_b, ql[t], ix.index_n_heads * di, ix.q_lora_rank);
      for (size_t hh = 0; hh < ix.index_n_heads; ++hh) {
        c.rope.apply_trailing(std::span<float>(qi.data() + hh * di, di), positions[t], false);
      }
      auto w = matvec(ix.weights_proj, x.subspan(t * D, D), ix.index_n_heads, D);
      const uint64_t vis = (positions[t] + 1) / m;
      for (size_t j = 0; j < n_entries; ++j) {
        scores[j] = j >= vis ? -std::numeric_limits<float>::infinity()
                             : detail::index_score(ix, qi, w, K.data() + j * di);
      }
      auto order = detail::order_by_score(scores);
      const size_t take = std::min(n_entries, ix.index_topk);
      std::vector<size_t> sel;
      for (size_t k = 0; k < take; ++k)
        if (order[k] < vis) sel.push_back(order[k]);
      std::sort(sel.begin(), sel.end());
      visible[t] = std::move(sel);
    }
  }
  std::vector<float> out;
  out.reserve(rows * D);
  std::vector<const float*> win, ent;
  for (size_t t = 0; t < rows; ++t) {
    win.clear();
    ent.clear();
    const size_t from =
        (sliding_window == 0 || t + 1 < sliding_window) ? 0 : t + 1 - sliding_window;
    for (size_t s = from; s <= t; ++s) win.push_back(kvs[s].data());
    for (size_t j : visible[t]) ent.push_back(E.data() + j * d);
    auto y = attend(q[t], win, ent, positions[t]);
    out.insert(out.end(), y.begin(), y.end());
  }
  return out;
}

}  // namespace quorvane::backend::components
