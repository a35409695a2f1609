#include "node/session/join_session.h"

#include <chrono>
#include <limits>

#include "base/hex.h"
#include "crypto/hashing_io.h"
#include "crypto/keypair.h"
#include "node/host/env_switches.h"
#include "node/runtime/runtime_log.h"
#include "node/runtime/status.h"
#include "protocol/protocol_version.h"

namespace quorvane::node {

namespace asio = boost::asio;

protocol::SignedAttestation StubAttestor::attest(const std::array<uint8_t, 32>& /*nonce*/) const {
  protocol::SignedAttestation a;
  a.root = protocol::AttestationRoot::kStub;
  a.binary_hash = hash_;
  return a;
}

std::expected<std::string, std::string> current_executable_hash() {
  auto d = crypto::sha256_file("/proc/self/exe");
  if (!d) return std::unexpected("could not hash the running program");
  return hex_encode(*d);
}

uint32_t offer_bandwidth_gbps(protocol::Backend backend, std::string_view chip) {
  if (backend != protocol::Backend::kMlx) return 100;
  auto tier = apple_silicon_tier(chip);
  if (!tier) return 100;
  switch (*tier) {
    case protocol::ChipVariant::kBase:
      return 100;
    case protocol::ChipVariant::kPro:
      return 200;
    case protocol::ChipVariant::kMax:
      return 400;
    case protocol::ChipVariant::kUltra:
      return 800;
  }
  return 100;
}

protocol::TrainJoinOffer build_join_offer(
    const NodeConfig& config, const OfferSettings& settings, const protocol::NodeId& node_id,
    const std::array<uint8_t, 32>& x25519_public, const std::array<uint8_t, 32>& identity_public,
    const std::optional<protocol::PeerTransportAdvert>& advert, OfferFacts facts) {
  protocol::TrainJoinOffer o;
  o.node_id = node_id;
  o.chip = config.chip;
  o.free_unified_mem_bytes = config.free_mem_bytes;
  o.mem_bandwidth_gbps = offer_bandwidth_gbps(facts.backend, config.chip);
  o.uplink_mbps = 200;
  o.lan_cluster_hint = std::nullopt;
  o.city = config.city;
  o.trust_level = protocol::TrustLevel::kSelfSigned;
  o.attestation = std::move(facts.attestation);
  o.backend = facts.backend;
  if (facts.backend == protocol::Backend::kCuda) {
    o.domain = protocol::ComputeDomainHopper{};
  } else {
    o.domain = protocol::ComputeDomainMac{};
  }
  o.protocol_version = protocol::kProtocolVersion;
  o.kernel_capabilities = std::move(facts.kernel_capabilities);
  o.x25519_pubkey = x25519_public;
  o.payout_account = settings.payout_account;
  o.owner_proof = owner_proof_from_env();
  o.available_until = settings.available_until;
  o.rollout_pubkey = identity_public;
  o.power = facts.reliability.power;
  o.prevents_idle_sleep = facts.reliability.prevents_idle_sleep;
  o.form_factor = facts.reliability.form_factor;
  o.peer_transport = advert;
  if (config.serving_budgets) {
    o.serving_budgets =
        protocol::ServingBudgets{.device_bytes = config.serving_budgets->device_bytes,
                                 .total_bytes = config.serving_budgets->total_bytes};
    o.physical_memory_bytes = config.serving_budgets->physical_bytes;
  }
  o.serving_artifacts = std::move(facts.serving_artifacts);
  o.issued_at_unix = facts.issued_at_unix;
  return o;
}

namespace {

uint64_t wall_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Clears the job from the status however the session ends (returned or
// dropped by the outer loop).
struct ClearJobOnSessionEnd {
  ~ClearJobOnSessionEnd() {
    status::clear_telemetry();
    status::set_job(std::nullopt);
    status::clear_prep();
  }
};

}  // namespace

JoinSession::JoinSession(JoinSessionOptions opts) : opts_(std::move(opts)) {
  if (!opts_.binary_hash) opts_.binary_hash = current_executable_hash;
  if (!opts_.make_attestor) {
    opts_.make_attestor = [](const std::string& hash, const std::optional<AttestationMode>&,
                             const protocol::SpkiFingerprint&) {
      return std::make_shared<const StubAttestor>(hash);
    };
  }
  if (!opts_.reliability) opts_.reliability = [] { return detect_reliability(); };
}

asio::awaitable<std::expected<void, NodeError>> JoinSession::run(SessionContext& ctx) {
  if (!opts_.runner) co_return std::unexpected(NodeError::other("no stage driver for tenures"));
  auto hash = opts_.binary_hash();
  if (!hash) co_return std::unexpected(NodeError::other(hash.error()));

  const crypto::Keypair kx = crypto::Keypair::from_secret_bytes(ctx.data_key);
  OwnRoot root(*hash, ctx.config.attestation, kx.public_key, opts_.make_attestor);

  OfferFacts facts;
  facts.backend = protocol::Backend::kMlx;
  facts.attestation = root.offer_attestation(ctx.transport);
  facts.reliability = opts_.reliability();
  facts.kernel_capabilities = advertised_kernel_capabilities(facts.backend);
  facts.issued_at_unix = wall_seconds();
  runtime_log().info("serving cache: the offer announces the built models it holds artifacts={}",
                     facts.serving_artifacts.size());
  const protocol::TrainJoinOffer offer =
      build_join_offer(ctx.config, opts_.offer, ctx.node_id, kx.public_key, ctx.identity_public,
                       ctx.advert, std::move(facts));

  if (auto s = send_offer(ctx.transport, offer); !s) co_return std::unexpected(s.error());
  status::offered();

  ClearJobOnSessionEnd guard;
  auto clock = ctx.clock ? ctx.clock : asio_runtime_clock();
  TenureContext tc{.transport = ctx.transport,
                   .config = ctx.config,
                   .node_id = ctx.node_id,
                   .identity_seed = ctx.identity_seed,
                   .data_key = ctx.data_key,
                   .clock = *clock,
                   .offer = offer,
                   .own_root = root,
                   .kernel_capabilities = offer.kernel_capabilities,
                   .idle_timeout = opts_.idle_timeout};
  for (;;) {
    auto end = co_await serve_one_tenure(tc, *opts_.runner);
    if (!end) co_return std::unexpected(std::move(end.error()));
    if (!*end) co_return std::expected<void, NodeError>{};
    if (auto r = re_idle_in_place(tc, **end); !r) co_return std::unexpected(r.error());
  }
}

}  // namespace quorvane::node
