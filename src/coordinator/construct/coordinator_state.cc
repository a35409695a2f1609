#include "coordinator/construct/coordinator_state.h"

#include <spdlog/spdlog.h>

#include <charconv>
#include <filesystem>

#include "attestation/apple_se.h"
#include "attestation/intel_tdx.h"
#include "attestation/nvidia_cc.h"
#include "coordinator/options/serving_rules.h"
#include "coordinator/persist/fenced_store.h"
#include "coordinator/state/clock.h"
#include "platform/random.h"
#include "store/local_disk_store.h"

namespace quorvane::coordinator {

namespace internal {
// object_records.cc: kept apart, its headers and the job table's do not mix.
std::shared_ptr<ObjectRecordBook> open_object_records(std::optional<std::filesystem::path> base,
                                                      WriteFence fence);
}  // namespace internal

namespace {

constexpr std::string_view kSignInMessage = "Sign in to QuorVane";
constexpr uint64_t kColdWaitMax = 50;
constexpr uint64_t kAdapterFloorMs = 1000;

using K = ConstructError::Kind;

std::expected<void, ConstructError> check_invariants(const CoordinatorConfig& c,
                                                     const ConstructSettings& s) {
  if (c.sparta_sync_interval != UINT32_MAX &&
      uint64_t{c.sparta_block_window} * 2 >= uint64_t{c.sparta_sync_interval}) {
    return std::unexpected(
        ConstructError{K::kSpartaWindow, {}, c.sparta_block_window, c.sparta_sync_interval});
  }
  if (auto r = validate(c.reaper); !r)
    return std::unexpected(ConstructError{K::kReaper, r.error()});
  if (s.driven_resume_ttl_secs == 0) return std::unexpected(ConstructError{K::kDrivenResumeTtl});
  if (auto t = validate(c.serving_timeouts); !t) {
    return std::unexpected(ConstructError{K::kServingTimeouts, t.error().display()});
  }
  if (c.adapter_cold_wait_secs > kColdWaitMax) {
    return std::unexpected(
        ConstructError{K::kColdWait, {}, c.adapter_cold_wait_secs, kColdWaitMax});
  }
  const std::pair<const char*, std::chrono::milliseconds> idle[] = {
      {"evict_after", s.adapter_evict_after},
      {"min_residency", s.adapter_min_residency},
      {"ttl", s.adapter_ttl}};
  for (const auto& [name, len] : idle) {
    if (len.count() < static_cast<int64_t>(kAdapterFloorMs)) {
      return std::unexpected(ConstructError{
          K::kAdapterIdle, fmt::format("adapter_idle.{} is {} ms, under the floor of {} ms", name,
                                       len.count(), kAdapterFloorMs)});
    }
  }
  if (c.login.statement != kSignInMessage) {
    return std::unexpected(ConstructError{
        K::kLoginAuth,
        fmt::format("login_auth.message must be {:?}: QuorVane clients sign only that sign-in "
                    "message, so any other one leaves every driven session anonymous",
                    kSignInMessage)});
  }
  if (auto e = check_state_base(c)) {
    return std::unexpected(ConstructError{K::kStateBase, e->display()});
  }
  if (c.local_http_token && c.require_api_key) {
    return std::unexpected(ConstructError{
        K::kHttpAuth,
        "local_http_token (QUORVANE_SERVE_LOCAL_TOKEN) cannot be combined with require_api_key: "
        "the token admits every holder without an account, so no key would be required"});
  }
  return {};
}

}  // namespace

std::string_view settlement_mode_name(SettlementMode m) {
  switch (m) {
    case SettlementMode::kArmed:
      return "armed";
    case SettlementMode::kNoSigner:
      return "no_signer";
    case SettlementMode::kUnattested:
      return "unattested";
    case SettlementMode::kDisarmed:
      return "disarmed";
    case SettlementMode::kNoChain:
      return "no_chain";
  }
  return "no_chain";
}

uint64_t tenant_limit_from(const std::optional<std::string>& text) {
  constexpr uint64_t kDefault = 8;
  if (!text) return kDefault;
  std::string_view t = *text;
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return kDefault;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return kDefault;
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc{} || end != t.data() + t.size() || v == 0) return kDefault;
  return v;
}

std::optional<std::string> public_origin_of(const std::optional<std::string>& url) {
  constexpr std::string_view kScheme = "https://";
  if (!url || !url->starts_with(kScheme)) return std::nullopt;
  std::string_view host = std::string_view(*url).substr(kScheme.size());
  if (host.ends_with('/')) host.remove_suffix(1);
  if (host.empty() || host.find_first_of("/?@#") != std::string_view::npos) return std::nullopt;
  return std::string(kScheme) + std::string(host);
}

bool Inner::is_revoked(const std::optional<std::string>& owner,
                       const protocol::NodeId& node) const {
  if (revoked_nodes.contains(node)) return true;
  return owner && revoked_operators.contains(*owner);
}

std::expected<std::unique_ptr<CoordinatorState>, ConstructError> CoordinatorState::new_with_import(
    CoordinatorConfig config, ConstructInputs inputs) {
  // 1. Configuration invariants.
  if (auto ok = check_invariants(config, inputs.settings); !ok) return std::unexpected(ok.error());

  std::unique_ptr<CoordinatorState> s(new CoordinatorState());

  // 2. Chain settlement.
  const bool chain = config.vyre && !config.vyre->network.empty() && !config.vyre->rpc_url.empty();
  bool signer = false;
  if (chain && config.vyre->signer_key_file) {
    if (!inputs.chain) {
      return std::unexpected(
          ConstructError{K::kSigner, "no chain client is built into this coordinator to load it"});
    }
    auto account = inputs.chain->load_signer(config.vyre->signer_key_file->expose());
    if (!account) return std::unexpected(ConstructError{K::kSigner, account.error()});
    signer = true;
    s->admission.signer_account = *account;
    spdlog::info(
        "VYRE settlement signer loaded; on-chain release is armed; signer_account={} escrow={}",
        *account, config.vyre->escrow);
  }
  if (chain) {
    s->settlement_mode = config.genesis_points_only ? SettlementMode::kDisarmed
                         : config.research_lane     ? SettlementMode::kUnattested
                         : signer                   ? SettlementMode::kArmed
                                                    : SettlementMode::kNoSigner;
    if (!signer) {
      spdlog::warn(
          "VYRE settlement configured without --vyre-signer-key-file: no release is signed, and "
          "release stays a manual `vyre call … release`; `mode` is what the earnings view's "
          "`settlement` reads; mode={}",
          settlement_mode_name(s->settlement_mode));
    }
  }

  // 3. Attestation verifiers and the admission object.
  {
    attestation::AppleSeVerifierBuilder apple;
    for (size_t i = 0; i < config.apple_roots.size(); ++i) {
      auto next = std::move(apple).trust_root_der(config.apple_roots[i]);
      if (!next) return std::unexpected(ConstructError{K::kAppleRoot, next.error().message(), i});
      apple = std::move(*next);
    }
    for (const auto& hash : config.blessed_binaries) apple.bless_binary(hash);
    s->admission.verifiers.add(std::move(apple).build());

    attestation::NvidiaCcVerifierBuilder nvidia;
    const auto& nv_roots = inputs.settings.extra_nvidia_roots;
    for (size_t i = 0; i < nv_roots.size(); ++i) {
      auto next = std::move(nvidia).trust_root_bytes(nv_roots[i]);
      if (!next) return std::unexpected(ConstructError{K::kNvidiaRoot, next.error().message(), i});
      nvidia = std::move(*next);
    }
    for (const auto& hash : config.blessed_binaries) nvidia.bless_binary(hash);
    s->admission.verifiers.add(std::move(nvidia).build());

    attestation::IntelTdxVerifierBuilder tdx;
    for (const auto& hash : config.blessed_binaries) tdx.bless_binary(hash);
    s->admission.verifiers.add(std::move(tdx).build());

    spdlog::info(
        "self-signed attestation verifier registered (permissionless, TrustLevel::SelfSigned)");
    s->admission.verifiers.add(
        std::make_shared<attestation::StubVerifier>(protocol::AttestationRoot::kStub));
  }
  if (config.vyre && !config.vyre->network.empty() && !config.vyre->account.empty()) {
    s->admission.settlement_account = config.vyre->account;
  }
  s->admission.blessed_hashes = config.blessed_binaries;
  for (const auto& [hash, backend] : config.blessed_backend_pins) {
    s->admission.blessed.insert_or_assign(hash, backend);
  }
  s->admission.require_blessed_stub = config.require_blessed_stub;
  if (config.require_blessed_stub) {
    spdlog::info("--require-blessed-stub: a stub attestation naming an unblessed build is refused");
  }
  if (config.no_app_attest) {
    spdlog::info("--no-app-attest: an offer naming App Attest is refused");
  } else {
    s->admission.app_attest = true;
    s->admission.public_origin = public_origin_of(config.app_link_audience);
    spdlog::info(
        "App Attest verifier registered: a passing proof admits at attested_build; "
        "public_origin={}",
        s->admission.public_origin.has_value());
  }

  // 4. Admission seams and launch profile.
  if (!config.genesis_points_only && chain) {
    s->admission.seams = ChainSeams{true, true, true};
  }
  if (config.genesis_points_only &&
      (s->admission.seams.stake_escrow || s->admission.seams.slash_authority)) {
    return std::unexpected(ConstructError{K::kGenesisSeams});
  }
  if (config.allow_unstaked && s->admission.seams.stake_escrow &&
      !s->admission.seams.onchain_registry) {
    return std::unexpected(ConstructError{K::kUnstakedRegistry});
  }
  const RuntimePolicy launch = launch_policy(config);
  spdlog::info("coordinator launch profile; profile={}",
               launch_profile_name(launch.launch_profile));
  if (config.genesis_points_only && config.vyre && !config.vyre->network.empty()) {
    spdlog::warn(
        "settlement chain configured but payouts are DISARMED by the launch profile: no release, "
        "no stake gate, no slashing. Drop --genesis-points-only to arm them (contract governance "
        "must be configured first).; profile={}",
        launch_profile_name(launch.launch_profile));
  }

  // 5. State base, fence, store, object records.
  std::optional<std::filesystem::path> base;
  if (config.state_base) {
    base = *config.state_base;
  } else if (config.checkpoint_store_base) {
    base = *config.checkpoint_store_base;
  }
  if (inputs.store) {
    s->store = std::make_shared<FencedStore>(inputs.store, s->write_fence);
  } else if (base) {
    s->store = std::make_shared<FencedStore>(
        std::make_shared<store::LocalDiskStore>(*base, inputs.blocking), s->write_fence);
  }
  s->object_records = internal::open_object_records(
      config.state_base ? std::optional<std::filesystem::path>(*config.state_base) : std::nullopt,
      s->write_fence);
  if (config.checkpoint_store_base && !config.state_base) {
    spdlog::error(
        "no state base: object digests and job manifests are not recorded — an HF import or serve "
        "artifact is refused, a run resumes nothing, and a checkpoint cannot be published; set the "
        "coordinator's state base");
  }

  // 6. Write-ahead log. Billing must not run unlogged: a state base whose
  // log cannot be opened refuses to start.
  std::optional<Wal> wal;
  if (base) {
    auto opened = Wal::open(*base, s->write_fence, inputs.blocking);
    if (!opened) {
      return std::unexpected(
          ConstructError{K::kWalOpen, wal_open_refusal(Wal::path_under(*base), opened.error())});
    }
    wal = std::move(*opened);
  }
  s->wal_phase = std::make_unique<WalPhase>(std::move(wal));

  // 7. Billing sources: the settlement chain's parts are attached later.
  if (config.vyre && config.vyre->network == "mainnet" &&
      config.owner_mode == protocol::OwnerMode::kProtocol && (!chain || !config.protocol_custody)) {
    return std::unexpected(ConstructError{K::kProtocolCustody});
  }

  // 8. Access tables, empty and not yet read.
  s->api_keys = std::make_unique<DurableTable<ApiKeyTable>>("auth/api-keys.json", s->store);
  s->app_links = std::make_unique<DurableTable<LinkTable>>(
      "auth/app-links.json", s->store,
      [](std::string_view text) { return parse_link_table(text); });
  s->research = std::make_unique<DurableTable<ResearchState>>(std::string(kResearchKey), s->store);
  s->nonce_keep_window = config.login.nonce_ttl_secs > UINT64_MAX - config.login.clock_skew_secs
                             ? UINT64_MAX
                             : config.login.nonce_ttl_secs + config.login.clock_skew_secs;

  // 10. Crypto: a fresh key-exchange pair on every start, never stored.
  s->custody = config.protocol_custody;
  if (auto r = platform::try_fill_random(s->keypair.secret); !r) {
    return std::unexpected(ConstructError{K::kRng});
  }
  s->keypair = crypto::Keypair::from_secret_bytes(s->keypair.secret);

  // 12. Interior, limits, policy, clocks.
  s->tenant_limit = tenant_limit_from(inputs.env("QUORVANE_MAX_CONCURRENCY_PER_TENANT"));
  if (auto r = platform::try_fill_random(s->serving_key); !r) {
    return std::unexpected(ConstructError{K::kRng});
  }
  s->policy_ = launch;
  s->deny_list_read = s->store == nullptr;
  s->policy_read = s->store == nullptr;
  s->imported = std::move(inputs.imported);
  s->serve_artifact = std::move(inputs.serve_artifact);
  s->config = std::move(config);
  s->started = std::chrono::steady_clock::now();
  return s;
}

std::shared_ptr<CoordinatorState> CoordinatorState::with_serving_source(
    std::unique_ptr<CoordinatorState> state, std::shared_ptr<const ServingSource> source,
    const TokenizerLoader& load_tokenizer) {
  state->source_tokenizer.reset();
  if (source) {
    const auto has = [&](const char* name) -> std::optional<std::string> {
      if (source->files.contains(name)) return std::string(name);
      return std::nullopt;
    };
    std::expected<std::shared_ptr<const DirTokenizer>, std::string> built =
        std::unexpected(fmt::format("the serving source holds no {}", "tokenizer.json"));
    if (has("tokenizer.json")) {
      TokenizerFiles files{"tokenizer.json", has("tokenizer_config.json"),
                           has("chat_template.jinja"), has("generation_config.json")};
      built = load_tokenizer ? load_tokenizer(source->directory, files)
                             : std::unexpected(std::string("no tokenizer reader is built in"));
    }
    if (built && *built) {
      spdlog::info("loaded BPE tokenizer; dir={}", source->directory);
      state->source_tokenizer = std::move(*built);
    } else {
      spdlog::warn(
          "no usable tokenizer.json — this model's deployments are refused "
          "(tokenizer_unavailable); "
          "dir={} error={}",
          source->directory, built ? std::string("empty tokenizer") : built.error());
    }
  }
  state->serving_source = std::move(source);
  return std::shared_ptr<CoordinatorState>(std::move(state));
}

std::optional<std::string> CoordinatorState::imported_arch_name() const {
  if (serving_source) return serving_source->arch;
  if (imported) return imported->arch;
  return std::nullopt;
}

void CoordinatorState::keep_lock_file(std::optional<StateBaseLock> lock) {
  const bool base = config.state_base.has_value() || config.checkpoint_store_base.has_value();
  lock_missing.store(base && !lock.has_value(), std::memory_order_release);
  std::lock_guard guard(lock_file_mu_);
  lock_file_.reset();
  if (lock) lock_file_.emplace(std::move(*lock));
}

uint64_t CoordinatorState::now_unix_secs() const { return now_ ? now_() : Clock::now_unix_secs(); }

RuntimePolicy CoordinatorState::runtime_policy() const {
  std::shared_lock lock(policy_mu_);
  return policy_;
}

PolicyContext CoordinatorState::policy_context() const {
  PolicyContext ctx;
  ctx.launch = launch_policy(config);
  ctx.onchain_registry = admission.seams.onchain_registry;
  ctx.settlement_chain = settlement_mode != SettlementMode::kNoChain;
  ctx.local_serve_token = config.local_http_token.has_value();
  ctx.genesis_closed = genesis_closed.load(std::memory_order_acquire);
  return ctx;
}

}  // namespace quorvane::coordinator
