// Phases: the time budgets of a gateway or hub transfer, and the budgets of
// an upload derived from its size.
//
//   Phases p;                               // 1 MiB/s floor, 30 s, 300 s, 120 s, 301 s
//   PutBudget b = p.put_budget(1 << 30);    // transfer 1114 s, call 1414 s, outer 1415 s
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvane::store {

using std::chrono::nanoseconds;

struct PutBudget {
  nanoseconds transfer{};  // the upload body must be consumed by then
  nanoseconds call{};      // the whole HTTP call of the upload
  nanoseconds outer{};     // how long the caller waits
  bool operator==(const PutBudget&) const = default;
};

struct Phases {
  uint64_t floor_bytes_per_sec = 1048576;
  nanoseconds setup = std::chrono::seconds(30);
  nanoseconds answer = std::chrono::seconds(300);
  nanoseconds read_stall = std::chrono::seconds(120);
  nanoseconds write_stall = std::chrono::seconds(301);

  // transfer = 3·setup + n / floor (exact, saturating); call = transfer +
  // answer; outer = call + 1 s. A floor of 0 counts as 1 byte per second.
  PutBudget put_budget(uint64_t n) const;
  bool operator==(const Phases&) const = default;
};

// The defaults, for node keep-alive code and save-deadline quotes.
inline constexpr Phases kDefaultPhases{};

// A duration in its debug form: "1415s", "1.5s", "250ms".
std::string duration_debug(nanoseconds d);

}  // namespace quorvane::store
