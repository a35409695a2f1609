// Block: one protocol block of a composed stage (the token embedding, a
// transformer, hybrid or latent-attention layer, or the language-model head)
// and the functions that build one from an architecture.
//
// Protocol indices: a model of num_blocks layers has num_blocks + 2 blocks;
// 0 is the embedding, p in 1..num_blocks is layer p - 1, num_blocks + 1 is
// the head.
//
//   auto b = build_block(spec, seed, p, ctx, selection);   // or BackendError
//   if (auto* t = std::get_if<cpu::TransformerBlock>(&*b)) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <variant>

#include "backend/components/hybrid_block.h"
#include "backend/components/mla_block.h"
#include "backend/cpu/block.h"
#include "backend/cpu/embedding.h"
#include "backend/cpu/lm_head.h"
#include "backend/error/backend_error.h"
#include "models/arch_spec.h"

namespace quorvane::backend::composed {

using Block = std::variant<cpu::Embedding, cpu::TransformerBlock, components::HybridBlock,
                           components::MlaBlock, cpu::LmHead>;

// Wrapping seed + p * 0x9E3779B97F4A7C15: the seed of the layer at protocol
// index p.
uint64_t layer_seed(uint64_t seed, uint64_t p);

// The rotary settings of layer `layer` (width head_dim x partial factor with
// the lowest bit cleared, base, position scale, YaRN, pair layout).
cpu::RopeParams rope_params_for(const models::ArchSpec& spec, size_t layer);

// Marks every projection of the block bias-free unless the architecture
// uses projection biases.
void apply_bias_free(cpu::TransformerBlock& block, const models::ArchSpec& spec);
// uses_attention and the attention window of layer `layer` (the schedule,
// else the Gemma, GPT-OSS or Revavo sliding rule); returns uses_attention.
bool apply_attention_schedule(cpu::TransformerBlock& block, const models::ArchSpec& spec,
                              size_t layer);
// Gemma: explicit score scale, GELU gate, offset-one and sandwich norms.
void apply_gemma_block_features(cpu::TransformerBlock& block, const models::ArchSpec& spec);
// Revavo: a fresh bias-free output gate (per head or per element).
void apply_revavo_block_features(cpu::TransformerBlock& block, const models::ArchSpec& spec,
                                 uint64_t seed);
// GPT-OSS: one zero attention sink per head.
void apply_gpt_oss_block_features(cpu::TransformerBlock& block, bool gpt_oss);

// Family layer rules: a Gemma layer is global when the pattern is below 2 or
// (layer + 1) is a multiple of it; a Revavo layer slides when listed so.
bool is_gemma_global(const models::GemmaConfig& g, size_t layer);
bool is_revavo_sliding(const models::RevavoConfig& r, size_t layer);
// w rounded half away from zero (negatives 0), then down to even.
size_t rounded_even(double w);

// The rotary width of a hybrid layer: head_dim x partial factor rounded half
// away from zero, negatives 0, then rounded down to even.
size_t hybrid_rotary_width(const models::ArchSpec& spec);

// Builds the block at protocol index p (0 .. num_blocks + 1) with fresh
// weights; a hybrid layer gets its shapes and empty weights, sized for `ctx`
// rotary positions. `selection` is the stage's shared sparse-attention
// selection (null without a dsa section).
std::expected<Block, BackendError> build_block(
    const models::ArchSpec& spec, uint64_t seed, uint32_t p, uint64_t ctx,
    const std::shared_ptr<components::SharedSelection>& selection);

}  // namespace quorvane::backend::composed
