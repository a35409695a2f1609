// The seams through which subsystems built elsewhere join the coordinator's
// state: billing and settlement, the node registry's remembered nodes, and
// the durable parts (deployments, training runs, batches, calibrations,
// sessions, contribution, resume record, run history) that the flush writes
// and the snapshot tick reads again. Each is optional: a state without one
// skips its steps, and never treats the missing part as an empty table.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/ids.h"

namespace quorvane::coordinator {

// The billing section's snapshot files and escrow bindings.
class BillingSection {
 public:
  virtual ~BillingSection() = default;
  // Writes every billing snapshot file (each failure logged by the section);
  // true when every one was saved.
  virtual boost::asio::awaitable<bool> save_snapshots() = 0;
  // Reads the billing files and the write-ahead log again.
  virtual boost::asio::awaitable<void> read_files() = 0;
  // The name of the first billing file whose read state is unknown.
  virtual std::optional<std::string> unknown() const = 0;
  // Drops every linked-app spend entry whose approval key is not in `live`.
  virtual boost::asio::awaitable<void> sweep_link_spend(std::set<std::string> live) = 0;
  // The account's API-key spending may draw on the escrow job (idempotent).
  virtual void bind_escrow_account(const std::string& account, const protocol::JobId& job) = 0;
  // Replaces the account's escrow set.
  virtual void rebind_escrow_account(const std::string& account,
                                     std::vector<protocol::JobId> jobs) = 0;
};

// One remembered node of the membership file "registry/membership.json":
// its id and owner account as the revocation test reads them, and the whole
// record as the registry writes it (one JSON object).
struct KnownNode {
  protocol::NodeId node_id;
  std::optional<std::string> owner_account;
  std::string record_json;
};

// The node registry's remembered nodes, as the membership file sees them.
// Runs under the state lock.
class MembershipTable {
 public:
  virtual ~MembershipTable() = default;
  // The remembered nodes to write, warm-reuse artifacts already seeded.
  virtual std::vector<KnownNode> snapshot() const = 0;
  // Merges read records with what the registry learned meanwhile.
  virtual void merge_known(std::vector<KnownNode> records) = 0;
  // Drop the remembered records and live entries the revocation names.
  virtual void evict_revoked_operator(const std::string& account) = 0;
  virtual void evict_revoked(const protocol::NodeId& node) = 0;
};

// A failed step of a durable part: its display text, and whether it was the
// refusal of a table that could not be read (which the flush does not log
// for the resume record and the calibrations).
struct PartError {
  std::string text;
  bool unreadable = false;
};
using PartResult = std::expected<void, PartError>;

// The durable parts owned by other subsystems. The flush and the snapshot
// tick call them in their fixed order; each logs its own failures unless
// the flush's table says otherwise.
class DurableParts {
 public:
  virtual ~DurableParts() = default;
  // The atomic training-stream decisions, compact JSON (taken under the
  // state lock by the implementer).
  virtual boost::asio::awaitable<std::expected<std::vector<uint8_t>, std::string>>
  atomic_snapshot_bytes() = 0;
  virtual boost::asio::awaitable<PartResult> persist_deployments() = 0;
  virtual boost::asio::awaitable<PartResult> persist_run_registry() = 0;
  virtual boost::asio::awaitable<PartResult> save_job_resume() = 0;
  virtual boost::asio::awaitable<PartResult> save_contribution() = 0;
  virtual boost::asio::awaitable<PartResult> save_batches() = 0;
  virtual boost::asio::awaitable<PartResult> save_apple_metal_calibration() = 0;
  virtual boost::asio::awaitable<PartResult> save_serving_calibration() = 0;

  // Whether each of the tick's re-read rows is unreadable now.
  struct Unreadable {
    bool deployments = false, run_registry = false, apple_metal = false,
         serving_calibration = false, batches = false, env_registry = false;
  };
  virtual Unreadable unreadable() const = 0;
  virtual boost::asio::awaitable<PartResult> load_deployments() = 0;
  virtual boost::asio::awaitable<void> reconcile_deployments() = 0;
  virtual boost::asio::awaitable<PartResult> load_run_registry() = 0;
  virtual boost::asio::awaitable<void> reconcile_runs() = 0;
  virtual boost::asio::awaitable<void> load_apple_metal_calibration() = 0;
  virtual boost::asio::awaitable<void> load_serving_calibration() = 0;
  virtual boost::asio::awaitable<PartResult> load_batches() = 0;
  virtual boost::asio::awaitable<PartResult> load_env_registry(uint64_t now) = 0;

  // Housekeeping and the run registry, as the boot reconciliation asks them.
  // Retires the pending resumes past their caps (rewriting the record).
  virtual boost::asio::awaitable<std::vector<protocol::JobId>> retire_pending_past_caps() = 0;
  // Suspends the rows of pending resumes whose model registry cannot be read.
  virtual boost::asio::awaitable<uint64_t> suspend_pending_rows() = 0;
  // The jobs named by runs of the run registry that are not finished.
  virtual std::vector<protocol::JobId> unfinished_run_jobs() const = 0;

  // Boot loads of `load_durable_tables` owned elsewhere.
  virtual boost::asio::awaitable<void> load_sessions() = 0;
  virtual boost::asio::awaitable<void> load_genesis_close() = 0;
  virtual boost::asio::awaitable<void> load_contribution() = 0;
  virtual boost::asio::awaitable<void> load_app_attest(uint64_t now) = 0;
};

}  // namespace quorvane::coordinator
