// RelayMeter: running byte counts, by class, of the frames the coordinator's
// connection writers send. Copies share the counters; adding is two relaxed
// atomic additions and never fails.
//
//   RelayMeter meter;                     // all zero
//   meter.add_frame(RelayClass::kGradient, 4096);
//   meter.snapshot().gradient_bytes;      // 4096
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "transport/link_message.h"

namespace quorvane::transport {

struct RelayBytes {
  uint64_t total_bytes = 0;
  uint64_t infer_activation_bytes = 0;
  uint64_t infer_token_bytes = 0;
  uint64_t microbatch_bytes = 0;
  uint64_t gradient_bytes = 0;
  uint64_t other_bytes = 0;
  bool operator==(const RelayBytes&) const = default;
};

class RelayMeter {
 public:
  RelayMeter();

  // Adds `bytes` to the total and to the counter of `cls`.
  void add_frame(RelayClass cls, uint64_t bytes) const;
  // Each counter read with a relaxed load (not one consistent snapshot).
  RelayBytes snapshot() const;

 private:
  struct Inner {
    std::atomic<uint64_t> total{0};
    std::atomic<uint64_t> by_class[5]{};
  };
  std::shared_ptr<Inner> inner_;
};

}  // namespace quorvane::transport
