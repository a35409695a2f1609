#include "node/host/power_events.h"

#include <pthread.h>
#include <spdlog/spdlog.h>
#include <systemd/sd-bus.h>

#include <boost/asio/this_coro.hpp>
#include <cstring>

namespace quorvane::node {

namespace asio = boost::asio;

namespace {
// Waits until cancelled.
asio::awaitable<void> wait_forever(WakeSignal& never) {
  for (;;) {
    co_await never.wait(never.arm());
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}
}  // namespace

asio::awaitable<void> NoPowerEvents::will_sleep() { return wait_forever(never_); }
asio::awaitable<void> NoPowerEvents::resumed() { return wait_forever(never_); }

namespace {

int on_prepare_for_sleep(sd_bus_message* m, void* userdata, sd_bus_error*) {
  int going = 0;
  if (sd_bus_message_read(m, "b", &going) < 0) return 0;
  static_cast<LogindPower*>(userdata)->deliver(going != 0);
  return 0;
}

}  // namespace

LogindPower::~LogindPower() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void LogindPower::deliver(bool going_to_sleep) {
  if (going_to_sleep) {
    sleeps_.fetch_add(1);
    sleep_signal_.wake_all();
  } else {
    wakes_.fetch_add(1);
    wake_signal_.wake_all();
  }
}

bool LogindPower::start() {
  std::call_once(started_, [this] {
    sd_bus* bus = nullptr;
    int r;
    if (address_) {
      r = sd_bus_new(&bus);
      if (r >= 0) r = sd_bus_set_address(bus, address_->c_str());
      if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
      if (r >= 0) r = sd_bus_start(bus);
    } else {
      r = sd_bus_open_system(&bus);
    }
    if (r >= 0) {
      r = sd_bus_match_signal(bus, nullptr, "org.freedesktop.login1", "/org/freedesktop/login1",
                              "org.freedesktop.login1.Manager", "PrepareForSleep",
                              on_prepare_for_sleep, this);
    }
    if (r < 0) {
      spdlog::warn("sleep notifications unavailable: no sleep or wake will be seen error={}",
                   std::string(strerror(-r)));
      if (bus) sd_bus_flush_close_unref(bus);
      return;
    }
    // The match is installed once the bus has processed it.
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    listening_ = true;
    thread_ = std::thread([this, bus] { run(bus); });
  });
  return listening_;
}

void LogindPower::run(sd_bus* bus) {
  pthread_setname_np(pthread_self(), "quorvane-sleep-notify");
  while (!stop_) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    if (sd_bus_wait(bus, 100'000) < 0) break;
  }
  sd_bus_flush_close_unref(bus);
}

asio::awaitable<void> LogindPower::wait_for(WakeSignal& s, const std::atomic<uint64_t>& count) {
  start();
  uint64_t seen = count.load();
  for (;;) {
    uint64_t gen = s.arm();
    if (count.load() != seen) co_return;
    co_await s.wait(gen);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

asio::awaitable<void> LogindPower::will_sleep() { return wait_for(sleep_signal_, sleeps_); }
asio::awaitable<void> LogindPower::resumed() { return wait_for(wake_signal_, wakes_); }

}  // namespace quorvane::node
