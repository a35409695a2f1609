#include "coordinator/persist/serve_tasks.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <vector>

#include "coordinator/persist/one_shot.h"
#include "coordinator/persist/persist_log.h"

namespace quorvane::coordinator {
namespace asio = boost::asio;

namespace internal {

struct StopState {
  std::mutex mu;
  bool fired = false;
  std::vector<std::shared_ptr<OneShot<Done>>> waiters;

  void fire() {
    std::vector<std::shared_ptr<OneShot<Done>>> wake;
    {
      std::lock_guard lock(mu);
      fired = true;
      wake.swap(waiters);
    }
    for (auto& w : wake) w->set(Done{});
  }
};

// One serve task: its abort signal (used on its own executor) and whether
// it ended.
struct TaskEntry {
  asio::any_io_executor ex;
  asio::cancellation_signal abort;
  bool ended = false;  // guarded by TaskSet::mu
};

struct TaskSet {
  std::mutex mu;
  bool taken = false;
  std::vector<std::shared_ptr<TaskEntry>> tasks;
  size_t running = 0;
  // Woken (cancelled) by the last task to end while a stop waits.
  std::shared_ptr<asio::steady_timer> waiter;
  asio::any_io_executor waiter_ex;

  void ended(const std::shared_ptr<TaskEntry>& e) {
    std::lock_guard lock(mu);
    e->ended = true;
    if (--running == 0 && waiter != nullptr) {
      asio::post(waiter_ex, [t = std::move(waiter)] { t->cancel(); });
      waiter.reset();
    }
  }
};

}  // namespace internal

asio::awaitable<void> StopSignal::fired() const {
  std::shared_ptr<OneShot<Done>> w;
  {
    std::lock_guard lock(s_->mu);
    if (s_->fired) co_return;
    w = std::make_shared<OneShot<Done>>();
    s_->waiters.push_back(w);
  }
  co_await w->wait();
}

bool StopSignal::is_fired() const {
  std::lock_guard lock(s_->mu);
  return s_->fired;
}

ServeTasks::ServeTasks()
    : stop_(std::make_shared<internal::StopState>()), set_(std::make_shared<internal::TaskSet>()) {}

StopSignal ServeTasks::signal() const { return StopSignal(stop_); }

bool ServeTasks::spawn(asio::any_io_executor ex, asio::awaitable<void> task) {
  auto entry = std::make_shared<internal::TaskEntry>();
  entry->ex = ex;
  {
    std::lock_guard lock(set_->mu);
    if (set_->taken) return false;
    set_->tasks.push_back(entry);
    ++set_->running;
  }
  asio::co_spawn(
      ex, std::move(task),
      asio::bind_cancellation_slot(entry->abort.slot(),
                                   [set = set_, entry](std::exception_ptr) { set->ended(entry); }));
  return true;
}

namespace {

// Waits until no serve task runs or `deadline` passes; true when none runs.
asio::awaitable<bool> wait_all_ended(internal::TaskSet& set,
                                     asio::steady_timer::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
  {
    std::lock_guard lock(set.mu);
    if (set.running == 0) co_return true;
    set.waiter = timer;
    set.waiter_ex = ex;
  }
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(set.mu);
  set.waiter.reset();
  co_return set.running == 0;
}

}  // namespace

asio::awaitable<StopCounts> ServeTasks::stop(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<internal::TaskEntry>> tasks;
  {
    std::lock_guard lock(set_->mu);
    stop_->fire();
    if (!set_->taken) {
      set_->taken = true;
      tasks = set_->tasks;
    }
  }
  if (tasks.empty()) co_return StopCounts{};
  const auto deadline = asio::steady_timer::clock_type::now() + limit;
  if (co_await wait_all_ended(*set_, deadline)) co_return StopCounts{tasks.size(), 0};

  std::vector<std::shared_ptr<internal::TaskEntry>> left;
  {
    std::lock_guard lock(set_->mu);
    for (auto& t : tasks) {
      if (!t->ended) left.push_back(t);
    }
  }
  const StopCounts counts{tasks.size() - left.size(), left.size()};
  persist_log().warn(
      "connection tasks did not stop in time: aborting the rest finished={} aborted={} "
      "timeout_ms={}",
      counts.finished, counts.aborted, limit.count());
  for (auto& t : left) {
    asio::post(t->ex, [t] { t->abort.emit(asio::cancellation_type::all); });
  }
  co_await wait_all_ended(*set_, asio::steady_timer::time_point::max());
  co_return counts;
}

asio::awaitable<StopCounts> stop_writers(ServeTasks& tasks, const WriteFence& fence,
                                         std::chrono::milliseconds limit) {
  const StopCounts counts = co_await tasks.stop(limit);
  co_await fence.close();
  persist_log().info(
      "connection tasks and batch workers stopped; state-base writes fenced off finished={} "
      "aborted={}",
      counts.finished, counts.aborted);
  co_return counts;
}

}  // namespace quorvane::coordinator
