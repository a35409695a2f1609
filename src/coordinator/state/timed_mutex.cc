#include "coordinator/state/timed_mutex.h"

namespace quorvane::coordinator {
namespace {

void raise_max(std::atomic<uint64_t>& max, uint64_t v) {
  uint64_t cur = max.load(std::memory_order_relaxed);
  while (v > cur && !max.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

double ms(uint64_t ns) { return static_cast<double>(ns) / 1'000'000.0; }

}  // namespace

uint64_t LockCounters::elapsed_ns(std::chrono::steady_clock::time_point from,
                                  std::chrono::steady_clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

void LockCounters::record_wait(uint64_t ns) {
  wait_total_ns.fetch_add(ns, std::memory_order_relaxed);
  wait_count.fetch_add(1, std::memory_order_relaxed);
  raise_max(wait_max_ns, ns);
}

void LockCounters::record_hold(uint64_t ns) {
  hold_total_ns.fetch_add(ns, std::memory_order_relaxed);
  hold_count.fetch_add(1, std::memory_order_relaxed);
  raise_max(hold_max_ns, ns);
}

LockStats LockStats::of(const LockCounters& c) {
  LockStats s;
  uint64_t wc = c.wait_count.load(std::memory_order_relaxed);
  uint64_t hc = c.hold_count.load(std::memory_order_relaxed);
  s.acquisitions = wc;
  if (wc != 0) s.wait_avg_ms = ms(c.wait_total_ns.load(std::memory_order_relaxed)) / wc;
  s.wait_max_ms = ms(c.wait_max_ns.load(std::memory_order_relaxed));
  if (hc != 0) s.hold_avg_ms = ms(c.hold_total_ns.load(std::memory_order_relaxed)) / hc;
  s.hold_max_ms = ms(c.hold_max_ns.load(std::memory_order_relaxed));
  return s;
}

}  // namespace quorvane::coordinator
