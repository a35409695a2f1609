#include <algorithm>

#include "models/arch_spec.h"

namespace quorvane::models {

namespace {

bool set(const std::optional<bool>& flag) { return flag.value_or(false); }

template <class Pred>
bool any_block(const ArchSpec& a, Pred pred) {
  return std::any_of(a.blocks.begin(), a.blocks.end(), pred);
}

}  // namespace

SourceFamily ArchSpec::source_family() const {
  if (!set(qk_norm)) return SourceFamily::other(name);
  const bool g = any_block(
      *this, [](const BlockSpec& b) { return b.attention == AttentionKind::kGatedDeltaNet; });
  const bool e = any_block(*this, [](const BlockSpec& b) { return b.moe.has_value(); });
  const bool v = any_block(
      *this, [](const BlockSpec& b) { return b.attention == AttentionKind::kDeepseekV4; });
  if (name == kQwen3Family.tag && !g && !e && !v) return SourceFamily::known_family(kQwen3Family);
  if (name == kQwen35Family.tag && g && !e && !v) return SourceFamily::known_family(kQwen35Family);
  if (name == kQwen35MoeFamily.tag && g && e && !v) {
    return SourceFamily::known_family(kQwen35MoeFamily);
  }
  return SourceFamily::other(name);
}

bool ArchSpec::is_legacy_gpt2_opset() const {
  if (set(qk_norm) || linear_attn || set(attn_output_gate)) return false;
  return std::all_of(blocks.begin(), blocks.end(), [](const BlockSpec& b) {
    return b.attention == AttentionKind::kStandard && b.norm == NormKind::kLayerNorm &&
           b.activation == ActivationKind::kGelu && b.positional == PositionalKind::kLearned &&
           !b.moe;
  });
}

bool ArchSpec::layer_uses_attention(uint32_t layer) const {
  if (!attention_schedule) return true;
  const auto& off = attention_schedule->disabled_layers;
  return std::find(off.begin(), off.end(), layer) == off.end();
}

const ValueEmbeddingConfig* ArchSpec::value_embedding_at_layer(uint32_t layer) const {
  if (!value_embeddings) return nullptr;
  const auto& layers = value_embeddings->layers;
  if (std::find(layers.begin(), layers.end(), layer) == layers.end()) return nullptr;
  return &*value_embeddings;
}

std::optional<uint32_t> ArchSpec::active_sliding_window() const {
  std::optional<uint32_t> candidate;
  if (gemma) {
    if (gemma->sliding_window_pattern != 1) candidate = gemma->sliding_window;
  } else if (revavo) {
    const auto& sliding = revavo->layer_is_sliding;
    if (std::find(sliding.begin(), sliding.end(), true) != sliding.end()) {
      candidate = revavo->sliding_window;
    }
  } else if (gpt_oss) {
    candidate = gpt_oss->sliding_window;
  }
  if (candidate && *candidate < max_seq_len) return candidate;
  return std::nullopt;
}

std::optional<uint32_t> ArchSpec::mlx_train_batch_cap() const {
  const bool modern = set(qk_norm) || any_block(*this, [](const BlockSpec& b) {
                        return b.positional == PositionalKind::kRope ||
                               b.norm == NormKind::kRmsNorm ||
                               b.activation == ActivationKind::kReluSquared ||
                               b.activation == ActivationKind::kSwiglu ||
                               b.attention == AttentionKind::kGatedDeltaNet;
                      });
  if (!modern) return std::nullopt;
  if (any_block(*this,
                [](const BlockSpec& b) { return b.attention == AttentionKind::kDeepseekV4; })) {
    return std::nullopt;
  }
  return 1;
}

}  // namespace quorvane::models
