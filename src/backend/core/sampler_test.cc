// Expected values come from testdata/sampler_reference.py, an independent
// Python rendering of the generator and the sampler (its output is
// testdata/sampler_reference.txt).
#include "backend/core/sampler.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

namespace quorvane::backend {
namespace {

using protocol::SamplingParams;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

SamplingParams params(float temperature, float top_p = 1.0f, uint32_t top_k = 0,
                      float penalty = 1.0f) {
  SamplingParams p;
  p.temperature = temperature;
  p.top_p = top_p;
  p.top_k = top_k;
  p.repetition_penalty = penalty;
  return p;
}

infer::Sampled sample(std::span<const float> logits, const SamplingParams& p,
                      std::vector<uint32_t> history = {}, std::optional<float> draw = {}) {
  auto s = infer::sample_with_draw(logits, p, history, draw);
  EXPECT_TRUE(s.has_value());
  return s.value_or(infer::Sampled{});
}

std::vector<float> wide_row(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = static_cast<float>((i * 7919) % 1000) / 100.0f - 5.0f;
  }
  return v;
}

struct RngCase {
  uint64_t seed;
  std::array<uint32_t, 8> key;
  std::array<uint32_t, 6> first;
  std::array<uint32_t, 4> at63;  // words 63-66: across the first refill
  uint32_t draw0_bits;
};

TEST(RngState, MatchesReferenceKeystream) {
  const RngCase cases[] = {
      {0,
       {0xf973f2ec, 0x45cdb581, 0x7346f087, 0xad6cad06, 0xe3a3d0d0, 0x67e71733, 0x72ea9bf2,
        0xfe7d8ad7},
       {0xcd2c6f7f, 0xbb2a3fb2, 0x8e27697b, 0xc6017c94, 0xcf310a16, 0x069dc102},
       {0xfa202be2, 0x4c0bcc72, 0xeadd98ee, 0x6362a0a5},
       0x3f4d2c6f},
      {1,
       {0x721dd8ea, 0x4e10265d, 0xf83b9c89, 0x2e78ce42, 0xda03d3ba, 0xc2d29799, 0xac560212,
        0x1bfb6673},
       {0xd3301861, 0xf9681a64, 0xcc0d694a, 0xb0f4d125, 0x3248c9da, 0x6d8fc15a},
       {0x3c25aa00, 0x06cc05a3, 0xf4c4c9f5, 0xcb68f270},
       0x3f533018},
      {42,
       {0x7ba18fa4, 0x0a3d3258, 0xcca1b8ea, 0xb8140169, 0x75c88c2b, 0x54f7b418, 0xa16e448d,
        0xf220dfe4},
       {0x222724a2, 0x86cc7763, 0x3fad517d, 0x8af00a13, 0xde5134d1, 0xa2ef6071},
       {0xe373bd00, 0xee66b7a9, 0xec0619b0, 0x6c100e0f},
       0x3e089c90},
      {0xFFFFFFFFFFFFFFFFull,
       {0xe392472f, 0x102810d6, 0x952d5435, 0x435ef92c, 0x7b34e99a, 0x37c5dd03, 0xb0c77a63,
        0x3e612043},
       {0x2e3d5fb8, 0x0fa79848, 0x4112469e, 0x0a3370b4, 0x65c61658, 0x12a43d6f},
       {0x63096e3e, 0xdc379ad1, 0x7e139e29, 0x508533ea},
       0x3e38f57c},
  };
  for (const RngCase& c : cases) {
    SCOPED_TRACE(c.seed);
    EXPECT_EQ(RngState(c.seed).key(), c.key);
    EXPECT_EQ(std::bit_cast<uint32_t>(RngState(c.seed).next_draw()), c.draw0_bits);
    RngState rng(c.seed);
    std::vector<uint32_t> words(67);
    for (auto& w : words) w = rng.next_u32();
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(words[i], c.first[i]) << i;
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(words[63 + i], c.at63[i]) << 63 + i;
  }
}

TEST(RngState, ChachaBlockMatchesRfc8439At20Rounds) {
  // RFC 8439 2.3.2 uses a 32-bit counter and 96-bit nonce; its block 1 with
  // nonce (0x09000000, 0x4a000000, 0) is counter word 1, word 13 0x09000000,
  // stream 0x4a000000 | 0 << 32.
  std::array<uint32_t, 8> key;
  for (uint32_t i = 0; i < 8; ++i) {
    key[i] = (4 * i) | ((4 * i + 1) << 8) | ((4 * i + 2) << 16) | ((4 * i + 3) << 24);
  }
  auto out = chacha_block(key, 1 | (uint64_t{0x09000000} << 32), 0x4a000000, 20);
  EXPECT_EQ(out[0], 0xe4e7f110u);
  EXPECT_EQ(out[15], 0x4e3c50a2u);
}

struct Golden {
  const char* name;
  size_t n;  // 0 for the small row
  float temperature, top_p;
  uint32_t top_k;
  float penalty;
  std::vector<uint32_t> history;
  float draw;
  uint32_t token;
  uint32_t logprob_bits;
};

TEST(SampleWithDraw, GoldenVectors) {
  const std::vector<float> small = {1.5f, -0.25f, 3.0f, 3.0f, 0.0f, 2.75f, -7.0f, 1.0f};
  const Golden cases[] = {
      {"greedy", 0, 0.0f, 1.0f, 0, 1.0f, {}, 0.0f, 2, 0xbf95e9ff},
      {"t0.7 low draw", 0, 0.7f, 1.0f, 0, 1.0f, {}, 0.3f, 2, 0xbf882fca},
      {"t0.7 high draw", 0, 0.7f, 1.0f, 0, 1.0f, {}, 0.9f, 5, 0xbfb5e6a4},
      {"top_p 0.8", 0, 1.3f, 0.8f, 0, 1.0f, {}, 0.55f, 3, 0xbf927ad7},
      {"top_k 3", 0, 1.0f, 1.0f, 3, 1.0f, {}, 0.99f, 5, 0xbfa2d189},
      {"penalty", 0, 1.0f, 0.5f, 2, 1.3f, {2, 2, 5, 99}, 0.4f, 3, 0xbeb0f5c8},
      {"greedy penalty", 0, 0.0f, 1.0f, 0, 1.3f, {2, 3}, 0.0f, 5, 0xbf8677a7},
      {"gpt2 nucleus", 50257, 0.8f, 0.95f, 0, 1.0f, {}, 0.123f, 48210, 0xc105dcf9},
      {"gpt2 top_k", 50257, 1.0f, 1.0f, 40, 1.1f, {1, 2, 3, 1}, 0.77f, 30321, 0xc06c169b},
      {"qwen nucleus", 151936, 0.6f, 0.9f, 0, 1.0f, {}, 0.5f, 132556, 0xc119a9c6},
      {"qwen full", 151936, 1.0f, 1.0f, 0, 1.0f, {}, 0.999f, 102786, 0xc1824478},
      {"qwen greedy", 151936, 0.0f, 1.0f, 0, 1.0f, {}, 0.0f, 321, 0xc11a2288},
  };
  for (const Golden& g : cases) {
    SCOPED_TRACE(g.name);
    const std::vector<float> logits = g.n == 0 ? small : wide_row(g.n);
    std::optional<float> draw;
    if (g.temperature != 0.0f) draw = g.draw;
    auto s = sample(logits, params(g.temperature, g.top_p, g.top_k, g.penalty), g.history, draw);
    EXPECT_EQ(s.token, g.token);
    EXPECT_EQ(std::bit_cast<uint32_t>(s.logprob), g.logprob_bits) << s.logprob;
  }
}

TEST(SampleWithDraw, CallerErrors) {
  auto empty = infer::sample_with_draw({}, params(0.0f), {}, std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(infer::message(empty.error()), "sample: empty logits row");
  const float one[] = {1.0f};
  auto no_draw = infer::sample_with_draw(one, params(0.5f), {}, std::nullopt);
  ASSERT_FALSE(no_draw);
  EXPECT_EQ(infer::message(no_draw.error()), "stochastic sampling requires a random draw");
  // A NaN temperature is not greedy, so it needs a draw too.
  EXPECT_FALSE(infer::sample_with_draw(one, params(kNaN), {}, std::nullopt));
}

TEST(SampleWithDraw, SingleLogit) {
  const float one[] = {4.0f};
  EXPECT_EQ(sample(one, params(0.0f)), (infer::Sampled{0, 0.0f}));
  EXPECT_EQ(sample(one, params(1.0f), {}, 0.7f), (infer::Sampled{0, 0.0f}));
}

TEST(SampleWithDraw, TiesRankByIndex) {
  std::vector<float> v(10, 0.0f);
  v[3] = 5.0f;
  v[7] = 5.0f;
  EXPECT_EQ(sample(v, params(0.0f)).token, 3u);
  EXPECT_EQ(sample(v, params(1.0f, 1.0f, 1), {}, 0.99f).token, 3u);
  // With both kept the draw splits them, the lower index first.
  EXPECT_EQ(sample(v, params(1.0f, 1.0f, 2), {}, 0.25f).token, 3u);
  EXPECT_EQ(sample(v, params(1.0f, 1.0f, 2), {}, 0.75f).token, 7u);
  // Greedy logprob of a doubled maximum is -ln(s).
  const float two[] = {1.0f, 1.0f};
  EXPECT_EQ(sample(two, params(0.0f)).logprob, -logf(2.0f));
}

TEST(SampleWithDraw, TopKAboveVocabularyIsNoLimit) {
  auto v = wide_row(500);
  for (float d : {0.0f, 0.3f, 0.9f, 0.999f}) {
    EXPECT_EQ(sample(v, params(1.0f, 1.0f, 100000), {}, d), sample(v, params(1.0f), {}, d));
  }
}

TEST(SampleWithDraw, TopPAtOrBelowZeroKeepsOnlyTheTop) {
  const float v[] = {1.0f, 3.0f, 2.0f};
  for (float top_p : {0.0f, -1.0f}) {
    for (float d : {0.0f, 0.5f, 0.999f}) {
      auto s = sample(v, params(1.0f, top_p), {}, d);
      EXPECT_EQ(s.token, 1u);
      EXPECT_EQ(s.logprob, 0.0f);  // the kept set is one token: q = 1
    }
  }
}

TEST(SampleWithDraw, DrawAtTheEndsPicksTheMostProbable) {
  const float v[] = {1.0f, 3.0f, 2.0f};
  EXPECT_EQ(sample(v, params(1.0f), {}, 0.0f).token, 1u);
  // A draw beyond every partial sum falls back to the top token; a draw equal
  // to the final sum stops at the last token.
  EXPECT_EQ(sample(v, params(1.0f), {}, 1.5f).token, 1u);
  EXPECT_EQ(sample(v, params(1.0f), {}, 1.0f).token, 0u);
  EXPECT_EQ(sample(v, params(1.0f), {}, kNaN).token, 1u);
  EXPECT_EQ(sample(v, params(1.0f), {}, 0.9999999f).token, 0u);
}

TEST(SampleWithDraw, NonFiniteInputs) {
  // A NaN temperature scales everything to NaN: token 0, ln of 2^-126.
  const float v[] = {1.0f, 2.0f, 3.0f};
  auto nan_t = sample(v, params(kNaN), {}, 0.5f);
  EXPECT_EQ(nan_t.token, 0u);
  EXPECT_EQ(std::bit_cast<uint32_t>(nan_t.logprob), 0xC2AEAC50u);
  EXPECT_FLOAT_EQ(nan_t.logprob, -87.33655f);
  // An infinite temperature: every scaled value 0 (or NaN for inf logits).
  auto inf_t = sample(v, params(kInf), {}, 0.5f);
  EXPECT_EQ(inf_t.token, 1u);  // uniform over 3 tokens, draw 0.5 lands on the 2nd
  // Negative temperature inverts the ranking but stays deterministic.
  EXPECT_EQ(sample(v, params(-1.0f), {}, 0.0f).token, 0u);
  // A NaN logit: greedy skips it (unless at index 0), stochastic poisons the sum.
  const float nan_mid[] = {1.0f, kNaN, 3.0f};
  EXPECT_EQ(sample(nan_mid, params(0.0f)).token, 2u);
  EXPECT_EQ(sample(nan_mid, params(1.0f), {}, 0.5f).token, 0u);
  const float nan_first[] = {kNaN, 1.0f, 3.0f};
  EXPECT_EQ(sample(nan_first, params(0.0f)).token, 0u);
  // An infinite logit wins greedy; stochastic sees inf - inf = NaN.
  const float inf_mid[] = {1.0f, kInf, 3.0f};
  EXPECT_EQ(sample(inf_mid, params(0.0f)).token, 1u);
  EXPECT_EQ(sample(inf_mid, params(1.0f), {}, 0.5f).token, 0u);
  // Minus infinity everywhere but one: that one is certain.
  const float ninf[] = {-kInf, 2.0f, -kInf};
  auto s = sample(ninf, params(1.0f), {}, 0.9f);
  EXPECT_EQ(s.token, 1u);
  EXPECT_EQ(s.logprob, 0.0f);
}

TEST(SampleWithDraw, RepetitionPenaltyRules) {
  const float v[] = {2.0f, 2.1f, -1.0f};
  // Ids beyond the vocabulary are skipped; each occurrence counts.
  EXPECT_EQ(sample(v, params(0.0f, 1.0f, 0, 2.0f), {1, 99}).token, 0u);
  const float w[] = {2.0f, 7.9f};
  EXPECT_EQ(sample(w, params(0.0f, 1.0f, 0, 2.0f), {1}).token, 1u);     // 3.95 > 2
  EXPECT_EQ(sample(w, params(0.0f, 1.0f, 0, 2.0f), {1, 1}).token, 0u);  // 1.975 < 2
  // Negative logits are multiplied: a penalised -1 becomes -2.
  const float neg[] = {-1.5f, -1.0f};
  EXPECT_EQ(sample(neg, params(0.0f, 1.0f, 0, 2.0f), {1}).token, 0u);
  // Penalty 1.0 or an empty history leaves the logits as they are.
  EXPECT_EQ(sample(w, params(0.0f, 1.0f, 0, 1.0f), {1, 1}).token, 1u);
  EXPECT_EQ(sample(w, params(0.0f, 1.0f, 0, 2.0f), {}).token, 1u);
}

TEST(SampleWithDraw, LazyRankingAgreesWithFullRanking) {
  // top-p deep enough to force several extensions past the first 1024.
  auto v = wide_row(151936);
  for (float d : {0.01f, 0.5f, 0.97f}) {
    auto lazy = sample(v, params(3.0f, 0.999f), {}, d);
    // The same walk by a full sort of the keys.
    std::vector<float> e(v.size());
    float m = -kInf;
    for (float x : v) m = std::max(m, x * (1.0f / 3.0f));
    float s = -0.0f;
    for (size_t i = 0; i < v.size(); ++i) {
      e[i] = expf(v[i] * (1.0f / 3.0f) - m);
      s += e[i];
    }
    std::vector<uint64_t> keys(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      e[i] = e[i] / s;
      keys[i] = rank_key(e[i], static_cast<uint32_t>(i));
    }
    std::sort(keys.begin(), keys.end());
    float mass = 0.0f;
    size_t kept = 0;
    for (; kept < keys.size();) {
      mass += e[static_cast<uint32_t>(keys[kept])];
      ++kept;
      if (!(mass < 0.999f)) break;
    }
    std::vector<uint32_t> idx;
    for (size_t r = 0; r < kept; ++r) idx.push_back(static_cast<uint32_t>(keys[r]));
    std::sort(idx.begin(), idx.end());
    float total = 0.0f;
    for (uint32_t i : idx) total += e[i];
    float c = 0.0f;
    uint32_t want = static_cast<uint32_t>(keys[0]);
    for (size_t r = 0; r < kept; ++r) {
      c += e[static_cast<uint32_t>(keys[r])] / total;
      if (!(d > c)) {
        want = static_cast<uint32_t>(keys[r]);
        break;
      }
    }
    EXPECT_EQ(lazy.token, want) << d << " kept " << kept;
  }
}

TEST(Ranked, ExtendsInStepsAndStaysSorted) {
  std::vector<float> p(5000);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<float>((i * 2654435761u) % 977) / 977.0f;
  std::vector<uint64_t> keys;
  Ranked r(keys, p, 16);
  EXPECT_EQ(r.ranked(), 16u);
  r.extend_to(100);
  EXPECT_GE(r.ranked(), 100u);
  r.extend_to(1u << 20);
  EXPECT_EQ(r.ranked(), p.size());
  std::vector<uint64_t> all(p.size());
  for (size_t i = 0; i < p.size(); ++i) all[i] = rank_key(p[i], static_cast<uint32_t>(i));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(keys, all);
}

TEST(SampleWithDraw, SameSeedSameTokens) {
  auto v = wide_row(50257);
  auto run = [&](uint64_t seed) {
    RngState rng(seed);
    std::vector<uint32_t> out;
    for (int i = 0; i < 8; ++i)
      out.push_back(sample(v, params(0.9f, 0.9f), {}, rng.next_draw()).token);
    return out;
  };
  EXPECT_EQ(run(7), run(7));
  EXPECT_NE(run(7), run(8));
}

}  // namespace
}  // namespace quorvane::backend

namespace quorvane::backend {
namespace {

// The sampler written the plain way: every token ranked by a full sort.
infer::Sampled reference_sample(std::vector<float> x, const protocol::SamplingParams& p,
                                const std::vector<uint32_t>& history, float draw) {
  const size_t n = x.size();
  if (p.repetition_penalty != 1.0f && !history.empty()) {
    for (uint32_t t : history) {
      if (t >= n) continue;
      x[t] = (x[t] <= 0.0f || std::isnan(x[t])) ? x[t] * p.repetition_penalty
                                                : x[t] / p.repetition_penalty;
    }
  }
  const float r = 1.0f / p.temperature;
  float m = -std::numeric_limits<float>::infinity();
  for (float& v : x) {
    v = v * r;
    if (v > m) m = v;
  }
  float s = -0.0f;
  for (float& v : x) {
    v = expf(v - m);
    s += v;
  }
  if (std::isnan(s)) return {0, std::bit_cast<float>(0xC2AEAC50u)};
  for (float& v : x) v = v / s;
  std::vector<uint64_t> keys(n);
  for (size_t i = 0; i < n; ++i) keys[i] = rank_key(x[i], static_cast<uint32_t>(i));
  std::sort(keys.begin(), keys.end());
  const size_t k = p.top_k == 0 ? n : std::min<size_t>(p.top_k, n);
  size_t kept = k;
  if (!(p.top_p >= 1.0f || std::isnan(p.top_p))) {
    float mass = 0.0f;
    for (kept = 0; kept < k;) {
      mass += x[static_cast<uint32_t>(keys[kept])];
      ++kept;
      if (!(mass < p.top_p)) break;
    }
  }
  std::vector<uint32_t> idx;
  for (size_t i = 0; i < kept; ++i) idx.push_back(static_cast<uint32_t>(keys[i]));
  std::sort(idx.begin(), idx.end());
  float total = 0.0f;
  for (uint32_t i : idx) total += x[i];
  uint32_t tok = static_cast<uint32_t>(keys[0]);
  float q = x[tok] / total;
  float c = 0.0f;
  for (size_t i = 0; i < kept; ++i) {
    const uint32_t t = static_cast<uint32_t>(keys[i]);
    c += x[t] / total;
    if (!(draw > c)) {
      tok = t;
      q = x[t] / total;
      break;
    }
  }
  if (std::isnan(q) || q < std::numeric_limits<float>::min()) q = std::numeric_limits<float>::min();
  return {tok, logf(q)};
}

TEST(SampleWithDraw, AgreesWithFullRankingOnRandomRows) {
  RngState rng(2024);
  auto below = [&](uint32_t n) { return rng.next_u32() % n; };
  for (int round = 0; round < 400; ++round) {
    const size_t n = 1 + below(round % 4 == 0 ? 40000 : 3000);
    const uint32_t distinct = 1 + below(50);  // few distinct values: many ties
    std::vector<float> logits(n);
    for (auto& v : logits) v = static_cast<float>(below(distinct)) * 0.37f - 4.0f;
    protocol::SamplingParams p;
    p.temperature = 0.2f + static_cast<float>(below(30)) * 0.1f;
    const float top_ps[] = {1.0f, 0.999f, 0.95f, 0.5f, 0.0f};
    p.top_p = top_ps[below(5)];
    const uint32_t top_ks[] = {0, 1, 7, 50, 1024, 1025, 5000};
    p.top_k = top_ks[below(7)];
    p.repetition_penalty = below(2) ? 1.0f : 1.3f;
    std::vector<uint32_t> history;
    for (uint32_t i = below(6); i > 0; --i) history.push_back(below(static_cast<uint32_t>(n) + 3));
    const float draw = rng.next_draw();
    SCOPED_TRACE(::testing::Message() << "round " << round << " n " << n << " k " << p.top_k
                                      << " p " << p.top_p << " draw " << draw);
    auto got = sample(logits, p, history, draw);
    auto want = reference_sample(logits, p, history, draw);
    ASSERT_EQ(got.token, want.token);
    ASSERT_EQ(std::bit_cast<uint32_t>(got.logprob), std::bit_cast<uint32_t>(want.logprob));
  }
}

}  // namespace
}  // namespace quorvane::backend
