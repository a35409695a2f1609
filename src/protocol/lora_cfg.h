// LoraCfgWire: the LoRA settings a model reference may carry. Binary form is
// 11 bytes (rank u32, alpha f32, three booleans); JSON always writes all five
// keys and requires all five.
#pragma once

#include <cstdint>
#include <string_view>

#include "wire/record.h"

namespace quorvane::protocol {

struct LoraCfgWire {
  uint32_t rank = 0;
  float alpha = 0;
  // Which weights get adapters: attention, feed-forward, unembedding.
  bool train_attn = false;
  bool train_mlp = false;
  bool train_unembed = false;

  static constexpr std::string_view kName = "LoraCfgWire";
  static constexpr auto kFields = wire::fields(
      wire::field("rank", &LoraCfgWire::rank), wire::field("alpha", &LoraCfgWire::alpha),
      wire::field("train_attn", &LoraCfgWire::train_attn),
      wire::field("train_mlp", &LoraCfgWire::train_mlp),
      wire::field("train_unembed", &LoraCfgWire::train_unembed));
  bool operator==(const LoraCfgWire&) const = default;
};

}  // namespace quorvane::protocol
