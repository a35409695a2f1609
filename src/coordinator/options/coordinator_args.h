// `CoordinatorArgs`: the `coordinator` verb's 116 options as parsed, one
// field per option in the option table's order (option_table.h). Values are
// as the command line or the environment gave them; `build_config` checks
// them together and turns them into a `CoordinatorConfig`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::coordinator {

__extension__ typedef unsigned __int128 U128;

struct CoordinatorArgs {
  // Listener, batch and catalog options (1-8).
  std::string bind = "127.0.0.1:7070";
  std::string http_bind = "127.0.0.1:8080";
  uint64_t batch_offline_concurrency = 1;
  uint32_t batch_admission_tokens_per_worker_per_sec = 16;
  float batch_admission_slack_multiplier = 1;
  std::optional<std::string> batch_ttl_multipliers;
  std::optional<std::string> arch_catalog_dir;
  std::optional<std::string> kernel_catalog_dir;
  // Default training job (9-24).
  uint32_t num_stages = 2;
  uint32_t replicas_per_stage = 1;
  std::optional<uint64_t> budget_max_steps;
  std::optional<uint64_t> budget_max_tokens;
  std::optional<double> budget_max_flops;
  std::optional<double> budget_max_wall_secs;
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
  // Checkpoints (25-32).
  std::optional<uint64_t> checkpoint_flush_every_steps;
  std::optional<std::string> checkpoint_store_base;
  std::optional<std::string> checkpoint_gateway_url;
  uint64_t checkpoint_store_min_free_bytes = 2147483648ull;
  uint64_t checkpoint_retention_sweep_secs = 0;
  uint64_t queued_call_allowance_secs = 120;
  std::optional<uint64_t> save_deadline_secs;
  std::optional<std::string> checkpoint_gateway_token;  // a secret
  // State base and durable store (33-41).
  std::optional<std::string> state_base;
  bool unguarded_state_base = false;
  std::optional<std::string> runs_store_dir;
  std::string durable_store_backend = "local";
  std::optional<std::string> durable_store_s3_bucket;
  std::optional<std::string> durable_store_s3_prefix;
  std::optional<std::string> durable_store_s3_region;
  std::optional<std::string> durable_store_s3_endpoint;
  bool durable_store_s3_path_style = false;
  // Access and clients (42-49).
  std::vector<std::string> admin_accounts;
  bool local_admin = false;
  bool require_api_key = false;
  std::vector<std::string> trusted_proxies;
  uint32_t client_rate_limit_burst = 20;
  uint32_t client_rate_limit_per_min = 10;
  std::optional<std::string> dashboard_cors_origin;
  bool allow_mixed_perf_class = false;
  // Attestation, upgrades and kernels (50-65).
  std::vector<std::string> apple_roots;
  std::vector<std::string> bless_binaries;
  std::optional<std::string> min_trust;
  bool require_blessed_stub = false;
  bool no_app_attest = false;
  bool reattestation_enforce = false;
  uint32_t max_strikes = 3;
  std::optional<std::string> upgrade_target_binary_hash;
  std::optional<std::string> upgrade_target_mlx_binary_hash;
  std::optional<std::string> upgrade_target_cuda_binary_hash;
  std::optional<std::string> upgrade_target_cpu_binary_hash;
  std::string upgrade_channel = "stable";
  bool no_mid_run_fold_in = false;
  bool research_lane = false;
  std::vector<std::string> kernel_override;
  std::vector<std::string> revoke_kernel;
  // Genesis and staking (66-72).
  bool genesis_points_only = false;
  std::optional<std::string> genesis_backlog;  // only "close" passes the parser
  bool genesis_reclose_dev_stack = false;
  std::optional<std::string> genesis_close_confirm;
  bool genesis_close_force = false;
  bool allow_unstaked = false;
  bool no_auto_register_devices = false;
  // Serving model, timing and capacity (73-96).
  std::optional<std::string> hf_model_dir;
  std::optional<std::string> serving_model_dir;
  bool serving_source_non_mlx_lanes = false;
  bool provision_serving_model = false;
  std::optional<std::string> serving_model_repo;
  std::optional<std::string> accept_serving_source_root;
  std::optional<std::string> accept_serving_vision_root;
  uint64_t serving_chunk_memory_bytes = 2416508928ull;
  uint64_t serving_warmup_stall_secs = 900;
  uint32_t serving_hold_downloads = 2;
  bool no_serving_hub = false;
  bool no_image_input = false;
  uint64_t serving_warm_hold_secs = 600;
  uint64_t adapter_cold_wait_secs = 45;
  uint64_t serving_first_token_base_secs = 30;
  uint32_t serving_prefill_ms_per_token = 56;
  uint32_t serving_decode_ms_per_token = 611;
  std::optional<uint64_t> serving_stream_idle_secs;
  std::optional<std::string> infer_from_checkpoint;
  bool serve_artifact = false;
  bool trusted_local_plaintext = false;
  std::optional<std::string> expert_quant_bits;  // "off" or "2" once parsed
  bool hf_serve_streamed = false;
  std::optional<std::string> hf_draft_dir;
  // Ownership, custody and funding (97-104).
  std::string owner_mode = "submitter";
  std::string protocol_custody = "local";
  std::optional<std::string> protocol_custody_mpc_contract;
  std::string protocol_custody_path_prefix = "quorvane/protocol-custody";
  std::optional<std::string> protocol_custody_dstack_endpoint;
  std::string protocol_custody_purpose = "threshold-dek";
  std::string funding_source = "self-prepay";
  std::optional<std::string> beneficiary;
  // Chain and app links (105-116).
  std::optional<std::string> vyre_network;
  std::optional<std::string> vyre_rpc_url;
  std::optional<std::string> vyre_rpc_api_key;  // a secret
  std::optional<std::string> vyre_account;
  std::optional<std::string> vyre_escrow;
  std::optional<std::string> vyre_signer_key_file;
  uint64_t settlement_epoch_secs = 43200;
  U128 vyre_micro_usd_per_vyre = 5000000;
  std::optional<std::string> vyre_intents_contract;
  std::optional<std::string> vyre_governance;
  std::optional<std::string> app_link_audience;
  uint64_t app_link_max_live = 10000;
};

}  // namespace quorvane::coordinator
