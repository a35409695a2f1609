#include "backend/core/sampler.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

namespace quorvane::backend {
namespace {

// ln of the smallest normal float, the log-probability of a NaN-poisoned row.
constexpr uint32_t kPoisonedLogprobBits = 0xC2AEAC50u;
// 2^-126, the floor under a chosen probability before its logarithm.
constexpr float kMinNormal = std::numeric_limits<float>::min();

inline uint32_t rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

inline void quarter(std::array<uint32_t, 16>& s, int a, int b, int c, int d) {
  s[a] += s[b];
  s[d] = rotl(s[d] ^ s[a], 16);
  s[c] += s[d];
  s[b] = rotl(s[b] ^ s[c], 12);
  s[a] += s[b];
  s[d] = rotl(s[d] ^ s[a], 8);
  s[c] += s[d];
  s[b] = rotl(s[b] ^ s[c], 7);
}

// The largest value, NaNs ignored; minus infinity when every value is NaN.
float max_ignoring_nan(std::span<const float> v) {
  float m = -std::numeric_limits<float>::infinity();
  for (float x : v) {
    if (x > m) m = x;
  }
  return m;
}

// The thread's scratch, taken for one call and put back after it; a nested
// use on the same thread finds it taken and works with its own lists.
struct ScratchSlot {
  SamplerScratch scratch;
  bool taken = false;
};
thread_local ScratchSlot sampler_slot;

class ScratchLease {
 public:
  ScratchLease() {
    if (!sampler_slot.taken) {
      sampler_slot.taken = true;
      scratch_ = std::move(sampler_slot.scratch);
      owns_slot_ = true;
    }
  }
  ~ScratchLease() {
    if (owns_slot_) {
      sampler_slot.scratch = std::move(scratch_);
      sampler_slot.taken = false;
    }
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  SamplerScratch& get() { return scratch_; }

 private:
  SamplerScratch scratch_;
  bool owns_slot_ = false;
};

void sort_keys(std::vector<uint64_t>::iterator first, std::vector<uint64_t>::iterator last) {
  if (last - first <= 20) {
    // Insertion sort: keys are unique, so any sort gives the same order.
    for (auto i = first; i != last; ++i) {
      uint64_t v = *i;
      auto j = i;
      while (j != first && *(j - 1) > v) {
        *j = *(j - 1);
        --j;
      }
      *j = v;
    }
  } else {
    std::sort(first, last);
  }
}

}  // namespace

std::array<uint32_t, 16> chacha_block(const std::array<uint32_t, 8>& key, uint64_t counter,
                                      uint64_t stream, int rounds) {
  std::array<uint32_t, 16> in = {0x61707865u,
                                 0x3320646eu,
                                 0x79622d32u,
                                 0x6b206574u,  // "expand 32-byte k"
                                 key[0],
                                 key[1],
                                 key[2],
                                 key[3],
                                 key[4],
                                 key[5],
                                 key[6],
                                 key[7],
                                 static_cast<uint32_t>(counter),
                                 static_cast<uint32_t>(counter >> 32),
                                 static_cast<uint32_t>(stream),
                                 static_cast<uint32_t>(stream >> 32)};
  std::array<uint32_t, 16> s = in;
  for (int r = 0; r < rounds; r += 2) {
    quarter(s, 0, 4, 8, 12);
    quarter(s, 1, 5, 9, 13);
    quarter(s, 2, 6, 10, 14);
    quarter(s, 3, 7, 11, 15);
    quarter(s, 0, 5, 10, 15);
    quarter(s, 1, 6, 11, 12);
    quarter(s, 2, 7, 8, 13);
    quarter(s, 3, 4, 9, 14);
  }
  for (size_t i = 0; i < 16; ++i) s[i] += in[i];
  return s;
}

RngState::RngState(uint64_t seed) {
  // The PCG32 seed expansion.
  uint64_t state = seed;
  for (auto& word : key_) {
    state = state * 6364136223846793005ull + 11634580027462260723ull;
    uint32_t x = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
    int rot = static_cast<int>(state >> 59);
    word = std::rotr(x, rot);
  }
}

void RngState::refill() {
  for (uint64_t b = 0; b < 4; ++b) {
    auto block = chacha_block(key_, counter_ + b, stream_, 12);
    std::copy(block.begin(), block.end(), buf_.begin() + static_cast<ptrdiff_t>(16 * b));
  }
  counter_ += 4;
  index_ = 0;
}

uint32_t RngState::next_u32() {
  if (index_ >= buf_.size()) refill();
  return buf_[index_++];
}

float RngState::next_draw() { return static_cast<float>(next_u32() >> 8) * 0x1p-24f; }

uint64_t rank_key(float p, uint32_t i) {
  return (static_cast<uint64_t>(~std::bit_cast<uint32_t>(p)) << 32) | i;
}

Ranked::Ranked(std::vector<uint64_t>& keys, std::span<const float> probs, size_t first)
    : keys_(keys), probs_(probs) {
  const size_t n = probs.size();
  const size_t c = std::min(first, n);
  keys_.clear();
  if (c == 0) return;
  // Keep at most 2c keys: on reaching 2c, select the c smallest and let the
  // c-th smallest bound what may still enter.
  uint64_t bound = std::numeric_limits<uint64_t>::max();
  bool bounded = false;
  for (size_t i = 0; i < n; ++i) {
    uint64_t k = rank_key(probs[i], static_cast<uint32_t>(i));
    if (bounded && k >= bound) continue;
    keys_.push_back(k);
    if (keys_.size() == 2 * c) {
      std::nth_element(keys_.begin(), keys_.begin() + static_cast<ptrdiff_t>(c - 1), keys_.end());
      keys_.resize(c);
      bound = keys_[c - 1];
      bounded = true;
    }
  }
  if (keys_.size() > c) {
    std::nth_element(keys_.begin(), keys_.begin() + static_cast<ptrdiff_t>(c - 1), keys_.end());
    keys_.resize(c);
  }
  sort_keys(keys_.begin(), keys_.end());
  ranked_ = c;
  complete_ = (c == n);
}

void Ranked::extend_to(size_t want) {
  const size_t n = probs_.size();
  want = std::min(want, n);
  if (ranked_ >= want) return;
  if (!complete_) {
    // Every token that ranks after the last final key joins the list.
    const uint64_t last = keys_[ranked_ - 1];
    keys_.resize(ranked_);
    for (size_t i = 0; i < n; ++i) {
      uint64_t k = rank_key(probs_[i], static_cast<uint32_t>(i));
      if (k > last) keys_.push_back(k);
    }
    complete_ = true;
  }
  const size_t t = want - ranked_;
  const size_t m = keys_.size() - ranked_;
  auto tail = keys_.begin() + static_cast<ptrdiff_t>(ranked_);
  if (2 * t < m) {
    std::nth_element(tail, tail + static_cast<ptrdiff_t>(t - 1), keys_.end());
    sort_keys(tail, tail + static_cast<ptrdiff_t>(t));
    ranked_ += t;
  } else {
    sort_keys(tail, keys_.end());
    ranked_ += m;
  }
}

namespace infer {

std::string_view message(SampleError e) {
  switch (e) {
    case SampleError::kEmptyRow:
      return "sample: empty logits row";
    case SampleError::kMissingDraw:
      return "stochastic sampling requires a random draw";
  }
  return "";
}

uint32_t argmax_first(std::span<const float> row) {
  uint32_t best = 0;
  float bv = row[0];
  for (size_t i = 1; i < row.size(); ++i) {
    if (row[i] > bv) {
      bv = row[i];
      best = static_cast<uint32_t>(i);
    }
  }
  return best;
}

std::expected<Sampled, SampleError> sample_with_draw(std::span<const float> logits,
                                                     const protocol::SamplingParams& params,
                                                     std::span<const uint32_t> history,
                                                     std::optional<float> draw) {
  const size_t n = logits.size();
  if (n == 0) return std::unexpected(SampleError::kEmptyRow);
  const bool greedy = params.temperature == 0.0f;
  if (!greedy && !draw) return std::unexpected(SampleError::kMissingDraw);

  ScratchLease lease;
  SamplerScratch& sc = lease.get();

  // Repetition penalty, once per occurrence in the history.
  std::span<const float> x = logits;
  const float penalty = params.repetition_penalty;
  if (penalty != 1.0f && !history.empty()) {
    sc.work.assign(logits.begin(), logits.end());
    for (uint32_t t : history) {
      if (t >= n) continue;
      float v = sc.work[t];
      sc.work[t] = (v <= 0.0f || std::isnan(v)) ? v * penalty : v / penalty;
    }
    x = sc.work;
  }

  if (greedy) {
    const uint32_t token = argmax_first(x);
    const float m = max_ignoring_nan(x);
    float s = -0.0f;
    for (float v : x) s += expf(v - m);
    return Sampled{token, (x[token] - m) - logf(s)};
  }

  // Scale by the reciprocal of the temperature, then exponentiate.
  const float r = 1.0f / params.temperature;
  if (x.data() != sc.work.data()) sc.work.resize(n);
  for (size_t i = 0; i < n; ++i) sc.work[i] = x[i] * r;
  std::span<float> w(sc.work.data(), n);
  const float m = max_ignoring_nan(w);
  float s = -0.0f;
  for (float& v : w) {
    v = expf(v - m);
    s += v;
  }
  if (std::isnan(s)) return Sampled{0, std::bit_cast<float>(kPoisonedLogprobBits)};
  for (float& v : w) v = v / s;
  std::span<const float> p = w;

  const size_t k = params.top_k == 0 ? n : std::min(static_cast<size_t>(params.top_k), n);
  Ranked ranked(sc.keys, p, std::min<size_t>(k, 1024));
  auto need = [&](size_t rank, size_t limit) {
    if (rank >= ranked.ranked() && rank < limit) ranked.extend_to(std::min(8 * rank, limit));
  };

  // Top-p: walk by rank until the mass reaches top_p, at most k tokens.
  size_t kept = k;
  if (!(params.top_p >= 1.0f || std::isnan(params.top_p))) {
    float mass = 0.0f;
    kept = 0;
    for (size_t rank = 0; rank < k; ++rank) {
      need(rank, k);
      mass += p[ranked.token(rank)];
      kept = rank + 1;
      if (!(mass < params.top_p)) break;
    }
  }

  // The kept set's total, always added in ascending token order.
  float total = 0.0f;
  if (kept == n) {
    for (float v : p) total += v;
  } else if (kept > n / 32) {
    need(kept - 1, kept);
    const uint64_t last = ranked.key(kept - 1);
    for (size_t i = 0; i < n; ++i) {
      if (rank_key(p[i], static_cast<uint32_t>(i)) <= last) total += p[i];
    }
  } else {
    need(kept - 1, kept);
    sc.indices.clear();
    for (size_t rank = 0; rank < kept; ++rank) sc.indices.push_back(ranked.token(rank));
    std::sort(sc.indices.begin(), sc.indices.end());
    for (uint32_t i : sc.indices) total += p[i];
  }

  // The choice: the first kept token whose running share reaches the draw.
  const float u = *draw;
  uint32_t token = ranked.token(0);
  float q = p[token] / total;
  float c = 0.0f;
  for (size_t rank = 0; rank < kept; ++rank) {
    need(rank, kept);
    const uint32_t t = ranked.token(rank);
    const float share = p[t] / total;
    c += share;
    if (!(u > c)) {
      token = t;
      q = share;
      break;
    }
  }
  if (std::isnan(q) || q < kMinNormal) q = kMinNormal;
  return Sampled{token, logf(q)};
}

}  // namespace infer
}  // namespace quorvane::backend
