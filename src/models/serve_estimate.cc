#include "models/serve_estimate.h"

#include <algorithm>
#include <cmath>

#include "models/deploy_defaults.h"
#include "models/param_count.h"
#include "models/param_count_math.h"

namespace quorvane::models {

namespace {

using est::add;
using est::kSatMax;
using est::mul;
using est::sat_add;
using protocol::KvDtype;
using protocol::ServingPrecision;

constexpr uint64_t kRopeAttendBytes = 67108864;  // 64 MiB
constexpr uint64_t kRuntimeOverhead = 345443126;
constexpr uint64_t kLoadFloorBase = 1073741916;  // 1 GiB and 92 bytes

uint64_t round_up(uint64_t x, uint64_t m) {
  uint64_t r = x % m;
  return r == 0 ? x : sat_add(x, m - r);
}

uint64_t kv_heads(const ArchSpec& a) { return a.num_kv_heads.value_or(a.num_heads); }

// Bytes of one head's key (or value) vector of one token.
uint64_t head_vector_bytes(KvDtype dtype, uint64_t d) {
  switch (dtype) {
    case KvDtype::kF32:
      return mul({4, d});
    case KvDtype::kF16:
    case KvDtype::kBf16:
      return mul({2, d});
    case KvDtype::kInt8:
      return d % 64 == 0 ? d + d / 8 : mul({2, d});
  }
  return mul({4, d});
}

bool wide_class(KvDtype dtype, uint64_t d) {
  return dtype == KvDtype::kF32 || (dtype == KvDtype::kInt8 && d % 64 == 0);
}

// ⌈1.25 × x⌉ in integers.
uint64_t with_quarter(uint64_t x) { return sat_add(x, x / 4 + (x % 4 != 0 ? 1 : 0)); }

}  // namespace

BlockCaches::BlockCaches(const ArchSpec& arch, uint32_t rows, uint64_t tokens,
                         uint64_t bytes_per_head_vector) {
  const uint64_t l = uint64_t{arch.num_blocks} + 2;
  kv.assign(l, 0);
  state.assign(l, 0);
  const uint64_t kv_block = mul({2, rows, tokens, bytes_per_head_vector, kv_heads(arch)});
  uint64_t state_block = 0;
  if (const auto& la = arch.linear_attn) {
    const uint64_t kd = mul({la->num_k_heads, la->head_k_dim});
    const uint64_t vd = mul({la->num_v_heads, la->head_v_dim});
    const uint64_t cm = la->conv_kernel == 0 ? 0 : la->conv_kernel - 1;
    state_block = mul({4, rows,
                       add({mul({la->num_v_heads, la->head_k_dim, la->head_v_dim}),
                            mul({cm, add({vd, mul({2, kd})})})})});
  }
  const uint64_t n = std::min<uint64_t>(arch.num_blocks, arch.blocks.size());
  for (uint64_t i = 0; i < n; ++i) {
    if (arch.blocks[i].attention == AttentionKind::kGatedDeltaNet) {
      if (arch.linear_attn) state[i + 1] = state_block;
    } else {
      kv[i + 1] = kv_block;
    }
  }
}

uint64_t mlp_census_bytes(const ArchSpec& arch, const std::optional<MoeConfig>& moe,
                          uint64_t tokens, const protocol::ServingWeights& weights) {
  const uint64_t t = tokens;
  const uint64_t h = arch.hidden_dim;
  const uint64_t f = ffn_width(arch);
  const uint64_t g = protocol::group_size(weights.quant_group);
  auto aligned = [g](uint64_t x) { return x % g == 0; };
  const ServingPrecision p = weights.precision;
  if (!moe) {
    uint64_t bytes = mul({20, t, f});
    if (!(p == ServingPrecision::kInt8 && aligned(h))) bytes = add({bytes, mul({4, t, f + h})});
    if (p == ServingPrecision::kInt4 || p == ServingPrecision::kBf16 ||
        (p == ServingPrecision::kInt8 && !aligned(f))) {
      bytes = add({bytes, mul({2, t, f + h})});
    }
    return bytes;
  }
  const uint64_t fe =
      arch.moe && arch.moe->intermediate_size ? *arch.moe->intermediate_size : f;
  const uint64_t sh = arch.moe ? arch.moe->shared_experts : 0;
  const uint64_t e = moe->num_experts;
  const uint64_t k = moe->experts_per_token;
  uint64_t bytes = mul({4, t,
                        add({h, mul({4, e}), mul({k, add({mul({5, fe}), mul({4, h}), 10})}),
                             mul({sh, add({mul({5, fe}), mul({2, h}), 1})})})});
  const ServingPrecision ep = weights.expert_precision.value_or(p);
  uint64_t x = 0;
  if (ep == ServingPrecision::kBf16) {
    x = mul({6, t, fe + h});
  } else {
    if (!aligned(h)) x = add({x, mul({4, t, fe + h})});
    if (!aligned(fe)) x = add({x, mul({2, t, fe + h})});
  }
  return add({bytes, mul({sh, x})});
}

uint64_t attention_prefill_bytes_at(const ArchSpec& arch, KvDtype kv_dtype, uint64_t prefill,
                                    uint64_t window, bool long_window) {
  const uint64_t d = arch.head_dim;
  const uint64_t nh = arch.num_heads;
  const uint64_t kvh = kv_heads(arch);
  const uint64_t p = prefill;
  const uint64_t k = window;
  const bool wide = wide_class(kv_dtype, d);
  const uint64_t h = wide ? 4 : 2;
  const uint64_t l = wide ? 4 : (long_window ? 2 : 8);
  const uint64_t xi = (kv_dtype == KvDtype::kInt8 && d % 64 == 0) ? mul({8, kvh, d, k}) : 0;
  if (!long_window) {
    const uint64_t kvb = head_vector_bytes(kv_dtype, d);
    const uint64_t tail = k > p ? k - p : 0;
    return add({mul({kvh, add({mul({k, d, h}), mul({2, tail, kvb})})}),
                mul({p, nh, add({mul({l, k}), mul({8, d})})}), mul({4, k, p}), xi});
  }
  uint64_t pq = p;
  uint64_t c = 0;
  if (!wide && p > 128 && k >= 16384) {
    pq = std::min<uint64_t>(p, 256);
    c = mul({4, d, nh, p});
  }
  return add({mul({k, add({mul({l, nh, pq}), mul({h, kvh, d})})}), mul({8, d, nh, p}), c,
              mul({h, k, p}), xi});
}

ServeEstimate::ServeEstimate(const ArchSpec& arch, std::span<const ArtifactPart> parts,
                             const protocol::InferenceConfig& config) {
  const uint64_t l = uint64_t{arch.num_blocks} + 2;
  const uint64_t hd = arch.hidden_dim;
  const uint64_t v = arch.vocab_size;
  const uint64_t nh = arch.num_heads;
  const uint64_t d = arch.head_dim;
  const uint64_t kvh = kv_heads(arch);
  const uint64_t s = arch.max_seq_len;
  const uint64_t r = config.max_batch;
  const uint64_t w = config.kv_window;
  const uint64_t wr = round_up(w, 256);
  const uint64_t p =
      config.prefill_chunk_tokens == 0 ? w : std::min<uint64_t>(w, config.prefill_chunk_tokens);
  const KvDtype dtype = config.kv_dtype;
  const uint64_t kvb = head_vector_bytes(dtype, d);
  const bool wide = wide_class(dtype, d);
  const protocol::ServingWeights& weights = config.weights;
  const uint64_t g = protocol::group_size(weights.quant_group);
  const bool int8 = weights.precision == ServingPrecision::kInt8;
  auto aligned = [g](uint64_t x) { return x % g == 0; };

  kv_window = config.kv_window;
  tied = arch.tie_word_embeddings == true;
  long_window = is_long_window(arch, config.kv_window);

  exact_bytes.assign(l, 0);
  for (const ArtifactPart& part : parts) {
    uint64_t i = std::min<uint64_t>(part.block, l - 1);
    exact_bytes[i] = sat_add(exact_bytes[i], part.bytes);
  }
  BlockCaches caches(arch, config.max_batch, wr, kvb);
  kv_cache_bytes = std::move(caches.kv);
  state_bytes = std::move(caches.state);
  f32_kv_extra_bytes.assign(l, 0);
  rope_table_bytes.assign(l, 0);
  attends.assign(l, false);
  attention_prefill_bytes.assign(l, 0);
  prefill_work_bytes.assign(l, 0);

  // Rotated dimensions, in single precision, rounded half away from zero.
  const float rot_f = std::round(static_cast<float>(d) * arch.partial_rotary_factor.value_or(1.0f));
  const uint64_t rot = !(rot_f > 0.0f)                 ? 0
                       : rot_f >= 18446744073709551615.0f ? kSatMax
                                                          : static_cast<uint64_t>(rot_f);
  const uint64_t rope_block =
      mul({std::min<uint64_t>(s, round_up(std::max<uint64_t>(w, 1), 256)), rot / 2, 8});
  const uint64_t f32_extra = mul({8, r, std::min<uint64_t>(wr, 2048), kvh, d});
  const uint64_t q2 = mul({nh, d, arch.attn_output_gate == true ? 2u : 1u});

  const uint64_t e = wide ? 4 : 2;
  const uint64_t j = wide ? 4 : (long_window ? 2 : 8);
  const uint64_t k = (!wide && long_window) ? 2 : 4;
  const uint64_t kv_copy = long_window ? 0 : mul({2, wr, kvh, kvb});
  const uint64_t a4 = add({mul({4, d, add({mul({15, nh}), mul({8, kvh})})}), mul({16, hd})});
  const uint64_t a1 = (int8 && aligned(hd)) ? 0 : mul({2, p, add({q2, hd})});
  const uint64_t a2 = (int8 && aligned(hd)) ? 0 : mul({4, p, add({mul({kvh, d}), hd})});
  const uint64_t a3 = (int8 && aligned(nh * d)) ? 0 : mul({2, p, add({mul({nh, d}), hd})});
  const uint64_t attention_work =
      add({kv_copy,
           mul({p, add({a4, mul({e, kvh, d}), mul({p, add({mul({j, nh}), k})})})}), a1, a2, a3});
  const uint64_t attention_prefill =
      std::max(attention_prefill_bytes_at(arch, dtype, p, wr, long_window),
               attention_prefill_bytes_at(arch, dtype, p, std::min<uint64_t>(wr, 16383),
                                          long_window));

  uint64_t delta_work = 0;
  if (const auto& la = arch.linear_attn) {
    const uint64_t nv = la->num_v_heads;
    const uint64_t dk = la->head_k_dim;
    const uint64_t dv = la->head_v_dim;
    const uint64_t kd = mul({la->num_k_heads, dk});
    const uint64_t vd = mul({nv, dv});
    const uint64_t cm = la->conv_kernel == 0 ? 0 : la->conv_kernel - 1;
    const uint64_t kkv = add({mul({2, kd}), vd});
    const uint64_t t1 = (int8 && aligned(hd)) ? 0 : mul({2, p, add({kkv, hd})});
    const uint64_t t2 = (int8 && aligned(hd)) ? 0 : mul({2, p, add({vd, hd})});
    const uint64_t t3 = (int8 && aligned(hd)) ? 0 : mul({4, p, add({nv, hd})});
    const uint64_t t4 = (int8 && aligned(vd)) ? 0 : mul({2, p, add({vd, hd})});
    delta_work = add({mul({4, add({mul({2, nv, dk, dv}), mul({cm, kkv})})}),
                      mul({4, p,
                           add({mul({11, kkv}), mul({6, hd}), mul({8, kd}), mul({2, nv, dk}),
                                mul({7, vd})})}),
                      t1, t2, t3, t4});
  }

  const uint64_t n = std::min<uint64_t>(arch.num_blocks, arch.blocks.size());
  for (uint64_t b = 0; b < n; ++b) {
    const BlockSpec& blk = arch.blocks[b];
    const uint64_t i = b + 1;
    if (blk.attention == AttentionKind::kGatedDeltaNet) {
      if (!arch.linear_attn) continue;
      prefill_work_bytes[i] = sat_add(delta_work, mlp_census_bytes(arch, blk.moe, p, weights));
      continue;
    }
    if (dtype == KvDtype::kF32) f32_kv_extra_bytes[i] = f32_extra;
    if (blk.positional == PositionalKind::kRope) rope_table_bytes[i] = rope_block;
    attends[i] = true;
    attention_prefill_bytes[i] = attention_prefill;
    prefill_work_bytes[i] = sat_add(attention_work, mlp_census_bytes(arch, blk.moe, p, weights));
  }
  head_work_bytes = add({mul({4, p, hd}), mul({8, v})});
}

ServeBytes ServeEstimate::range(uint32_t start, uint32_t end) const {
  ServeBytes out;
  const uint64_t l = exact_bytes.size();
  const uint64_t e = std::min<uint64_t>(end, l);
  const uint64_t s = start;
  if (e <= s) return out;
  uint64_t rope_sum = 0;
  uint64_t rope_max = 0;
  bool any_attends = false;
  uint64_t mw = 0;
  uint64_t ma = 0;
  for (uint64_t i = s; i < e; ++i) {
    out.weight_bytes = sat_add(out.weight_bytes, exact_bytes[i]);
    out.kv_cache = sat_add(out.kv_cache, kv_cache_bytes[i]);
    out.f32_kv_extra = sat_add(out.f32_kv_extra, f32_kv_extra_bytes[i]);
    out.recurrent_state = sat_add(out.recurrent_state, state_bytes[i]);
    rope_sum = sat_add(rope_sum, rope_table_bytes[i]);
    rope_max = std::max(rope_max, rope_table_bytes[i]);
    any_attends = any_attends || attends[i];
    mw = std::max(mw, prefill_work_bytes[i]);
    ma = std::max(ma, attention_prefill_bytes[i]);
  }
  if (s == 0 && e == l) out.whole_model_state = out.recurrent_state;
  out.rope_tables = long_window ? rope_max : rope_sum;
  if (any_attends) out.rope_tables = sat_add(out.rope_tables, kRopeAttendBytes);
  out.prefill_peak = mw == 0 ? ma : std::max(add({head_work_bytes, mw, mw}), ma);
  out.runtime_overhead = kRuntimeOverhead;
  uint64_t largest_layer = 0;
  for (uint64_t i = std::max<uint64_t>(s, 1); i < std::min<uint64_t>(e, l - 1); ++i) {
    largest_layer = std::max(largest_layer, exact_bytes[i]);
  }
  out.load_floor = sat_add(kLoadFloorBase, largest_layer);
  if (s == 0 || (tied && e == l)) out.load_floor = sat_add(out.load_floor, exact_bytes[0]);
  if (e == l) out.load_floor = sat_add(out.load_floor, exact_bytes[l - 1]);
  return out;
}

uint64_t ServeBytes::total() const {
  const uint64_t sum =
      add({weight_bytes, kv_cache, f32_kv_extra, recurrent_state, whole_model_state,
           with_quarter(sat_add(rope_tables, prefill_peak)), with_quarter(runtime_overhead)});
  return std::max(load_floor, sum);
}

std::vector<uint64_t> ServeEstimate::block_caches() const {
  std::vector<uint64_t> out(kv_cache_bytes.size());
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = add({kv_cache_bytes[i], f32_kv_extra_bytes[i], state_bytes[i]});
  }
  return out;
}

std::vector<uint64_t> ServeEstimate::block_device_exact() const {
  std::vector<uint64_t> out = block_caches();
  for (size_t i = 0; i < out.size(); ++i) out[i] = sat_add(out[i], exact_bytes[i]);
  return out;
}

uint8_t legacy_serving_holds(const protocol::ModelRef& ref, uint32_t stages,
                             uint8_t backend_class) {
  if (!ref.arch_spec_json) return backend_class == 2 ? 0 : 1;
  if (backend_class == 2) return 0;
  if (backend_class != 0) return 1;
  if (stages >= 2) return 0;
  auto arch = ArchSpec::from_json(*ref.arch_spec_json);
  if (!arch) return 2;
  for (const BlockSpec& b : arch->blocks) {
    if (b.attention == AttentionKind::kDeepseekV4) return 0;
  }
  return 2;
}

LegacyServingSizer::LegacyServingSizer(const protocol::ModelRef& ref, uint32_t stages,
                                       uint8_t backend_class,
                                       const protocol::InferenceConfig& config,
                                       uint8_t flag)
    : caller_flag(flag) {
  holds = legacy_serving_holds(ref, stages, backend_class);
  if (ref.arch_spec_json) {
    if (auto arch = ArchSpec::from_json(*ref.arch_spec_json)) {
      if (holds == 2) {
        caches = ServeEstimate(*arch, {}, config).block_caches();
      } else {
        const uint64_t w = config.kv_window;
        const uint64_t tokens =
            w == 0 ? 1 : std::min<uint64_t>(w, std::max<uint32_t>(arch->max_seq_len, 1));
        BlockCaches bc(*arch, std::max<uint32_t>(config.max_batch, 1), tokens,
                       mul({4, arch->head_dim}));
        caches.resize(bc.kv.size());
        for (size_t i = 0; i < caches.size(); ++i) caches[i] = sat_add(bc.kv[i], bc.state[i]);
      }
    }
  }
  params = block_param_counts(ref);
}

}  // namespace quorvane::models
