// Boot loads of the durable tables, the revocation deny-list and the
// runtime-policy override, and the escrow rebind of an account.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "coordinator/construct/coordinator_state.h"
#include "coordinator/construct/membership_file.h"
#include "coordinator/construct/revocations.h"
#include "wire/wire.h"

namespace quorvane::coordinator {

namespace asio = boost::asio;

asio::awaitable<void> CoordinatorState::load_durable_tables() {
  if (store) co_await restore_consumed_nonces();
  co_await api_keys->load();
  auto bindings = co_await api_keys->read([](const ApiKeyTable& t) { return escrow_bindings(t); });
  if (billing_) {
    for (const auto& [account, job] : bindings) billing_->bind_escrow_account(account, job);
  }
  if (parts_) co_await parts_->load_sessions();
  co_await app_links->load();
  co_await load_revocations();
  co_await load_runtime_policy();
  if (parts_) {
    co_await parts_->load_genesis_close();
    co_await parts_->load_contribution();
  }
  co_await research->load();
  if (parts_ && store) co_await parts_->load_app_attest(now_unix_secs());
}

asio::awaitable<void> CoordinatorState::restore_consumed_nonces() {
  const uint64_t now = now_unix_secs();
  auto listed = co_await store->list(std::string(kConsumedNoncePrefix));
  if (!listed) {
    // Starting empty would let a nonce consumed before this start be used
    // again; every nonce issued up to now is refused instead.
    nonces_unknown_until.store(std::max<uint64_t>(now, 1), std::memory_order_release);
    spdlog::warn(
        "consumed-nonce restore failed; starting empty; nonces issued before this start are "
        "refused; error={}",
        listed.error().message());
    co_return;
  }
  auto guard = co_await nonces.mu.lock();
  uint64_t evicted = 0;
  for (const auto& key : *listed) {
    auto v = judge_nonce_key(key, now, nonce_keep_window);
    switch (v.kind) {
      case NonceKeyVerdict::Kind::kForeign:
        break;
      case NonceKeyVerdict::Kind::kMalformed:
        (void)co_await store->remove(key);
        break;
      case NonceKeyVerdict::Kind::kKeep:
        nonces.issued.insert_or_assign(std::move(v.hex), v.issued);
        break;
      case NonceKeyVerdict::Kind::kExpired:
        ++evicted;
        (void)co_await store->remove(key);
        break;
    }
  }
  spdlog::info("restored consumed-nonce set; loaded={} evicted={}", nonces.issued.size(), evicted);
}

bool CoordinatorState::nonce_acceptable(uint64_t issued) const {
  return issued > nonces_unknown_until.load(std::memory_order_acquire);
}

bool CoordinatorState::deny_list_unknown() const {
  return store != nullptr && !deny_list_read.load(std::memory_order_acquire);
}

asio::awaitable<void> CoordinatorState::load_membership() {
  if (!store) co_return;
  const uint64_t now = now_unix_secs();
  auto read = co_await read_registry<std::vector<KnownNode>>(
      "membership", std::string(kMembershipKey), membership_read, now, *store,
      [](std::span<const uint8_t> b) { return parse_membership_file(b); });
  if (!read) co_return;  // unreadable: logged, nothing merged, writes refused
  if (*read) {
    auto g = co_await inner.lock();
    std::vector<KnownNode> kept;
    for (auto& rec : **read) {
      if (!g->is_revoked(rec.owner_account, rec.node_id)) kept.push_back(std::move(rec));
    }
    if (g->registry) g->registry->merge_known(std::move(kept));
  }
  mark_merged("membership", kMembershipKey, membership_read);
}

asio::awaitable<void> CoordinatorState::load_published_models() {
  if (!store) co_return;
  auto r = co_await published.load(*store);
  if (r) co_return;
  auto failure = ReadFailure::of(r.error());
  spdlog::warn(
      "the published-model registry cannot be read — it is left untouched and every publish is "
      "refused until it reads; it is read again every snapshot tick; uri={} cause={} remedy={} "
      "error={}",
      kPublishedModelsKey, failure.text(), failure.remedy(), r.error().message());
}

asio::awaitable<void> CoordinatorState::load_revocations() {
  if (!store) co_return;
  auto got = co_await store->get(std::string(kRevocationsKey));
  if (!got) {
    if (got.error().kind == store::StoreError::Kind::kNotFound) {
      deny_list_read.store(true, std::memory_order_release);
    } else {
      spdlog::error(
          "revocation deny-list could not be read — NOT treating it as empty; revoked identities "
          "may be missing, and persisting the deny-list is now refused so the stored snapshot is "
          "not overwritten; error={}",
          got.error().message());
    }
    co_return;
  }
  auto snap = wire::from_json<RevocationSnapshot>(
      std::string_view(reinterpret_cast<const char*>(got->data()), got->size()));
  if (!snap) {
    spdlog::error(
        "revocation deny-list reload failed (corrupt snapshot) — persisting is refused so the "
        "stored snapshot is preserved for recovery; error={}",
        snap.error().message());
    co_return;
  }
  {
    auto g = co_await inner.lock();
    if (g->registry) {
      for (const auto& op : snap->operators) g->registry->evict_revoked_operator(op);
      for (const auto& node : snap->nodes) g->registry->evict_revoked(node);
    }
    for (auto& op : snap->operators) g->revoked_operators.insert(std::move(op));
    for (const auto& node : snap->nodes) g->revoked_nodes.insert(node);
  }
  deny_list_read.store(true, std::memory_order_release);
}

asio::awaitable<void> CoordinatorState::persist_revocations() {
  if (!store) co_return;
  if (!deny_list_read.load(std::memory_order_acquire)) {
    spdlog::error(
        "revocation applied IN MEMORY ONLY — the deny-list was never loaded, so persisting it "
        "would overwrite the stored snapshot with a partial one. It will not survive a restart; "
        "resolve the store read and re-apply.");
    co_return;
  }
  RevocationSnapshot snap;
  uint64_t ticket = 0;
  {
    auto g = co_await inner.lock();
    snap.operators.assign(g->revoked_operators.begin(), g->revoked_operators.end());
    snap.nodes.assign(g->revoked_nodes.begin(), g->revoked_nodes.end());
    ticket = revocations_writer_.ticket();
  }
  std::sort(snap.operators.begin(), snap.operators.end());
  std::sort(snap.nodes.begin(), snap.nodes.end(),
            [](const auto& a, const auto& b) { return a.to_string() < b.to_string(); });
  std::string text = wire::to_json(snap, true);
  std::vector<uint8_t> bytes(text.begin(), text.end());
  auto put = co_await revocations_writer_.put(*store, std::string(kRevocationsKey), ticket, bytes);
  if (!put) spdlog::warn("revocation deny-list persist failed; error={}", put.error().message());
}

asio::awaitable<void> CoordinatorState::load_runtime_policy() {
  if (!store) co_return;
  auto got = co_await store->get(std::string(kRuntimePolicyKey));
  if (!got) {
    if (got.error().kind == store::StoreError::Kind::kNotFound) {
      policy_read.store(true, std::memory_order_release);
    } else {
      spdlog::error(
          "runtime policy override could not be read — running the LAUNCH FLAGS instead; an "
          "operator's stored change may be missing, and persisting is now refused so the stored "
          "snapshot is not overwritten; error={}",
          got.error().message());
    }
    co_return;
  }
  auto stored = parse_runtime_policy(*got);
  if (!stored) {
    auto why = ParseFailure::of(stored.error());
    spdlog::error(
        "runtime policy override reload failed (corrupt snapshot, or one stored by an older "
        "coordinator) — running the launch flags; persisting is refused so the snapshot is "
        "preserved: delete runtime-policy/v1.json and restart, then re-apply the policy; "
        "error_kind={} line={} column={}",
        unparsable_reason_name(why.reason), stored.error().line, stored.error().column);
    co_return;
  }
  policy_read.store(true, std::memory_order_release);
  const PolicyContext ctx = policy_context();
  const RuntimePolicy& launch = ctx.launch;
  if (*stored == launch) co_return;
  PolicyClamp clamp = clamp_to_launch(*stored, launch, ctx.local_serve_token);
  if (clamp.api_key_dropped) {
    spdlog::error(
        "a stored runtime-policy override requires API keys, but this coordinator runs with a "
        "local serve token, which cannot be combined with require_api_key (#2236); "
        "require_api_key was NOT restored");
  }
  if (!clamp.dropped.empty()) {
    spdlog::error(
        "a stored runtime-policy override asked for MORE than this deployment's command line "
        "grants; those fields were NOT restored (the launch flags are the ceiling). Re-apply them "
        "with POST /v1/admin/policy if that is still what you want.; dropped={} "
        "profile_launched={} profile_stored={}",
        fmt::join(clamp.dropped, ","), launch_profile_name(launch.launch_profile),
        launch_profile_name(stored->launch_profile));
  }
  RuntimePolicy now_live;
  {
    std::unique_lock lock(policy_mu_);
    auto applied = set_policy(policy_, clamp.patch, ctx, "restored-from-store", std::nullopt);
    if (!applied) {
      lock.unlock();
      spdlog::error(
          "a stored runtime-policy override no longer applies to this deployment and was NOT "
          "restored; running the launch flags; reason={}",
          applied.error().message());
      co_return;
    }
    policy_.version = stored->version;
    now_live = policy_;
  }
  if (now_live != launch) {
    spdlog::warn(
        "restored an admin runtime-policy override — this coordinator is NOT running its command "
        "line; clear it with POST /v1/admin/policy; profile_launched={} profile_restored={} "
        "min_trust_launched={} min_trust_restored={} require_api_key={} allow_unstaked={} "
        "auto_register_devices={} settles_on_chain={}",
        launch_profile_name(launch.launch_profile), launch_profile_name(now_live.launch_profile),
        trust_level_name(launch.min_trust), trust_level_name(now_live.min_trust),
        now_live.require_api_key, now_live.allow_unstaked, now_live.auto_register_devices,
        settlement_mode == SettlementMode::kArmed);
  }
}

asio::awaitable<bool> CoordinatorState::save_runtime_policy() {
  if (!store) co_return false;
  if (!policy_read.load(std::memory_order_acquire)) {
    spdlog::error(
        "policy change applied IN MEMORY ONLY — the stored override was never read, so persisting "
        "it would overwrite it with a partial one. It will NOT survive a restart; resolve the "
        "store read, restart, and re-apply.");
    co_return false;
  }
  std::string text;
  uint64_t ticket = 0;
  {
    std::shared_lock lock(policy_mu_);
    text = runtime_policy_json(policy_);
    ticket = policy_writer_.ticket();
  }
  std::vector<uint8_t> bytes(text.begin(), text.end());
  auto put = co_await policy_writer_.put(*store, std::string(kRuntimePolicyKey), ticket, bytes);
  if (!put) {
    spdlog::error(
        "runtime policy persist FAILED — the change is in force now but will not survive a "
        "restart; error={}",
        put.error().message());
    co_return false;
  }
  co_return true;
}

std::expected<RuntimePolicy, PolicyRefusal> CoordinatorState::apply_policy(
    const PolicyPatch& patch, std::string_view reason, std::optional<uint32_t> expected_version) {
  const PolicyContext ctx = policy_context();
  std::unique_lock lock(policy_mu_);
  return set_policy(policy_, patch, ctx, reason, expected_version);
}

asio::awaitable<void> CoordinatorState::rebuild_escrows(std::string account) {
  auto* billing = billing_.get();
  co_await api_keys->read([&](const ApiKeyTable& t) {
    if (billing != nullptr) billing->rebind_escrow_account(account, escrows_of(t, account));
    return 0;
  });
}

}  // namespace quorvane::coordinator
