// serve_state: runs one built coordinator from its first boot load to its
// last flush. It calls the ready hook, boots (the durable loads and the
// boot reconciliation), starts every background loop in its fixed order,
// finishes the warm-up gate and runs the node plane on the listeners, then
// waits for the stop future or a listener's end, and drains: the draining
// notice, the loops stopped (at most 5 s), the listeners aborted, the final
// durable flush, the tasks still running aborted, the contained faults
// reported.
//
//   auto r = co_await serve_state(state, std::move(gate), hook, std::move(stop),
//                                 ServeOptions{plane, counters});
//
// A final flush that fails makes the run fail: the state on disk is not
// what the coordinator held.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "coordinator/options/start_error.h"
#include "coordinator/serve/node_plane.h"
#include "coordinator/state/warmup.h"
#include "coordinator/supervise/panic_counters.h"

namespace quorvane::coordinator {

class CoordinatorState;

struct ServeOptions {
  std::shared_ptr<NodePlane> plane;
  std::shared_ptr<PanicCounters> counters;
  // How long the drain waits for the background tasks.
  std::chrono::steady_clock::duration drain_limit = std::chrono::seconds(5);
  // Called with the names of the background tasks once all have started
  // (a seam for tests).
  std::function<void(const std::vector<std::string_view>&)> on_started;
};

// A loop the serve loop starts, with its period.
struct LoopPlan {
  std::string_view name;
  std::chrono::steady_clock::duration period;
};

// The named periodic loops this configuration starts, in start order.
std::vector<LoopPlan> planned_loops(const CoordinatorState& state);

// The period of "consumed-nonce-sweep": the login-nonce lifetime, 60..3600 s.
std::chrono::seconds nonce_sweep_period(uint64_t nonce_ttl_secs);
// "hero-aggregate": QUORVANE_HERO_TICK_SECS, else 2 s.
std::chrono::seconds hero_tick_period();
// "obs-snapshot": QUORVANE_OBS_SNAPSHOT_MS, else (also for 0) 500 ms.
std::chrono::milliseconds obs_snapshot_interval();

boost::asio::awaitable<std::expected<void, StartError>> serve_state(
    std::shared_ptr<CoordinatorState> state, Warmup warmup, std::function<void()> ready,
    boost::asio::awaitable<void> stop, ServeOptions options);

}  // namespace quorvane::coordinator
