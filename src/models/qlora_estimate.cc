#include "models/qlora_estimate.h"

#include <algorithm>

#include "models/param_count_math.h"

namespace quorvane::models {

using est::add;
using est::mul;
using est::sat_add;

QloraEstimate::QloraEstimate(const ArchSpec& arch, std::span<const uint64_t> block_weight_bytes,
                             std::span<const uint64_t> block_adapter_params, uint64_t tokens) {
  const uint64_t b = uint64_t{arch.num_blocks} + 2;
  const uint64_t h = arch.hidden_dim;
  const uint64_t t = tokens;
  base_bytes.assign(b, 0);
  adapter_bytes.assign(b, 0);
  for (uint64_t i = 0; i < b; ++i) {
    if (i < block_weight_bytes.size()) base_bytes[i] = block_weight_bytes[i];
    if (i < block_adapter_params.size()) adapter_bytes[i] = mul({20, block_adapter_params[i]});
  }
  if (arch.tie_word_embeddings == true) {
    tied_head_bytes = base_bytes[b - 1];
    base_bytes[b - 1] = mul({4, h});
  }
  activation_bytes = mul({2, t, h});
  const bool gated_delta =
      arch.linear_attn.has_value() &&
      std::any_of(arch.blocks.begin(), arch.blocks.end(), [](const BlockSpec& blk) {
        return blk.attention == AttentionKind::kGatedDeltaNet;
      });
  const uint64_t nh = arch.num_heads;
  recurrent_state_bytes = gated_delta ? mul({t, arch.linear_attn->num_v_heads, 35700}) : 0;
  const uint64_t quadratic = mul({788, nh, t, t}) / 100;
  const uint64_t linear_term = gated_delta ? 0 : mul({84700, t, nh});
  attention_bytes = std::max(quadratic, linear_term);
  const uint64_t logit_tokens = std::min<uint64_t>(t, 256);
  logits_bytes = mul({23, arch.vocab_size, logit_tokens});
  adapter_logits_bytes = mul({28, arch.vocab_size, logit_tokens});
  overhead_bytes = add({mul({411145, t}), mul({279350, h})});
}

QloraBytes QloraEstimate::range(uint32_t start, uint32_t end) const {
  QloraBytes out;
  const uint64_t l = base_bytes.size();
  const uint64_t e = std::min<uint64_t>(end, l);
  const uint64_t s = start;
  if (e <= s) return out;
  for (uint64_t i = s; i < e; ++i) {
    uint64_t w = base_bytes[i];
    if (i == l - 1 && s > 0 && tied_head_bytes) w = *tied_head_bytes;
    out.weight_bytes = sat_add(out.weight_bytes, w);
    out.adapter = sat_add(out.adapter, adapter_bytes[i]);
  }
  const uint64_t a = std::max<uint64_t>(s, 1);
  const uint64_t b = std::min<uint64_t>(e, l - 1);
  const uint64_t k = b > a ? b - a : 0;
  out.activations = mul({k + 1, activation_bytes});
  if (k > 0) {
    out.recurrent_state = recurrent_state_bytes;
    out.attention_work = attention_bytes;
    out.overhead = overhead_bytes;
  }
  if (e == l) out.logits = adapter_bytes[l - 1] != 0 ? adapter_logits_bytes : logits_bytes;
  return out;
}

}  // namespace quorvane::models
