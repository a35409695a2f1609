// CPU inference of a composed stage: block by block to the head, with a
// key/value cache per transformer block and slot.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "backend/composed/stage.h"

namespace quorvane::backend::composed {

namespace {

uint32_t token_id(float f) {
  if (!(f > 0.0f)) return 0;
  if (f >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(f);
}

}  // namespace

Result<std::vector<float>> ComposedStage::transformer_infer(
    size_t j, cpu::TransformerBlock& t, std::vector<float> x, size_t B, size_t T,
    std::span<const size_t> rows, std::span<const size_t> positions, size_t slots,
    std::span<const std::optional<uint32_t>> ids) {
  const size_t R = B * T, hd = spec_.hidden_dim;
  if (t.uses_attention) {
    cpu::Mha& a = t.attn;
    const size_t H = a.num_heads, K = a.num_kv_heads, D = a.head_dim, group = H / K;
    KvCache& c = kv_[j];
    if (c.slots == 0) {
      c.slots = std::max<size_t>(slots, 1);
      c.capacity = a.kv_capacity;
      c.lens.assign(c.slots, 0);
      c.k.assign(c.slots * K * c.capacity * D, 0.0f);
      c.v.assign(c.k.size(), 0.0f);
    }
    for (size_t b = 0; b < B; ++b) {
      if (rows[b] >= c.slots || positions[b] > c.capacity || T > c.capacity - positions[b]) {
        return std::unexpected(BackendError::io(fmt::format(
            "inference row {} at position {} with {} tokens does not fit the cache ({} slots of "
            "{} positions)",
            rows[b], positions[b], T, c.slots, c.capacity)));
      }
    }
    auto n = t.norm1.forward_infer(x, R);
    std::vector<float> q, k, v;
    a.wq.forward_infer_lora_into(n, R, ids, q);
    a.wk.forward_infer_lora_into(n, R, ids, k);
    a.wv.forward_infer_lora_into(n, R, ids, v);
    std::vector<float> attn(R * H * D, 0.0f);
    const float scale = a.score_scale();
    std::vector<float> qh(H * T * D), kh(K * T * D), scores;
    for (size_t b = 0; b < B; ++b) {
      // Head-major copies of this row's new queries and keys.
      for (size_t tt = 0; tt < T; ++tt) {
        for (size_t h = 0; h < H; ++h) {
          for (size_t d = 0; d < D; ++d) {
            qh[(h * T + tt) * D + d] = q[((b * T + tt) * H + h) * D + d];
          }
        }
        for (size_t h = 0; h < K; ++h) {
          for (size_t d = 0; d < D; ++d) {
            kh[(h * T + tt) * D + d] = k[((b * T + tt) * K + h) * D + d];
          }
        }
      }
      if (a.q_norm) qh = a.q_norm->forward_infer(qh, H * T);
      if (a.k_norm) kh = a.k_norm->forward_infer(kh, K * T);
      if (a.rope) {
        if (!a.rope->apply_at(qh, 1, H, T, positions[b]) ||
            !a.rope->apply_at(kh, 1, K, T, positions[b])) {
          return std::unexpected(BackendError::io("position beyond the rotary table"));
        }
      }
      const size_t P = positions[b], slot = rows[b], C = c.capacity;
      for (size_t h = 0; h < K; ++h) {
        for (size_t tt = 0; tt < T; ++tt) {
          const size_t at = ((slot * K + h) * C + P + tt) * D;
          for (size_t d = 0; d < D; ++d) {
            c.k[at + d] = kh[(h * T + tt) * D + d];
            c.v[at + d] = v[((b * T + tt) * K + h) * D + d];
          }
        }
      }
      c.lens[slot] = P + T;
      scores.resize(P + T);
      for (size_t h = 0; h < H; ++h) {
        const size_t kvh = h / group;
        const float* kb = &c.k[(slot * K + kvh) * C * D];
        const float* vb = &c.v[(slot * K + kvh) * C * D];
        for (size_t tt = 0; tt < T; ++tt) {
          const size_t i = P + tt;
          const float* qv = &qh[(h * T + tt) * D];
          float m = -std::numeric_limits<float>::infinity();
          for (size_t jj = 0; jj <= i; ++jj) {
            if (a.window && i - jj >= *a.window) {
              scores[jj] = -std::numeric_limits<float>::infinity();
              continue;
            }
            float dot = 0.0f;
            for (size_t d = 0; d < D; ++d) dot += qv[d] * kb[jj * D + d];
            scores[jj] = scale * dot;
            m = std::max(m, scores[jj]);
          }
          const bool sink = a.sink.has_value() && std::isfinite((*a.sink)[h]);
          if (sink && (*a.sink)[h] > m) m = (*a.sink)[h];
          if (!std::isfinite(m)) continue;
          float z = 0.0f;
          for (size_t jj = 0; jj <= i; ++jj) {
            if (std::isfinite(scores[jj])) z += std::exp(scores[jj] - m);
          }
          if (sink) z += std::exp((*a.sink)[h] - m);
          float* out = &attn[((b * T + tt) * H + h) * D];
          for (size_t jj = 0; jj <= i; ++jj) {
            if (!std::isfinite(scores[jj])) continue;
            const float w = std::exp(scores[jj] - m) / z;
            for (size_t d = 0; d < D; ++d) out[d] += w * vb[jj * D + d];
          }
        }
      }
    }
    a.apply_out_gate(n, attn, R, false);
    std::vector<float> o;
    a.wo.forward_infer_lora_into(attn, R, ids, o);
    if (t.post_attn_norm) o = t.post_attn_norm->forward_infer(o, R);
    for (size_t i = 0; i < R * hd; ++i) x[i] = x[i] + o[i];
  }
  auto u = t.norm2.forward_infer(x, R);
  auto m = t.mlp.forward_infer(u, R, ids);
  if (t.post_ffn_norm) m = t.post_ffn_norm->forward_infer(m, R);
  for (size_t i = 0; i < R * hd; ++i) x[i] = x[i] + m[i];
  return x;
}

Result<ComposedStage::HeadInput> ComposedStage::run_to_head(
    const Tensor& input, std::span<const size_t> rows, std::span<const size_t> positions,
    size_t slots, std::span<const std::optional<uint32_t>> adapter_ids) {
  if (auto ok = check_host("infer"); !ok) return std::unexpected(ok.error());
  if (spec_.dsa) {
    if (input.shape.empty() || rows.size() != 1 || rows[0] != 0 || input.shape[0] != 1 ||
        slots != 1 || positions.size() != 1) {
      return std::unexpected(
          BackendError::unimplemented("DSA CPU inference supports one sequence in cache row zero"));
    }
    if (input.shape.size() < 2 || input.shape[1] == 0 || positions[0] > spec_.max_seq_len ||
        input.shape[1] > spec_.max_seq_len - positions[0]) {
      return std::unexpected(
          BackendError::unimplemented("DSA inference exceeds configured context or has no tokens"));
    }
    for (const auto& b : blocks_) {
      const auto* m = std::get_if<components::MlaBlock>(&b);
      if (m == nullptr) continue;
      const size_t cached = m->attn.infer_cache ? m->attn.infer_cache->len : 0;
      if (cached != positions[0]) {
        return std::unexpected(BackendError::unimplemented(
            "DSA inference must append at the cached position; reset before a new request"));
      }
    }
  }
  if (auto ok = check_usable("infer"); !ok) return std::unexpected(ok.error());
  const size_t hd = spec_.hidden_dim;
  const bool embed_first = !blocks_.empty() && std::holds_alternative<cpu::Embedding>(blocks_[0]);
  size_t B = 0, T = 0, start = 0;
  std::vector<float> x;
  if (embed_first) {
    if (input.shape.size() != 2) return std::unexpected(BackendError::shape({0, 0}, input.shape));
    B = input.shape[0];
    T = input.shape[1];
  } else {
    if (input.shape.size() != 3) {
      return std::unexpected(BackendError::shape({0, 0, static_cast<uint32_t>(hd)}, input.shape));
    }
    B = input.shape[0];
    T = input.shape[1];
  }
  const size_t want = embed_first ? B * T : B * T * hd;
  if (input.data.size() != want || rows.size() < B || positions.size() < B ||
      (!adapter_ids.empty() && adapter_ids.size() < B)) {
    return std::unexpected(BackendError::shape({static_cast<uint32_t>(want)},
                                               {static_cast<uint32_t>(input.data.size())}));
  }
  if (positions.empty()) {
    return std::unexpected(
        BackendError::shape({static_cast<uint32_t>(std::max<size_t>(B, 1))}, {0}));
  }
  std::vector<std::optional<uint32_t>> ids;
  if (!adapter_ids.empty()) {
    for (size_t b = 0; b < B; ++b) ids.insert(ids.end(), T, adapter_ids[b]);
  }
  if (embed_first) {
    std::vector<uint32_t> tokens(input.data.size());
    for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = token_id(input.data[i]);
    std::vector<uint64_t> starts(positions.begin(), positions.begin() + B);
    auto e = std::get<cpu::Embedding>(blocks_[0]).forward_infer(tokens, B, T, starts);
    if (!e) return std::unexpected(e.error());
    x = std::move(*e);
    start = 1;
  } else {
    x = input.data;
  }
  for (size_t j = start; j < blocks_.size(); ++j) {
    Block& b = blocks_[j];
    if (std::holds_alternative<cpu::LmHead>(b)) break;
    if (std::holds_alternative<cpu::Embedding>(b)) {
      return std::unexpected(BackendError::io("Embedding block must be at index 0 of a stage"));
    }
    if (auto* t = std::get_if<cpu::TransformerBlock>(&b)) {
      auto y = transformer_infer(j, *t, std::move(x), B, T, rows, positions, slots, ids);
      if (!y) return std::unexpected(y.error());
      x = std::move(*y);
    } else if (auto* h = std::get_if<components::HybridBlock>(&b)) {
      std::vector<size_t> pos(T);
      for (size_t i = 0; i < T; ++i) pos[i] = positions[0] + i;
      auto y = h->forward_infer_at(x, B, T, std::span<const size_t>(pos));
      if (!y) return std::unexpected(y.error());
      x = std::move(*y);
    } else {
      auto& m = std::get<components::MlaBlock>(b);
      if (B > 1) return std::unexpected(BackendError::unimplemented("mla: batch>1 inference"));
      auto y = m.forward_infer(x, B, T, positions[0]);
      if (!y) return std::unexpected(y.error());
      x = std::move(*y);
    }
  }
  return HeadInput{std::move(x), B, T};
}

Result<void> ComposedStage::infer_common_into(const Tensor& input, std::span<const size_t> rows,
                                              std::span<const size_t> positions, size_t slots,
                                              std::span<const std::optional<uint32_t>> adapter_ids,
                                              std::vector<uint32_t>& out_shape,
                                              std::vector<float>& out_values) {
  auto h = run_to_head(input, rows, positions, slots, adapter_ids);
  if (!h) return std::unexpected(h.error());
  const size_t hd = spec_.hidden_dim;
  if (!blocks_.empty() && std::holds_alternative<cpu::LmHead>(blocks_.back())) {
    const auto& head = std::get<cpu::LmHead>(blocks_.back());
    std::vector<float> last(h->batch * hd);
    for (size_t b = 0; b < h->batch; ++b) {
      std::copy_n(h->hidden.begin() + static_cast<std::ptrdiff_t>(((b + 1) * h->seq - 1) * hd), hd,
                  last.begin() + static_cast<std::ptrdiff_t>(b * hd));
    }
    auto n = head.final_norm.forward_infer(last, h->batch);
    head.lm_head.forward_infer_into(n, h->batch, out_values);
    out_shape = {static_cast<uint32_t>(h->batch), static_cast<uint32_t>(head.vocab)};
    return {};
  }
  out_shape = {static_cast<uint32_t>(h->batch), static_cast<uint32_t>(h->seq),
               static_cast<uint32_t>(hd)};
  out_values = std::move(h->hidden);
  return {};
}

Result<Tensor> ComposedStage::infer_common(const Tensor& input, std::span<const size_t> rows,
                                           std::span<const size_t> positions, size_t slots,
                                           std::span<const std::optional<uint32_t>> adapter_ids) {
  Tensor out;
  if (auto ok = infer_common_into(input, rows, positions, slots, adapter_ids, out.shape, out.data);
      !ok) {
    return std::unexpected(ok.error());
  }
  return out;
}

bool ComposedStage::is_v4() const {
  return std::any_of(spec_.blocks.begin(), spec_.blocks.end(), [](const models::BlockSpec& b) {
    return b.attention == models::AttentionKind::kDeepseekV4;
  });
}

namespace {

Result<std::vector<uint32_t>> v4_tokens(const Tensor& input) {
  if (input.shape.size() != 2 || input.data.size() != size_t{input.shape[0]} * input.shape[1]) {
    return std::unexpected(BackendError::shape({0, 0}, input.shape));
  }
  if (input.shape[0] > 1) {
    return std::unexpected(BackendError::unimplemented(
        "DeepSeek-V4 B>1 batched decode — single-request only for now"));
  }
  std::vector<uint32_t> ids(input.data.size());
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = token_id(input.data[i]);
  return ids;
}

BackendError v4_not_loaded() {
  return BackendError::io("DeepSeek-V4 stage has no model loaded; load its parameters first");
}

}  // namespace

Result<Tensor> ComposedStage::infer_prefill(const Tensor& input) {
  if (!is_v4()) {
    const size_t B = input.shape.empty() ? 1 : input.shape[0];
    const size_t T = input.shape.size() > 1 ? input.shape[1] : 0;
    std::vector<size_t> rows(B), positions(B, 0);
    for (size_t b = 0; b < B; ++b) rows[b] = b;
    auto out = infer_common(input, rows, positions, B, {});
    if (out) single_pos_ = T;
    return out;
  }
  if (!v4_model_) return std::unexpected(v4_not_loaded());
  auto ids = v4_tokens(input);
  if (!ids) return std::unexpected(ids.error());
  auto logits = v4_model_->prefill(*ids);
  if (!logits) return std::unexpected(logits.error());
  v4_prompt_ = *ids;
  v4_caches_.reset();
  v4_pos_ = 0;
  const size_t V = v4_model_->vocab;
  Tensor out{.shape = {1, static_cast<uint32_t>(V)}, .data = {}, .token_ids = {}};
  if (logits->size() >= V)
    out.data.assign(logits->end() - static_cast<std::ptrdiff_t>(V), logits->end());
  return out;
}

Result<Tensor> ComposedStage::infer_decode(const Tensor& input) {
  if (!is_v4()) {
    const size_t B = input.shape.empty() ? 1 : input.shape[0];
    const size_t T = input.shape.size() > 1 ? input.shape[1] : 0;
    std::vector<size_t> rows(B), positions(B, single_pos_);
    for (size_t b = 0; b < B; ++b) rows[b] = b;
    auto out = infer_common(input, rows, positions, B, {});
    if (out) single_pos_ += T;
    return out;
  }
  auto ids = v4_tokens(input);
  if (!ids) return std::unexpected(ids.error());
  if (!v4_model_) return std::unexpected(v4_not_loaded());
  std::vector<float> logits;
  if (!v4_caches_) {
    components::V4DecodeCache caches(v4_model_->blocks.size());
    for (size_t p = 0; p < v4_prompt_.size(); ++p) {
      auto l = v4_model_->step(caches, v4_prompt_[p], p);
      if (!l) return std::unexpected(l.error());
    }
    v4_caches_ = std::move(caches);
    v4_pos_ = v4_prompt_.size();
  }
  for (uint32_t id : *ids) {
    auto l = v4_model_->step(*v4_caches_, id, v4_pos_);
    if (!l) return std::unexpected(l.error());
    logits = std::move(*l);
    v4_prompt_.push_back(id);
    ++v4_pos_;
  }
  return Tensor{.shape = {1, static_cast<uint32_t>(logits.size())},
                .data = std::move(logits),
                .token_ids = {}};
}

void ComposedStage::set_infer_kv_window(size_t window) {
  for (size_t j = 0; j < blocks_.size(); ++j) {
    auto* t = std::get_if<cpu::TransformerBlock>(&blocks_[j]);
    if (t == nullptr || window >= t->attn.kv_capacity) continue;
    // A window of 0 still keeps the current position.
    t->attn.kv_capacity = std::max<size_t>(window, 1);
    kv_.erase(j);
  }
}

void ComposedStage::reset_inference() {
  v4_caches_.reset();
  v4_prompt_.clear();
  v4_pos_ = 0;
  single_pos_ = 0;
  kv_.clear();
  for (auto& b : blocks_) {
    if (auto* h = std::get_if<components::HybridBlock>(&b)) h->reset_kv();
    if (auto* m = std::get_if<components::MlaBlock>(&b)) m->attn.reset_kv();
  }
}

}  // namespace quorvane::backend::composed
