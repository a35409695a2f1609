// CoordinatorState: the coordinator's one shared state, and its
// construction. `new_with_import` checks the configuration's invariants,
// opens the state base (write fence, fenced store, object-record book,
// write-ahead log) and creates every table empty and not yet read; it runs
// no task and loads no table. The serve loop then runs the boot loads
// (boot_load.cc), the snapshot tick every 15 seconds and one last flush at
// shutdown (flush.cc).
//
//   auto built = CoordinatorState::new_with_import(std::move(config), std::move(inputs));
//   if (!built) return refuse(built.error().message());
//   std::shared_ptr<CoordinatorState> state =
//       CoordinatorState::with_serving_source(std::move(*built), source);
//   co_await state->load_durable_tables();
//   co_await state->snapshot_tick();
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "attestation/verifier.h"
#include "coordinator/construct/access_tables.h"
#include "coordinator/construct/construct_error.h"
#include "coordinator/construct/durable_table.h"
#include "coordinator/construct/lane_lookups.h"
#include "coordinator/construct/ordered_writer.h"
#include "coordinator/construct/published_models.h"
#include "coordinator/construct/research_state.h"
#include "coordinator/construct/run_roster.h"
#include "coordinator/construct/runtime_policy.h"
#include "coordinator/construct/seams.h"
#include "coordinator/construct/wal_phase.h"
#include "coordinator/options/config.h"
#include "coordinator/options/option_table.h"
#include "coordinator/options/state_base.h"
#include "coordinator/persist/async_mutex.h"
#include "coordinator/persist/job_resume.h"
#include "coordinator/persist/persisted_record.h"
#include "coordinator/persist/serve_tasks.h"
#include "coordinator/persist/write_fence.h"
#include "coordinator/state/job_table.h"
#include "coordinator/state/timed_mutex.h"
#include "crypto/keypair.h"
#include "store/store.h"

namespace quorvane::coordinator {

class ObjectRecordBook;

// The chain integration's part of construction (built later): it loads the
// settlement signer named by `--vyre-signer-key-file`.
class ChainConnector {
 public:
  virtual ~ChainConnector() = default;
  // The signer's account, or the signer error's text.
  virtual std::expected<std::string, std::string> load_signer(const std::string& path) = 0;
};

// Settings construction checks that the options do not carry yet.
struct ConstructSettings {
  uint64_t driven_resume_ttl_secs = 86400;
  std::chrono::milliseconds adapter_evict_after{300000};
  std::chrono::milliseconds adapter_min_residency{120000};
  std::chrono::milliseconds adapter_ttl{1800000};
  // Ed25519 roots of NVIDIA confidential computing, 32 bytes each.
  std::vector<std::vector<uint8_t>> extra_nvidia_roots;
};

// The base model the caller imported, as construction keeps it.
struct ImportedModelRef {
  std::string arch;
};

// An opened serving source: its directory, architecture and file inventory
// (entries looked up by exact file name).
struct ServingSource {
  std::string directory;
  std::string arch;
  std::set<std::string> files;
};

// A tokenizer loaded from a model directory; the tokenizer code defines it.
class DirTokenizer {
 public:
  virtual ~DirTokenizer() = default;
};

// The files a tokenizer is built from, found in a serving source.
struct TokenizerFiles {
  std::string tokenizer_json;
  std::optional<std::string> tokenizer_config;
  std::optional<std::string> chat_template;
  std::optional<std::string> generation_config;
};

// Builds a tokenizer from a directory and its files, or the failure's text.
using TokenizerLoader =
    std::function<std::expected<std::shared_ptr<const DirTokenizer>, std::string>(
        const std::string& directory, const TokenizerFiles& files)>;

struct ConstructInputs {
  std::optional<ImportedModelRef> imported;
  std::optional<std::string> serve_artifact;  // kept unchanged
  std::shared_ptr<store::Store> store;        // the options' durable store; none: local
  boost::asio::any_io_executor blocking;      // file work of the local store
  ConstructSettings settings;
  std::shared_ptr<ChainConnector> chain;  // none: no signer can load
  EnvLookup env = process_env;            // QUORVANE_MAX_CONCURRENCY_PER_TENANT
};

// How the billing section settles; kept for the earnings view.
enum class SettlementMode : uint8_t {
  kNoChain = 0,
  kArmed = 1,
  kNoSigner = 2,
  kUnattested = 3,
  kDisarmed = 4
};
std::string_view settlement_mode_name(SettlementMode m);  // "armed", "no_signer", ...

// Which chain seams the admission object holds.
struct ChainSeams {
  bool stake_escrow = false;
  bool slash_authority = false;
  bool onchain_registry = false;
};

struct Admission {
  // Apple Secure Enclave, NVIDIA confidential computing, Intel TDX, and the
  // permissionless self-signed stub, in that order.
  attestation::VerifierRegistry verifiers;
  std::map<std::string, protocol::Backend> blessed;  // build hash -> backend; later wins
  std::vector<std::string> blessed_hashes;
  bool require_blessed_stub = false;
  bool app_attest = false;
  std::optional<std::string> public_origin;
  std::optional<std::string> settlement_account;
  std::optional<std::string> signer_account;
  ChainSeams seams;
};

// The per-tenant concurrency limit from QUORVANE_MAX_CONCURRENCY_PER_TENANT:
// an optional "+" and decimal digits without overflow, other than 0; else 8.
uint64_t tenant_limit_from(const std::optional<std::string>& text);
// "https://" + host when `url` is "https://host" or "https://host/", the
// host free of "/", "?", "@" and "#"; else none.
std::optional<std::string> public_origin_of(const std::optional<std::string>& url);

// The mutable interior behind the one timed lock.
struct Inner {
  // The node registry's remembered nodes; installed by the registry.
  std::unique_ptr<MembershipTable> registry;
  std::unordered_set<std::string> revoked_operators;
  std::unordered_set<protocol::NodeId> revoked_nodes;
  JobTable jobs;
  RunRoster runs;

  bool is_revoked(const std::optional<std::string>& owner, const protocol::NodeId& node) const;
};

struct ConsumedNonces {
  AsyncMutex mu;
  std::map<std::string, uint64_t> issued;  // 64 hex digits -> issue time (under mu)
};

class CoordinatorState {
 public:
  static std::expected<std::unique_ptr<CoordinatorState>, ConstructError> new_with_import(
      CoordinatorConfig config, ConstructInputs inputs);

  // Records the serving source (or none) with the tokenizer built from its
  // "tokenizer.json" (and the optional companions), and wraps the state in
  // its shared handle. A missing or unusable tokenizer is logged and leaves
  // the tokenizer slot empty; the source stays attached.
  static std::shared_ptr<CoordinatorState> with_serving_source(
      std::unique_ptr<CoordinatorState> state, std::shared_ptr<const ServingSource> source,
      const TokenizerLoader& load_tokenizer = {});
  std::optional<std::string> imported_arch_name() const;

  // Puts the held "coordinator.lock" into the state (closing any earlier
  // one) and sets `lock_missing` when none is held although a state base
  // or checkpoint store is configured.
  void keep_lock_file(std::optional<StateBaseLock> lock);

  // ---- durable state (flush.cc)
  boost::asio::awaitable<bool> flush_durable_state();
  boost::asio::awaitable<void> snapshot_tick();

  // ---- run history (run_history.cc)
  // Reads the roster and/or the series file (boot: both; the tick: the
  // unreadable ones) and merges them under memory. Never fails.
  boost::asio::awaitable<void> load_run_history(bool read_runs, bool read_metrics);
  // Refreshes the driven sessions' rows, caps the roster and writes both
  // files (each only while it is readable). A failed put ends the pass.
  boost::asio::awaitable<store::StoreResult<void>> save_runs();
  // The read view's summary of a job (installed with the read views).
  using SummaryView =
      std::function<std::optional<RosterSummary>(const Inner&, const protocol::JobId&)>;
  void set_summary_view(SummaryView v) { summary_view_ = std::move(v); }

  // ---- the driven-session resume record (resume_record.cc)
  static constexpr uint8_t kResumeReadable = 0, kResumeRecovering = 1, kResumeUnreadable = 2;
  // Boot: pending resumes from the record (an error leaves it unreadable,
  // untouched, and every write refused).
  boost::asio::awaitable<std::expected<void, std::string>> load_job_resume();
  // The record's one writer: the pending resumes overlaid by `entries`;
  // refused while unreadable. Gives each written job's epoch high-water.
  // The caller holds the record lock (`resume_snapshots_mu`).
  boost::asio::awaitable<std::expected<std::map<protocol::JobId, uint64_t>, store::StoreError>>
  write_resume_record(const std::map<protocol::JobId, DrivenResumeEntry>& entries);
  boost::asio::awaitable<store::StoreResult<void>> retire_resume_snapshot(protocol::JobId job);
  // While the record cannot be read: read it again, memory winning.
  boost::asio::awaitable<void> reread_resume_record();

  // ---- boot reconciliation (reconcile.cc)
  struct ReconcileReport {
    uint64_t failed_missing_shards = 0, completed = 0, interrupted = 0;
    bool resume_dropped = false;
  };
  // Downgrades lost crash-resume boundaries to complete client saves, then
  // keeps each pending resume unless its run ended or its checkpoints are
  // missing (then it is dropped, and marked failed when shards are missing).
  // Gives the kept jobs.
  boost::asio::awaitable<std::vector<protocol::JobId>> reconcile_pending_resume(
      ReconcileReport& report);
  // Once at boot: the pending resumes, then the roster's training rows that
  // nothing will continue, ended as completed or interrupted.
  boost::asio::awaitable<ReconcileReport> reconcile_persisted_jobs_at_boot();
  // How the weights code finds a lane's restore point (installed later).
  using LaneLookupsFor = std::function<LaneLookups(const JobResume&)>;
  void set_lane_lookups(LaneLookupsFor f) { lane_lookups_ = std::move(f); }

  // ---- boot loads (boot_load.cc)
  boost::asio::awaitable<void> load_durable_tables();
  boost::asio::awaitable<void> load_membership();
  boost::asio::awaitable<void> load_published_models();
  boost::asio::awaitable<void> restore_consumed_nonces();
  boost::asio::awaitable<void> load_revocations();
  boost::asio::awaitable<void> persist_revocations();
  boost::asio::awaitable<void> load_runtime_policy();
  // True when the live policy was stored.
  boost::asio::awaitable<bool> save_runtime_policy();
  // Rebinds the account's escrows to its live API keys.
  boost::asio::awaitable<void> rebuild_escrows(std::string account);

  // Changes the live policy (the administrator's path; the caller then
  // saves it with save_runtime_policy).
  std::expected<RuntimePolicy, PolicyRefusal> apply_policy(
      const PolicyPatch& patch, std::string_view reason, std::optional<uint32_t> expected_version);

  // While the stored deny-list could not be read, revoked identities may be
  // missing: admission refuses every node until a restart reads it.
  bool deny_list_unknown() const;
  // A login nonce issued at `issued` may be consumed: false for one issued
  // before a start whose consumed-nonce listing failed (it may have been
  // used already).
  bool nonce_acceptable(uint64_t issued) const;

  RuntimePolicy runtime_policy() const;
  PolicyContext policy_context() const;

  // Installed before the state is shared (tests, and the subsystems as
  // they arrive).
  void set_billing(std::shared_ptr<BillingSection> b) { billing_ = std::move(b); }
  void set_durable_parts(std::shared_ptr<DurableParts> p) { parts_ = std::move(p); }
  // The wall clock in whole Unix seconds (a seam for tests).
  void set_clock(std::function<uint64_t()> now) { now_ = std::move(now); }
  uint64_t now_unix_secs() const;

  // ---- members, in release order
  CoordinatorConfig config;
  TimedMutex<Inner> inner{Inner{}};
  std::shared_ptr<ObjectRecordBook> object_records;
  WriteFence write_fence;
  ServeTasks serve_tasks;
  crypto::Keypair keypair;
  std::optional<ProtocolCustodyConfig> custody;
  Admission admission;
  // Serving.
  std::optional<ImportedModelRef> imported;
  std::optional<std::string> serve_artifact;
  std::shared_ptr<const ServingSource> serving_source;
  std::shared_ptr<const DirTokenizer> source_tokenizer;
  ModelRegistry published;
  uint64_t tenant_limit = 8;
  std::array<uint8_t, 32> serving_key{};
  // Billing.
  SettlementMode settlement_mode = SettlementMode::kNoChain;
  std::unique_ptr<WalPhase> wal_phase;
  std::shared_ptr<store::Store> store;
  AsyncMutex resume_snapshots_mu;
  std::map<protocol::JobId, DrivenResumeEntry> resume_snapshots;
  AsyncMutex pending_resumes_mu;
  std::map<protocol::JobId, DrivenResumeEntry> pending_resumes;
  ConsumedNonces nonces;
  std::unique_ptr<DurableTable<ApiKeyTable>> api_keys;
  std::unique_ptr<DurableTable<LinkTable>> app_links;
  std::unique_ptr<DurableTable<ResearchState>> research;
  std::chrono::steady_clock::time_point started;
  // Read states of the registry files.
  RegistryReadGate membership_read, deployments_read, run_registry_read, roster_read, metrics_read,
      apple_metal_read, serving_calibration_read;
  std::atomic<uint64_t> published_last_warned{0};
  std::atomic<uint8_t> placement_wait{0};
  std::atomic<bool> deny_list_read{false};
  std::atomic<bool> policy_read{false};
  std::atomic<uint8_t> resume_record_state{0};
  std::atomic<uint64_t> resume_record_unreadable_events{0};
  std::atomic<uint64_t> resume_record_last_warned{0};
  std::atomic<bool> lock_missing{false};
  uint64_t nonce_keep_window = 330;
  std::atomic<bool> genesis_closed{false};
  // Nonces issued at or before this second are refused (0 = none).
  std::atomic<uint64_t> nonces_unknown_until{0};

 private:
  CoordinatorState() = default;
  boost::asio::awaitable<void> reread_published_models();
  void note_resume_unreadable(const ResumeLoadError& e, bool at_boot);
  boost::asio::awaitable<void> persist_membership();
  boost::asio::awaitable<void> persist_published_models();

  mutable std::shared_mutex policy_mu_;
  RuntimePolicy policy_;
  std::shared_ptr<BillingSection> billing_;
  std::shared_ptr<DurableParts> parts_;
  std::function<uint64_t()> now_;
  AsyncMutex runs_save_lock_;
  LaneLookupsFor lane_lookups_;
  boost::asio::awaitable<void> downgrade_missing_resume_boundary_at_boot();
  static void end_retired_rows(Inner& in, const std::vector<protocol::JobId>& retired,
                               ReconcileReport& report);
  SummaryView summary_view_;
  std::mutex lock_file_mu_;
  std::optional<StateBaseLock> lock_file_;
  OrderedWriter membership_writer_, published_writer_, revocations_writer_, policy_writer_;
};

}  // namespace quorvane::coordinator
