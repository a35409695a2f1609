// PanicCounters: how the coordinator's tasks survive a fault that escapes
// them (an exception thrown out of the work, `Panic` or any other). The fault
// is contained at the wrapper, counted under the task's fixed name, logged,
// and the process goes on. Nothing here restarts work: a periodic loop runs
// its next tick, a one-shot task reports the fault to its caller.
//
//   auto counters = std::make_shared<PanicCounters>();
//   co_await counters->supervise("expiry-sweep", sweep_once(state));   // never throws a fault
//   std::expected<View, Error> r =
//       co_await counters->run_detached("deploy", model, deploy(state, req));
//   if (r.error().find<TaskPanicked>()) ...                // contained fault
//   for (auto& [name, n] : counters->snapshot()) ...      // shutdown report
//
// A detached task runs on its own strand and goes on to its end when its
// caller stops waiting (the caller's wait is cancelled or dropped); its
// outcome is then discarded. `cancel_detached` (runtime shutdown) cancels the
// detached tasks still running; a caller still waiting gets `TaskCancelled`.
//
// Cancellation is not a fault: work that ends by throwing while its own
// cancellation state is set (the coordinator shutting down) is not counted;
// `supervise` lets it propagate and `run_detached` reports `TaskCancelled`.
#pragma once

#include <spdlog/spdlog.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coordinator/supervise/task_errors.h"

namespace quorvane::coordinator {

class PanicCounters : public std::enable_shared_from_this<PanicCounters> {
 public:
  PanicCounters() = default;
  PanicCounters(const PanicCounters&) = delete;
  PanicCounters& operator=(const PanicCounters&) = delete;

  // Adds one to the count of `name` and returns the new count.
  uint64_t record(std::string_view name);

  // Every name with a contained fault and its count, by name in byte order.
  std::vector<std::pair<std::string, uint64_t>> snapshot() const;

  // Runs `work` to its end on the calling coroutine. A fault escaping it is
  // contained: the work's frame is gone (its guards have run) before the
  // fault is counted and logged at error level, and `supervise` completes
  // as if the work had ended. `name` is static text.
  boost::asio::awaitable<void> supervise(std::string_view name, boost::asio::awaitable<void> work);

  // Starts `work` as a new task on its own strand of the caller's executor
  // and waits for its outcome: the work's value or its own error unchanged,
  // `E(TaskPanicked{name})` after a contained fault (counted, logged with
  // `subject`), or `E(TaskCancelled{name})` when the task ended without an
  // outcome. Abandoning the wait never cancels the task. Requires a handle
  // held by a shared_ptr.
  template <class T, class E>
  requires std::constructible_from<E, TaskPanicked> && std::constructible_from<E, TaskCancelled>
      boost::asio::awaitable<std::expected<T, E>> run_detached(
          std::string_view name, std::string subject,
          boost::asio::awaitable<std::expected<T, E>> work);

  // Cancels every detached task still running (terminal cancellation,
  // delivered on each task's strand). Used by the shutdown of the runtime.
  void cancel_detached();

  // Detached tasks started and not yet ended.
  size_t detached_running() const;

  // The shutdown report: when any task contained a fault this run, one
  // warning "long-lived tasks contained panics this run (H3) — investigate"
  // with `contained` = the (name, count) pairs. Returns whether it logged.
  bool report_at_shutdown() const;

 private:
  struct Detached {
    explicit Detached(boost::asio::any_io_executor ex) : strand(boost::asio::make_strand(ex)) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::cancellation_signal signal;
  };

  std::shared_ptr<Detached> enter_detached(boost::asio::any_io_executor ex);
  void leave_detached(const std::shared_ptr<Detached>& d);
  // The count and the error event of a contained fault of a detached task.
  void report_detached(std::string_view name, const std::string& subject);

  template <class T, class E>
  static boost::asio::awaitable<std::optional<std::expected<T, E>>> detached_body(
      std::shared_ptr<PanicCounters> self, std::string_view name, std::string subject,
      boost::asio::awaitable<std::expected<T, E>> work);

  mutable std::mutex mu_;
  std::map<std::string, uint64_t, std::less<>> counts_;
  mutable std::mutex detached_mu_;
  std::vector<std::shared_ptr<Detached>> detached_;
};

// True when the calling coroutine's cancellation state has been set.
boost::asio::awaitable<bool> this_task_cancelled();

template <class T, class E>
boost::asio::awaitable<std::optional<std::expected<T, E>>> PanicCounters::detached_body(
    std::shared_ptr<PanicCounters> self, std::string_view name, std::string subject,
    boost::asio::awaitable<std::expected<T, E>> work) {
  std::exception_ptr fault;
  try {
    // The work is moved into this frame's temporary and destroyed by the
    // time the handler runs, so its guards have released what they held.
    co_return co_await std::move(work);
  } catch (...) {
    fault = std::current_exception();
  }
  if (co_await this_task_cancelled()) std::rethrow_exception(fault);
  self->report_detached(name, subject);
  fault = nullptr;  // the payload is dropped unread
  std::expected<T, E> out = std::unexpected(E(TaskPanicked{name}));
  subject.clear();
  self.reset();
  co_return std::optional<std::expected<T, E>>(std::move(out));
}

template <class T, class E>
requires std::constructible_from<E, TaskPanicked> && std::constructible_from<E, TaskCancelled>
    boost::asio::awaitable<std::expected<T, E>> PanicCounters::run_detached(
        std::string_view name, std::string subject,
        boost::asio::awaitable<std::expected<T, E>> work) {
  namespace asio = boost::asio;
  using Outcome = std::optional<std::expected<T, E>>;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)>;
  auto ex = co_await asio::this_coro::executor;
  auto slot_for_result = std::make_shared<Channel>(ex, 1);
  std::shared_ptr<Detached> entry = enter_detached(ex);
  auto self = shared_from_this();
  asio::co_spawn(entry->strand,
                 detached_body<T, E>(self, name, std::move(subject), std::move(work)),
                 asio::bind_cancellation_slot(
                     entry->signal.slot(),
                     [self, entry, slot_for_result](std::exception_ptr e, Outcome out) mutable {
                       self->leave_detached(entry);
                       // A task that threw here was cancelled: no outcome.
                       if (e) out.reset();
                       slot_for_result->try_send(boost::system::error_code(), std::move(out));
                     }));
  // The wait alone is cancelled when the caller goes away; the task is not.
  Outcome out = co_await slot_for_result->async_receive(asio::use_awaitable);
  if (!out) co_return std::unexpected(E(TaskCancelled{name}));
  co_return std::move(*out);
}

}  // namespace quorvane::coordinator
