// One lane's tenure in a running job, as the running-job state keeps it and
// the job's records read it when they choose what a resume may use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvane::coordinator {

struct LaneTenure {
  // The resume key the running job remembers for this lane.
  std::optional<std::string> key;
  // Resume objects of epochs before the tenure began are ignored.
  uint64_t epoch = 0;
  uint32_t stage = 0;
  uint32_t replica = 0;
  friend bool operator==(const LaneTenure&, const LaneTenure&) = default;
};

}  // namespace quorvane::coordinator
