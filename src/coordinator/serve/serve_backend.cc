#include "coordinator/serve/serve_backend.h"

#include <variant>

#include "coordinator/construct/coordinator_state.h"
#include "coordinator/serve/serve_loop.h"

namespace quorvane::coordinator {

namespace asio = boost::asio;

void BuiltCoordinator::adopt_state_base_lock(std::optional<StateBaseLock> lock, bool unguarded_) {
  unguarded = unguarded_;
  state->keep_lock_file(std::move(lock));
}

std::optional<StateBaseLock> BuiltCoordinator::take_state_base_lock() {
  // The state closes the lock file it holds; nothing is handed back.
  state->keep_lock_file(std::nullopt);
  return std::nullopt;
}

asio::awaitable<void> BuiltCoordinator::stop_writers() { co_await state->write_fence.close(); }

CoordinatorServeBackend::CoordinatorServeBackend(asio::any_io_executor blocking,
                                                 std::shared_ptr<NodePlane> plane)
    : blocking_(std::move(blocking)),
      plane_(plane ? std::move(plane) : std::make_shared<RefusingNodePlane>()) {}

asio::awaitable<std::expected<std::shared_ptr<ServedState>, StartError>>
CoordinatorServeBackend::build_state(const CoordinatorConfig& config) {
  if (config.hf_model_dir) {
    co_return std::unexpected(StartError(
        "--hf-model-dir is not available in this build: importing a model is not built yet"));
  }
  if (config.serving_model_dir) {
    co_return std::unexpected(StartError(
        "--serving-model-dir is not available in this build: serving sources are not built yet"));
  }
  if (!std::holds_alternative<LocalStore>(config.durable_store)) {
    co_return std::unexpected(
        StartError("the S3/R2 durable store is not available in this build: use a local state "
                   "base"));
  }
  ConstructInputs inputs;
  inputs.blocking = blocking_;
  auto built = CoordinatorState::new_with_import(config, std::move(inputs));
  if (!built) co_return std::unexpected(StartError(built.error().message()));
  auto state = CoordinatorState::with_serving_source(std::move(*built), nullptr);
  co_return std::make_shared<BuiltCoordinator>(std::move(state));
}

asio::awaitable<std::expected<void, StartError>> CoordinatorServeBackend::serve_state(
    StartHook hook, std::shared_ptr<ServedState> served, Warmup warmup, ListenerAddrs,
    asio::awaitable<void> shutdown) {
  auto built = std::static_pointer_cast<BuiltCoordinator>(served);
  std::function<void()> ready = [hook = std::move(hook), served] {
    if (hook) hook(served);
  };
  // Named first: a class temporary in a statement with a co_await is
  // destroyed twice by GCC 12.
  ServeOptions options{plane_, counters_, std::chrono::seconds(5), {}};
  std::shared_ptr<CoordinatorState> state = built->state;
  auto run = coordinator::serve_state(std::move(state), std::move(warmup), std::move(ready),
                                      std::move(shutdown), std::move(options));
  co_return co_await std::move(run);
}

}  // namespace quorvane::coordinator
