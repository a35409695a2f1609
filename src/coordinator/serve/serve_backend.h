// CoordinatorServeBackend: the `coordinator` verb's state and serve loop.
// `build_state` constructs the `CoordinatorState` over the state base (a
// model import, a pre-built serving source and an S3 durable store are
// refused while their subsystems are not part of this build);
// `serve_state` runs the serve loop (serve_loop.h) on it with the node plane.
//
//   CoordinatorServeBackend backend(blocking_executor);
//   RunDeps deps{backend, provisioner, blocking_executor, std::cout};
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "coordinator/process/serve_sequence.h"
#include "coordinator/serve/node_plane.h"
#include "coordinator/supervise/panic_counters.h"

namespace quorvane::coordinator {

class CoordinatorState;

// The built state as the serve sequence holds it.
class BuiltCoordinator : public ServedState {
 public:
  explicit BuiltCoordinator(std::shared_ptr<CoordinatorState> s) : state(std::move(s)) {}
  void adopt_state_base_lock(std::optional<StateBaseLock> lock, bool unguarded) override;
  std::optional<StateBaseLock> take_state_base_lock() override;
  boost::asio::awaitable<void> stop_writers() override;

  std::shared_ptr<CoordinatorState> state;
  bool unguarded = false;
};

class CoordinatorServeBackend : public ServeBackend {
 public:
  explicit CoordinatorServeBackend(boost::asio::any_io_executor blocking,
                                   std::shared_ptr<NodePlane> plane = nullptr);

  boost::asio::awaitable<std::expected<std::shared_ptr<ServedState>, StartError>> build_state(
      const CoordinatorConfig& config) override;
  boost::asio::awaitable<std::expected<void, StartError>> serve_state(
      StartHook hook, std::shared_ptr<ServedState> state, Warmup warmup, ListenerAddrs addrs,
      boost::asio::awaitable<void> shutdown) override;

  const std::shared_ptr<PanicCounters>& counters() const { return counters_; }

 private:
  boost::asio::any_io_executor blocking_;
  std::shared_ptr<NodePlane> plane_;
  std::shared_ptr<PanicCounters> counters_ = std::make_shared<PanicCounters>();
};

}  // namespace quorvane::coordinator
