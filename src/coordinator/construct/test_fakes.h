// Test-only fakes of the subsystems built later (billing, the node
// registry's remembered nodes) and a store that injects faults per key.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "coordinator/construct/seams.h"
#include "store/local_disk_store.h"

namespace quorvane::coordinator::testing {

// A local store whose get, put or list fail for chosen keys.
class FaultyStore final : public store::Store {
 public:
  FaultyStore(std::filesystem::path root, boost::asio::any_io_executor blocking)
      : inner_(std::move(root), std::move(blocking)) {}

  std::set<std::string> fail_get, fail_put, fail_list;
  std::atomic<uint64_t> puts{0};

  boost::asio::awaitable<store::StoreResult<void>> put(std::string key,
                                                       std::span<const uint8_t> data) override {
    if (fail_put.contains(key))
      co_return std::unexpected(store::StoreError::backend("put", "injected"));
    ++puts;
    co_return co_await inner_.put(std::move(key), data);
  }
  boost::asio::awaitable<store::StoreResult<std::vector<uint8_t>>> get(std::string key) override {
    if (fail_get.contains(key))
      co_return std::unexpected(store::StoreError::backend("get", "injected"));
    co_return co_await inner_.get(std::move(key));
  }
  boost::asio::awaitable<store::StoreResult<std::vector<std::string>>> list(
      std::string prefix) override {
    if (fail_list.contains(prefix)) {
      co_return std::unexpected(store::StoreError::backend("list", "injected"));
    }
    co_return co_await inner_.list(std::move(prefix));
  }
  boost::asio::awaitable<store::StoreResult<void>> remove(std::string key) override {
    co_return co_await inner_.remove(std::move(key));
  }

 private:
  store::LocalDiskStore inner_;
};

class FakeBilling final : public BillingSection {
 public:
  std::atomic<bool> save_ok{true};
  std::optional<std::string> unknown_file;
  std::atomic<int> saves{0}, reads{0};
  std::set<std::string> last_sweep;
  std::vector<std::pair<std::string, protocol::JobId>> bound;
  std::map<std::string, std::vector<protocol::JobId>> rebound;

  boost::asio::awaitable<bool> save_snapshots() override {
    ++saves;
    co_return save_ok.load();
  }
  boost::asio::awaitable<void> read_files() override {
    ++reads;
    co_return;
  }
  std::optional<std::string> unknown() const override { return unknown_file; }
  boost::asio::awaitable<void> sweep_link_spend(std::set<std::string> live) override {
    last_sweep = std::move(live);
    co_return;
  }
  void bind_escrow_account(const std::string& a, const protocol::JobId& j) override {
    bound.emplace_back(a, j);
  }
  void rebind_escrow_account(const std::string& a, std::vector<protocol::JobId> jobs) override {
    rebound[a] = std::move(jobs);
  }
};

class FakeMembership final : public MembershipTable {
 public:
  std::map<std::string, KnownNode> nodes;  // by node id text
  std::vector<KnownNode> snapshot() const override {
    std::vector<KnownNode> out;
    for (const auto& [k, n] : nodes) out.push_back(n);
    return out;
  }
  void merge_known(std::vector<KnownNode> records) override {
    for (auto& r : records) nodes.try_emplace(r.node_id.to_string(), std::move(r));
  }
  void evict_revoked_operator(const std::string& account) override {
    std::erase_if(nodes, [&](const auto& kv) { return kv.second.owner_account == account; });
  }
  void evict_revoked(const protocol::NodeId& node) override { nodes.erase(node.to_string()); }
};

// The durable parts of other subsystems, each answering as told and
// recording the order of calls.
class FakeParts final : public DurableParts {
 public:
  std::vector<std::string> calls;
  bool atomic_ok = true;
  int run_registry_failures = 0;  // the next N persists fail
  Unreadable unread;

  boost::asio::awaitable<std::expected<std::vector<uint8_t>, std::string>> atomic_snapshot_bytes()
      override {
    calls.push_back("atomic");
    if (!atomic_ok) co_return std::unexpected(std::string("injected"));
    co_return std::vector<uint8_t>{'{', '}'};
  }
  boost::asio::awaitable<PartResult> persist_deployments() override {
    co_return note("deployments");
  }
  boost::asio::awaitable<PartResult> persist_run_registry() override {
    calls.push_back("run_registry");
    if (run_registry_failures > 0) {
      --run_registry_failures;
      co_return std::unexpected(PartError{"injected"});
    }
    co_return PartResult{};
  }
  boost::asio::awaitable<PartResult> save_job_resume() override { co_return note("job_resume"); }
  boost::asio::awaitable<PartResult> save_contribution() override {
    co_return note("contribution");
  }
  boost::asio::awaitable<PartResult> save_batches() override { co_return note("batches"); }
  boost::asio::awaitable<PartResult> save_apple_metal_calibration() override {
    co_return note("apple_metal");
  }
  boost::asio::awaitable<PartResult> save_serving_calibration() override {
    co_return note("serving_calibration");
  }
  Unreadable unreadable() const override { return unread; }
  boost::asio::awaitable<PartResult> load_deployments() override {
    calls.push_back("load_deployments");
    co_return std::unexpected(PartError{"still unreadable"});
  }
  boost::asio::awaitable<void> reconcile_deployments() override {
    calls.push_back("reconcile_deployments");
    co_return;
  }
  boost::asio::awaitable<PartResult> load_run_registry() override {
    co_return note("load_run_registry");
  }
  boost::asio::awaitable<void> reconcile_runs() override {
    calls.push_back("reconcile_runs");
    co_return;
  }
  boost::asio::awaitable<void> load_apple_metal_calibration() override { co_return; }
  boost::asio::awaitable<void> load_serving_calibration() override { co_return; }
  boost::asio::awaitable<PartResult> load_batches() override { co_return PartResult{}; }
  boost::asio::awaitable<PartResult> load_env_registry(uint64_t) override {
    co_return PartResult{};
  }
  std::vector<protocol::JobId> retire, unfinished;
  uint64_t suspended = 0;
  boost::asio::awaitable<std::vector<protocol::JobId>> retire_pending_past_caps() override {
    co_return retire;
  }
  boost::asio::awaitable<uint64_t> suspend_pending_rows() override { co_return suspended; }
  std::vector<protocol::JobId> unfinished_run_jobs() const override { return unfinished; }
  boost::asio::awaitable<void> load_sessions() override { co_return; }
  boost::asio::awaitable<void> load_genesis_close() override { co_return; }
  boost::asio::awaitable<void> load_contribution() override { co_return; }
  boost::asio::awaitable<void> load_app_attest(uint64_t) override { co_return; }

 private:
  PartResult note(const char* what) {
    calls.push_back(what);
    return PartResult{};
  }
};

}  // namespace quorvane::coordinator::testing
