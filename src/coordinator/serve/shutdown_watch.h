// ShutdownWatch: the serve loop's one stop signal for its background tasks.
// The serve loop keeps the watch; every task holds a receiver and waits on
// `changed()`, which completes once the watch is set or dropped.
//
//   ShutdownWatch watch;
//   co_spawn(ex, loop(watch.subscribe()), detached);
//   watch.set();   // every receiver's changed() completes
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

namespace quorvane::coordinator {

class ShutdownReceiver {
 public:
  struct Shared;
  explicit ShutdownReceiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  // Completes when the watch was set or dropped (at once if it already
  // was). Cancellable.
  boost::asio::awaitable<void> changed() const;
  bool fired() const;

 private:
  std::shared_ptr<Shared> s_;
};

class ShutdownWatch {
 public:
  ShutdownWatch();
  ~ShutdownWatch();  // dropping the watch counts as a change
  ShutdownWatch(const ShutdownWatch&) = delete;
  ShutdownWatch& operator=(const ShutdownWatch&) = delete;

  ShutdownReceiver subscribe() const { return ShutdownReceiver(s_); }
  void set();

 private:
  std::shared_ptr<ShutdownReceiver::Shared> s_;
};

}  // namespace quorvane::coordinator
