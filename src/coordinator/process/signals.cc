#include "coordinator/process/signals.h"

#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <vector>

#include "coordinator/process/artifact_builds.h"

namespace quorvane::coordinator {

namespace asio = boost::asio;
using Waiter = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

namespace internal {

// The single-value stop channel: receivers see the latest value and are
// woken when it changes.
struct SignalStopState {
  mutable std::mutex mu;  // held for one read or update, never across a wait
  bool value = false;
  size_t receivers = 0;
  std::vector<std::weak_ptr<Waiter>> waiters;

  // Step 7 of the watcher: publishes true only while a receiver exists.
  void publish() {
    std::vector<std::weak_ptr<Waiter>> wake;
    {
      std::lock_guard lock(mu);
      if (receivers == 0) return;
      value = true;
      wake.swap(waiters);
    }
    for (auto& w : wake) {
      if (auto ch = w.lock()) ch->try_send(boost::system::error_code());
    }
  }
  bool read() const {
    std::lock_guard lock(mu);
    return value;
  }
};

}  // namespace internal

StopReceiver::StopReceiver(std::shared_ptr<internal::SignalStopState> s) : state_(std::move(s)) {
  std::lock_guard lock(state_->mu);
  ++state_->receivers;
}

StopReceiver::StopReceiver(StopReceiver&& other) noexcept : state_(std::move(other.state_)) {}

StopReceiver& StopReceiver::operator=(StopReceiver&& other) noexcept {
  if (this != &other) {
    StopReceiver gone(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

StopReceiver::~StopReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  --state_->receivers;
}

StopReceiver StopReceiver::clone() const { return StopReceiver(state_); }

bool StopReceiver::stopped() const { return state_->read(); }

namespace {

const char* name_of(int signo) { return signo == SIGTERM ? "SIGTERM" : "SIGINT"; }

// One signal's stream: absent when its handler could not be installed.
std::optional<std::shared_ptr<asio::signal_set>> register_signal(asio::any_io_executor ex,
                                                                 int signo) {
  auto set = std::make_shared<asio::signal_set>(ex);
  boost::system::error_code ec;
  set->add(signo, ec);
  if (ec) {
    spdlog::warn(
        "could not install a signal handler — that signal keeps its default action signal={} "
        "error={}",
        name_of(signo), ec.message());
    return std::nullopt;
  }
  return set;
}

struct Watcher {
  std::shared_ptr<std::atomic<bool>> armed;
  std::shared_ptr<internal::SignalStopState> stop;

  // Steps 3 to 7 for one delivery; runs on the watcher's strand.
  void on_signal(int signo) {
    bool sigterm = signo == SIGTERM;
    if (!armed->load(std::memory_order_seq_cst)) abort_builds_and_die(sigterm);
    if (stop->read()) abort_builds_and_die(sigterm);
    spdlog::info("shutting down signal={}", name_of(signo));
    stop->publish();
  }
};

asio::awaitable<void> watch(std::shared_ptr<Watcher> w, std::shared_ptr<asio::signal_set> set) {
  for (;;) {
    auto [ec, signo] = co_await set->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the runtime is going away
    w->on_signal(signo);
  }
}

}  // namespace

Signals Signals::install(asio::any_io_executor ex) {
  auto state = std::make_shared<internal::SignalStopState>();
  auto armed = std::make_shared<std::atomic<bool>>(false);
  auto strand = asio::make_strand(ex);
  auto watcher = std::make_shared<Watcher>(Watcher{armed, state});
  // Both streams deliver on one strand, so deliveries are handled one at a
  // time; with both handlers missing nothing is watched and no stop comes.
  for (int signo : {SIGINT, SIGTERM}) {
    if (auto set = register_signal(strand, signo)) {
      asio::co_spawn(strand, watch(watcher, std::move(*set)), asio::detached);
    }
  }
  return Signals{std::move(armed), StopReceiver(std::move(state))};
}

asio::awaitable<void> Signals::shutdown(StopReceiver rx) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> ch;
  {
    std::lock_guard lock(rx.state_->mu);
    if (rx.state_->value) co_return;
    ch = std::make_shared<Waiter>(ex, 1);
    rx.state_->waiters.push_back(ch);
  }
  co_await ch->async_receive(asio::use_awaitable);
}

void abort_builds_and_die(bool sigterm) {
  int signo = sigterm ? SIGTERM : SIGINT;
  size_t builds = abort_in_flight_artifact_builds();
  if (builds > 0) {
    spdlog::warn(
        "interrupted mid serve-artifact build — removed its staging files and build lock "
        "signal={} builds={}",
        name_of(signo), builds);
  }
  spdlog::default_logger()->flush();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signo, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signo);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(signo);
  _exit(128 + signo);
}

}  // namespace quorvane::coordinator
