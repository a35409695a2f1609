// ClientLogMetrics: named scalar metrics of one training step that the
// client computed itself, reported to the coordinator. Binary: job (16),
// step (8), then a u32 count of (string, f32) pairs; 28 bytes with no pairs.
// A NaN value is refused by encoder and decoder; infinities pass.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/ids.h"
#include "wire/record.h"

namespace quorvane::protocol {

struct ClientLogMetrics {
  JobId job_id{JobId::from_bytes({})};
  // The optimizer step the metrics belong to.
  uint64_t step = 0;
  // Name and value, in the client's order.
  std::vector<std::pair<std::string, float>> metrics;

  static constexpr std::string_view kName = "ClientLogMetrics";
  static constexpr auto kFields = wire::fields(wire::field("job_id", &ClientLogMetrics::job_id),
                                               wire::field("step", &ClientLogMetrics::step),
                                               wire::field("metrics", &ClientLogMetrics::metrics));
  bool operator==(const ClientLogMetrics&) const = default;
};

}  // namespace quorvane::protocol
