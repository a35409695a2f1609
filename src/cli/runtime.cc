#include "cli/runtime.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <future>

#include "home/panic_hook.h"

namespace quorvane::cli {
namespace asio = boost::asio;

namespace {
std::atomic<asio::thread_pool*> current_pool{nullptr};

unsigned cores() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}
}  // namespace

asio::thread_pool& blocking_pool() {
  asio::thread_pool* p = current_pool.load();
  if (p == nullptr) throw std::logic_error("no runtime is running");
  return *p;
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : io_(static_cast<int>(workers == 0 ? cores() : workers)),
      blocking_(blocking_threads == 0 ? 16 : blocking_threads) {
  current_pool.store(&blocking_);
}

Runtime::~Runtime() {
  if (!stopped_) shutdown_within(std::chrono::milliseconds::max());
  if (!abandoned_) blocking_.join();
  asio::thread_pool* self = &blocking_;
  current_pool.compare_exchange_strong(self, nullptr);
}

Result Runtime::block_on(asio::awaitable<Result> task) {
  auto guard = asio::make_work_guard(io_);
  const unsigned n = workers_.empty() ? cores() : 0;
  for (unsigned i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      home::set_current_thread_name("qv-worker");
      io_.run();
    });
  }
  std::promise<Result> done;
  auto fut = done.get_future();
  // The verb's task and everything it creates from its executor run on one
  // strand, so its sockets and their timers never race across workers.
  asio::co_spawn(asio::make_strand(io_), std::move(task), [&done](std::exception_ptr e, Result r) {
    if (e) {
      home::write_withheld(home::payload_of(e));
      done.set_value(std::unexpected(Error("the verb's task panicked")));
    } else {
      done.set_value(std::move(r));
    }
  });
  Result r = fut.get();
  guard.reset();
  return r;
}

bool Runtime::shutdown_within(std::chrono::milliseconds limit) {
  stopped_ = true;
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  if (limit == std::chrono::milliseconds::max()) return true;
  // Blocking work gets `limit`; past it the pool is abandoned.
  auto waiter = std::async(std::launch::async, [this] { blocking_.wait(); });
  if (waiter.wait_for(limit) == std::future_status::ready) return true;
  abandoned_ = true;
  new std::future<void>(std::move(waiter));  // never joined: the process is ending
  return false;
}

}  // namespace quorvane::cli
