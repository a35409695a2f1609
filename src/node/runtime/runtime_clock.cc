#include "node/runtime/runtime_clock.h"

#include <time.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvane::node {

namespace asio = boost::asio;
using namespace std::chrono;

namespace {

nanoseconds read_clock(clockid_t id) {
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) return nanoseconds(0);
  return seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
}

class AsioRuntimeClock final : public RuntimeClock {
 public:
  asio::awaitable<void> sleep(Duration d) override {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  Duration now_wall() const override {
    auto w = read_clock(CLOCK_REALTIME);
    return w.count() < 0 ? Duration(0) : w;
  }
  Duration now_monotonic() const override {
    // CLOCK_MONOTONIC stops while the machine is suspended on Linux.
    static const Duration start = read_clock(CLOCK_MONOTONIC);
    auto now = read_clock(CLOCK_MONOTONIC);
    return now < start ? Duration(0) : now - start;
  }
};

}  // namespace

std::shared_ptr<RuntimeClock> asio_runtime_clock() { return std::make_shared<AsioRuntimeClock>(); }

uint64_t unix_millis_now() {
  auto w = read_clock(CLOCK_REALTIME);
  if (w.count() < 0) return 0;
  return static_cast<uint64_t>(duration_cast<milliseconds>(w).count());
}

asio::awaitable<void> ManualRuntimeClock::sleep(Duration d) {
  Duration until;
  bool wait;
  {
    std::lock_guard g(mu_);
    sleeps_.push_back(d);
    wait = !auto_advance_;
    if (!wait) mono_ += d, wall_ += d;
    until = mono_ + d;
    if (wait) ++sleeping_;
  }
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  if (!wait) {
    // Yield once, so a sleep is a real suspension point.
    t.expires_after(Duration(0));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  // Poll the manual reading; the loop ends early when the wait is cancelled.
  struct Leave {
    ManualRuntimeClock* c;
    ~Leave() {
      std::lock_guard g(c->mu_);
      --c->sleeping_;
    }
  } leave{this};
  for (;;) {
    {
      std::lock_guard g(mu_);
      if (mono_ >= until) co_return;
    }
    t.expires_after(milliseconds(1));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

RuntimeClock::Duration ManualRuntimeClock::now_wall() const {
  std::lock_guard g(mu_);
  return wall_;
}
RuntimeClock::Duration ManualRuntimeClock::now_monotonic() const {
  std::lock_guard g(mu_);
  return mono_;
}
void ManualRuntimeClock::advance(Duration d) {
  std::lock_guard g(mu_);
  mono_ += d;
  wall_ += d;
}
void ManualRuntimeClock::set_auto_advance(bool on) {
  std::lock_guard g(mu_);
  auto_advance_ = on;
}
std::vector<RuntimeClock::Duration> ManualRuntimeClock::sleeps() const {
  std::lock_guard g(mu_);
  return sleeps_;
}
size_t ManualRuntimeClock::sleeping() const {
  std::lock_guard g(mu_);
  return sleeping_;
}

}  // namespace quorvane::node
