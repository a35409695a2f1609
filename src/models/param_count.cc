#include "models/param_count.h"

#include <algorithm>

#include "models/param_count_math.h"

namespace quorvane::models {

namespace {

using est::add;
using est::mul;

struct Dims {
  uint64_t h = 0, v = 0, s = 0;
  uint64_t q = 0, kv = 0, g = 1, f = 0;
  bool linear = false;
  uint64_t kd = 0, vd = 0, nv = 0, ck = 0;
  bool tied = false;
};

Dims dims_of(const ArchSpec& a) {
  Dims d;
  d.h = a.hidden_dim;
  d.v = a.vocab_size;
  d.s = a.max_seq_len;
  uint64_t hd = std::max<uint32_t>(a.head_dim, 1);
  d.q = mul({std::max<uint32_t>(a.num_heads, 1), hd});
  d.kv = mul({std::max<uint32_t>(a.num_kv_heads.value_or(a.num_heads), 1), hd});
  d.g = a.attn_output_gate == true ? 2 : 1;
  d.f = ffn_width(a);
  if (a.linear_attn) {
    d.linear = true;
    d.kd = mul({a.linear_attn->num_k_heads, a.linear_attn->head_k_dim});
    d.vd = mul({a.linear_attn->num_v_heads, a.linear_attn->head_v_dim});
    d.nv = a.linear_attn->num_v_heads;
    d.ck = a.linear_attn->conv_kernel;
  }
  d.tied = a.tie_word_embeddings == true;
  return d;
}

std::optional<ArchSpec> arch_of(const protocol::ModelRef& ref) {
  if (!ref.arch_spec_json) return std::nullopt;
  auto arch = ArchSpec::from_json(*ref.arch_spec_json);
  if (!arch) return std::nullopt;
  return std::move(*arch);
}

}  // namespace

uint64_t ffn_width(const ArchSpec& arch) {
  if (arch.intermediate_size) return *arch.intermediate_size;
  return uint64_t{arch.hidden_dim} * arch.mlp_ratio;
}

std::vector<uint64_t> block_param_counts(const protocol::ModelRef& ref) {
  const uint64_t n = std::max<uint32_t>(ref.num_blocks, 1);
  auto arch = arch_of(ref);
  if (!arch) {
    uint64_t h = std::max<uint32_t>(ref.hidden_dim, 1);
    return std::vector<uint64_t>(n, h * h);
  }
  const Dims d = dims_of(*arch);
  const uint64_t attention = mul({d.h, add({d.q, mul({2, d.kv}), mul({d.g, d.q})})});
  const uint64_t linear =
      d.linear ? add({mul({d.ck, add({mul({2, d.kd}), d.vd})}), mul({2, d.nv}),
                      mul({d.h, add({mul({2, d.kd}), mul({2, d.nv}), mul({3, d.vd})})})})
               : attention;
  std::vector<uint64_t> out(n, 0);
  out[0] = mul({d.v, d.h});
  if (arch->blocks.empty() || arch->blocks.front().positional == PositionalKind::kLearned) {
    out[0] = add({out[0], mul({d.s, d.h})});
  }
  if (n >= 2) out[n - 1] = d.tied ? 0 : mul({d.v, d.h});
  for (uint64_t i = 1; i + 1 < n; ++i) {
    const uint64_t j = i - 1;
    if (j < arch->blocks.size()) {
      const BlockSpec& b = arch->blocks[j];
      uint64_t mixer = b.attention == AttentionKind::kGatedDeltaNet ? linear : attention;
      uint64_t m = b.activation == ActivationKind::kSwiglu ? 3 : 2;
      out[i] = add({mixer, mul({d.h, d.f, m})});
    } else {
      out[i] = add({attention, mul({2, d.h, d.f})});
    }
  }
  for (uint64_t& c : out) c = std::max<uint64_t>(c, 1);
  return out;
}

std::vector<uint64_t> lora_param_counts(const protocol::ModelRef& ref) {
  const uint64_t n = std::max<uint32_t>(ref.num_blocks, 1);
  std::vector<uint64_t> out(n, 0);
  if (!ref.lora) return out;
  auto arch = arch_of(ref);
  if (!arch) return out;
  const Dims d = dims_of(*arch);
  const uint64_t r = ref.lora->rank;
  const uint64_t attention =
      mul({r, add({d.q, mul({d.g, d.q}), mul({4, d.h}), mul({2, d.kv})})});
  const uint64_t linear =
      d.linear ? mul({r, add({mul({5, d.h}), mul({2, d.nv}), mul({2, d.kd}), mul({3, d.vd})})})
               : attention;
  for (uint64_t i = 1; i + 1 < n; ++i) {
    const uint64_t j = i - 1;
    const BlockSpec* b = j < arch->blocks.size() ? &arch->blocks[j] : nullptr;
    uint64_t sum = 0;
    if (ref.lora->train_attn) {
      sum = add({sum, b != nullptr && b->attention == AttentionKind::kGatedDeltaNet ? linear
                                                                                     : attention});
    }
    if (ref.lora->train_mlp) {
      uint64_t m = b != nullptr && b->activation == ActivationKind::kSwiglu ? 3 : 2;
      sum = add({sum, mul({r, add({d.f, d.h}), m})});
    }
    out[i] = sum;
  }
  if (n >= 2 && ref.lora->train_unembed && !d.tied) out[n - 1] = mul({r, add({d.h, d.v})});
  return out;
}

}  // namespace quorvane::models
