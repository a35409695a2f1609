#include "backend/core/optrace.h"

#include <cstdlib>
#include <limits>
#include <mutex>

namespace quorvane::backend {
namespace {

uint64_t mul_sat(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}
uint64_t add_sat(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}
uint64_t ceil_bytes(uint64_t bits) { return bits / 8 + (bits % 8 != 0 ? 1 : 0); }

struct Trace {
  std::mutex mu;
  optrace::Snapshot data;
};

Trace& trace() {
  static Trace t;
  return t;
}

}  // namespace

uint32_t dtype_bits(uint8_t code) {
  static constexpr uint32_t kBits[] = {32, 16, 16, 8, 8, 4, 32};
  return code < std::size(kBits) ? kBits[code] : 32;
}

OpCost OpCost::gather_matmul(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, bool once,
                             uint8_t weight_code, uint8_t out_code) {
  const uint64_t rows = mul_sat(a, b);
  const uint64_t wbits = dtype_bits(weight_code);
  const uint64_t weight_bits = mul_sat(mul_sat(wbits, c), d);
  const uint64_t input_bits = mul_sat(mul_sat(wbits, rows), c);
  const uint64_t output_bits = mul_sat(mul_sat(dtype_bits(out_code), rows), d);
  const uint64_t matrices = once ? std::min(e, rows) : rows;
  OpCost cost;
  cost.bytes_read = add_sat(mul_sat(matrices, ceil_bytes(weight_bits)), ceil_bytes(input_bits));
  cost.bytes_written = ceil_bytes(output_bits);
  cost.flops = 2 * rows * c * d;  // wraps, as the flop count always has
  cost.dims = {a, b, c, d};
  cost.dtype = weight_code;
  cost.kind = 5;
  return cost;
}

namespace optrace {
namespace internal {

bool switch_on(const char* value) {
  if (value == nullptr) return false;
  const std::string_view v(value);
  return v == "1" || v == "true";
}

void add(Snapshot& t, std::string_view name, OpCost cost) {
  const std::string key(name);
  auto it = t.entries.find(key);
  if (it == t.entries.end()) {
    Entry e;
    e.calls = 1;
    e.bytes_read = cost.bytes_read;
    e.bytes_written = cost.bytes_written;
    e.flops = cost.flops;
    e.dims = std::move(cost.dims);
    e.kind = cost.kind;
    e.dtype = cost.dtype;
    t.entries.emplace(key, std::move(e));
    return;
  }
  Entry& e = it->second;
  e.calls += 1;
  e.bytes_read += cost.bytes_read;
  e.bytes_written += cost.bytes_written;
  e.flops += cost.flops;
  if (e.dims && *e.dims != cost.dims) e.dims.reset();
  if (cost.kind != e.kind) t.kind_changes[key] = {e.kind, cost.kind};
  if (cost.dtype != e.dtype) t.dtype_changes[key] = {e.dtype, cost.dtype};
}

}  // namespace internal

bool enabled() {
  static const bool on = internal::switch_on(std::getenv("QUORVANE_OP_TRACE"));
  return on;
}

void note_cost(std::string_view name, OpCost cost) {
  if (!enabled()) return;
  Trace& t = trace();
  std::lock_guard lock(t.mu);
  internal::add(t.data, name, std::move(cost));
}

Snapshot snapshot() {
  Trace& t = trace();
  std::lock_guard lock(t.mu);
  return t.data;
}

}  // namespace optrace
}  // namespace quorvane::backend
