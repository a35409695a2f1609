#include "coordinator/serve/bg_tasks.h"

#include <spdlog/spdlog.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvane::coordinator {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

struct LoopArgs {
  std::string_view name;
  std::chrono::steady_clock::duration period;
  ShutdownReceiver shutdown;
  std::shared_ptr<PanicCounters> counters;
  TickFactory tick;
};

asio::awaitable<void> run_loop(std::shared_ptr<LoopArgs> a) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    asio::steady_timer timer(ex, a->period);
    auto won = co_await (timer.async_wait(asio::use_awaitable) || a->shutdown.changed());
    if (won.index() == 1) co_return;
    co_await a->counters->supervise(a->name, a->tick());
  }
}

}  // namespace

// Not a coroutine itself: the loop's inputs go into one named handle first,
// so the coroutine never takes a class-type temporary as a parameter.
asio::awaitable<void> periodic_loop(std::string_view name,
                                    std::chrono::steady_clock::duration period,
                                    ShutdownReceiver shutdown,
                                    std::shared_ptr<PanicCounters> counters, TickFactory tick) {
  auto args = std::make_shared<LoopArgs>(
      LoopArgs{name, period, std::move(shutdown), std::move(counters), std::move(tick)});
  return run_loop(std::move(args));
}

namespace {

asio::awaitable<void> say_unbuilt_once(std::string_view name,
                                       std::shared_ptr<std::atomic<bool>> said) {
  if (!said->exchange(true)) {
    spdlog::debug("background loop {}: its work is not part of this build; it does nothing", name);
  }
  co_return;
}

}  // namespace

TickFactory unbuilt_tick(std::string_view name) {
  auto said = std::make_shared<std::atomic<bool>>(false);
  return [name, said] { return say_unbuilt_once(name, said); };
}

struct BgTasks::Task {
  explicit Task(asio::any_io_executor ex, std::string_view n) : strand(std::move(ex)), name(n) {}
  // The caller's executor (already serialised where it matters).
  asio::any_io_executor strand;
  std::string_view name;
  asio::cancellation_signal signal;
  std::atomic<bool> done{false};
};

BgTasks::~BgTasks() { abort_all(); }

void BgTasks::spawn(asio::any_io_executor ex, std::string_view name, asio::awaitable<void> work) {
  auto t = std::make_shared<Task>(ex, name);
  tasks_.push_back(t);
  asio::co_spawn(t->strand, std::move(work),
                 asio::bind_cancellation_slot(t->signal.slot(), [t](std::exception_ptr) {
                   // A task ends by returning or by its cancellation.
                   t->done.store(true);
                 }));
}

asio::awaitable<bool> BgTasks::wait_all(std::chrono::steady_clock::duration limit) const {
  auto ex = co_await asio::this_coro::executor;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (running() > 0) {
    if (std::chrono::steady_clock::now() >= end) co_return false;
    asio::steady_timer t(ex, std::chrono::milliseconds(10));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return true;
}

void BgTasks::abort_all() {
  for (auto& t : tasks_) {
    if (t->done.load()) continue;
    asio::post(t->strand, [t] {
      if (!t->done.load()) t->signal.emit(asio::cancellation_type::terminal);
    });
  }
}

asio::awaitable<void> BgTasks::abort_and_await() {
  abort_all();
  auto ex = co_await asio::this_coro::executor;
  while (running() > 0) {
    asio::steady_timer t(ex, std::chrono::milliseconds(10));
    co_await t.async_wait(asio::use_awaitable);
  }
}

std::vector<std::string_view> BgTasks::names() const {
  std::vector<std::string_view> out;
  for (auto& t : tasks_) out.push_back(t->name);
  return out;
}

size_t BgTasks::running() const {
  size_t n = 0;
  for (auto& t : tasks_) n += t->done.load() ? 0 : 1;
  return n;
}

}  // namespace quorvane::coordinator
