#include "coordinator/process/coordinator_run.h"

#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>

#include "coordinator/options/state_base.h"
#include "coordinator/process/open_files.h"
#include "coordinator/process/signals.h"

namespace quorvane::coordinator {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNoState =
    "`quorvane coordinator` is not available in this build: the coordinator state is not built "
    "yet";

asio::awaitable<std::expected<void, StartError>> serve(CoordinatorArgs args, RunDeps deps) {
  // 2 to 4: the process.
  raise_open_file_limit();
  if (args.allow_mixed_perf_class) {
    spdlog::warn(
        "--allow-mixed-perf-class active: pipelines MAY span perf classes (§11 dev/test override) "
        "— NOT for production: the critical path then runs at the slowest stage's speed");
  }
  if (args.serving_source_non_mlx_lanes) {
    spdlog::warn(
        "--serving-source-non-mlx-lanes active: CPU and CUDA nodes may take lanes of the serving "
        "model, each stamped as f32 shards under the state lock — NOT for production");
  }
  // 5: from here a signal is handled by the watcher (fatal until armed).
  Signals signals = Signals::install(co_await asio::this_coro::executor);
  // 6: the configuration; on a refusal the watcher's receivers go with it.
  auto config = build_config(std::move(args), deps.build_inputs);
  if (!config) co_return std::unexpected(std::move(config.error()));
  for (const std::string& warning : open_default_warnings(*config)) spdlog::warn("{}", warning);
  // 7: the stop future on one receiver, the hook with the other.
  auto hook_receiver = std::make_shared<std::optional<StopReceiver>>(signals.stop.clone());
  StartHook hook = [armed = signals.armed, hook_receiver](const std::shared_ptr<ServedState>&) {
    armed->store(true, std::memory_order_seq_cst);
    hook_receiver->reset();
  };
  // 8: the serve sequence.
  co_return co_await serve_with_shutdown_hook(std::move(*config),
                                              Signals::shutdown(std::move(signals.stop)),
                                              std::move(hook), deps.backend);
}

}  // namespace

asio::awaitable<std::expected<void, StartError>> run_coordinator(CoordinatorArgs args,
                                                                 RunDeps deps) {
  // 1: provisioning ends the verb; nothing else of the process is touched.
  if (args.provision_serving_model) {
    co_return co_await provision_serving_model(std::move(args.serving_model_dir),
                                               std::move(args.serving_model_repo), deps.provisioner,
                                               deps.blocking, deps.out);
  }
  auto result = co_await serve(std::move(args), deps);
  // S24: the remedy in front of a state-base-locked refusal.
  if (!result)
    co_return std::unexpected(with_remedy(std::move(result.error()), kCoordinatorLockRemedy));
  co_return result;
}

asio::awaitable<std::expected<std::shared_ptr<ServedState>, StartError>>
UnbuiltServeBackend::build_state(const CoordinatorConfig&) {
  co_return std::unexpected(StartError(std::string(kNoState)));
}

asio::awaitable<std::expected<void, StartError>> UnbuiltServeBackend::serve_state(
    StartHook, std::shared_ptr<ServedState>, Warmup, ListenerAddrs, asio::awaitable<void>) {
  co_return std::unexpected(StartError(std::string(kNoState)));
}

}  // namespace quorvane::coordinator
