// The host's thermal state, sampled at most once every five seconds. Linux
// has no thermal-pressure level, so the hottest thermal zone stands in:
// below 70 °C nominal, below 85 °C warm, below 95 °C hot, otherwise
// throttling; no readable zone is nominal. A change is logged at info level
// ("thermal state" with `thermal` and `previous`).
//
//   protocol::ThermalState t = thermal::current();
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "protocol/vocab.h"

namespace quorvane::node {

class ThermalSampler {
 public:
  using Read = std::function<std::optional<int64_t>()>;  // millidegrees
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  ThermalSampler(Read read, Now now) : read_(std::move(read)), now_(std::move(now)) {}
  protocol::ThermalState current();

 private:
  std::mutex mu_;
  Read read_;
  Now now_;
  std::optional<std::chrono::steady_clock::time_point> at_;
  protocol::ThermalState state_ = protocol::ThermalState::kNominal;
};

// The state a zone temperature (millidegrees Celsius) stands for.
protocol::ThermalState thermal_state_of(std::optional<int64_t> millicelsius);

namespace thermal {
// The process-wide sampler over /sys/class/thermal.
protocol::ThermalState current();
}  // namespace thermal

}  // namespace quorvane::node
