// The timing and routing part of an in-flight inference request, the request
// trace it becomes, and the little-endian token words sent to nodes.
//
//   auto bytes = tokens_to_le({1, 256});   // 01 00 00 00 00 01 00 00
//   auto ids = le_to_tokens(bytes);        // {1, 256}; a 1-3 byte tail is ignored
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/ids.h"

namespace quorvane::coordinator {

using MonoTime = std::chrono::steady_clock::time_point;

std::vector<uint8_t> tokens_to_le(const std::vector<uint32_t>& ids);
std::vector<uint32_t> le_to_tokens(const std::vector<uint8_t>& bytes);

// How a request's frames travelled (the trace's optional `route_mode`).
enum class RequestRouteMode : uint8_t { kCoordinator, kDirect, kRelayed, kMixedFallback };

struct RouteCounters {
  uint32_t coordinator_hops = 0;
  uint32_t direct_hops = 0;
  uint32_t relay_hops = 0;
  uint32_t fallback_hops = 0;
};

// Absent when no hop was counted.
std::optional<RequestRouteMode> route_mode_of(const RouteCounters& c);

struct StageOffset {
  uint32_t stage = 0;
  uint64_t at_us = 0;
};

struct RequestTrace {
  protocol::RequestId request_id;
  protocol::JobId job_id;
  uint64_t total_us = 0;
  std::optional<uint64_t> ttft_us;
  uint32_t prompt_tokens = 0;
  uint8_t outcome = 0;  // 0 ok, 1 cancelled, 2 node_dropped, 3 rejected, 4 aborted
  std::optional<RequestRouteMode> route_mode;
  std::vector<StageOffset> prefill_stage_offsets_us;
};

// Whole microseconds from `from` to `to`; 0 when `to` is earlier.
uint64_t micros_between(MonoTime from, MonoTime to);

// The timing of one request as the trace reads it.
struct InferTiming {
  MonoTime started = std::chrono::steady_clock::now();
  std::optional<MonoTime> first_token_at;
  std::optional<MonoTime> ended_at;
  std::vector<std::pair<uint32_t, MonoTime>> prefill_stage_offsets;
  RouteCounters route;
  uint32_t prompt_tokens = 0;

  // `now` stands for the end of a request that has not ended.
  RequestTrace to_request_trace(const protocol::RequestId& request, const protocol::JobId& job,
                                uint8_t outcome, MonoTime now) const;
};

}  // namespace quorvane::coordinator
