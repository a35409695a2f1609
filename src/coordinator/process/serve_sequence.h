// The serve sequence of the `coordinator` verb: the checks only the built
// configuration can show, the state-base lock, the two listeners, the
// warm-up gate, the coordinator state, the serve loop and the orderly stop.
// What builds the state and runs the serve loop is a `ServeBackend`, so the
// sequence does not depend on the areas that implement them.
//
//   auto r = co_await serve_with_shutdown_hook(config, Signals::shutdown(rx), hook, backend);
//
// Resources are released in reverse order of acquisition on every path: the
// warm-up gate with the listeners, then the lock (directly, or out of the
// state after the serve loop).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "coordinator/options/config.h"
#include "coordinator/options/start_error.h"
#include "coordinator/options/state_base.h"
#include "coordinator/state/warmup.h"

namespace quorvane::coordinator {

// The built coordinator state, as the serve sequence uses it.
class ServedState {
 public:
  virtual ~ServedState() = default;
  // Takes the state-base lock (a lock held before is released) and records
  // whether the coordinator runs unguarded (for its health view).
  virtual void adopt_state_base_lock(std::optional<StateBaseLock> lock, bool unguarded) = 0;
  // Hands the lock back out of the state, for the sequence to release.
  virtual std::optional<StateBaseLock> take_state_base_lock() = 0;
  // Stops connection tasks and batch workers and fences off state-base
  // writes; never fails.
  virtual boost::asio::awaitable<void> stop_writers() = 0;
};

// Where the listeners ended up; the HTTP one is unknown when not bound or
// its address could not be read.
struct ListenerAddrs {
  boost::asio::ip::tcp::endpoint ws;
  std::optional<boost::asio::ip::tcp::endpoint> http;
};

// Called once by the serve loop, as its first act, with the built state.
using StartHook = std::function<void(const std::shared_ptr<ServedState>&)>;

class ServeBackend {
 public:
  virtual ~ServeBackend() = default;
  // Everything between the listeners and the running state: the checkpoint
  // wrap key, the serving source and its pins, the model, the tokenizer,
  // the durable store, and the coordinator state built from them.
  virtual boost::asio::awaitable<std::expected<std::shared_ptr<ServedState>, StartError>>
  build_state(const CoordinatorConfig& config) = 0;
  // The serve loop: calls `hook` with the state first, boots (finishing the
  // warm-up gate), serves, and returns when `shutdown` completes (after its
  // drain) or when it fails.
  virtual boost::asio::awaitable<std::expected<void, StartError>> serve_state(
      StartHook hook, std::shared_ptr<ServedState> state, Warmup warmup, ListenerAddrs addrs,
      boost::asio::awaitable<void> shutdown) = 0;
};

// The grace of the warm-up gate when no model is configured (start-up is
// quick, so early connections wait in the backlog); with a model the gate
// refuses at once.
inline constexpr std::chrono::seconds kBootGrace{10};

// "bind {addr}" over the I/O error; the HTTP one also says how to run
// without it. An empty --http-bind asks for a WebSocket-only coordinator.
std::expected<boost::asio::ip::tcp::acceptor, StartError> bind_listener(
    boost::asio::any_io_executor ex, std::string_view addr, bool http);

boost::asio::awaitable<std::expected<void, StartError>> serve_with_shutdown_hook(
    CoordinatorConfig config, boost::asio::awaitable<void> shutdown, StartHook hook,
    ServeBackend& backend);

// The inference time-out from QUORVANE_INFER_TIMEOUT_SECS, when it is a
// positive whole number of seconds.
void apply_environment(CoordinatorConfig& config);

}  // namespace quorvane::coordinator
