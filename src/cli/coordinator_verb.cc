#include "cli/coordinator_verb.h"

#include <spdlog/spdlog.h>

#include <cstdlib>

#include "coordinator/options/build_config.h"
#include "coordinator/options/state_base.h"
#include "coordinator/options/text_form.h"

namespace quorvane::cli {
namespace {

Error from_start_error(const coordinator::StartError& e) {
  const auto& chain = e.chain();
  Error out(chain.back());
  for (size_t i = chain.size() - 1; i-- > 0;) out = std::move(out).context(chain[i]);
  return out;
}

}  // namespace

std::optional<uint64_t> env_u64_secs(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  auto n = coordinator::text_form::parse_decimal_u64(v);
  if (!n || *n == 0 || !coordinator::text_form::valid_utf8(v)) return std::nullopt;
  return *n;
}

Result run_coordinator(CoordinatorArgs args) {
  if (args.provision_serving_model) {
    return fail(
        "`quorvane coordinator --provision-serving-model` is not available in this build: serving "
        "sources are not built yet");
  }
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
  auto config = coordinator::build_config(std::move(args));
  if (!config) return std::unexpected(from_start_error(config.error()));
  if (auto secs = env_u64_secs("QUORVANE_INFER_TIMEOUT_SECS")) config->infer_timeout_secs = *secs;
  for (const std::string& warning : coordinator::open_default_warnings(*config)) {
    spdlog::warn("{}", warning);
  }
  if (auto checked = coordinator::run_start_checks(*config); !checked) {
    return std::unexpected(from_start_error(checked.error()));
  }
  auto lock = coordinator::lock_state_base(*config);
  if (!lock) {
    return std::unexpected(from_start_error(
        coordinator::with_remedy(std::move(lock.error()), coordinator::kCoordinatorLockRemedy)));
  }
  // The lock is released when `lock` goes out of scope, after the refusal below.
  return fail(
      "`quorvane coordinator` is not available in this build: the coordinator is not built yet");
}

}  // namespace quorvane::cli
