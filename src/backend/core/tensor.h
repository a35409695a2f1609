// Tensor: the host tensor that crosses the stage interface, and the small
// records the training operations take (loss kind and inputs, LoRA settings).
//
//   Tensor t{.shape = {1, 3}, .data = {5, 6, 7}};
//   t = std::move(t).with_token_ids({5, 6, 7});
#pragma once

#include <cstdint>
#include <vector>

namespace quorvane::backend {

struct Tensor {
  // Dimensions, outermost first: [batch, sequence] for token input, [rows,
  // vocabulary] for logits, [1] for a loss.
  std::vector<uint32_t> shape;
  // Row-major values; token ids travel here as whole-number floats.
  std::vector<float> data;
  // Exact token ids beside `data`; empty when not set.
  std::vector<uint32_t> token_ids;

  // The tensor with `token_ids` replaced by `ids`; an empty `ids` keeps the
  // existing ones.
  Tensor with_token_ids(std::vector<uint32_t> ids) &&;

  bool operator==(const Tensor &) const = default;
};

// The loss a last stage computes: tag 0 cross entropy, tag 1 importance
// sampling with its clip.
struct LossKind {
  enum class Tag : uint32_t { kCrossEntropy = 0, kImportanceSampling = 1 };
  Tag tag = Tag::kCrossEntropy;
  float clip = 0;

  static LossKind cross_entropy() { return {}; }
  static LossKind importance_sampling(float clip) { return {Tag::kImportanceSampling, clip}; }
  bool operator==(const LossKind &) const = default;
};

// Per-batch inputs of a loss. Cross entropy reads only `targets`; importance
// sampling needs `old_logprobs` and `advantages`. Lists given have the
// length of `targets`.
struct LossInputs {
  std::vector<uint32_t> targets;
  std::vector<float> old_logprobs;
  std::vector<float> advantages;
  std::vector<float> weights;
};

// What `Stage::enable_lora` attaches.
struct LoraConfig {
  uint32_t rank = 1;  // at least 1
  float alpha = 0;
  bool train_attn = false;
  bool train_mlp = false;
  bool train_unembed = false;  // a separate adapter on the output head
};

}  // namespace quorvane::backend
