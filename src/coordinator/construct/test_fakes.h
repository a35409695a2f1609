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

}  // namespace quorvane::coordinator::testing
