#include "node/host/thermal.h"

#include <spdlog/spdlog.h>

#include "platform/host_facts.h"
#include "wire/wire.h"

namespace quorvane::node {

protocol::ThermalState thermal_state_of(std::optional<int64_t> mc) {
  using T = protocol::ThermalState;
  if (!mc || *mc < 70'000) return T::kNominal;
  if (*mc < 85'000) return T::kWarm;
  if (*mc < 95'000) return T::kHot;
  return T::kThrottling;
}

protocol::ThermalState ThermalSampler::current() {
  std::lock_guard g(mu_);
  auto now = now_();
  if (at_ && (now < *at_ || now - *at_ < std::chrono::seconds(5))) return state_;
  auto next = thermal_state_of(read_());
  if (!at_ || next != state_) {
    auto name = [](protocol::ThermalState s) { return wire::to_json(s); };
    if (at_) {
      spdlog::info("thermal state thermal={} previous={}", name(next), name(state_));
    } else {
      spdlog::info("thermal state thermal={}", name(next));
    }
  }
  at_ = now;
  state_ = next;
  return state_;
}

namespace thermal {
protocol::ThermalState current() {
  static ThermalSampler sampler([] { return platform::hottest_thermal_zone(); },
                                [] { return std::chrono::steady_clock::now(); });
  return sampler.current();
}
}  // namespace thermal

}  // namespace quorvane::node
