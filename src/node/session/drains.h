// The node's planned stops: a drain tells the coordinator that the node is
// leaving (EnterDrain) and waits for its SafeToExit or a grace period; the
// sleep drain does the same when the machine is about to sleep and waits
// for the resume; the wake detector notices a sleep by the gap between the
// wall clock and the uptime clock.
//
//   auto safe = std::make_shared<OnceSignal>();
//   rt.connect_options.safe_to_exit = safe;
//   install_lifecycle_watchers(rt.hooks, rt.clock, safe);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "node/host/power_events.h"
#include "node/runtime/main_loop.h"
#include "node/runtime/runtime_clock.h"
#include "node/transport/transport.h"
#include "node/transport/watch.h"
#include "protocol/node_control.h"

namespace quorvane::node {

inline constexpr std::chrono::seconds kDrainGrace{5};
inline constexpr std::chrono::seconds kSuspendDrainTimeout{10};
inline constexpr std::chrono::seconds kWakeTick{5};
// A wall-clock lead of this many whole seconds or more means the machine slept.
inline constexpr int64_t kWakeGapSecs = 30;

// Marks the node draining, queues EnterDrain (dropped when the link is
// gone) and waits for the coordinator's SafeToExit or the grace period.
boost::asio::awaitable<void> announce_drain(std::optional<std::string> target_binary_hash,
                                            RuntimeClock& clock, Transport& out,
                                            OnceSignal& safe_to_exit, protocol::DrainReason reason);

// Waits for SIGINT or SIGTERM, then drains for an operator shutdown.
boost::asio::awaitable<void> await_graceful_drain(RuntimeClock& clock, Transport& out,
                                                  OnceSignal& safe_to_exit);

// Waits for the machine's will-sleep notice, drains for sleep, then waits
// for the resume or the time-out.
boost::asio::awaitable<void> await_suspend_drain(RuntimeClock& clock, PowerEvents& power,
                                                 Transport& out);

// Completes once the wall clock has run ahead of the uptime clock by the
// wake gap within one tick.
boost::asio::awaitable<void> await_wake_from_suspend(RuntimeClock& clock);

// Fills the main loop's drain, sleep and wake watchers.
void install_lifecycle_watchers(NodeHooks& hooks, std::shared_ptr<RuntimeClock> clock,
                                std::shared_ptr<OnceSignal> safe_to_exit);

}  // namespace quorvane::node
