// The rules the serving path computes from the configuration's sub-records on
// every request: the three deadlines of a request, the decode queue ahead of
// it, the rows a lane batches, the wait for a lane's progress and the budget
// of serving-chunk reads; and the validations of the timeouts and the reaper.
//
//   auto [first, total, stall] = bounds(config.serving_timeouts, {.prompt_tokens = 900, ...});
//   auto [ahead_first, ahead_total] = QueuedDecode::behind(queued, rows);
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "coordinator/options/config.h"
#include "coordinator/options/refusals.h"

namespace quorvane::coordinator {

using Duration = std::chrono::nanoseconds;

// Zero settings in field order, then an idle below one 512-token prefill
// chunk plus one decode step.
std::expected<void, ServingTimeoutsInvalid> validate(const ServingTimeouts& t);

// "reaper.tick must be greater than zero ...", the stale-display rule and
// the driven-load rule, in that order.
std::expected<void, std::string> validate(const ReaperConfig& r);

// One request already on a lane.
struct QueuedDecode {
  uint64_t remaining_tokens = 0;
  bool excluded_from_first_token = false;

  // The decode tokens a newcomer waits for before one of `rows` rows frees:
  // (for its first token, for its total). (0, 0) while a row is free.
  static std::pair<uint64_t, uint64_t> behind(std::span<const QueuedDecode> queued, uint32_t rows);
};

struct BoundsInput {
  uint32_t prompt_tokens = 0;
  uint64_t queued_prompt_tokens = 0;
  uint64_t behind_first = 0;  // the first result of `behind`
  uint64_t behind_total = 0;  // the second
  uint32_t max_output_tokens = 0;
  Duration floor{};
  bool streams = false;
};
struct Bounds {
  Duration first_token;
  Duration total;
  Duration stall;
};
// Every sum and product saturates at the largest duration.
Bounds bounds(const ServingTimeouts& t, const BoundsInput& in);

// The rows a lane batches: the configured rows (1 when batching is off or 0),
// limited by each stage's reported capacity.
uint32_t serving_lane_rows(bool batching, uint32_t configured_rows,
                           std::span<const std::optional<uint32_t>> stage_capacities);

// Whether a chunk read fits the memory budget, and its size in 1 KiB units.
std::pair<bool, uint32_t> chunk_read_units(uint64_t memory_bytes, uint64_t len, uint64_t overhead);

// A request's wait for progress on its lane; instants on the monotonic clock,
// passed in by the caller.
class LaneWait {
 public:
  using Clock = std::chrono::steady_clock;
  using Mark = std::pair<int64_t, uint32_t>;
  enum class Verdict : uint8_t { kEarly, kLate, kStalled, kRetryNow };

  LaneWait(Clock::time_point started, Duration stall, Duration window, Mark best, bool patient)
      : started_(started),
        stall_(stall),
        window_(window),
        best_(best),
        last_progress_(started),
        patient_(patient) {}

  Verdict look(Clock::time_point now, std::optional<Mark> progress, bool retry_ok);
  Clock::time_point next_look(Clock::time_point now) const;
  void wake() { woken_ = true; }

 private:
  Clock::time_point started_;
  Duration stall_, window_;
  Mark best_;
  Clock::time_point last_progress_;
  bool patient_;
  bool woken_ = false;
};

}  // namespace quorvane::coordinator
