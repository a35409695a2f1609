// Operation cost trace: an opt-in, process-wide tally of the bytes read and
// written and the flops of the decoder's heavy operations, summed per
// operation name. On only when QUORVANE_OP_TRACE is exactly "1" or "true"
// when first consulted (read once per process).
//
//   if (optrace::enabled()) optrace::note_cost("moe.gather_mm", OpCost::gather_matmul(...));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::backend {

// One call's cost. `dtype` indexes a bit-width table (0: 32, 1: 16 bf16,
// 2: 16, 3: 8, 4: 8, 5: 4, 6: 32); a gathered matrix product is `kind` 5.
struct OpCost {
  std::vector<uint64_t> dims;
  uint64_t bytes_read = 0;
  uint64_t bytes_written = 0;
  uint64_t flops = 0;
  uint8_t dtype = 0;
  uint8_t kind = 0;

  // A gathered expert product: a x b rows of width c into width d over e
  // experts; `once` when each expert's matrix is read once.
  static OpCost gather_matmul(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, bool once,
                              uint8_t weight_code, uint8_t out_code);
  bool operator==(const OpCost&) const = default;
};

// The bits of an element-type code (32 for an unknown code).
uint32_t dtype_bits(uint8_t code);

namespace optrace {

// An unsigned 128-bit total (a GCC extension).
__extension__ typedef unsigned __int128 Total;

struct Entry {
  uint64_t calls = 0;
  Total bytes_read = 0;
  Total bytes_written = 0;
  Total flops = 0;
  std::optional<std::vector<uint64_t>> dims;  // while every call had the same
  uint8_t kind = 0;
  uint8_t dtype = 0;
};

struct Snapshot {
  std::map<std::string, Entry> entries;
  std::map<std::string, std::pair<uint8_t, uint8_t>> kind_changes;   // (first, differing)
  std::map<std::string, std::pair<uint8_t, uint8_t>> dtype_changes;  // (first, differing)
};

// Whether the trace is on (decided once per process).
bool enabled();
// Adds the cost under `name` when the trace is on; never fails.
void note_cost(std::string_view name, OpCost cost);
// A copy of the trace so far.
Snapshot snapshot();

namespace internal {
// The same accounting on a given trace, whatever the switch says.
void add(Snapshot& trace, std::string_view name, OpCost cost);
// The switch's rule for one value of the variable.
bool switch_on(const char* value);
}  // namespace internal

}  // namespace optrace
}  // namespace quorvane::backend
