// The one-token decode step of the DeepSeek-V4-family model and the prompt
// pass that computes the same attention for a whole prompt at once.
#include <fmt/format.h>

#include <algorithm>

#include "backend/components/check.h"
#include "backend/components/dsv4_compress.h"
#include "backend/components/dsv4_model.h"

namespace quorvane::backend::components {

namespace {

BackendError bad(std::string text) { return BackendError::io("v4 step: " + std::move(text)); }

// Checks of outside input shared by step and prefill.
std::expected<void, BackendError> check_token(const V4Model& m, uint32_t token, uint64_t position) {
  const size_t D = m.hidden;
  if (D == 0 || m.tok_embed.size() / D <= token) {
    return std::unexpected(bad(fmt::format("token {} outside the embedding of {} rows", token,
                                           D == 0 ? 0 : m.tok_embed.size() / D)));
  }
  for (const auto& b : m.blocks) {
    if (position >= b.attn.rope.rows() && b.attn.rope.half != 0) {
      return std::unexpected(bad(
          fmt::format("position {} beyond the rotary table of {}", position, b.attn.rope.rows())));
    }
    if (b.tid2eid && b.tid2eid->size() / std::max<uint64_t>(b.experts_per_token, 1) <= token) {
      return std::unexpected(bad(fmt::format(
          "token {} outside the hash routing table of {} entries", token, b.tid2eid->size())));
    }
  }
  return {};
}

std::expected<std::vector<float>, BackendError> ffn(const DsV4Block& b, std::span<const float> x,
                                                    uint32_t token) {
  if (b.tid2eid) {
    const size_t k = b.experts_per_token;
    std::vector<uint64_t> ids(b.tid2eid->begin() + size_t{token} * k,
                              b.tid2eid->begin() + size_t{token} * k + k);
    return b.moe.forward_infer_hash(x, 1, ids);
  }
  return b.moe.forward_infer(x, 1);
}

std::vector<float> logits_of(const V4Model& m, std::span<const float> H) {
  auto y = m.head.forward(H, 1);
  y = m.final_norm.forward(y, 1);
  const size_t D = m.hidden, c_end = std::min(y.size(), D);
  std::vector<float> out(m.vocab);
  for (size_t v = 0; v < m.vocab; ++v) {
    const float* w = m.lm_head.data() + v * D;
    float s = -0.0f;
    for (size_t c = 0; c < c_end; ++c) s = s + w[c] * y[c];
    out[v] = s;
  }
  return out;
}

std::expected<void, BackendError> check_model(const V4Model& m) {
  if (m.lm_head.size() < mul_size(m.vocab, m.hidden)) {
    return std::unexpected(bad(
        fmt::format("lm_head holds {} values, want {}x{}", m.lm_head.size(), m.vocab, m.hidden)));
  }
  for (const auto& b : m.blocks) {
    if (auto ok = b.attn.validate(); !ok) return ok;
  }
  return {};
}

}  // namespace

std::expected<std::vector<float>, BackendError> V4Model::step(V4DecodeCache& caches, uint32_t token,
                                                              uint64_t position) const {
  if (caches.size() < blocks.size()) {
    return std::unexpected(
        bad(fmt::format("{} caches for {} layers", caches.size(), blocks.size())));
  }
  if (auto ok = check_model(*this); !ok) return std::unexpected(ok.error());
  if (auto ok = check_token(*this, token, position); !ok) return std::unexpected(ok.error());
  const size_t n = hc_mult, D = hidden;
  std::vector<float> H(n * D);
  for (size_t k = 0; k < n; ++k) {
    std::copy(tok_embed.begin() + size_t{token} * D, tok_embed.begin() + (size_t{token} + 1) * D,
              H.begin() + k * D);
  }
  for (size_t l = 0; l < blocks.size(); ++l) {
    const auto& b = blocks[l];
    const auto& at = b.attn;
    auto& C = caches[l];
    auto mix = b.attn_hc.forward(H, 1);
    auto h = b.norm1.forward(mix.mixed, 1);
    std::vector<float> ql, q;
    at.queries(h, position, ql, q);
    C.window.push_back(at.key_value(h, position));
    if (at.sliding_window != 0 && C.window.size() > at.sliding_window) C.window.pop_front();
    std::vector<const float*> entries;
    if (const auto* hc = std::get_if<HcaLong>(&at.long_range)) {
      const auto& c = hc->comp;
      const size_t m = c.ratio, d = c.width;
      C.pending.insert(C.pending.end(), h.begin(), h.end());
      if (C.pending.size() == m * D) {
        std::vector<float> W(m * d), S(m * d);
        for (size_t j = 0; j < m; ++j) {
          auto row = std::span<const float>(C.pending).subspan(j * D, D);
          auto v = matvec(c.kv, row, d, D);
          auto g = matvec(c.gate, row, d, D);
          for (size_t ch = 0; ch < d; ++ch) {
            W[j * d + ch] = v[ch];
            S[j * d + ch] = g[ch] + c.position_bias[j * d + ch];
          }
        }
        auto y = detail::pool_entry(W, S, m, d, c.kv_norm, c.eps, c.rope, m * C.blocks_done);
        C.compressed.insert(C.compressed.end(), y.begin(), y.end());
        ++C.blocks_done;
        C.pending.clear();
      }
      for (size_t j = 0; j < C.compressed.size() / d; ++j)
        entries.push_back(C.compressed.data() + j * d);
    } else if (const auto* cs = std::get_if<CsaLong>(&at.long_range)) {
      const auto& c = cs->comp;
      const auto& ix = cs->indexer;
      const size_t m = c.ratio, d = c.width, di = ix.index_head_dim;
      C.pending.insert(C.pending.end(), h.begin(), h.end());
      if (C.pending.size() == m * D) {
        std::optional<std::span<const float>> prev;
        if (C.blocks_done != 0) prev = std::span<const float>(C.prev_block);
        auto e = overlap_window(c.kv, c.gate, c.position_bias, c.kv_norm, c.eps, c.rope, m, d, D,
                                prev, C.pending, C.blocks_done);
        C.compressed.insert(C.compressed.end(), e.begin(), e.end());
        auto k = overlap_window(ix.comp.kv, ix.comp.gate, ix.comp.position_bias, ix.comp.kv_norm,
                                ix.comp.eps, c.rope, ix.comp.ratio, di, D, prev, C.pending,
                                C.blocks_done);
        C.index_keys.insert(C.index_keys.end(), k.begin(), k.end());
        C.prev_block = C.pending;
        ++C.blocks_done;
        C.pending.clear();
      }
      const size_t N = di == 0 ? 0 : C.index_keys.size() / di;
      if (N != 0) {
        auto qi = matvec(ix.q_b, ql, ix.index_n_heads * di, ix.q_lora_rank);
        for (size_t hh = 0; hh < ix.index_n_heads; ++hh) {
          c.rope.apply_trailing(std::span<float>(qi.data() + hh * di, di), position, false);
        }
        auto w = matvec(ix.weights_proj, h, ix.index_n_heads, D);
        std::vector<float> scores(N);
        for (size_t j = 0; j < N; ++j) {
          scores[j] = detail::index_score(ix, qi, w, C.index_keys.data() + j * di);
        }
        auto order = detail::order_by_score(scores);
        std::vector<size_t> sel(order.begin(), order.begin() + std::min(N, ix.index_topk));
        std::sort(sel.begin(), sel.end());
        for (size_t j : sel) {
          if (j < C.compressed.size() / d) entries.push_back(C.compressed.data() + j * d);
        }
      }
    }
    std::vector<const float*> window;
    for (const auto& v : C.window) window.push_back(v.data());
    auto a = at.attend(q, window, entries, position);
    H = stream_update(H, mix.post, mix.comb, a, 1, n, D);
    auto mix2 = b.ffn_hc.forward(H, 1);
    auto x = b.norm2.forward(mix2.mixed, 1);
    auto f = ffn(b, x, token);
    if (!f) return std::unexpected(f.error());
    H = stream_update(H, mix2.post, mix2.comb, *f, 1, n, D);
  }
  return logits_of(*this, H);
}

std::expected<std::vector<float>, BackendError> V4Model::prefill(
    std::span<const uint32_t> tokens) const {
  if (auto ok = check_model(*this); !ok) return std::unexpected(ok.error());
  const size_t rows = tokens.size(), n = hc_mult, D = hidden;
  for (size_t t = 0; t < rows; ++t) {
    if (auto ok = check_token(*this, tokens[t], t); !ok) return std::unexpected(ok.error());
  }
  std::vector<uint64_t> positions(rows);
  for (size_t t = 0; t < rows; ++t) positions[t] = t;
  std::vector<float> H(mul_size(rows, n, D));
  for (size_t t = 0; t < rows; ++t) {
    for (size_t k = 0; k < n; ++k) {
      std::copy(tok_embed.begin() + size_t{tokens[t]} * D,
                tok_embed.begin() + (size_t{tokens[t]} + 1) * D, H.begin() + (t * n + k) * D);
    }
  }
  for (const auto& b : blocks) {
    auto mix = b.attn_hc.forward(H, rows);
    auto h = b.norm1.forward(mix.mixed, rows);
    auto a = b.attn.forward_prefill(h, positions, rows);
    if (!a) return std::unexpected(a.error());
    H = stream_update(H, mix.post, mix.comb, *a, rows, n, D);
    auto mix2 = b.ffn_hc.forward(H, rows);
    auto x = b.norm2.forward(mix2.mixed, rows);
    std::vector<float> f;
    for (size_t t = 0; t < rows; ++t) {
      auto ft = ffn(b, std::span<const float>(x).subspan(t * D, D), tokens[t]);
      if (!ft) return std::unexpected(ft.error());
      f.insert(f.end(), ft->begin(), ft->end());
    }
    H = stream_update(H, mix2.post, mix2.comb, f, rows, n, D);
  }
  std::vector<float> out;
  out.reserve(rows * vocab);
  for (size_t t = 0; t < rows; ++t) {
    auto l = logits_of(*this, std::span<const float>(H).subspan(t * n * D, n * D));
    out.insert(out.end(), l.begin(), l.end());
  }
  return out;
}

}  // namespace quorvane::backend::components
