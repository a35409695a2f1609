#include "cli/coordinator_verb.h"

#include <iostream>

#include "cli/runtime.h"
#include "coordinator/process/coordinator_run.h"
#include "coordinator/process/env_secs.h"

namespace quorvane::cli {
namespace {

Error from_start_error(const coordinator::StartError& e) {
  const auto& chain = e.chain();
  Error out(chain.back());
  for (size_t i = chain.size() - 1; i-- > 0;) out = std::move(out).context(chain[i]);
  return out;
}

// Serving sources are not part of this build.
struct UnbuiltProvisioner : coordinator::ServingProvisioner {
  static constexpr const char* kMissing =
      "`quorvane coordinator --provision-serving-model` is not available in this build: serving "
      "sources are not built yet";
  std::expected<coordinator::Provisioned, coordinator::StartError> provision(
      const std::string&, const std::optional<coordinator::HubOrigin>&,
      const std::function<void(const coordinator::FetchEvent&)>&) override {
    return std::unexpected(coordinator::StartError(kMissing));
  }
  std::expected<coordinator::TemplateSource, coordinator::StartError> check_serving_template(
      const std::string&) override {
    return std::unexpected(coordinator::StartError(kMissing));
  }
};

}  // namespace

std::optional<uint64_t> env_u64_secs(const char* name) { return coordinator::env_u64_secs(name); }

boost::asio::awaitable<Result> run_coordinator(CoordinatorArgs args) {
  coordinator::UnbuiltServeBackend backend;
  UnbuiltProvisioner provisioner;
  auto r = co_await coordinator::run_coordinator(
      std::move(args),
      coordinator::RunDeps{backend, provisioner, blocking_pool().get_executor(), std::cout});
  if (!r) co_return std::unexpected(from_start_error(r.error()));
  co_return Result();
}

}  // namespace quorvane::cli
