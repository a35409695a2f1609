// StopFanout: hands the coordinator's one stop to every open connection.
// One watcher task waits for the stop; connections subscribe a callback for
// as long as they are open and unsubscribe when they end, so nothing is kept
// per connection once it has closed.
//
//   StopFanout fanout(ex, tasks.signal());
//   auto sub = fanout.subscribe([fd] { ::shutdown(fd, SHUT_RDWR); });
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "coordinator/persist/serve_tasks.h"

namespace quorvane::coordinator {

class StopFanout {
  struct Shared {
    std::mutex mu;
    bool fired = false;
    uint64_t next = 0;
    std::map<uint64_t, std::function<void()>> subscribers;
    void fire();
  };

 public:
  // Ends its subscription when destroyed.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& o) noexcept = default;
    Subscription& operator=(Subscription&& o) noexcept;
    ~Subscription();

   private:
    friend class StopFanout;
    Subscription(std::shared_ptr<Shared> s, uint64_t id) : s_(std::move(s)), id_(id) {}
    std::shared_ptr<Shared> s_;
    uint64_t id_ = 0;
  };

  StopFanout(boost::asio::any_io_executor ex, StopSignal stop);

  // Runs `on_stop` once when the stop fires, at once when it already has.
  // It may run on any thread, must not subscribe, and must not wait.
  Subscription subscribe(std::function<void()> on_stop);
  size_t subscribers() const;

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace quorvane::coordinator
