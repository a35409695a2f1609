#include "coordinator/process/unload_sender.h"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

namespace quorvane::coordinator {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;
using std::chrono::seconds;

asio::awaitable<void> SteadyUnloadClock::sleep_until(TimePoint t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

namespace {

constexpr milliseconds kInUsePause[] = {milliseconds(250), milliseconds(500), milliseconds(1000)};
constexpr milliseconds kForcedPause{1000};

asio::awaitable<void> pause(UnloadClock& clock, milliseconds d) {
  co_await clock.sleep_until(clock.now() + d);
}

}  // namespace

asio::awaitable<void> drive_unload(UnloadHost& host, UnloadClock& clock, UnloadOrder order) {
  uint32_t silent = 0;
  uint64_t in_use = 0;
  uint32_t forced = 0;
  bool force = false;
  const std::string job = order.job.to_string();
  for (;;) {
    // 1, 2: the node and the holder state, under the lock.
    UnloadAttempt attempt = co_await host.begin_attempt(order, force);
    if (!attempt.wanted || !attempt.node || !attempt.link) co_return;
    // 3: the deadline of this attempt.
    auto deadline = clock.now() + (silent < 3 ? seconds(10) : seconds(60));
    // 4: the slot is registered before the send, so an early answer waits.
    std::optional<protocol::UnloadOutcome> outcome;
    {
      std::unique_ptr<UnloadWait> wait = host.open_unload(*attempt.node, order);
      // 5: the send, bounded by the deadline.
      protocol::UnloadAdapter msg{order.job, order.adapter, order.fence, force};
      auto sent = co_await (attempt.link->send(std::move(msg)) || clock.sleep_until(deadline));
      bool answered_in_time = false;
      if (sent.index() == 0) {
        if (!std::get<0>(sent)) co_return;  // the node's link is closed
        // 6: the answer, bounded by the same deadline.
        auto got = co_await (wait->wait() || clock.sleep_until(deadline));
        if (got.index() == 0) {
          auto& answer = std::get<0>(got);
          if (!answer) co_return;  // the slot was closed without an answer
          outcome = std::move(*answer);
          answered_in_time = true;
        }
      }
      if (!answered_in_time) outcome.reset();
    }
    attempt = {};
    if (!outcome) {
      // 7: unanswered.
      ++silent;
      spdlog::info(
          "adapter unload unanswered: resent adapter={} job={} lane={} stage={} fence={} silent={}",
          order.adapter, job, order.lane, order.stage, order.fence, silent);
      if (silent >= kUnloadSilentLimit) {
        spdlog::warn(
            "adapter unload unanswered too long: stage excluded adapter={} job={} lane={} "
            "stage={} fence={} silent={}",
            order.adapter, job, order.lane, order.stage, order.fence, silent);
        co_await host.settle(order, /*excluded=*/true);
        co_return;
      }
      continue;
    }
    // 8: the outcome.
    if (std::holds_alternative<protocol::AdapterBytes>(*outcome)) {
      co_await host.settle(order, /*excluded=*/false);
      co_return;
    }
    if (std::holds_alternative<protocol::AdapterInUse>(*outcome)) {
      if (!force) {
        milliseconds wait_for = kInUsePause[std::min<uint64_t>(in_use, 2)];
        ++in_use;
        force = in_use > 2;
        host.count_in_use_retry();
        if (force) host.count_force();
        co_await pause(clock, wait_for);
        continue;
      }
      ++forced;
      if (forced > 2) {
        spdlog::error(
            "adapter unload wedged: a forced unload stays in use, stage excluded adapter={} "
            "job={} lane={} stage={} fence={} forced={}",
            order.adapter, job, order.lane, order.stage, order.fence, forced);
        co_await host.settle(order, /*excluded=*/true);
        co_return;
      }
      co_await pause(clock, kForcedPause);
      continue;
    }
    // Unsupported.
    if (!co_await host.stage_is_cuda(order)) {
      spdlog::error(
          "adapter unload unsupported by a non-CUDA stage: excluded adapter={} job={} lane={} "
          "stage={} fence={}",
          order.adapter, job, order.lane, order.stage, order.fence);
      co_await host.settle(order, /*excluded=*/true);
      co_return;
    }
    co_await host.mark_no_cold_load(order);
    spdlog::info(
        "adapter unload unsupported on CUDA: no cold load on this lane adapter={} job={} lane={} "
        "stage={}",
        order.adapter, job, order.lane, order.stage);
    co_await host.settle(order, /*excluded=*/false);
    co_return;
  }
}

asio::awaitable<void> run_unload(std::shared_ptr<PanicCounters> counters,
                                 std::shared_ptr<UnloadHost> host,
                                 std::shared_ptr<UnloadClock> clock, UnloadOrder order,
                                 UnloadSender guard) {
  // The guard lives in this frame: it is dropped however the task ends.
  UnloadSender held = std::move(guard);
  co_await counters->supervise(kUnloadTaskName, drive_unload(*host, *clock, order));
}

}  // namespace quorvane::coordinator
