// Warmup: the gate that holds a booting coordinator's listeners. For a short
// grace nobody is answered (connections wait in the backlog); once start-up
// outlasts the grace every connection on both planes gets the exact 503
// "warming_up" reply. `finish` stops the gate and hands the listeners back.
//
//   auto gate = Warmup::spawn_with_grace(ex, Planes{std::move(ws), std::move(http)},
//                                        std::chrono::seconds(10));
//   ... load durable state ...
//   auto planes = co_await std::move(gate).finish();   // then start the real servers
//
// Dropping a gate that was not finished aborts its task and closes the
// listeners.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::coordinator {

// The two listeners: the WebSocket plane's, and the HTTP plane's when bound.
struct Planes {
  boost::asio::ip::tcp::acceptor ws;
  std::optional<boost::asio::ip::tcp::acceptor> http;
};

// The refusal a booting coordinator answers with, byte for byte.
extern const std::string_view kWarmupRefusal;

// Why `finish` could not hand the listeners back.
struct WarmupError {
  enum class Kind { kAlreadyFinished, kTaskPanicked, kTaskCancelled };
  Kind kind;
  std::string message() const;
};

class Warmup {
 public:
  // Starts the refusing task on `ex` (made a strand) with the listeners and
  // the grace (none: never refuse, only wait for `finish`).
  static Warmup spawn_with_grace(boost::asio::any_io_executor ex, Planes planes,
                                 std::optional<std::chrono::steady_clock::duration> grace);

  // Stops the refusing task and returns the listeners.
  boost::asio::awaitable<std::expected<Planes, WarmupError>> finish();

  Warmup(Warmup&&) noexcept;
  Warmup& operator=(Warmup&&) noexcept;
  ~Warmup();

  struct State;

 private:
  explicit Warmup(std::shared_ptr<State> s);
  std::shared_ptr<State> state_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace quorvane::coordinator
