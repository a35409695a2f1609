#include "node/session/drains.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "node/runtime/runtime_log.h"
#include "node/runtime/status.h"

namespace quorvane::node {

namespace asio = boost::asio;
namespace msg = protocol::msg;
using namespace asio::experimental::awaitable_operators;

namespace {

void queue_enter_drain(Transport& out, protocol::DrainReason reason,
                       std::optional<std::string> hash) {
  // A closed link drops the notice; the drain goes on regardless.
  (void)out.send(msg::EnterDrain{protocol::EnterDrain{reason, std::move(hash)}});
}

}  // namespace

asio::awaitable<void> announce_drain(std::optional<std::string> target_binary_hash,
                                     RuntimeClock& clock, Transport& out, OnceSignal& safe_to_exit,
                                     protocol::DrainReason reason) {
  status::set_state(NodeRunState::kDraining);
  queue_enter_drain(out, reason, std::move(target_binary_hash));
  auto r = co_await (safe_to_exit.wait() || clock.sleep(kDrainGrace));
  if (r.index() == 0) {
    runtime_log().info("coordinator confirmed drain (SafeToExit) — exiting");
  } else {
    runtime_log().info("drain grace elapsed — exiting");
  }
}

asio::awaitable<void> await_graceful_drain(RuntimeClock& clock, Transport& out,
                                           OnceSignal& safe_to_exit) {
  co_await await_shutdown_signal();
  runtime_log().info("shutdown signal — announcing graceful drain to the coordinator (#856)");
  co_await announce_drain(std::nullopt, clock, out, safe_to_exit,
                          protocol::DrainReason::kOperatorShutdown);
}

asio::awaitable<void> await_suspend_drain(RuntimeClock& clock, PowerEvents& power, Transport& out) {
  co_await power.will_sleep();
  runtime_log().info("OS will-sleep — announcing suspend drain to the coordinator (#856)");
  status::set_state(NodeRunState::kDraining);
  queue_enter_drain(out, protocol::DrainReason::kSuspend, std::nullopt);
  auto r = co_await (power.resumed() || clock.sleep(kSuspendDrainTimeout));
  if (r.index() == 0) runtime_log().info("OS resumed after a drain for sleep — rejoining");
}

asio::awaitable<void> await_wake_from_suspend(RuntimeClock& clock) {
  auto w0 = clock.now_wall();
  auto m0 = clock.now_monotonic();
  for (;;) {
    co_await clock.sleep(kWakeTick);
    auto w1 = clock.now_wall();
    auto m1 = clock.now_monotonic();
    auto wall = std::max(w1 - w0, RuntimeClock::Duration::zero());
    auto mono = std::max(m1 - m0, RuntimeClock::Duration::zero());
    if (wall > mono) {
      auto gap = std::chrono::duration_cast<std::chrono::seconds>(wall - mono).count();
      if (gap >= kWakeGapSecs) {
        runtime_log().warn(
            "resumed from suspend — invalidating session to re-attest and rejoin gap_secs={}", gap);
        co_return;
      }
    }
    w0 = w1;
    m0 = m1;
  }
}

void install_lifecycle_watchers(NodeHooks& hooks, std::shared_ptr<RuntimeClock> clock,
                                std::shared_ptr<OnceSignal> safe_to_exit) {
  // Each watcher's hook outlives the wait it starts (the hooks live for the
  // whole run), so the waits borrow the clock and the notification.
  hooks.graceful_drain = [clock, safe_to_exit](Transport& t) {
    return await_graceful_drain(*clock, t, *safe_to_exit);
  };
  hooks.suspend_drain = [clock](PowerEvents& p, Transport& t) {
    return await_suspend_drain(*clock, p, t);
  };
  hooks.wake_from_suspend = [clock](Transport&) { return await_wake_from_suspend(*clock); };
}

}  // namespace quorvane::node
