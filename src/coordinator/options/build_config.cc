#include "coordinator/options/build_config.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "attestation/apple_se.h"
#include "coordinator/options/refusals.h"
#include "coordinator/options/text_form.h"
#include "home/home.h"
#include "protocol/kernel_manifest.h"

namespace quorvane::coordinator {
namespace {

std::unexpected<StartError> refuse(std::string message) {
  return std::unexpected(StartError(std::move(message)));
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_uri_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::strchr("\"<>\\^`{|}", c) == nullptr;
}

// The text of `s` up to the first of `stops`.
std::string_view until(std::string_view s, std::string_view stops) {
  return s.substr(0, s.find_first_of(stops));
}

// The host of an authority: user information dropped, brackets or port removed.
std::string_view host_of(std::string_view authority) {
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    authority.remove_prefix(1);
    return until(authority, "]");
  }
  return until(authority, ":");
}

bool host_is_loopback(std::string_view host) {
  if (lower_ascii(host) == "localhost") return true;
  const std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (reinterpret_cast<const uint8_t*>(&v4)[0]) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::optional<std::string> blank_is_none(const std::optional<std::string>& v) {
  if (!v || text_form::trim(*v).empty()) return std::nullopt;
  return std::string(text_form::trim(*v));
}

std::string home_text(const std::filesystem::path& p) {
  const std::string raw = p.string();
  if (text_form::valid_utf8(raw)) return raw;
  std::string out;
  for (unsigned char c : raw)
    out += c < 0x80 ? std::string(1, static_cast<char>(c)) : "\xEF\xBF\xBD";
  return out;
}

constexpr const char* kHashRule =
    "is not a 64-char hex sha256 {} hash (after trim / 0x-strip / lowercase)";

}  // namespace

bool is_http_url(std::string_view text) {
  std::string_view rest;
  if (text.starts_with("https://")) {
    rest = text.substr(8);
  } else if (text.starts_with("http://")) {
    rest = text.substr(7);
  } else {
    return false;
  }
  return !rest.empty() && rest.front() != '/' && !text_form::has_white_space(rest);
}

bool http_host_is_loopback(std::string_view url) {
  if (lower_ascii(url.substr(0, 7)) != "http://") return false;
  return host_is_loopback(host_of(until(url.substr(7), "/?\\#")));
}

bool bind_is_loopback(std::string_view bind) {
  std::string_view host = bind;
  if (!host.empty() && host.front() == '[') {
    host = until(host.substr(1), "]");
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return host_is_loopback(host);
}

std::expected<BlessSpecs, std::string> split_bless_specs(std::vector<std::string> specs) {
  BlessSpecs out;
  for (std::string& spec : specs) {
    const size_t colon = spec.find(':');
    if (colon == std::string::npos) {
      out.hashes.push_back(std::move(spec));
      continue;
    }
    const std::string hash = spec.substr(0, colon), backend = spec.substr(colon + 1);
    protocol::Backend b;
    if (backend == "mlx") {
      b = protocol::Backend::kMlx;
    } else if (backend == "cuda") {
      b = protocol::Backend::kCuda;
    } else if (backend == "cpu") {
      b = protocol::Backend::kCpu;
    } else {
      return std::unexpected(fmt::format(
          "--bless-binaries: unknown backend '{}' in '{}' (expected mlx|cuda|cpu)", backend, spec));
    }
    out.hashes.push_back(hash);
    out.pins.emplace_back(hash, b);
  }
  return out;
}

std::expected<std::optional<std::array<uint8_t, 32>>, std::string> parse_serving_root(
    std::string_view option, std::string_view field, std::string_view text) {
  const std::string_view t = text_form::trim(text);
  if (t.empty()) return std::optional<std::array<uint8_t, 32>>();
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  bool all_hex = t.size() == 64;
  std::array<uint8_t, 32> root{};
  for (size_t i = 0; all_hex && i < 64; i += 2) {
    const int hi = hex(t[i]), lo = hex(t[i + 1]);
    if (hi < 0 || lo < 0) all_hex = false;
    root[i / 2] = static_cast<uint8_t>(hi * 16 + lo);
  }
  if (all_hex) return std::optional<std::array<uint8_t, 32>>(root);
  return std::unexpected(fmt::format(
      "{} must be a root's 64 hex characters (`{}` in the source's serving-source.json); got {} "
      "characters{}",
      option, field, t.size(), t.size() == 64 ? ", not all hex" : ""));
}

std::expected<ServingRepo, std::string> parse_serving_model_repo(std::string_view text) {
  const auto refused = [&] {
    return std::unexpected(fmt::format("--serving-model-repo must be <org>/<name>[@<rev>] (got {})",
                                       text_form::quoted(text)));
  };
  const size_t at = text.find('@');
  const std::string_view repo = text.substr(0, at);
  const std::string_view revision = at == std::string_view::npos ? "main" : text.substr(at + 1);
  const size_t slash = repo.find('/');
  if (slash == std::string_view::npos || repo.find('/', slash + 1) != std::string_view::npos) {
    return refused();
  }
  const auto valid = [](std::string_view piece) {
    return !piece.empty() && piece != ".." && !text_form::has_white_space(piece);
  };
  if (!valid(repo.substr(0, slash)) || !valid(repo.substr(slash + 1)) || !valid(revision)) {
    return refused();
  }
  // A revision names a branch, tag or commit of the hub; it goes into the
  // fetch's URL path, so it may not carry path segments of its own.
  if (revision.find_first_of("/\\") != std::string_view::npos) return refused();
  return ServingRepo{std::string(repo), std::string(revision)};
}

std::expected<ServingTimeouts, StartError> serving_timeouts_from_flags(
    uint64_t first_token_base_secs, uint32_t prefill_ms, uint32_t decode_ms,
    std::optional<uint64_t> stream_idle_secs) {
  if (first_token_base_secs == 0) {
    return std::unexpected(StartError(ServingTimeoutFlagZero{"--serving-first-token-base-secs"}));
  }
  if (prefill_ms == 0) {
    return std::unexpected(StartError(ServingTimeoutFlagZero{"--serving-prefill-ms-per-token"}));
  }
  if (decode_ms == 0) {
    return std::unexpected(StartError(ServingTimeoutFlagZero{"--serving-decode-ms-per-token"}));
  }
  if (stream_idle_secs && *stream_idle_secs == 0) {
    return std::unexpected(StartError(ServingTimeoutFlagZero{"--serving-stream-idle-secs"}));
  }
  ServingTimeouts t;
  t.first_token_base = std::chrono::seconds(first_token_base_secs);
  t.prefill_ms_per_token = prefill_ms;
  t.decode_ms_per_token = decode_ms;
  if (stream_idle_secs) {
    const uint64_t floor_ms = 512 * uint64_t{prefill_ms} + decode_ms;
    const uint64_t idle_ms =
        *stream_idle_secs > UINT64_MAX / 1000 ? UINT64_MAX : *stream_idle_secs * 1000;
    if (idle_ms < floor_ms) {
      ServingTimeoutsInvalid e;
      e.kind = ServingTimeoutsInvalid::Kind::kIdleBelowOneChunk;
      e.idle_ms = idle_ms;
      e.floor_ms = floor_ms;
      e.chunk_tokens = 512;
      return std::unexpected(StartError(e).context("--serving-stream-idle-secs"));
    }
    t.stream_idle = std::chrono::seconds(*stream_idle_secs);
  }
  return t;
}

std::expected<void, std::string> validate_checkpoint_gateway(
    std::string_view url, const std::optional<std::string>& token) {
  const auto configure = [](std::string_view inner) {
    return std::unexpected(fmt::format("store backend configure failed: {}", inner));
  };
  constexpr std::string_view kScheme =
      "checkpoint gateway must use HTTPS or loopback HTTP without a query";
  std::string_view u = url;
  while (!u.empty() && u.back() == '/') u.remove_suffix(1);
  if (u.empty()) return configure("invalid checkpoint gateway URL: empty string");
  for (unsigned char c : u) {
    if (!is_uri_char(c)) return configure("invalid checkpoint gateway URL: invalid uri character");
  }
  const size_t sep = u.find("://");
  if (sep == std::string_view::npos) return configure(kScheme);
  const std::string scheme = lower_ascii(u.substr(0, sep));
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0])) ||
      scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") != std::string::npos) {
    return configure("invalid checkpoint gateway URL: invalid scheme");
  }
  const std::string_view after = u.substr(sep + 3);
  const std::string_view authority = until(after, "/?#");
  if (authority.empty()) return configure("invalid checkpoint gateway URL: invalid authority");
  std::string_view host_port = authority;
  if (const size_t at = host_port.rfind('@'); at != std::string_view::npos) {
    host_port.remove_prefix(at + 1);
  }
  std::string_view host, port;
  if (!host_port.empty() && host_port.front() == '[') {
    const size_t close = host_port.find(']');
    if (close == std::string_view::npos) {
      return configure("invalid checkpoint gateway URL: invalid authority");
    }
    host = host_port.substr(0, close + 1);
    if (close + 1 < host_port.size()) {
      if (host_port[close + 1] != ':') {
        return configure("invalid checkpoint gateway URL: invalid authority");
      }
      port = host_port.substr(close + 2);
    }
  } else {
    const size_t colon = host_port.find(':');
    host = host_port.substr(0, colon);
    if (colon != std::string_view::npos) port = host_port.substr(colon + 1);
  }
  if (!port.empty() && (port.find_first_not_of("0123456789") != std::string_view::npos ||
                        port.size() > 5 || std::stoul(std::string(port)) > 65535)) {
    return configure("invalid checkpoint gateway URL: invalid port number");
  }
  const bool has_query = after.find('?') != std::string_view::npos;
  const bool ok = !has_query && ((scheme == "https" && !host.empty()) ||
                                 (scheme == "http" && host == "127.0.0.1"));
  if (!ok) return configure(kScheme);
  if (token) {
    if (token->empty()) {
      return configure("checkpoint gateway token is empty — leave it unset to run without one");
    }
    for (unsigned char c : *token) {
      if (c < 0x21 || c > 0x7E) {
        return configure(
            "checkpoint gateway token must be visible ASCII (no spaces, control bytes, or "
            "newlines)");
      }
    }
  }
  return {};
}

std::expected<CoordinatorConfig, StartError> build_config(CoordinatorArgs a,
                                                          const BuildInputs& inputs) {
  CoordinatorConfig c;

  // 1, 2. Owner mode and funding source.
  if (a.owner_mode == "submitter") {
    c.owner_mode = protocol::OwnerMode::kSubmitter;
  } else if (a.owner_mode == "protocol") {
    c.owner_mode = protocol::OwnerMode::kProtocol;
  } else {
    return refuse(
        fmt::format("unknown --owner-mode '{}' (expected submitter|protocol)", a.owner_mode));
  }
  if (a.funding_source == "self-prepay") {
    c.funding_source = protocol::FundingSource::kSelfPrepay;
  } else if (a.funding_source == "third-party-sponsor") {
    c.funding_source = protocol::FundingSource::kThirdPartySponsor;
  } else if (a.funding_source == "protocol-sponsored") {
    c.funding_source = protocol::FundingSource::kProtocolSponsored;
  } else {
    return refuse(
        fmt::format("unknown --funding-source '{}' (expected self-prepay|third-party-sponsor|"
                    "protocol-sponsored)",
                    a.funding_source));
  }

  // 3-6. Accepted serving roots.
  if (a.accept_serving_source_root) {
    auto root =
        parse_serving_root("--accept-serving-source-root", "root", *a.accept_serving_source_root);
    if (!root) return refuse(root.error());
    if (*root && !a.serving_model_dir) {
      return refuse("--accept-serving-source-root needs --serving-model-dir");
    }
    c.accept_serving_source_root = *root;
  }
  if (a.accept_serving_vision_root) {
    auto root = parse_serving_root("--accept-serving-vision-root", "vision.root",
                                   *a.accept_serving_vision_root);
    if (!root) return refuse(root.error());
    if (*root && !a.serving_model_dir) {
      return refuse("--accept-serving-vision-root needs --serving-model-dir");
    }
    c.accept_serving_vision_root = *root;
  }

  // 7. Genesis close.
  if (a.genesis_backlog) {
    c.genesis_backlog = GenesisBacklog::kClose;
    if (a.genesis_close_confirm) {
      auto confirm = parse_genesis_close_confirm(*a.genesis_close_confirm);
      if (!confirm) return refuse(fmt::format("--genesis-close-confirm: {}", confirm.error()));
      c.genesis_close_confirm = *confirm;
    }
  } else if (a.genesis_reclose_dev_stack || a.genesis_close_confirm || a.genesis_close_force) {
    return refuse(
        "--genesis-reclose-dev-stack, --genesis-close-confirm and --genesis-close-force act only "
        "with --genesis-backlog close");
  }

  // 8. Chain network.
  std::optional<VyreNetwork> network;
  if (a.vyre_network) {
    const std::string& n = *a.vyre_network;
    if (n == "testnet") {
      network = VyreNetwork{VyreNetwork::Kind::kTestnet, {}};
    } else if (n == "mainnet") {
      network = VyreNetwork{VyreNetwork::Kind::kMainnet, {}};
    } else if (is_http_url(n)) {
      network = VyreNetwork{VyreNetwork::Kind::kCustom, n};
    } else {
      return refuse(fmt::format(
          "unknown --vyre-network '{}' (expected testnet|mainnet, or a full http:// or https:// "
          "RPC URL)",
          n));
    }
  }

  // 9. Exchange-rate band, with a live rate source only.
  constexpr U128 kRateLow = 50000, kRateHigh = 200000000;
  if (a.vyre_intents_contract &&
      (a.vyre_micro_usd_per_vyre < kRateLow || a.vyre_micro_usd_per_vyre > kRateHigh)) {
    return refuse(fmt::format(
        "--vyre-micro-usd-per-vyre {} is outside the FX plausibility band {}..={} (micro-USD per "
        "VYRE: 5000000 is $5)",
        text_form::to_decimal(a.vyre_micro_usd_per_vyre), text_form::to_decimal(kRateLow),
        text_form::to_decimal(kRateHigh)));
  }

  // 10. RPC endpoint.
  const std::optional<std::string> rpc_url = blank_is_none(a.vyre_rpc_url);
  if (rpc_url) {
    if (!is_http_url(*rpc_url))
      return refuse("--vyre-rpc-url is not a full http:// or https:// URL");
    if (!network) return refuse("--vyre-rpc-url needs --vyre-network, whose name it keeps");
  }

  // 11. RPC API key: only to the endpoint it is for, never in clear.
  const std::optional<std::string> api_key = blank_is_none(a.vyre_rpc_api_key);
  if (api_key) {
    if (!rpc_url) {
      return refuse(
          "QUORVANE_VYRE_RPC_API_KEY needs --vyre-rpc-url (QUORVANE_VYRE_RPC_URL), the endpoint "
          "the key is for: it is never sent to the one --vyre-network names");
    }
    const bool https = lower_ascii(rpc_url->substr(0, 8)) == "https://";
    if (!https && !http_host_is_loopback(*rpc_url)) {
      return refuse(
          "QUORVANE_VYRE_RPC_API_KEY needs an https:// RPC endpoint (or http:// to loopback): "
          "over plain http:// the key would travel in clear");
    }
  }

  // 12. Chain settlement: network, account and escrow together or not at all.
  if (network.has_value() != a.vyre_account.has_value() ||
      network.has_value() != a.vyre_escrow.has_value()) {
    return refuse("--vyre-network, --vyre-account, --vyre-escrow must be set together");
  }
  if (network) {
    // A zero rate would price every settlement at nothing, and a zero epoch
    // would settle without pause.
    if (a.vyre_micro_usd_per_vyre == 0) {
      return refuse(
          "--vyre-micro-usd-per-vyre 0 would settle every payout at no value: give the rate in "
          "micro-USD per VYRE (5000000 is $5)");
    }
    if (a.settlement_epoch_secs == 0) {
      return refuse(
          "--settlement-epoch-secs 0 would run settlement without pause: give the cadence in "
          "seconds (43200 is 12 hours)");
    }
    VyreSettlementCfg v;
    v.micro_usd_per_vyre = a.vyre_micro_usd_per_vyre;
    v.network = network->name();
    v.account = *a.vyre_account;
    v.escrow = *a.vyre_escrow;
    v.rpc_url = rpc_url ? *rpc_url : network->rpc_url();
    if (api_key) v.rpc_api_key = SecretText(*api_key);
    v.public_rpc_url = network->rpc_url();
    v.intents_contract = a.vyre_intents_contract;
    v.governance = a.vyre_governance;
    if (a.vyre_signer_key_file && !text_form::trim(*a.vyre_signer_key_file).empty()) {
      v.signer_key_file = SecretText(*a.vyre_signer_key_file);
    }
    v.epoch_secs = a.settlement_epoch_secs;
    c.vyre = std::move(v);
  }

  // 13. Protocol custody and the owner mode's network rules.
  if (a.protocol_custody == "dstack-cdk" || a.protocol_custody == "dstack_cdk") {
    ProtocolCustodyConfig p;
    p.mpc_contract = a.protocol_custody_mpc_contract ? *a.protocol_custody_mpc_contract
                                                     : (network ? network->mpc_signer_contract()
                                                                : std::string(kTestnetMpcContract));
    p.path_prefix = a.protocol_custody_path_prefix;
    p.dstack_endpoint = a.protocol_custody_dstack_endpoint;
    p.purpose = a.protocol_custody_purpose;
    c.protocol_custody = std::move(p);
  } else if (a.protocol_custody != "local") {
    return refuse(fmt::format("unknown --protocol-custody '{}' (expected local|dstack-cdk)",
                              a.protocol_custody));
  }
  if (c.owner_mode == protocol::OwnerMode::kProtocol) {
    if (network && network->kind == VyreNetwork::Kind::kMainnet && !c.protocol_custody) {
      return refuse(
          "--owner-mode protocol on --vyre-network mainnet requires --protocol-custody "
          "dstack-cdk");
    }
    if (a.hf_model_dir) {
      spdlog::warn(
          "--owner-mode protocol with --hf-model-dir: fine-tunes over the import are refused "
          "(#2892); serving it is unaffected");
    }
  }

  // 14, 15. Checkpoint gateway.
  if (a.checkpoint_gateway_url) {
    if (auto ok =
            validate_checkpoint_gateway(*a.checkpoint_gateway_url, a.checkpoint_gateway_token);
        !ok) {
      return refuse(fmt::format("--checkpoint-gateway-url {}: {}",
                                text_form::quoted(*a.checkpoint_gateway_url), ok.error()));
    }
  } else if (a.checkpoint_gateway_token) {
    return refuse(
        "--checkpoint-gateway-token is set without --checkpoint-gateway-url: the token is only "
        "ever handed to nodes alongside the URL, so nothing would be advertised and remote nodes "
        "could read their weights but never checkpoint");
  }

  // 16-19. Serving capacity and timeouts.
  if (a.serving_chunk_memory_bytes < kFullServingChunkBytes) {
    return std::unexpected(StartError(
        ServingChunkMemoryTooSmall{a.serving_chunk_memory_bytes, kFullServingChunkBytes}));
  }
  if (a.serving_warmup_stall_secs < 60) {
    return std::unexpected(StartError(ServingWarmupStallTooShort{a.serving_warmup_stall_secs, 60}));
  }
  if (a.serving_hold_downloads == 0) return std::unexpected(StartError(ServingHoldDownloadsZero{}));
  auto timeouts =
      serving_timeouts_from_flags(a.serving_first_token_base_secs, a.serving_prefill_ms_per_token,
                                  a.serving_decode_ms_per_token, a.serving_stream_idle_secs);
  if (!timeouts) return std::unexpected(std::move(timeouts.error()));
  c.serving_timeouts = *timeouts;

  // 20, 21. The plaintext serving artifact.
  if (a.serve_artifact && a.checkpoint_gateway_url) {
    return refuse(
        "--serve-artifact cannot be combined with --checkpoint-gateway-url: the mmap artifact is "
        "keyed outside the gateway's `{job}/…` namespace, so every remote node would fail to "
        "fetch its weights — and the artifact is plaintext at rest, which unauthenticated gateway "
        "reads must never serve. Drop --serve-artifact (nodes then cold-load sealed per-stage "
        "shards), or run the mesh co-located without a gateway");
  }
  if (a.serve_artifact && !a.trusted_local_plaintext) {
    return refuse(
        "--serve-artifact serves a plaintext mmap artifact, which needs "
        "--trusted-local-plaintext: every serving node shares this coordinator's filesystem and "
        "may load plaintext weights (each node also opts in with --trusted-local-plaintext). "
        "Without it, drop --serve-artifact and nodes cold-load sealed per-stage shards");
  }

  // 22. Durable store backend.
  if (a.durable_store_backend == "s3") {
    if (!a.durable_store_s3_bucket) {
      return refuse("--durable-store-backend s3 requires --durable-store-s3-bucket");
    }
    c.durable_store =
        S3Config{*a.durable_store_s3_bucket, a.durable_store_s3_prefix, a.durable_store_s3_region,
                 a.durable_store_s3_endpoint, a.durable_store_s3_path_style};
  } else if (a.durable_store_backend != "local") {
    return refuse(fmt::format("unknown --durable-store-backend '{}' (expected local|s3)",
                              a.durable_store_backend));
  }

  // 23. Apple root certificates, read and checked in order.
  for (const std::string& path : a.apple_roots) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
      return std::unexpected(StartError(std::string(std::strerror(errno)))
                                 .context(fmt::format("read apple root {}", path)));
    }
    std::vector<uint8_t> der((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    if (in.bad()) {
      return std::unexpected(StartError("the file could not be read")
                                 .context(fmt::format("read apple root {}", path)));
    }
    auto checked = attestation::AppleSeVerifierBuilder{}.trust_root_der(der);
    if (!checked) {
      return std::unexpected(StartError(checked.error().message())
                                 .context(fmt::format("invalid Apple root cert {}", path)));
    }
    c.apple_roots.push_back(std::move(der));
  }

  // 24. Trust floor.
  if (a.min_trust) {
    auto level = protocol::parse_trust_floor(*a.min_trust);
    if (!level) {
      return refuse(
          fmt::format("--min-trust must be none|self-signed|attested-build|hardware (got {})",
                      text_form::quoted(*a.min_trust)));
    }
    c.min_trust = *level;
  }

  // 25. Upgrade targets, each normalised as a build hash.
  const auto normalised =
      [](const std::optional<std::string>& v,
         const char* option) -> std::expected<std::optional<std::string>, std::string> {
    if (!v) return std::optional<std::string>();
    auto hash = protocol::normalize_sha256_hex(*v);
    if (!hash)
      return std::unexpected(fmt::format("{} {}", option, fmt::format(kHashRule, "binary")));
    return hash;
  };
  const std::pair<const std::optional<std::string>*, const char*> targets[] = {
      {&a.upgrade_target_binary_hash, "--upgrade-target-binary-hash"},
      {&a.upgrade_target_mlx_binary_hash, "--upgrade-target-mlx-binary-hash"},
      {&a.upgrade_target_cuda_binary_hash, "--upgrade-target-cuda-binary-hash"},
      {&a.upgrade_target_cpu_binary_hash, "--upgrade-target-cpu-binary-hash"}};
  std::array<std::optional<std::string>, 4> target_hashes;
  for (size_t i = 0; i < 4; ++i) {
    auto hash = normalised(*targets[i].first, targets[i].second);
    if (!hash) return refuse(hash.error());
    target_hashes[i] = *hash;
  }
  c.upgrade_target_binary_hash = target_hashes[0];
  if (target_hashes[1]) c.upgrade_targets_by_backend[protocol::Backend::kMlx] = *target_hashes[1];
  if (target_hashes[2]) c.upgrade_targets_by_backend[protocol::Backend::kCuda] = *target_hashes[2];
  if (target_hashes[3]) c.upgrade_targets_by_backend[protocol::Backend::kCpu] = *target_hashes[3];

  // 26. Batch API settings.
  c.batch.offline_concurrency = std::max<uint64_t>(a.batch_offline_concurrency, 1);
  c.batch.admission_tokens_per_worker_per_sec =
      std::max<uint32_t>(a.batch_admission_tokens_per_worker_per_sec, 1);
  c.batch.admission_slack_multiplier = std::isnan(a.batch_admission_slack_multiplier)
                                           ? 0.1f
                                           : std::max(a.batch_admission_slack_multiplier, 0.1f);
  if (a.batch_ttl_multipliers) {
    auto batch = with_ttl_multipliers(std::move(c.batch), *a.batch_ttl_multipliers);
    if (!batch) {
      return refuse(fmt::format("--batch-ttl-multipliers (QUORVANE_BATCH_TTL_MULTIPLIERS): {}",
                                batch.error().message()));
    }
    c.batch = std::move(*batch);
  }

  // 27. Blessed builds, each hash normalised as the revocation list's are.
  auto bless = split_bless_specs(std::move(a.bless_binaries));
  if (!bless) return refuse(bless.error());
  for (size_t i = 0; i < bless->hashes.size(); ++i) {
    auto hash = protocol::normalize_sha256_hex(bless->hashes[i]);
    if (!hash) {
      return refuse(
          fmt::format("--bless-binary entry #{} {}", i + 1, fmt::format(kHashRule, "binary")));
    }
    bless->hashes[i] = *hash;
  }
  for (auto& [hash, backend] : bless->pins) hash = *protocol::normalize_sha256_hex(hash);
  c.blessed_binaries = std::move(bless->hashes);
  c.blessed_backend_pins = std::move(bless->pins);

  // 28. Trusted proxies.
  auto proxies = parse_trusted_proxies(a.trusted_proxies);
  if (!proxies) {
    return refuse(fmt::format("--trusted-proxy (QUORVANE_TRUSTED_PROXIES): {}", proxies.error()));
  }
  c.trusted_proxies = std::move(*proxies);

  // The synthetic admin session is for a coordinator only this host reaches.
  if (a.local_admin && !bind_is_loopback(a.http_bind)) {
    return refuse(fmt::format(
        "--local-admin needs a loopback --http-bind (got {}): it hands an admin session to "
        "every client that can reach the HTTP API without a wallet login",
        a.http_bind));
  }

  // 29. Store locations.
  const std::filesystem::path home = inputs.home ? inputs.home() : home::home();
  c.checkpoint_store_base =
      a.checkpoint_store_base ? *a.checkpoint_store_base : home_text(home / "checkpoints");
  c.state_base = a.state_base ? *a.state_base : home_text(home / "state");
  c.runs_store_dir = std::move(a.runs_store_dir);

  // 30, 31. Client rate limit and kernel overrides.
  c.client_rate_limit = client_rate_limit(a.client_rate_limit_burst, a.client_rate_limit_per_min);
  for (std::string& capability : a.kernel_override) {
    c.kernel_execution.kernel_overrides.push_back(
        protocol::KernelSelection{std::move(capability), std::nullopt, {}});
  }

  // 32. Revoked kernels.
  for (size_t i = 0; i < a.revoke_kernel.size(); ++i) {
    auto hash = protocol::normalize_sha256_hex(a.revoke_kernel[i]);
    if (!hash) {
      return refuse(fmt::format(
          "--revoke-kernel entry #{} is not a 64-char hex sha256 artifact hash (after trim / "
          "0x-strip / lowercase)",
          i + 1));
    }
    c.revoked_kernel_hashes.push_back(*hash);
  }

  // 33. Model-hub endpoint.
  if (!a.no_serving_hub) {
    std::string endpoint;
    if (auto v = inputs.env("HF_ENDPOINT")) {
      std::string_view t = text_form::trim(*v);
      while (!t.empty() && t.back() == '/') t.remove_suffix(1);
      endpoint = std::string(t);
    }
    c.serving_hub_endpoint = endpoint.empty() ? "https://huggingface.co" : endpoint;
  }

  // 34. App-link audience.
  c.app_link_audience = blank_is_none(a.app_link_audience);

  // 35. Everything else, as given.
  c.bind = std::move(a.bind);
  c.http_bind = std::move(a.http_bind);
  c.arch_catalog_dir = std::move(a.arch_catalog_dir);
  c.kernel_catalog_dir = std::move(a.kernel_catalog_dir);
  c.num_stages = a.num_stages;
  c.replicas_per_stage = a.replicas_per_stage;
  c.budget = protocol::Budget{a.budget_max_steps, a.budget_max_tokens, a.budget_max_flops,
                              a.budget_max_wall_secs};
  c.sparta_sync_interval = a.sparta_sync_interval;
  c.sparta_block_window = a.sparta_block_window;
  c.reducer_diloco = a.reducer_diloco;
  c.outer_lr = a.outer_lr;
  c.outer_momentum = a.outer_momentum;
  c.reducer_trimmed_mean = a.reducer_trimmed_mean;
  c.trim_frac = a.trim_frac;
  c.quantize_payload = a.quantize_payload;
  c.pipeline_quant_int8 = a.pipeline_quant_int8;
  c.enforce_one_device_one_node = a.enforce_one_device_one_node;
  c.checkpoint_flush_every_steps = a.checkpoint_flush_every_steps;
  c.checkpoint_gateway_url = std::move(a.checkpoint_gateway_url);
  if (a.checkpoint_gateway_token)
    c.checkpoint_gateway_token = SecretText(*a.checkpoint_gateway_token);
  c.checkpoint_store_min_free_bytes = a.checkpoint_store_min_free_bytes;
  c.checkpoint_retention_sweep_secs = a.checkpoint_retention_sweep_secs;
  c.queued_call_allowance_secs = a.queued_call_allowance_secs;
  c.save_deadline_secs = a.save_deadline_secs;
  c.unguarded_state_base = a.unguarded_state_base;
  c.admin_accounts = std::move(a.admin_accounts);
  c.local_admin = a.local_admin;
  c.require_api_key = a.require_api_key;
  c.dashboard_cors_origin = std::move(a.dashboard_cors_origin);
  c.allow_mixed_perf_class = a.allow_mixed_perf_class;
  c.require_blessed_stub = a.require_blessed_stub;
  c.no_app_attest = a.no_app_attest;
  c.reattestation_enforce = a.reattestation_enforce;
  c.max_strikes = a.max_strikes;
  c.upgrade_channel = std::move(a.upgrade_channel);
  c.mid_run_fold_in = !a.no_mid_run_fold_in;
  c.research_lane = a.research_lane;
  c.genesis_points_only = a.genesis_points_only;
  c.genesis_reclose_dev_stack = a.genesis_reclose_dev_stack;
  c.genesis_close_force = a.genesis_close_force;
  c.allow_unstaked = a.allow_unstaked;
  c.auto_register_devices = !a.no_auto_register_devices;
  c.hf_model_dir = std::move(a.hf_model_dir);
  c.serving_model_dir = std::move(a.serving_model_dir);
  c.serving_source_non_mlx_lanes = a.serving_source_non_mlx_lanes;
  c.serving_chunk_memory_bytes = a.serving_chunk_memory_bytes;
  c.serving_warmup_stall = std::chrono::seconds(a.serving_warmup_stall_secs);
  c.serving_hold_idle = std::chrono::seconds(a.serving_warmup_stall_secs);
  c.serving_hold_downloads = a.serving_hold_downloads;
  c.no_image_input = a.no_image_input;
  c.serving_warm_hold = std::chrono::seconds(a.serving_warm_hold_secs);
  c.adapter_cold_wait_secs = a.adapter_cold_wait_secs;
  c.infer_from_checkpoint = std::move(a.infer_from_checkpoint);
  c.serve_artifact = a.serve_artifact;
  c.trusted_local_plaintext = a.trusted_local_plaintext;
  if (a.expert_quant_bits) {
    c.expert_quant_bits = *a.expert_quant_bits == "off" ? ExpertQuant::kOff : ExpertQuant::kBits2;
  }
  c.hf_serve_streamed = a.hf_serve_streamed;
  c.hf_draft_dir = std::move(a.hf_draft_dir);
  c.beneficiary = std::move(a.beneficiary);
  c.app_link_max_live = a.app_link_max_live;
  return c;
}

}  // namespace quorvane::coordinator
