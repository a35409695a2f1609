// NVFP4 weight banks of a serving artifact's layer: a bank named P is the two
// raw tensors P.codes (U32 [n, rows, w], eight 4-bit values per word) and
// P.scales (U8 [n, rows, w / 2], one scale per 16 values). Taking a bank
// removes both tensors from the layer's list (swapping the last entry into
// each freed place), and every shape is checked before the bank is built.
//
//   auto gate = take_nvfp4_bank(tensors, "gate");   // "mlp.nvfp4.gate.{codes,scales}"
//   if (!gate) return gate.error();                  // malformed bank
//   if (*gate) use(**gate);                          // absent: nothing taken
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "backend/error/backend_error.h"
#include "backend/formats/shard_records.h"

namespace quorvane::backend {

struct Nvfp4Bank {
  std::vector<uint32_t> codes;  // little-endian words of the .codes bytes
  std::vector<uint8_t> scales;
  size_t n = 0, rows = 0, cols = 0;  // cols = 8 x the codes' last dimension
  bool operator==(const Nvfp4Bank&) const = default;
};

struct Nvfp4AttentionWeights {
  std::optional<Nvfp4Bank> q, k, v, wo;
  bool operator==(const Nvfp4AttentionWeights&) const = default;
};

struct Nvfp4Experts {
  Nvfp4Bank gate, up, down;
  std::optional<Nvfp4Bank> shared_gate, shared_up, shared_down;
  bool operator==(const Nvfp4Experts&) const = default;
};

}  // namespace quorvane::backend

namespace quorvane::backend::components {

using Nvfp4Result = std::expected<std::optional<Nvfp4Bank>, BackendError>;

// The bank named `prefix`; nothing when prefix + ".codes" is absent.
Nvfp4Result take_nvfp4_bank_named(std::vector<NamedTensor>& tensors, std::string_view prefix);
// take_nvfp4_bank_named with the prefix "mlp.nvfp4.<name>".
Nvfp4Result take_nvfp4_bank(std::vector<NamedTensor>& tensors, std::string_view name);
// The gate, up and down banks (and optionally the shared three); nothing
// without a gate bank; a gate bank missing a partner is refused.
std::expected<std::optional<Nvfp4Experts>, BackendError> take_nvfp4_moe(
    std::vector<NamedTensor>& tensors);

}  // namespace quorvane::backend::components
