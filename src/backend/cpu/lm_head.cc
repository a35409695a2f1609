#include "backend/cpu/lm_head.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "backend/cpu/fatal.h"

namespace quorvane::backend::cpu {

LmHead LmHead::init_profiled(uint64_t seed, size_t hidden, size_t vocab, bool rms, bool offset_one,
                             bool no_bias, float eps) {
  LmHead h;
  h.lm_head = Linear::init(seed ^ 0xeeee, hidden, vocab);
  h.lm_head.no_bias = no_bias;
  if (rms) {
    RmsNorm n = offset_one ? RmsNorm::with_eps_offset(hidden, eps) : RmsNorm::with_eps(hidden, eps);
    h.final_norm = Norm{std::move(n)};
  } else {
    h.final_norm = Norm{LayerNorm::with_eps(hidden, eps)};
  }
  h.hidden = hidden;
  h.vocab = vocab;
  return h;
}

float LmHead::transform(float l) const {
  if (logit_softcap && *logit_softcap > 0.0f) {
    const float c = *logit_softcap;
    return c * std::tanh(logit_scale * l / c);
  }
  return logit_scale * l;
}

float LmHead::transform_grad(float l) const {
  if (logit_softcap && *logit_softcap > 0.0f) {
    const float t = std::tanh(logit_scale * l / *logit_softcap);
    return logit_scale * (1.0f - t * t);
  }
  return logit_scale;
}

std::vector<float> LmHead::logits_all(std::span<const float> x, size_t batch, size_t seq,
                                      std::span<const std::optional<uint32_t>> adapter_ids) const {
  const size_t rows = batch * seq;
  auto n = final_norm.forward_infer(x, rows);
  std::vector<float> out;
  lm_head.forward_infer_lora_into(n, rows, adapter_ids, out);
  return out;
}

namespace {

struct RowStats {
  float m;    // max transformed logit, NaN skipped
  float lse;  // m + ln sum exp(z - m)
};

RowStats row_stats(std::span<const float> z) {
  float m = -std::numeric_limits<float>::infinity();
  for (float v : z)
    if (!std::isnan(v) && v > m) m = v;
  float s = 0.0f;
  for (float v : z) s += std::exp(v - m);
  return {m, m + std::log(s)};
}

std::expected<void, BackendError> check_rows(size_t rows, size_t vocab,
                                             std::span<const uint32_t> targets,
                                             std::initializer_list<size_t> other_lengths) {
  if (targets.size() < rows) {
    return std::unexpected(BackendError::shape({static_cast<uint32_t>(rows)},
                                               {static_cast<uint32_t>(targets.size())}));
  }
  for (size_t len : other_lengths) {
    if (len < rows) {
      return std::unexpected(
          BackendError::shape({static_cast<uint32_t>(rows)}, {static_cast<uint32_t>(len)}));
    }
  }
  for (size_t r = 0; r < rows; ++r) {
    if (targets[r] >= vocab) {
      return std::unexpected(BackendError::token_out_of_vocab(r, static_cast<uint32_t>(vocab)));
    }
  }
  return {};
}

}  // namespace

std::expected<float, BackendError> LmHead::forward_with_targets_weighted(
    std::span<const float> x, std::span<const uint32_t> targets,
    std::optional<std::span<const float>> weights, size_t batch, size_t seq) {
  const size_t rows = batch * seq;
  if (auto ok = check_rows(rows, vocab, targets, {weights ? weights->size() : rows}); !ok) {
    return std::unexpected(ok.error());
  }
  auto n = final_norm.forward(x, rows);
  auto logits = lm_head.forward(n, rows);
  std::vector<float> z(vocab);
  double wsum = 0.0, ssum = 0.0;
  for (size_t r = 0; r < rows; ++r) {
    for (size_t v = 0; v < vocab; ++v) z[v] = transform(logits[r * vocab + v]);
    const RowStats st = row_stats(z);
    const float loss_r = st.lse - z[targets[r]];
    const float w = weights ? (*weights)[r] : 1.0f;
    wsum += static_cast<double>(w);
    ssum += static_cast<double>(w * loss_r);
  }
  float loss = 0.0f;
  cached_coef.reset();
  if (wsum > 0.0) {
    loss = static_cast<float>(ssum / wsum);
    if (weights) {
      const float inv = 1.0f / static_cast<float>(wsum);
      std::vector<float> coef(rows);
      for (size_t r = 0; r < rows; ++r) coef[r] = (*weights)[r] * inv;
      cached_coef = std::move(coef);
    }
  } else if (weights) {
    cached_coef = std::vector<float>(rows, 0.0f);
  }
  cached_normed = std::move(n);
  cached_targets =
      std::vector<uint32_t>(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(rows));
  objective = 0;
  last_loss = loss;
  return loss;
}

std::expected<float, BackendError> LmHead::forward_importance_sampling(
    std::span<const float> x, std::span<const uint32_t> targets,
    std::span<const float> old_logprobs, std::span<const float> advantages, float clip,
    std::optional<std::span<const float>> weights, size_t batch, size_t seq) {
  const size_t rows = batch * seq;
  if (auto ok =
          check_rows(rows, vocab, targets,
                     {old_logprobs.size(), advantages.size(), weights ? weights->size() : rows});
      !ok) {
    return std::unexpected(ok.error());
  }
  const float e = clip > 0.0f ? clip : 0.0f;  // NaN counts as 0
  const float lo = std::max(1.0f - e, 0.0f);
  const float hi = 1.0f + e;
  auto n = final_norm.forward(x, rows);
  auto logits = lm_head.forward(n, rows);
  std::vector<float> z(vocab), coef(rows, 0.0f);
  double wsum = 0.0, ssum = 0.0;
  for (size_t r = 0; r < rows; ++r) {
    for (size_t v = 0; v < vocab; ++v) z[v] = transform(logits[r * vocab + v]);
    const RowStats st = row_stats(z);
    const float q = (z[targets[r]] - st.lse) - old_logprobs[r];
    const float rho = std::exp(std::clamp(q, -30.0f, 30.0f));
    const float w = weights ? (*weights)[r] : 1.0f;
    const float a = advantages[r];
    const float u = rho * a;
    const float k = a * std::clamp(rho, lo, hi);
    coef[r] = u <= k ? rho * (w * a) : 0.0f;
    wsum += static_cast<double>(w);
    ssum += static_cast<double>(w * std::min(u, k));
  }
  float loss = 0.0f;
  if (wsum > 0.0) {
    const float inv = 1.0f / static_cast<float>(wsum);
    for (auto& c : coef) c *= inv;
    loss = static_cast<float>(-(ssum / wsum));
  } else {
    std::fill(coef.begin(), coef.end(), 0.0f);
  }
  cached_normed = std::move(n);
  cached_targets =
      std::vector<uint32_t>(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(rows));
  cached_coef = std::move(coef);
  objective = 1;
  clip_eps = e;
  last_loss = loss;
  return loss;
}

std::vector<float> LmHead::backward() {
  if (!cached_normed || !cached_targets) invariant_broken(kBackwardWithoutForward);
  std::vector<float> n = std::move(*cached_normed);
  cached_normed.reset();
  const std::vector<uint32_t>& targets = *cached_targets;
  const size_t rows = targets.size();
  const float uniform = rows == 0 ? 0.0f : 1.0f / static_cast<float>(rows);
  std::vector<float> g(rows * vocab);
  std::vector<float> raw, z(vocab);
  // Logits are recomputed a bounded group of rows at a time, so the head
  // weight is read once per group; every logit is the same fixed-order sum
  // as for a single row.
  for (size_t r0 = 0; r0 < rows; r0 += kBackwardGroupRows) {
    const size_t group = std::min(kBackwardGroupRows, rows - r0);
    std::span<const float> xg(&n[r0 * hidden], group * hidden);
    lm_head.forward_infer_into(xg, group, raw);
    if (lm_head.lora) {
      auto h = detail::lora_hidden(*lm_head.lora, xg, group);
      detail::lora_apply_hidden(*lm_head.lora, h, raw, group);
    }
    for (size_t i = 0; i < group; ++i) {
      const size_t r = r0 + i;
      const float* lr = &raw[i * vocab];
      for (size_t v = 0; v < vocab; ++v) z[v] = transform(lr[v]);
      const RowStats st = row_stats(z);
      float sum = 0.0f;
      for (size_t v = 0; v < vocab; ++v) sum += std::exp(z[v] - st.m);
      const float c = cached_coef ? (*cached_coef)[r] : uniform;
      float* gr = &g[r * vocab];
      for (size_t v = 0; v < vocab; ++v) {
        const float p = std::exp(z[v] - st.m) / sum;
        gr[v] = c * p * transform_grad(lr[v]);
      }
      gr[targets[r]] -= c * transform_grad(lr[targets[r]]);
    }
  }
  // The projection's input cache still holds n from the training forward.
  const bool keep_no_bias = lm_head.no_bias;
  if (tied) lm_head.no_bias = true;
  auto dn = lm_head.backward(g);
  lm_head.no_bias = keep_no_bias;
  return final_norm.backward(dn);
}

}  // namespace quorvane::backend::cpu
