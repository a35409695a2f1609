// `CoordinatorConfig`: the coordinator's whole run-time configuration, and
// the sub-records that carry their own rules (Batch API settings, serving
// timeouts, the dead-node reaper, protocol custody, the durable store, chain
// settlement, trusted proxies, the client rate limit).
//
//   CoordinatorConfig c;                      // the default record
//   c.batch = BatchConfig{}.with_ttl_multipliers("1h=2").value();
//   std::string shown = debug_string(c);      // secrets print "<redacted>"
//
// Built once per start by `build_config` (build_config.h); read, never
// changed, by the rest of the coordinator.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "coordinator/options/coordinator_args.h"
#include "protocol/budget.h"
#include "protocol/governance.h"
#include "protocol/kernel_execution.h"
#include "protocol/owner_mode.h"
#include "protocol/signed_attestation.h"
#include "wire/record.h"

namespace quorvane::coordinator {

// A secret text (a token, an API key, a key file's path). Its only text form
// is "<redacted>"; `expose` is the one way to read it.
class SecretText {
 public:
  explicit SecretText(std::string value) : value_(std::move(value)) {}
  const std::string& expose() const { return value_; }
  static constexpr std::string_view kShown = "<redacted>";
  bool operator==(const SecretText&) const = default;

 private:
  std::string value_;
};

// Batch API settings.
struct BatchConfig {
  uint64_t offline_concurrency = 1;
  std::map<std::string, float> ttl_multipliers = {{"5m", 1.5f},  {"20m", 1.25f}, {"1h", 1.0f},
                                                  {"2h", 0.85f}, {"6h", 0.7f},   {"24h", 0.5f},
                                                  {"auto", 0.5f}};
  uint32_t admission_tokens_per_worker_per_sec = 16;
  float admission_slack_multiplier = 1.0f;

  static constexpr float kMaxTtlMultiplier = 7.0f;
  bool operator==(const BatchConfig&) const = default;
};

// A refused `window=multiplier,...` text; `message()` gives the exact text.
struct BatchTtlMultiplierError {
  enum class Kind : uint8_t { kMissingEquals, kUnsupportedWindow, kNotPositive, kAboveMaximum };
  Kind kind;
  std::string text;  // the entry (kMissingEquals) or the window
  float value = 0;
  float max = BatchConfig::kMaxTtlMultiplier;
  std::string message() const;
};

// Applies `text` over `config`'s multipliers: pieces split at commas and
// trimmed, empty pieces skipped, each `window=multiplier` replacing that
// window's value; the first bad piece refuses the whole text.
std::expected<BatchConfig, BatchTtlMultiplierError> with_ttl_multipliers(BatchConfig config,
                                                                         std::string_view text);

// The per-request deadline model of serving.
struct ServingTimeouts {
  std::chrono::seconds first_token_base{30};
  std::optional<std::chrono::seconds> stream_idle;
  uint32_t prefill_ms_per_token = 56;
  uint32_t decode_ms_per_token = 611;
  uint32_t prefill_ns_per_token_squared = 548;
  bool operator==(const ServingTimeouts&) const = default;
};

// The dead-node reaper.
struct ReaperConfig {
  std::chrono::seconds dead_after{45};
  std::chrono::seconds tick{5};
  bool enabled = true;
  bool operator==(const ReaperConfig&) const = default;
};

// Custody of protocol-owned data-encryption keys through the chain's MPC
// signer and the dstack guest agent; absent for local custody.
struct ProtocolCustodyConfig {
  std::string mpc_contract;
  std::string path_prefix;
  std::optional<std::string> dstack_endpoint;
  std::string purpose;
  bool operator==(const ProtocolCustodyConfig&) const = default;
};

struct GenesisCloseConfirm {
  std::string network;
  std::string escrow;
  bool operator==(const GenesisCloseConfirm&) const = default;
};
// "<network>:<escrow>", cut at the last colon, both parts non-empty, no
// white space anywhere; else "a close confirm is <network>:<escrow>, e.g.
// mainnet:escrow.vyre (got \"...\")".
std::expected<GenesisCloseConfirm, std::string> parse_genesis_close_confirm(std::string_view text);

enum class GenesisBacklog : uint8_t { kClose };
constexpr auto wire_enum(GenesisBacklog) {
  return wire::enumeration("GenesisBacklog", wire::alt("Close", "close"));
}

struct S3Config {
  std::string bucket;
  std::optional<std::string> prefix;
  std::optional<std::string> region;
  std::optional<std::string> endpoint;
  bool path_style = false;
  bool operator==(const S3Config&) const = default;
};
struct LocalStore {
  bool operator==(const LocalStore&) const = default;
};
using DurableStoreBackend = std::variant<LocalStore, S3Config>;

// One IP range; IPv4-mapped IPv6 addresses are held as IPv4.
struct IpCidr {
  bool v6 = false;
  std::array<uint8_t, 16> address{};  // IPv4 in the first four bytes
  uint8_t prefix = 0;
  bool operator==(const IpCidr&) const = default;
};
// Trims; "<address>[/<prefix>]". Reasons: "the address is not an IPv4 or
// IPv6 address", "the prefix length is not 0..=32 (IPv4) or 0..=128 (IPv6)",
// "bits below the prefix are set; name the range's first address".
std::expected<IpCidr, std::string> parse_ip_cidr(std::string_view text);
std::string to_string(const IpCidr& cidr);

// The trusted reverse proxies, in the order given.
struct TrustedProxies {
  std::vector<IpCidr> ranges;
  bool operator==(const TrustedProxies&) const = default;
};
// Skips blank entries; the first bad entry refuses with "`{text}`: {reason}".
std::expected<TrustedProxies, std::string> parse_trusted_proxies(
    const std::vector<std::string>& texts);

struct ClientRateLimit {
  bool enabled = true;
  uint32_t burst = 20;
  double refill_per_sec = 10.0 / 60.0;
  uint64_t bucket_age_secs = 300;
  bool operator==(const ClientRateLimit&) const = default;
};
// On when both are non-zero; refill per_min / 60; bucket age
// max(300, 2 × ⌈60 × burst / per_min⌉), 300 when per_min is 0.
ClientRateLimit client_rate_limit(uint32_t burst, uint32_t per_min);

// The chain network named by `--vyre-network`.
struct VyreNetwork {
  enum class Kind : uint8_t { kTestnet, kMainnet, kCustom };
  Kind kind = Kind::kTestnet;
  std::string custom_url;
  // "testnet", "mainnet" or the custom URL.
  std::string name() const;
  // The network's public JSON-RPC endpoint.
  std::string rpc_url() const;
  // The default MPC signer contract of protocol custody on this network.
  std::string mpc_signer_contract() const;
};
inline constexpr std::string_view kTestnetRpcUrl = "https://rpc.testnet.vyre.network";
inline constexpr std::string_view kMainnetRpcUrl = "https://rpc.mainnet.vyre.network";
inline constexpr std::string_view kTestnetMpcContract = "v1.signer-prod.testnet";
inline constexpr std::string_view kMainnetMpcContract = "v1.signer";

// The chain settlement record: present only with a network, an account and an escrow.
struct VyreSettlementCfg {
  U128 micro_usd_per_vyre = 5000000;
  std::string network;
  std::string account;
  std::string escrow;
  std::string rpc_url;
  std::optional<SecretText> rpc_api_key;
  std::string public_rpc_url;
  std::optional<std::string> intents_contract;
  std::optional<std::string> governance;
  std::optional<SecretText> signer_key_file;
  uint64_t epoch_secs = 43200;
  bool operator==(const VyreSettlementCfg&) const = default;
};

// The sign-in settings handed to the auth service.
struct LoginConfig {
  std::string app_name = "quorvane-coordinator";
  std::string statement = "Sign in to QuorVane";
  uint64_t nonce_ttl_secs = 300;
  uint64_t clock_skew_secs = 30;
  uint64_t max_sessions = 50000;
  bool operator==(const LoginConfig&) const = default;
};

enum class ExpertQuant : uint8_t { kOff, kBits2 };

inline constexpr uint64_t kFullServingChunkBytes = 268500992;

struct CoordinatorConfig {
  // Listeners.
  std::string bind = "127.0.0.1:7070";
  std::string http_bind = "127.0.0.1:8080";
  BatchConfig batch;
  std::optional<std::string> arch_catalog_dir;
  std::optional<std::string> kernel_catalog_dir;
  // Default job shape and budget.
  uint32_t num_stages = 2;
  uint32_t replicas_per_stage = 1;
  protocol::Budget budget;
  uint32_t sparta_sync_interval = 4294967295u;
  uint32_t sparta_block_window = 0;
  bool reducer_diloco = false;
  float outer_lr = 1;
  float outer_momentum = 0;
  bool reducer_trimmed_mean = false;
  float trim_frac = 0.25f;
  bool quantize_payload = false;
  bool pipeline_quant_int8 = false;
  bool enforce_one_device_one_node = false;
  // Checkpoints and driven-call deadlines.
  std::optional<uint64_t> checkpoint_flush_every_steps;
  std::optional<std::string> checkpoint_store_base;
  std::optional<std::string> checkpoint_gateway_url;
  uint64_t checkpoint_store_min_free_bytes = 2147483648ull;
  uint64_t checkpoint_retention_sweep_secs = 0;
  uint64_t queued_call_allowance_secs = 120;
  std::optional<uint64_t> save_deadline_secs;
  std::optional<SecretText> checkpoint_gateway_token;
  std::optional<std::string> checkpoint_wrap_key_path;
  // State base and durable store.
  std::optional<std::string> state_base;
  bool unguarded_state_base = false;
  std::optional<std::string> runs_store_dir;
  DurableStoreBackend durable_store = LocalStore{};
  // Access.
  std::vector<std::string> admin_accounts;
  bool local_admin = false;
  bool require_api_key = false;
  TrustedProxies trusted_proxies;
  ClientRateLimit client_rate_limit;
  std::optional<std::string> dashboard_cors_origin;
  bool allow_mixed_perf_class = false;
  // Attestation and admission.
  std::vector<std::vector<uint8_t>> apple_roots;
  std::vector<std::string> blessed_binaries;
  std::vector<std::pair<std::string, protocol::Backend>> blessed_backend_pins;
  protocol::TrustLevel min_trust = protocol::TrustLevel::kNone;
  bool require_blessed_stub = false;
  bool no_app_attest = false;
  bool reattestation_enforce = false;
  uint32_t max_strikes = 3;
  // Upgrades.
  std::optional<std::string> upgrade_target_binary_hash;
  std::map<protocol::Backend, std::string> upgrade_targets_by_backend;
  std::string upgrade_channel = "stable";
  // Research and kernels.
  bool mid_run_fold_in = true;
  bool research_lane = false;
  protocol::KernelExecutionConfig kernel_execution;
  std::vector<std::string> revoked_kernel_hashes;
  // Genesis period.
  bool genesis_points_only = false;
  std::optional<GenesisBacklog> genesis_backlog;
  bool genesis_reclose_dev_stack = false;
  std::optional<GenesisCloseConfirm> genesis_close_confirm;
  bool genesis_close_force = false;
  bool allow_unstaked = false;
  bool auto_register_devices = true;
  // Serving.
  std::optional<std::string> hf_model_dir;
  std::optional<std::string> serving_model_dir;
  bool serving_source_non_mlx_lanes = false;
  std::optional<std::array<uint8_t, 32>> accept_serving_source_root;
  std::optional<std::array<uint8_t, 32>> accept_serving_vision_root;
  uint64_t serving_chunk_memory_bytes = 2416508928ull;
  uint64_t serving_full_chunk_bytes = kFullServingChunkBytes;
  std::chrono::seconds serving_warmup_stall{900};
  std::chrono::seconds serving_hold_idle{900};  // a full holder's idle download place
  uint32_t serving_hold_downloads = 2;
  std::chrono::seconds serving_chunk_interval{10};
  std::pair<uint32_t, uint32_t> serving_chunk_counts{4, 3};
  bool no_image_input = false;
  std::chrono::seconds serving_warm_hold{600};
  uint64_t adapter_cold_wait_secs = 45;
  ServingTimeouts serving_timeouts;
  std::optional<std::string> infer_from_checkpoint;
  bool serve_artifact = false;
  bool trusted_local_plaintext = false;
  std::optional<ExpertQuant> expert_quant_bits;
  bool hf_serve_streamed = false;
  std::optional<std::string> hf_draft_dir;
  std::optional<std::string> serving_hub_endpoint;
  // Ownership, custody and funding.
  protocol::OwnerMode owner_mode = protocol::OwnerMode::kSubmitter;
  std::optional<ProtocolCustodyConfig> protocol_custody;
  protocol::FundingSource funding_source = protocol::FundingSource::kSelfPrepay;
  std::optional<std::string> beneficiary;
  // Chain settlement and app links.
  std::optional<VyreSettlementCfg> vyre;
  std::optional<std::string> app_link_audience;
  uint64_t app_link_max_live = 10000;
  // Set by no option.
  uint64_t infer_timeout_secs = 180;
  std::optional<SecretText> local_http_token;
  ReaperConfig reaper;
  LoginConfig login;
};

// The record's Debug form, compact ("CoordinatorConfig { bind: \"...\", ... }")
// or pretty (one field a line). Every secret prints "<redacted>".
std::string debug_string(const CoordinatorConfig& config, bool pretty = false);

}  // namespace quorvane::coordinator
