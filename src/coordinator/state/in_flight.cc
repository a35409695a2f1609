#include "coordinator/state/in_flight.h"

namespace quorvane::coordinator {

std::vector<uint8_t> tokens_to_le(const std::vector<uint32_t>& ids) {
  std::vector<uint8_t> out;
  out.reserve(ids.size() * 4);
  for (uint32_t id : ids) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(id >> (8 * b)));
  }
  return out;
}

std::vector<uint32_t> le_to_tokens(const std::vector<uint8_t>& bytes) {
  std::vector<uint32_t> out;
  out.reserve(bytes.size() / 4);
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    out.push_back(uint32_t{bytes[i]} | uint32_t{bytes[i + 1]} << 8 | uint32_t{bytes[i + 2]} << 16 |
                  uint32_t{bytes[i + 3]} << 24);
  }
  return out;
}

std::optional<RequestRouteMode> route_mode_of(const RouteCounters& c) {
  if (c.coordinator_hops == 0 && c.direct_hops == 0 && c.relay_hops == 0 && c.fallback_hops == 0) {
    return std::nullopt;
  }
  if ((c.direct_hops != 0 && c.relay_hops != 0) || c.fallback_hops != 0 ||
      c.coordinator_hops != 0) {
    return RequestRouteMode::kMixedFallback;
  }
  return c.direct_hops != 0 ? RequestRouteMode::kDirect : RequestRouteMode::kRelayed;
}

uint64_t micros_between(MonoTime from, MonoTime to) {
  if (to <= from) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

RequestTrace InferTiming::to_request_trace(const protocol::RequestId& request,
                                           const protocol::JobId& job, uint8_t outcome,
                                           MonoTime now) const {
  RequestTrace t;
  t.request_id = request;
  t.job_id = job;
  t.total_us = micros_between(started, ended_at.value_or(now));
  if (first_token_at) t.ttft_us = micros_between(started, *first_token_at);
  t.prompt_tokens = prompt_tokens;
  t.outcome = outcome;
  t.route_mode = route_mode_of(route);
  for (const auto& [stage, at] : prefill_stage_offsets) {
    t.prefill_stage_offsets_us.push_back({stage, micros_between(started, at)});
  }
  return t;
}

}  // namespace quorvane::coordinator
