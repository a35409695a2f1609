// Sleep and wake notices of the host. PowerEvents is the source the node's
// drains and wake detector wait on; LogindPower delivers logind's
// PrepareForSleep signal (true: the machine is about to sleep; false: it
// has resumed), read over D-Bus by one thread, "quorvane-sleep-notify",
// started on first use. NoPowerEvents never reports anything.
//
//   auto power = std::make_shared<LogindPower>();   // the system bus
//   co_await power->will_sleep();                   // the next will-sleep notice
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "node/transport/wake_signal.h"

struct sd_bus;  // libsystemd

namespace quorvane::node {

class PowerEvents {
 public:
  virtual ~PowerEvents() = default;
  // Complete on the next will-sleep / resumed notice after the call began;
  // both honour per-operation cancellation.
  virtual boost::asio::awaitable<void> will_sleep() = 0;
  virtual boost::asio::awaitable<void> resumed() = 0;
};

class NoPowerEvents final : public PowerEvents {
 public:
  boost::asio::awaitable<void> will_sleep() override;
  boost::asio::awaitable<void> resumed() override;

 private:
  WakeSignal never_;
};

class LogindPower final : public PowerEvents {
 public:
  // `bus_address` names a bus ("unix:path=/run/x"); the system bus without one.
  explicit LogindPower(std::optional<std::string> bus_address = std::nullopt)
      : address_(std::move(bus_address)) {}
  ~LogindPower() override;
  LogindPower(const LogindPower&) = delete;
  LogindPower& operator=(const LogindPower&) = delete;

  boost::asio::awaitable<void> will_sleep() override;
  boost::asio::awaitable<void> resumed() override;

  // Starts the notification thread (once); true when it is listening. A bus
  // that cannot be reached is logged once and nothing is ever reported.
  bool start();
  // Notices delivered so far (for tests).
  uint64_t sleeps() const { return sleeps_.load(); }
  uint64_t wakes() const { return wakes_.load(); }

  // Called by the notification thread.
  void deliver(bool going_to_sleep);

 private:
  boost::asio::awaitable<void> wait_for(WakeSignal& s, const std::atomic<uint64_t>& count);
  void run(::sd_bus* bus);

  std::optional<std::string> address_;
  std::once_flag started_;
  std::atomic<bool> listening_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::atomic<uint64_t> sleeps_{0};
  std::atomic<uint64_t> wakes_{0};
  WakeSignal sleep_signal_;
  WakeSignal wake_signal_;
};

}  // namespace quorvane::node
