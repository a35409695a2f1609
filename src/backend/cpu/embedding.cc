#include "backend/cpu/embedding.h"

#include <bit>
#include <cmath>
#include <string>

#include "backend/cpu/fatal.h"

namespace quorvane::backend::cpu {

uint32_t bigram_hash(uint32_t prev, uint32_t id, uint32_t seed) {
  return (id * 0xC2B2AE35u) ^ seed ^ std::rotl(prev * 0x85EBCA6Bu, 13);
}

Embedding Embedding::from_tables(std::vector<float> tok, std::vector<float> pos, uint64_t dim,
                                 float scale) {
  Embedding e;
  e.dim = dim;
  e.vocab = dim == 0 ? 0 : tok.size() / dim;
  e.rows = dim == 0 ? 0 : pos.size() / dim;
  e.tok = std::move(tok);
  e.pos = std::move(pos);
  e.scale = scale;
  return e;
}

std::optional<Embedding::Bigram> Embedding::bigram(uint32_t prev, uint32_t id) const {
  const uint64_t m = std::min<uint64_t>(vocab, bigram_buckets);
  if (bigram_weight == 0.0f || m == 0) return std::nullopt;  // NaN counts as non-zero
  const uint32_t h = bigram_hash(prev, id, hash_seed);
  const float w = static_cast<int32_t>(h) < 0 ? -bigram_weight : bigram_weight;
  return Bigram{h % m, w};
}

namespace {

// Refuses a short token list, an id beyond the vocabulary or a position
// beyond the position table, before any row is built.
std::expected<void, BackendError> check_input(const Embedding& e, std::span<const uint32_t> tokens,
                                              uint64_t batch, uint64_t seq,
                                              std::span<const uint64_t> starts) {
  uint64_t n = 0;
  if (__builtin_mul_overflow(batch, seq, &n) || n > tokens.size()) {
    return std::unexpected(
        BackendError::shape({static_cast<uint32_t>(batch), static_cast<uint32_t>(seq)},
                            {static_cast<uint32_t>(tokens.size())}));
  }
  for (uint64_t i = 0; i < n; ++i) {
    if (tokens[i] >= e.vocab) {
      return std::unexpected(
          BackendError::token_out_of_vocab(static_cast<size_t>(i), static_cast<uint32_t>(e.vocab)));
    }
  }
  if (!e.pos.empty() && n > 0) {
    for (uint64_t b = 0; b < batch; ++b) {
      const uint64_t start = starts.empty() ? 0 : starts[b];
      if (start > e.rows || seq > e.rows - start) {
        return std::unexpected(BackendError::io(
            "embedding position " + std::to_string(start) + " + " + std::to_string(seq) +
            " is beyond the position table of " + std::to_string(e.rows) + " rows"));
      }
    }
  }
  return {};
}

std::vector<float> compose(const Embedding& e, std::span<const uint32_t> tokens, uint64_t batch,
                           uint64_t seq, std::span<const uint64_t> starts) {
  const uint64_t d = e.dim;
  std::vector<float> out(batch * seq * d);
  for (uint64_t b = 0; b < batch; ++b) {
    for (uint64_t t = 0; t < seq; ++t) {
      const uint64_t i = b * seq + t;
      const uint32_t id = tokens[i];
      float* y = &out[i * d];
      if (!e.pos.empty()) {
        const uint64_t p = (starts.empty() ? 0 : starts[b]) + t;
        for (uint64_t k = 0; k < d; ++k) y[k] = e.pos[p * d + k];
      } else {
        for (uint64_t k = 0; k < d; ++k) y[k] = 0.0f;
      }
      const float* row = &e.tok[id * d];
      for (uint64_t k = 0; k < d; ++k) y[k] += e.scale * row[k];
      if (t > 0) {
        const uint32_t prev = tokens[i - 1];
        const float* prow = &e.tok[uint64_t{prev} * d];
        for (uint64_t k = 0; k < d; ++k) y[k] += e.previous_token_weight * prow[k];
        if (auto bg = e.bigram(prev, id)) {
          const float* brow = &e.tok[bg->bucket * d];
          for (uint64_t k = 0; k < d; ++k) y[k] += bg->weight * brow[k];
        }
      }
    }
  }
  return out;
}

}  // namespace

std::expected<std::vector<float>, BackendError> Embedding::forward(std::span<const uint32_t> tokens,
                                                                   uint64_t batch, uint64_t seq) {
  if (auto ok = check_input(*this, tokens, batch, seq, {}); !ok) return std::unexpected(ok.error());
  auto out = compose(*this, tokens, batch, seq, {});
  cached_ids = std::vector<uint32_t>(tokens.begin(), tokens.end());
  cached_batch = batch;
  cached_seq = seq;
  return out;
}

std::expected<std::vector<float>, BackendError> Embedding::forward_infer(
    std::span<const uint32_t> tokens, uint64_t batch, uint64_t seq,
    std::span<const uint64_t> starts) const {
  if (!pos.empty() && starts.size() < batch) {
    return std::unexpected(BackendError::shape({static_cast<uint32_t>(batch)},
                                               {static_cast<uint32_t>(starts.size())}));
  }
  if (auto ok = check_input(*this, tokens, batch, seq, starts); !ok) {
    return std::unexpected(ok.error());
  }
  return compose(*this, tokens, batch, seq, starts);
}

void Embedding::backward(std::span<const float> grad_out) {
  if (!cached_ids) invariant_broken(kBackwardWithoutForward);
  const std::vector<uint32_t>& ids = *cached_ids;
  grad::allocate(grad_tok, vocab * dim);
  if (!pos.empty()) grad::allocate(grad_pos, rows * dim);
  const uint64_t d = dim;
  for (uint64_t b = 0; b < cached_batch; ++b) {
    for (uint64_t t = 0; t < cached_seq; ++t) {
      const uint64_t i = b * cached_seq + t;
      const uint32_t id = ids[i];
      const float* g = &grad_out[i * d];
      std::optional<Bigram> bg;
      uint32_t prev = 0;
      if (t > 0) {
        prev = ids[i - 1];
        bg = bigram(prev, id);
      }
      for (uint64_t k = 0; k < d; ++k) {
        grad_tok[uint64_t{id} * d + k] += scale * g[k];
        if (t > 0) {
          grad_tok[uint64_t{prev} * d + k] += previous_token_weight * g[k];
          if (bg) grad_tok[bg->bucket * d + k] += bg->weight * g[k];
        }
        if (!pos.empty()) grad_pos[t * d + k] += g[k];
      }
    }
  }
}

void Embedding::allocate_stepped_grads() {
  grad::allocate(grad_tok, vocab * dim);
  if (!pos.empty()) grad::allocate(grad_pos, rows * dim);
}

void Embedding::adamw_step(const OptimizerStepParams& p) {
  if (frozen) {
    grad::clear(grad_tok);
    grad::clear(grad_pos);
    return;
  }
  if (std::isfinite(p.grad_scale)) allocate_stepped_grads();
  adamw_update(tok, grad_tok, m_tok, v_tok, p);
  if (!pos.empty()) adamw_update(pos, grad_pos, m_pos, v_pos, p);
}

}  // namespace quorvane::backend::cpu
