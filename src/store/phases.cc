#include "store/phases.h"

#include <fmt/format.h>

#include <limits>

namespace quorvane::store {
namespace {

__extension__ typedef unsigned __int128 U128;

int64_t sat_add(int64_t a, int64_t b) {
  int64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<int64_t>::max() : out;
}

}  // namespace

PutBudget Phases::put_budget(uint64_t n) const {
  uint64_t rate = floor_bytes_per_sec ? floor_bytes_per_sec : 1;
  U128 q = static_cast<U128>(n) * 1000000000u / rate;
  constexpr auto kMax = static_cast<U128>(std::numeric_limits<int64_t>::max());
  int64_t stream = q > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(q);
  PutBudget b;
  b.transfer = nanoseconds(sat_add(sat_add(3 * setup.count(), 0), stream));
  b.call = nanoseconds(sat_add(b.transfer.count(), answer.count()));
  b.outer = nanoseconds(sat_add(b.call.count(), 1000000000));
  return b;
}

std::string duration_debug(nanoseconds d) {
  int64_t ns = d.count();
  if (ns % 1000000000 == 0) return fmt::format("{}s", ns / 1000000000);
  if (ns >= 1000000000) {
    auto s = fmt::format("{:.9f}", static_cast<double>(ns) / 1e9);
    while (s.back() == '0') s.pop_back();
    return s + "s";
  }
  if (ns % 1000000 == 0) return fmt::format("{}ms", ns / 1000000);
  if (ns % 1000 == 0) return fmt::format("{}µs", ns / 1000);
  return fmt::format("{}ns", ns);
}

}  // namespace quorvane::store
