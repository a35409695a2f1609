// ModelRef: the model a job runs — architecture hash, seed of the initial
// weights, tokenizer, hash of the weights to load, required kernels, size,
// and optionally the full architecture description and LoRA settings.
//
// Binary: the fields in order (strings as u32 length and bytes, the two
// optionals as a marker byte and the value). JSON: the seven required keys,
// with "arch_spec_json" and "lora" left out when absent (null reads absent).
//
//   ModelRef toy = ModelRef::m0_toy();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/lora_cfg.h"
#include "wire/record.h"

namespace quorvane::protocol {

struct ModelRef {
  std::string arch_hash;
  uint64_t init_seed = 0;
  std::string tokenizer;
  std::string weights_hash;
  std::vector<std::string> required_kernels;
  uint32_t num_blocks = 0;
  uint32_t hidden_dim = 0;
  // The full architecture description as JSON text.
  std::optional<std::string> arch_spec_json;
  std::optional<LoraCfgWire> lora;

  // The built-in toy model of a job or session that names no architecture:
  // "toy-2block-v0", seed 1337, no tokenizer, weights "zero", 2 blocks of 16.
  static ModelRef m0_toy();

  static constexpr std::string_view kName = "ModelRef";
  static constexpr auto kFields =
      wire::fields(wire::field("arch_hash", &ModelRef::arch_hash),
                   wire::field("init_seed", &ModelRef::init_seed),
                   wire::field("tokenizer", &ModelRef::tokenizer),
                   wire::field("weights_hash", &ModelRef::weights_hash),
                   wire::field("required_kernels", &ModelRef::required_kernels),
                   wire::field("num_blocks", &ModelRef::num_blocks),
                   wire::field("hidden_dim", &ModelRef::hidden_dim),
                   wire::field("arch_spec_json", &ModelRef::arch_spec_json, wire::kSkipEmpty),
                   wire::field("lora", &ModelRef::lora, wire::kSkipEmpty));
  bool operator==(const ModelRef&) const = default;
};

// The baseline kernel set every node advertises first: 14 names, always in
// the same order, starting "matmul", "softmax", "embedding".
std::vector<std::string> baseline_kernels();

}  // namespace quorvane::protocol
