// The coordinator's detached one-shot tasks: model deployment ("deploy"),
// revoke-and-evict ("revoke"), adapter publication ("adapter_publish"),
// registration ("adapter_register") and deploy ("adapter_deploy"). Each runs
// under `PanicCounters::run_detached`: it goes on to its end when its caller
// stops waiting, a fault in it is contained and counted under its name, and
// the caller receives `TaskPanicked` or `TaskCancelled` by type.
//
// The work each task runs belongs to the areas that own it (deployments,
// revocation, adapter names, inference routing); it is handed in as a
// coroutine factory, so the tasks here fix only what runs around it.
//
//   auto view = co_await deploy_model<View, Error>(counters, "qwen3-8b",
//       [=](HeldDeployment& held) { return deploy_model_in_task(state, req, held); },
//       [=](DeploymentId id) { return drop_held_assigns(state, id); });
#pragma once

#include <spdlog/spdlog.h>

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "coordinator/process/publish_names.h"
#include "coordinator/supervise/panic_counters.h"

namespace quorvane::coordinator {

using DeploymentId = std::array<uint8_t, 16>;

// Set once by the deployment body when it holds node assignments it has not
// sent yet; read by the task after a fault.
class HeldDeployment {
 public:
  void set(const DeploymentId& id) {
    if (!id_) id_ = id;
  }
  const std::optional<DeploymentId>& get() const { return id_; }

 private:
  std::optional<DeploymentId> id_;
};

std::string deployment_id_text(const DeploymentId& id);

namespace internal {

// The deploy task's body around the deployment work.
template <class T, class E>
boost::asio::awaitable<std::expected<T, E>> deploy_body(
    std::string model, std::weak_ptr<void> caller,
    std::function<boost::asio::awaitable<std::expected<T, E>>(HeldDeployment&)> work,
    std::function<boost::asio::awaitable<size_t>(DeploymentId)> drop_held) {
  HeldDeployment held;
  std::exception_ptr fault;
  try {
    std::expected<T, E> r = co_await work(held);
    if (!r) {
      if (!caller.expired()) {
        spdlog::debug("deploy failed — its caller gets the reason model={}", model);
      } else {
        spdlog::warn("deploy failed after its caller left model={}", model);
      }
    }
    co_return r;
  } catch (...) {
    fault = std::current_exception();
  }
  if (co_await this_task_cancelled()) std::rethrow_exception(fault);
  // A half-built deployment's assignments are never sent: the nodes held
  // for it are released instead.
  if (const auto& id = held.get()) {
    size_t frames = co_await drop_held(*id);
    if (frames != 0) {
      spdlog::warn(
          "deploy panicked — dropped the assignments it held, unsent deployment={} frames={}",
          deployment_id_text(*id), frames);
    }
  }
  std::rethrow_exception(fault);
}

}  // namespace internal

// Runs the deployment as the detached task "deploy" (subject: the model
// name) and waits for it. The caller's liveness token is held while it waits.
template <class T, class E>
boost::asio::awaitable<std::expected<T, E>> deploy_model(
    std::shared_ptr<PanicCounters> counters, std::string model,
    std::function<boost::asio::awaitable<std::expected<T, E>>(HeldDeployment&)> work,
    std::function<boost::asio::awaitable<size_t>(DeploymentId)> drop_held) {
  auto caller = std::make_shared<int>(0);
  std::string subject = model;
  co_return co_await counters->run_detached<T, E>(
      "deploy", std::move(subject),
      internal::deploy_body<T, E>(std::move(model), std::weak_ptr<void>(caller), std::move(work),
                                  std::move(drop_held)));
}

// Revocations of operator accounts and nodes: (accounts denied, nodes denied).
struct RevokeCounts {
  size_t operators_denied = 0;
  size_t nodes_denied = 0;
  bool operator==(const RevokeCounts&) const = default;
};

namespace internal {
inline boost::asio::awaitable<RevokeCounts> revoke_body(
    std::optional<std::string> account, std::optional<std::string> node,
    std::function<boost::asio::awaitable<RevokeCounts>(const std::string*, const std::string*)>
        revoke_in_task) {
  RevokeCounts counts =
      co_await revoke_in_task(account ? &*account : nullptr, node ? &*node : nullptr);
  co_return counts;
}
template <class E>
boost::asio::awaitable<std::expected<RevokeCounts, E>> as_result(
    boost::asio::awaitable<RevokeCounts> work) {
  co_return co_await std::move(work);
}
}  // namespace internal

// The revocation as the detached task "revoke"; the revocation itself has no
// failure result (its storage failures are logged inside it).
template <class E>
boost::asio::awaitable<std::expected<RevokeCounts, E>> revoke_and_evict(
    std::shared_ptr<PanicCounters> counters, std::string subject,
    std::optional<std::string> account, std::optional<std::string> node,
    std::function<boost::asio::awaitable<RevokeCounts>(const std::string*, const std::string*)>
        revoke_in_task) {
  co_return co_await counters->run_detached<RevokeCounts, E>(
      "revoke", std::move(subject),
      internal::as_result<E>(
          internal::revoke_body(std::move(account), std::move(node), std::move(revoke_in_task))));
}

// What a publication's failure is, for its report: the kind word and, for a
// copy that failed at a stage, the stage and the copy's error kind.
struct PublishRefusalReport {
  const char* kind = "other";
  std::optional<std::pair<uint32_t, std::string>> copy_failed;
};

// The coordinator state as the publication uses it. `Req` carries
// `base_model`, `source` and `name` texts.
template <class Req, class Published, class E>
class PublishHost {
 public:
  virtual ~PublishHost() = default;
  // Resolves at once when the published-name table is readable, else reads
  // it again; NameRefused (unreadable table) when it still cannot.
  virtual boost::asio::awaitable<std::expected<void, E>> names_readable(uint64_t now_secs) = 0;
  // Under the state lock: the model name of the deployment the adapters of
  // `base_model` attach to.
  virtual boost::asio::awaitable<std::expected<std::string, E>> target_model(
      const std::string& base_model) = 0;
  virtual boost::asio::awaitable<std::expected<Published, E>> publish_gated(
      const Req& req, const protocol::JobId& job, std::chrono::seconds allowance) = 0;
  virtual PublishRefusalReport classify(const E& error) = 0;
  // Starts the royalty registration of published LoRAs; returns at once.
  virtual void arm_lora_assets() = 0;
  PublishLocks& locks() { return locks_; }

 private:
  PublishLocks locks_;
};

// The publication sequence inside the task.
template <class Req, class Published, class E>
boost::asio::awaitable<std::expected<Published, E>> publish_in_task(
    std::shared_ptr<PublishHost<Req, Published, E>> host, Req req, std::chrono::seconds allowance) {
  // 1: the public name's rules.
  if (auto rule = check_public_name(req.name)) {
    co_return std::unexpected(E(NameRefused{NameRefused::Kind::kInvalidName, *rule}));
  }
  // 2: the save handle; only its job is kept.
  auto source = parse_adapter_uri(req.source);
  if (!source) co_return std::unexpected(E(source.error()));
  const protocol::JobId job = source->job;
  // 3: the published-name table.
  auto wall = std::chrono::system_clock::now().time_since_epoch();
  uint64_t now =
      wall.count() > 0
          ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(wall).count())
          : 0;
  if (auto readable = co_await host->names_readable(now); !readable) {
    co_return std::unexpected(std::move(readable.error()));
  }
  // 4: the target deployment's model name (the state lock is released inside).
  auto target = co_await host->target_model(req.base_model);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // 5: the pair's lock, taken after the table mutex was released.
  PublishLocks::Key key{std::move(*target), req.name};
  std::shared_ptr<FifoMutex> pair_lock = host->locks().acquire(key);
  co_await pair_lock->async_lock(boost::asio::use_awaitable);
  // 6: the gated publication, one per pair at a time.
  std::optional<std::expected<Published, E>> result;
  try {
    result.emplace(co_await host->publish_gated(req, job, allowance));
  } catch (...) {
    pair_lock->unlock();  // the entry stays; the next publication of the pair removes it
    throw;
  }
  pair_lock->unlock();
  // 7: the table's entry goes with its last user.
  host->locks().release(key, pair_lock);
  // 8: the refusal report.
  if (!*result) {
    PublishRefusalReport report = host->classify(result->error());
    if (report.copy_failed) {
      spdlog::warn("adapter publish refused job={} refusal={} stage={} error_kind={}",
                   job.to_string(), report.kind, report.copy_failed->first,
                   report.copy_failed->second);
    } else {
      spdlog::info("adapter publish refused job={} refusal={}", job.to_string(), report.kind);
    }
  }
  co_return std::move(*result);
}

namespace internal {
template <class Req, class Published, class E>
boost::asio::awaitable<std::expected<Published, E>> publish_body(
    std::shared_ptr<PublishHost<Req, Published, E>> host, Req req, std::chrono::seconds allowance) {
  auto result = co_await publish_in_task<Req, Published, E>(host, std::move(req), allowance);
  if (result) host->arm_lora_assets();
  host.reset();
  co_return result;
}
}  // namespace internal

// The publication as the detached task "adapter_publish" (subject "adapter").
template <class Req, class Published, class E>
boost::asio::awaitable<std::expected<Published, E>> publish_adapter_within(
    std::shared_ptr<PanicCounters> counters, std::shared_ptr<PublishHost<Req, Published, E>> host,
    Req req, std::chrono::seconds allowance) {
  co_return co_await counters->run_detached<Published, E>(
      "adapter_publish", "adapter",
      internal::publish_body<Req, Published, E>(std::move(host), std::move(req), allowance));
}

// Registration of an adapter's bytes as the detached task "adapter_register"
// (subject "adapter <id>"). `work` is the registration step; what it holds
// (the state, the model name, the bytes) is released when it resolves.
template <class T, class E>
boost::asio::awaitable<std::expected<T, E>> register_detached(
    std::shared_ptr<PanicCounters> counters, uint32_t adapter_id,
    boost::asio::awaitable<std::expected<T, E>> work) {
  co_return co_await counters->run_detached<T, E>(
      "adapter_register", "adapter " + std::to_string(adapter_id), std::move(work));
}

// Deploy of a LoRA save as the detached task "adapter_deploy" (subject
// "adapter").
template <class T, class E>
boost::asio::awaitable<std::expected<T, E>> deploy_adapter_within(
    std::shared_ptr<PanicCounters> counters, boost::asio::awaitable<std::expected<T, E>> work) {
  co_return co_await counters->run_detached<T, E>("adapter_deploy", "adapter", std::move(work));
}

}  // namespace quorvane::coordinator
