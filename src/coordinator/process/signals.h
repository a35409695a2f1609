// Signals: how a process of this system hears SIGINT and SIGTERM. Until its
// holder arms it, either signal is fatal at once: in-flight serve-artifact
// builds are removed and the process dies by that very signal. Once armed,
// the first signal asks for an orderly stop (every `Signals::shutdown`
// completes) and a second one is fatal again.
//
//   Signals sig = Signals::install(ex);       // on the runtime
//   auto stop = Signals::shutdown(std::move(sig.stop));
//   StopReceiver second = sig.stop_receiver();  // e.g. kept by a start hook
//   sig.armed->store(true);                   // from here: orderly stop
//   co_await std::move(stop);                 // after "shutting down"
//
// The watcher runs as tasks of the runtime; nothing runs in the operating
// system's signal context. A signal whose handler cannot be installed keeps
// its default action (a warning says so).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

namespace quorvane::coordinator {

namespace internal {
struct SignalStopState;
}

// A receiver of the stop value. The watcher publishes a stop only while at
// least one receiver exists.
class StopReceiver {
 public:
  explicit StopReceiver(std::shared_ptr<internal::SignalStopState> s);
  StopReceiver(StopReceiver&& other) noexcept;
  StopReceiver& operator=(StopReceiver&& other) noexcept;
  StopReceiver(const StopReceiver&) = delete;
  StopReceiver& operator=(const StopReceiver&) = delete;
  ~StopReceiver();

  // A second receiver of the same value.
  StopReceiver clone() const;
  // The current value (true once a stop was published).
  bool stopped() const;

 private:
  friend struct Signals;
  std::shared_ptr<internal::SignalStopState> state_;
};

struct Signals {
  // Written once by the holder; read by the watcher on every signal.
  std::shared_ptr<std::atomic<bool>> armed;
  StopReceiver stop;

  // Registers SIGINT and SIGTERM (each on its own) and starts the watcher on
  // `ex`. Call it on the runtime.
  static Signals install(boost::asio::any_io_executor ex);

  // Completes once the stop value is true (at once when it already is);
  // never completes when no stop will come. Cancellable.
  static boost::asio::awaitable<void> shutdown(StopReceiver rx);
};

// Removes in-flight serve-artifact builds, then restores the default action
// of the signal (SIGTERM when `sigterm`, else SIGINT) and raises it; should
// the process survive, exits at once with 128 plus the signal number.
[[noreturn]] void abort_builds_and_die(bool sigterm);

}  // namespace quorvane::coordinator
