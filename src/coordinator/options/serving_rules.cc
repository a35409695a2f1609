#include "coordinator/options/serving_rules.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace quorvane::coordinator {
namespace {

constexpr uint64_t kChunkTokens = 512;
constexpr Duration kMax = Duration::max();

uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}
uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}
Duration sat_add(Duration a, Duration b) {
  Duration::rep r = 0;
  return __builtin_add_overflow(a.count(), b.count(), &r) ? kMax : Duration(r);
}
// `count` units of `unit_ns` nanoseconds, saturating.
Duration times(uint64_t count, uint64_t unit_ns) {
  const uint64_t ns = sat_mul(count, unit_ns);
  return ns > static_cast<uint64_t>(kMax.count()) ? kMax : Duration(static_cast<int64_t>(ns));
}

// A duration in the debug form of the reaper's messages ("45s", "1.5s").
std::string shown(Duration d) {
  const auto secs = std::chrono::duration<double>(d).count();
  return fmt::format("{}s", secs);
}

}  // namespace

std::expected<void, ServingTimeoutsInvalid> validate(const ServingTimeouts& t) {
  const auto zero = [](const char* field) {
    ServingTimeoutsInvalid e;
    e.field = field;
    return std::unexpected(e);
  };
  if (t.first_token_base.count() == 0) return zero("first_token_base");
  if (t.prefill_ms_per_token == 0) return zero("prefill_ms_per_token");
  if (t.decode_ms_per_token == 0) return zero("decode_ms_per_token");
  if (t.stream_idle && t.stream_idle->count() == 0) return zero("stream_idle");
  if (t.stream_idle) {
    const uint64_t floor_ms = kChunkTokens * t.prefill_ms_per_token + t.decode_ms_per_token;
    const uint64_t idle_ms = sat_mul(static_cast<uint64_t>(t.stream_idle->count()), 1000);
    if (idle_ms < floor_ms) {
      ServingTimeoutsInvalid e;
      e.kind = ServingTimeoutsInvalid::Kind::kIdleBelowOneChunk;
      e.idle_ms = idle_ms;
      e.floor_ms = floor_ms;
      e.chunk_tokens = kChunkTokens;
      return std::unexpected(e);
    }
  }
  return {};
}

std::expected<void, std::string> validate(const ReaperConfig& r) {
  using namespace std::chrono_literals;
  constexpr auto kStaleAfter = 15s;
  if (r.tick.count() == 0) {
    return std::unexpected(std::string(
        "reaper.tick must be greater than zero (a zero tick busy-loops the reaper, re-locking "
        "the coordinator state every scheduler pass)"));
  }
  if (r.enabled && r.dead_after <= kStaleAfter) {
    return std::unexpected(fmt::format(
        "reaper.dead_after ({}) must be strictly greater than the display STALE_AFTER ({}) so a "
        "node is shown stale before it is evicted",
        shown(r.dead_after), shown(kStaleAfter)));
  }
  const Duration sum = sat_add(Duration(r.dead_after), Duration(r.tick));
  if (!r.enabled || sum >= 60s) {
    return std::unexpected(fmt::format(
        "reaper must be enabled with dead_after + tick ({}) under {} s, the least a driven load "
        "is held past a node's last beat (#3016)",
        shown(sum), 60));
  }
  return {};
}

std::pair<uint64_t, uint64_t> QueuedDecode::behind(std::span<const QueuedDecode> queued,
                                                   uint32_t rows) {
  const size_t r = std::max<uint32_t>(rows, 1);
  if (queued.size() < r) return {0, 0};
  const auto fill = [&](bool first) {
    std::vector<uint64_t> totals(r, 0);
    for (const QueuedDecode& q : queued) {
      const uint64_t tokens = first && q.excluded_from_first_token ? 0 : q.remaining_tokens;
      auto smallest = std::min_element(totals.begin(), totals.end());
      *smallest = sat_add(*smallest, tokens);
    }
    return *std::min_element(totals.begin(), totals.end());
  };
  return {fill(true), fill(false)};
}

Bounds bounds(const ServingTimeouts& t, const BoundsInput& in) {
  const uint64_t n = sat_add(uint64_t{in.prompt_tokens}, in.queued_prompt_tokens);
  const uint64_t ms = 1000000;
  const uint64_t decode_ns = sat_mul(t.decode_ms_per_token, ms);
  Duration f = sat_add(Duration(t.first_token_base), times(n, sat_mul(t.prefill_ms_per_token, ms)));
  f = sat_add(f, times(sat_mul(n, n), t.prefill_ns_per_token_squared));
  const Duration first = sat_add(f, times(in.behind_first, decode_ns));
  const Duration total = std::max(
      in.floor, sat_add(f, times(sat_add(in.behind_total, in.max_output_tokens), decode_ns)));
  const Duration after_first =
      in.streams ? first : sat_add(first, times(in.max_output_tokens, decode_ns));
  Duration idle;
  if (t.stream_idle) {
    idle = *t.stream_idle;
  } else {
    const uint64_t idle_ms = kChunkTokens * t.prefill_ms_per_token + t.decode_ms_per_token;
    idle = std::chrono::seconds((idle_ms + 999) / 1000);
  }
  return {first, total, std::max({in.floor, after_first, idle})};
}

uint32_t serving_lane_rows(bool batching, uint32_t configured_rows,
                           std::span<const std::optional<uint32_t>> stage_capacities) {
  const uint32_t w = batching && configured_rows != 0 ? configured_rows : 1;
  if (stage_capacities.empty()) return 1;
  if (stage_capacities.size() == 1) {
    const auto& cap = stage_capacities.front();
    if (!cap) return w;
    if (*cap == 0) return 1;
    return std::min(*cap, w);
  }
  uint32_t rows = std::numeric_limits<uint32_t>::max();
  for (const auto& cap : stage_capacities) {
    rows = std::min(rows, !cap || *cap == 0 ? 1u : std::min(*cap, w));
  }
  return rows;
}

std::pair<bool, uint32_t> chunk_read_units(uint64_t memory_bytes, uint64_t len, uint64_t overhead) {
  uint64_t sum = 0;
  if (__builtin_add_overflow(len, 46, &sum) || __builtin_add_overflow(sum, overhead, &sum) ||
      sum > std::numeric_limits<uint64_t>::max() - 1023) {
    return {false, 0};
  }
  const uint64_t units = (sum + 1023) / 1024;
  if (units > std::numeric_limits<uint32_t>::max()) return {false, 0};
  return {units <= memory_bytes / 1024, static_cast<uint32_t>(units)};
}

LaneWait::Verdict LaneWait::look(Clock::time_point now, std::optional<Mark> progress,
                                 bool retry_ok) {
  woken_ = false;
  bool moved = false;
  if (progress && *progress > best_) {
    best_ = *progress;
    last_progress_ = now;
    moved = true;
  }
  const Duration since_start = now > started_ ? now - started_ : Duration::zero();
  const bool early = since_start < window_;
  if (early && !moved && patient_ && retry_ok) return Verdict::kRetryNow;
  if (now - last_progress_ >= stall_) return Verdict::kStalled;
  return early ? Verdict::kEarly : Verdict::kLate;
}

LaneWait::Clock::time_point LaneWait::next_look(Clock::time_point now) const {
  using namespace std::chrono_literals;
  if (woken_) return now;
  int64_t parts = 4;
  if (patient_) {
    const int64_t fives = (stall_.count() + Duration(5s).count() - 1) / Duration(5s).count();
    parts = std::max<int64_t>(4, fives);
  }
  const Duration part = std::max<Duration>(stall_ / parts, Duration(1ms));
  const Duration elapsed = now > last_progress_ ? now - last_progress_ : Duration::zero();
  const int64_t k = elapsed / part;
  Duration::rep offset = 0;
  if (__builtin_mul_overflow(k + 1, part.count(), &offset)) return now;
  const auto base = last_progress_.time_since_epoch().count();
  Duration::rep at = 0;
  if (__builtin_add_overflow(base, offset, &at)) return now;
  return Clock::time_point(Clock::duration(at));
}

}  // namespace quorvane::coordinator
