// The serving step of latent attention: appends each new position's rotated
// keys and values to the inference cache and attends over it, in sparse
// architectures only over the positions the indexer selected.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "backend/components/check.h"
#include "backend/components/mla_block.h"
#include "backend/core/dsa_indexer.h"

namespace quorvane::backend::components {

namespace {

// The indexer's keys for the new rows and, unless every position fits, the
// top-k positions of each row; writes the shared selection.
void run_indexer(MlaAttn& a, std::span<const float> xn, std::span<const float> q_in, size_t rows,
                 size_t base) {
  auto& ix = *a.indexer;
  const size_t d = ix.index_head_dim, nh = ix.index_n_heads;
  auto k = ix.wk.forward(xn, rows);
  auto kn = ix.k_norm.forward_infer(k, rows);
  require_range(kn.size() == mul_size(rows, d), "indexer key width");
  for (size_t t = 0; t < rows; ++t)
    ix.rope.apply_row(std::span<float>(kn.data() + t * d, d), base + t);
  ix.keys.insert(ix.keys.end(), kn.begin(), kn.end());
  ix.count += rows;
  std::optional<Selection> sel;
  if (ix.index_topk < base + rows) {
    auto qi = ix.wq_b.forward(q_in, rows);
    auto w = ix.weights_proj.forward(xn, rows);
    require_range(qi.size() == mul_size(rows, nh, d) && w.size() == rows * nh,
                  "indexer projection widths");
    const size_t cached = d == 0 ? 0 : ix.keys.size() / d;
    const float sd = std::sqrt(static_cast<float>(d)), sn = std::sqrt(static_cast<float>(nh));
    Selection s;
    std::vector<float> scores;
    for (size_t t = 0; t < rows; ++t) {
      for (size_t h = 0; h < nh; ++h) {
        ix.rope.apply_row(std::span<float>(qi.data() + (t * nh + h) * d, d), base + t);
      }
      const size_t L = std::min(base + t + 1, cached);
      std::vector<uint32_t> list;
      if (ix.index_topk < L) {
        scores.assign(L, 0.0f);
        for (size_t p = 0; p < L; ++p) {
          float sc = 0.0f;
          for (size_t h = 0; h < nh; ++h) {
            const float* q = qi.data() + (t * nh + h) * d;
            const float* kp = ix.keys.data() + p * d;
            float dot = 0.0f;
            for (size_t i = 0; i < d; ++i) dot = dot + q[i] * kp[i];
            sc = sc + std::max(dot / sd, 0.0f) * (w[t * nh + h] / sn);
          }
          scores[p] = sc;
        }
        list = dsa_indexer::reference_topk(scores, ix.index_topk);
      } else {
        for (size_t p = 0; p < L; ++p) list.push_back(static_cast<uint32_t>(p));
      }
      s.rows.push_back(std::move(list));
    }
    sel = std::move(s);
  }
  if (a.selection) {
    std::lock_guard lock(a.selection->mu);
    a.selection->value = std::move(sel);
  }
}

}  // namespace

std::expected<std::vector<float>, BackendError> MlaBlock::forward_infer(std::span<const float> x,
                                                                        size_t batch, size_t rows,
                                                                        size_t base) {
  if (batch > 1) return std::unexpected(BackendError::unimplemented("mla: batch>1 inference"));
  auto& a = attn;
  const size_t D = a.hidden, H = a.n_heads, nope = a.qk_nope_head_dim, rd = a.qk_rope_head_dim;
  const size_t vd = a.v_head_dim, qk = a.qk_head_dim(), R = a.kv_lora_rank;
  require_range(x.size() >= mul_size(rows, D), "mla input shorter than rows x hidden");
  if (rows != 0 && rd >= 2 && base + rows > a.rope.max_positions()) {
    return std::unexpected(BackendError::io(
        fmt::format("mla: positions {}..{} reach beyond the rotary table of {} positions", base,
                    base + rows, a.rope.max_positions())));
  }
  auto xn = norm1.forward_infer(x, rows);
  std::vector<float> q_in = xn;
  if (a.has_query_latent()) q_in = a.q_a_norm->forward(a.q_a->forward(xn, rows), rows);
  auto q = a.q_proj.forward(q_in, rows);
  auto kv = a.kv_a.forward(xn, rows);
  require_range(q.size() == mul_size(rows, H, qk) && kv.size() == mul_size(rows, R + rd),
                "mla projection widths");
  std::vector<float> latent(rows * R);
  for (size_t r = 0; r < rows; ++r) {
    std::copy(kv.begin() + r * (R + rd), kv.begin() + r * (R + rd) + R, latent.begin() + r * R);
  }
  auto kvb = a.kv_b.forward(a.kv_a_norm.forward(latent, rows), rows);
  require_range(kvb.size() == mul_size(rows, H, nope + vd), "kv_b output width");
  if (a.indexer) run_indexer(a, xn, q_in, rows, base);
  std::optional<Selection> sel;
  if (a.selection) {
    std::lock_guard lock(a.selection->mu);
    sel = a.selection->value;
  }
  if (!a.infer_cache) a.infer_cache = MlaInferCache{};
  auto& c = *a.infer_cache;
  for (size_t t = 0; t < rows; ++t) {
    std::vector<float> kr(kv.begin() + t * (R + rd) + R, kv.begin() + (t + 1) * (R + rd));
    a.rope.apply_row(kr, base + t);
    c.k_rope.insert(c.k_rope.end(), kr.begin(), kr.end());
    for (size_t h = 0; h < H; ++h) {
      a.rope.apply_row(std::span<float>(q.data() + (t * H + h) * qk + nope, rd), base + t);
      const float* src = kvb.data() + (t * H + h) * (nope + vd);
      c.k_nope.insert(c.k_nope.end(), src, src + nope);
      c.v.insert(c.v.end(), src + nope, src + nope + vd);
    }
  }
  c.len += rows;
  std::vector<float> out(rows * H * vd, 0.0f);
  std::vector<size_t> cand;
  std::vector<float> sc;
  for (size_t t = 0; t < rows; ++t) {
    const size_t limit = base + t;  // the last position this row may see
    cand.clear();
    if (sel && t < sel->rows.size()) {
      for (uint32_t p : sel->rows[t])
        if (p <= limit && p < c.len) cand.push_back(p);
    } else {
      for (size_t p = 0; p < std::min(limit + 1, c.len); ++p) cand.push_back(p);
    }
    for (size_t h = 0; h < H; ++h) {
      const float* qh = q.data() + (t * H + h) * qk;
      sc.assign(cand.size(), -std::numeric_limits<float>::infinity());
      float mx = -std::numeric_limits<float>::infinity();
      for (size_t k = 0; k < cand.size(); ++k) {
        const size_t p = cand[k];
        const float* kn = c.k_nope.data() + (p * H + h) * nope;
        const float* kr = c.k_rope.data() + p * rd;
        float dot = 0.0f;
        for (size_t i = 0; i < nope; ++i) dot = dot + qh[i] * kn[i];
        for (size_t i = 0; i < rd; ++i) dot = dot + qh[nope + i] * kr[i];
        sc[k] = a.softmax_scale * dot;
        mx = std::max(mx, sc[k]);
      }
      float z = 0.0f;
      for (size_t k = 0; k < cand.size(); ++k)
        if (std::isfinite(sc[k])) z = z + std::exp(sc[k] - mx);
      float* o = out.data() + (t * H + h) * vd;
      for (size_t k = 0; k < cand.size(); ++k) {
        if (!std::isfinite(sc[k])) continue;
        const float w = std::exp(sc[k] - mx) / z;
        const float* v = c.v.data() + (cand[k] * H + h) * vd;
        for (size_t i = 0; i < vd; ++i) o[i] = o[i] + w * v[i];
      }
    }
  }
  auto ao = a.o_proj.forward(out, rows);
  std::vector<float> h(rows * D);
  for (size_t i = 0; i < h.size(); ++i) h[i] = x[i] + ao[i];
  auto f = mlp.forward_infer(norm2.forward_infer(h, rows), rows, {});
  for (size_t i = 0; i < h.size(); ++i) h[i] = h[i] + f[i];
  return h;
}

}  // namespace quorvane::backend::components
