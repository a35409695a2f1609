#include "transport/relay_meter.h"

namespace quorvane::transport {

RelayMeter::RelayMeter() : inner_(std::make_shared<Inner>()) {}

void RelayMeter::add_frame(RelayClass cls, uint64_t bytes) const {
  inner_->total.fetch_add(bytes, std::memory_order_relaxed);
  inner_->by_class[static_cast<size_t>(cls)].fetch_add(bytes, std::memory_order_relaxed);
}

RelayBytes RelayMeter::snapshot() const {
  auto load = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  const auto& c = inner_->by_class;
  return RelayBytes{load(inner_->total),
                    load(c[static_cast<size_t>(RelayClass::kInferActivation)]),
                    load(c[static_cast<size_t>(RelayClass::kInferToken)]),
                    load(c[static_cast<size_t>(RelayClass::kMicrobatch)]),
                    load(c[static_cast<size_t>(RelayClass::kGradient)]),
                    load(c[static_cast<size_t>(RelayClass::kOther)])};
}

}  // namespace quorvane::transport
