#include "coordinator/options/config.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cmath>

#include "coordinator/options/text_form.h"
#include "wire/debug.h"

namespace quorvane::coordinator {

std::string BatchTtlMultiplierError::message() const {
  switch (kind) {
    case Kind::kMissingEquals:
      return fmt::format("batch TTL multiplier {} must use completion_window=multiplier",
                         text_form::quoted(text));
    case Kind::kUnsupportedWindow:
      return fmt::format(
          "unsupported batch completion_window {}; expected one of 5m, 20m, 1h, 2h, 6h, 24h, auto",
          text_form::quoted(text));
    case Kind::kNotPositive:
      return fmt::format("batch multiplier for {} must be a finite positive number",
                         text_form::quoted(text));
    case Kind::kAboveMaximum:
      return fmt::format("batch multiplier for {} is {}, above the maximum {}",
                         text_form::quoted(text), text_form::shortest(value),
                         text_form::shortest(max));
  }
  return {};
}

std::expected<BatchConfig, BatchTtlMultiplierError> with_ttl_multipliers(BatchConfig config,
                                                                         std::string_view text) {
  using K = BatchTtlMultiplierError::Kind;
  static constexpr std::string_view kWindows[] = {"5m", "20m", "1h", "2h", "6h", "24h", "auto"};
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = text_form::trim(text.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      return std::unexpected(BatchTtlMultiplierError{K::kMissingEquals, std::string(piece)});
    }
    const std::string window(piece.substr(0, eq));
    bool known = false;
    for (std::string_view w : kWindows) known = known || w == window;
    if (!known) return std::unexpected(BatchTtlMultiplierError{K::kUnsupportedWindow, window});
    const auto parsed = text_form::parse_float_literal(piece.substr(eq + 1));
    const float value = parsed ? text_form::to_f32(*parsed) : 0.0f;
    if (!parsed || !std::isfinite(value) || !(value > 0)) {
      return std::unexpected(BatchTtlMultiplierError{K::kNotPositive, window});
    }
    if (value > BatchConfig::kMaxTtlMultiplier) {
      return std::unexpected(BatchTtlMultiplierError{K::kAboveMaximum, window, value});
    }
    config.ttl_multipliers[window] = value;
  }
  return config;
}

std::expected<GenesisCloseConfirm, std::string> parse_genesis_close_confirm(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon != std::string_view::npos && colon > 0 && colon + 1 < text.size() &&
      !text_form::has_white_space(text)) {
    return GenesisCloseConfirm{std::string(text.substr(0, colon)),
                               std::string(text.substr(colon + 1))};
  }
  return std::unexpected(
      fmt::format("a close confirm is <network>:<escrow>, e.g. mainnet:escrow.vyre (got {})",
                  text_form::quoted(text)));
}

std::expected<IpCidr, std::string> parse_ip_cidr(std::string_view text) {
  text = text_form::trim(text);
  const size_t slash = text.find('/');
  const std::string address(text.substr(0, slash));
  IpCidr cidr;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    std::memcpy(cidr.address.data(), &v4, 4);
  } else if (address.find('%') == std::string::npos &&
             inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    std::memcpy(cidr.address.data(), &v6, 16);
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(cidr.address.data(), kMapped, 12) == 0) {
      std::memmove(cidr.address.data(), cidr.address.data() + 12, 4);
      std::fill(cidr.address.begin() + 4, cidr.address.end(), 0);
    } else {
      cidr.v6 = true;
    }
  } else {
    return std::unexpected(std::string("the address is not an IPv4 or IPv6 address"));
  }
  const unsigned bits = cidr.v6 ? 128 : 32;
  unsigned prefix = bits;
  if (slash != std::string_view::npos) {
    const auto p = text_form::parse_decimal_u64(text.substr(slash + 1));
    if (!p || *p > bits) {
      return std::unexpected(
          std::string("the prefix length is not 0..=32 (IPv4) or 0..=128 (IPv6)"));
    }
    prefix = static_cast<unsigned>(*p);
  }
  for (unsigned bit = prefix; bit < bits; ++bit) {
    if (cidr.address[bit / 8] & (0x80 >> (bit % 8))) {
      return std::unexpected(
          std::string("bits below the prefix are set; name the range's first address"));
    }
  }
  cidr.prefix = static_cast<uint8_t>(prefix);
  return cidr;
}

std::string to_string(const IpCidr& cidr) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(cidr.v6 ? AF_INET6 : AF_INET, cidr.address.data(), buf, sizeof buf);
  return fmt::format("{}/{}", buf, cidr.prefix);
}

std::expected<TrustedProxies, std::string> parse_trusted_proxies(
    const std::vector<std::string>& texts) {
  TrustedProxies out;
  for (const std::string& text : texts) {
    if (text_form::trim(text).empty()) continue;
    auto cidr = parse_ip_cidr(text);
    if (!cidr) return std::unexpected(fmt::format("`{}`: {}", text, cidr.error()));
    out.ranges.push_back(*cidr);
  }
  return out;
}

ClientRateLimit client_rate_limit(uint32_t burst, uint32_t per_min) {
  ClientRateLimit r;
  r.enabled = burst != 0 && per_min != 0;
  r.burst = burst;
  r.refill_per_sec = static_cast<double>(per_min) / 60.0;
  if (per_min == 0) {
    r.bucket_age_secs = 300;
  } else {
    const uint64_t refill = (uint64_t{burst} * 60 + per_min - 1) / per_min;
    r.bucket_age_secs = std::max<uint64_t>(300, refill * 2);
  }
  return r;
}

std::string VyreNetwork::name() const {
  switch (kind) {
    case Kind::kTestnet:
      return "testnet";
    case Kind::kMainnet:
      return "mainnet";
    case Kind::kCustom:
      return custom_url;
  }
  return {};
}

std::string VyreNetwork::rpc_url() const {
  switch (kind) {
    case Kind::kTestnet:
      return std::string(kTestnetRpcUrl);
    case Kind::kMainnet:
      return std::string(kMainnetRpcUrl);
    case Kind::kCustom:
      return custom_url;
  }
  return {};
}

std::string VyreNetwork::mpc_signer_contract() const {
  return std::string(kind == Kind::kMainnet ? kMainnetMpcContract : kTestnetMpcContract);
}

namespace {

using wire::DebugWriter;

void dbg(DebugWriter& w, const std::string& s) { w.quoted(s); }
void dbg(DebugWriter& w, bool b) { w.text(b ? "true" : "false"); }
void dbg(DebugWriter& w, uint32_t v) { w.text(fmt::format("{}", v)); }
void dbg(DebugWriter& w, uint64_t v) { w.text(fmt::format("{}", v)); }
void dbg(DebugWriter& w, U128 v) { w.text(text_form::to_decimal(v)); }
void dbg(DebugWriter& w, float v) {
  std::string s = text_form::shortest(v);
  if (std::isfinite(v) && s.find('.') == std::string::npos) s += ".0";
  w.text(s);
}
void dbg(DebugWriter& w, double v) {
  std::string s = std::isnan(v) ? "NaN" : fmt::format("{}", v);
  if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
  w.text(s);
}
void dbg(DebugWriter& w, std::chrono::seconds d) { w.text(fmt::format("{}s", d.count())); }
void dbg(DebugWriter& w, const SecretText&) { w.text(SecretText::kShown); }
void dbg(DebugWriter& w, protocol::Backend b) {
  w.text(b == protocol::Backend::kMlx ? "Mlx" : b == protocol::Backend::kCuda ? "Cuda" : "Cpu");
}
void dbg(DebugWriter& w, protocol::TrustLevel t) {
  static constexpr const char* kNames[] = {"None", "SelfSigned", "AttestedBuild", "Hardware"};
  w.text(kNames[static_cast<size_t>(t)]);
}
void dbg(DebugWriter& w, protocol::OwnerMode m) {
  w.text(m == protocol::OwnerMode::kSubmitter ? "Submitter" : "Protocol");
}
void dbg(DebugWriter& w, protocol::FundingSource f) {
  static constexpr const char* kNames[] = {"SelfPrepay", "ThirdPartySponsor", "ProtocolSponsored"};
  w.text(kNames[static_cast<size_t>(f)]);
}
void dbg(DebugWriter& w, GenesisBacklog) { w.text("Close"); }
void dbg(DebugWriter& w, ExpertQuant q) { w.text(q == ExpertQuant::kOff ? "Off" : "Bits(2)"); }
void dbg(DebugWriter& w, const IpCidr& c) { w.text(to_string(c)); }
template <size_t N>
void dbg(DebugWriter& w, const std::array<uint8_t, N>& bytes) {
  std::string hex;
  for (uint8_t b : bytes) hex += fmt::format("{:02x}", b);
  w.text(hex);
}
void dbg(DebugWriter& w, const std::vector<uint8_t>& bytes) {
  w.text(fmt::format("<{} bytes>", bytes.size()));
}

template <class T>
void dbg(DebugWriter& w, const std::optional<T>& v);
template <class T>
void dbg(DebugWriter& w, const std::vector<T>& v);
template <class A, class B>
void dbg(DebugWriter& w, const std::pair<A, B>& p);
template <class K, class V>
void dbg(DebugWriter& w, const std::map<K, V>& m);

void dbg(DebugWriter& w, const BatchConfig& b);
void dbg(DebugWriter& w, const protocol::Budget& b);
void dbg(DebugWriter& w, const ServingTimeouts& t);
void dbg(DebugWriter& w, const ReaperConfig& r);
void dbg(DebugWriter& w, const ProtocolCustodyConfig& c);
void dbg(DebugWriter& w, const GenesisCloseConfirm& c);
void dbg(DebugWriter& w, const DurableStoreBackend& d);
void dbg(DebugWriter& w, const TrustedProxies& t);
void dbg(DebugWriter& w, const ClientRateLimit& r);
void dbg(DebugWriter& w, const protocol::KernelSelection& k);
void dbg(DebugWriter& w, const protocol::KernelExecutionConfig& k);
void dbg(DebugWriter& w, const VyreSettlementCfg& v);
void dbg(DebugWriter& w, const LoginConfig& l);

// A struct from (name, value) pairs.
template <class... Fields>
void record(DebugWriter& w, std::string_view name, const Fields&... fields) {
  w.begin_struct(name);
  (
      [&] {
        w.field(fields.first);
        dbg(w, fields.second);
      }(),
      ...);
  w.end_struct();
}
template <class T>
std::pair<std::string_view, const T&> f(std::string_view name, const T& v) {
  return {name, v};
}

void dbg(DebugWriter& w, const BatchConfig& b) {
  record(w, "BatchConfig", f("offline_concurrency", b.offline_concurrency),
         f("ttl_multipliers", b.ttl_multipliers),
         f("admission_tokens_per_worker_per_sec", b.admission_tokens_per_worker_per_sec),
         f("admission_slack_multiplier", b.admission_slack_multiplier));
}
void dbg(DebugWriter& w, const protocol::Budget& b) {
  record(w, "Budget", f("max_steps", b.max_steps), f("max_tokens", b.max_tokens),
         f("max_flops", b.max_flops), f("max_wall_secs", b.max_wall_secs));
}
void dbg(DebugWriter& w, const ServingTimeouts& t) {
  record(w, "ServingTimeouts", f("first_token_base", t.first_token_base),
         f("stream_idle", t.stream_idle), f("prefill_ms_per_token", t.prefill_ms_per_token),
         f("decode_ms_per_token", t.decode_ms_per_token),
         f("prefill_ns_per_token_squared", t.prefill_ns_per_token_squared));
}
void dbg(DebugWriter& w, const ReaperConfig& r) {
  record(w, "ReaperConfig", f("dead_after", r.dead_after), f("tick", r.tick),
         f("enabled", r.enabled));
}
void dbg(DebugWriter& w, const ProtocolCustodyConfig& c) {
  record(w, "ProtocolCustodyConfig", f("mpc_contract", c.mpc_contract),
         f("path_prefix", c.path_prefix), f("dstack_endpoint", c.dstack_endpoint),
         f("purpose", c.purpose));
}
void dbg(DebugWriter& w, const GenesisCloseConfirm& c) {
  record(w, "GenesisCloseConfirm", f("network", c.network), f("escrow", c.escrow));
}
void dbg(DebugWriter& w, const DurableStoreBackend& d) {
  if (const auto* s3 = std::get_if<S3Config>(&d)) {
    w.begin_tuple("S3");
    w.item();
    record(w, "S3Config", f("bucket", s3->bucket), f("prefix", s3->prefix), f("region", s3->region),
           f("endpoint", s3->endpoint), f("path_style", s3->path_style));
    w.end();
  } else {
    w.text("Local");
  }
}
void dbg(DebugWriter& w, const TrustedProxies& t) {
  w.begin_tuple("TrustedProxies");
  w.item();
  dbg(w, t.ranges);
  w.end();
}
void dbg(DebugWriter& w, const ClientRateLimit& r) {
  record(w, "ClientRateLimit", f("enabled", r.enabled), f("burst", r.burst),
         f("refill_per_sec", r.refill_per_sec), f("bucket_age_secs", r.bucket_age_secs));
}
void dbg(DebugWriter& w, const protocol::KernelSelection& k) {
  record(w, "KernelSelection", f("capability", k.capability), f("artifact_hash", k.artifact_hash),
         f("params", k.params));
}
void dbg(DebugWriter& w, const protocol::KernelExecutionConfig& k) {
  record(w, "KernelExecutionConfig", f("kernel_overrides", k.kernel_overrides),
         f("revoked_kernel_hashes", k.revoked_kernel_hashes));
}
void dbg(DebugWriter& w, const VyreSettlementCfg& v) {
  record(w, "VyreSettlementCfg", f("micro_usd_per_vyre", v.micro_usd_per_vyre),
         f("network", v.network), f("account", v.account), f("escrow", v.escrow),
         f("rpc_url", v.rpc_url), f("rpc_api_key", v.rpc_api_key),
         f("public_rpc_url", v.public_rpc_url), f("intents_contract", v.intents_contract),
         f("governance", v.governance), f("signer_key_file", v.signer_key_file),
         f("epoch_secs", v.epoch_secs));
}
void dbg(DebugWriter& w, const LoginConfig& l) {
  record(w, "LoginConfig", f("app_name", l.app_name), f("statement", l.statement),
         f("nonce_ttl_secs", l.nonce_ttl_secs), f("clock_skew_secs", l.clock_skew_secs),
         f("max_sessions", l.max_sessions));
}

template <class T>
void dbg(DebugWriter& w, const std::optional<T>& v) {
  if (!v) {
    w.text("None");
    return;
  }
  w.begin_tuple("Some");
  w.item();
  dbg(w, *v);
  w.end();
}
template <class T>
void dbg(DebugWriter& w, const std::vector<T>& v) {
  w.begin_list();
  for (const T& x : v) {
    w.item();
    dbg(w, x);
  }
  w.end();
}
template <class A, class B>
void dbg(DebugWriter& w, const std::pair<A, B>& p) {
  w.begin_tuple("");
  w.item();
  dbg(w, p.first);
  w.item();
  dbg(w, p.second);
  w.end();
}
template <class K, class V>
void dbg(DebugWriter& w, const std::map<K, V>& m) {
  w.begin_map();
  for (const auto& [k, v] : m) {
    w.item();
    dbg(w, k);
    w.map_value();
    dbg(w, v);
  }
  w.end();
}

}  // namespace

std::string debug_string(const CoordinatorConfig& c, bool pretty) {
  DebugWriter w(pretty);
  record(w, "CoordinatorConfig", f("bind", c.bind), f("http_bind", c.http_bind),
         f("batch", c.batch), f("arch_catalog_dir", c.arch_catalog_dir),
         f("kernel_catalog_dir", c.kernel_catalog_dir), f("num_stages", c.num_stages),
         f("replicas_per_stage", c.replicas_per_stage), f("budget", c.budget),
         f("sparta_sync_interval", c.sparta_sync_interval),
         f("sparta_block_window", c.sparta_block_window), f("reducer_diloco", c.reducer_diloco),
         f("outer_lr", c.outer_lr), f("outer_momentum", c.outer_momentum),
         f("reducer_trimmed_mean", c.reducer_trimmed_mean), f("trim_frac", c.trim_frac),
         f("quantize_payload", c.quantize_payload), f("pipeline_quant_int8", c.pipeline_quant_int8),
         f("enforce_one_device_one_node", c.enforce_one_device_one_node),
         f("checkpoint_flush_every_steps", c.checkpoint_flush_every_steps),
         f("checkpoint_store_base", c.checkpoint_store_base),
         f("checkpoint_gateway_url", c.checkpoint_gateway_url),
         f("checkpoint_store_min_free_bytes", c.checkpoint_store_min_free_bytes),
         f("checkpoint_retention_sweep_secs", c.checkpoint_retention_sweep_secs),
         f("queued_call_allowance_secs", c.queued_call_allowance_secs),
         f("save_deadline_secs", c.save_deadline_secs),
         f("checkpoint_gateway_token", c.checkpoint_gateway_token),
         f("checkpoint_wrap_key_path", c.checkpoint_wrap_key_path), f("state_base", c.state_base),
         f("unguarded_state_base", c.unguarded_state_base), f("runs_store_dir", c.runs_store_dir),
         f("durable_store", c.durable_store), f("admin_accounts", c.admin_accounts),
         f("local_admin", c.local_admin), f("require_api_key", c.require_api_key),
         f("trusted_proxies", c.trusted_proxies), f("client_rate_limit", c.client_rate_limit),
         f("dashboard_cors_origin", c.dashboard_cors_origin),
         f("allow_mixed_perf_class", c.allow_mixed_perf_class), f("apple_roots", c.apple_roots),
         f("blessed_binaries", c.blessed_binaries),
         f("blessed_backend_pins", c.blessed_backend_pins), f("min_trust", c.min_trust),
         f("require_blessed_stub", c.require_blessed_stub), f("no_app_attest", c.no_app_attest),
         f("reattestation_enforce", c.reattestation_enforce), f("max_strikes", c.max_strikes),
         f("upgrade_target_binary_hash", c.upgrade_target_binary_hash),
         f("upgrade_targets_by_backend", c.upgrade_targets_by_backend),
         f("upgrade_channel", c.upgrade_channel), f("mid_run_fold_in", c.mid_run_fold_in),
         f("research_lane", c.research_lane), f("kernel_execution", c.kernel_execution),
         f("revoked_kernel_hashes", c.revoked_kernel_hashes),
         f("genesis_points_only", c.genesis_points_only), f("genesis_backlog", c.genesis_backlog),
         f("genesis_reclose_dev_stack", c.genesis_reclose_dev_stack),
         f("genesis_close_confirm", c.genesis_close_confirm),
         f("genesis_close_force", c.genesis_close_force), f("allow_unstaked", c.allow_unstaked),
         f("auto_register_devices", c.auto_register_devices), f("hf_model_dir", c.hf_model_dir),
         f("serving_model_dir", c.serving_model_dir),
         f("serving_source_non_mlx_lanes", c.serving_source_non_mlx_lanes),
         f("accept_serving_source_root", c.accept_serving_source_root),
         f("accept_serving_vision_root", c.accept_serving_vision_root),
         f("serving_chunk_memory_bytes", c.serving_chunk_memory_bytes),
         f("serving_full_chunk_bytes", c.serving_full_chunk_bytes),
         f("serving_warmup_stall", c.serving_warmup_stall),
         f("serving_hold_idle", c.serving_hold_idle),
         f("serving_hold_downloads", c.serving_hold_downloads),
         f("serving_chunk_interval", c.serving_chunk_interval),
         f("serving_chunk_counts", c.serving_chunk_counts), f("no_image_input", c.no_image_input),
         f("serving_warm_hold", c.serving_warm_hold),
         f("adapter_cold_wait_secs", c.adapter_cold_wait_secs),
         f("serving_timeouts", c.serving_timeouts),
         f("infer_from_checkpoint", c.infer_from_checkpoint), f("serve_artifact", c.serve_artifact),
         f("trusted_local_plaintext", c.trusted_local_plaintext),
         f("expert_quant_bits", c.expert_quant_bits), f("hf_serve_streamed", c.hf_serve_streamed),
         f("hf_draft_dir", c.hf_draft_dir), f("serving_hub_endpoint", c.serving_hub_endpoint),
         f("owner_mode", c.owner_mode), f("protocol_custody", c.protocol_custody),
         f("funding_source", c.funding_source), f("beneficiary", c.beneficiary), f("vyre", c.vyre),
         f("app_link_audience", c.app_link_audience), f("app_link_max_live", c.app_link_max_live),
         f("infer_timeout_secs", c.infer_timeout_secs), f("local_http_token", c.local_http_token),
         f("reaper", c.reaper), f("login", c.login));
  return w.take();
}

}  // namespace quorvane::coordinator
