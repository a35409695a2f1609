#include "coordinator/dispatch/join.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "coordinator/dispatch/dispatch_log.h"
#include "coordinator/state/clock.h"
#include "crypto/ed25519.h"
#include "crypto/keypair.h"
#include "crypto/random_bytes.h"
#include "protocol/node_control.h"
#include "protocol/reach_sign.h"

namespace quorvane::coordinator {
namespace {

namespace ar = protocol::admission_refusal;
using protocol::TrustLevel;

std::string_view trust_name(TrustLevel t) {
  switch (t) {
    case TrustLevel::kNone:
      return "None";
    case TrustLevel::kSelfSigned:
      return "SelfSigned";
    case TrustLevel::kAttestedBuild:
      return "AttestedBuild";
    case TrustLevel::kHardware:
      return "Hardware";
  }
  return "None";
}

std::string_view backend_name(protocol::Backend b) {
  switch (b) {
    case protocol::Backend::kMlx:
      return "Mlx";
    case protocol::Backend::kCuda:
      return "Cuda";
    case protocol::Backend::kCpu:
      return "Cpu";
  }
  return "Mlx";
}

// Messages are built in named locals before they are awaited on: GCC 12
// mis-destroys brace-built temporaries inside a co_await expression.
boost::asio::awaitable<void> send_waiting(const NodeTx& tx, protocol::TrainMsg m) {
  // A closed queue changes nothing: the arm ends with its error either way.
  (void)co_await tx.send(std::move(m));
}

boost::asio::awaitable<void> refuse_admission(protocol::AdmissionRefusal reason, const NodeTx& tx) {
  protocol::TrainMsg m{protocol::msg::AdmissionReject{{std::move(reason)}}};
  co_await send_waiting(tx, std::move(m));
}

uint64_t wall_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

}  // namespace

int64_t adjusted_skew(uint64_t issued_at_unix, uint64_t received_unix,
                      std::chrono::nanoseconds round_trip) {
  int64_t skew = 0;
  if (issued_at_unix >= received_unix) {
    uint64_t d = issued_at_unix - received_unix;
    skew = d > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(d);
  } else {
    uint64_t d = received_unix - issued_at_unix;
    // A difference below the smallest signed value does not fit either.
    skew = d > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : -static_cast<int64_t>(d);
  }
  if (skew >= 0) return skew;
  int64_t ns = std::max<int64_t>(round_trip.count(), 0);
  int64_t credit = ns / 1'000'000'000 + (ns % 1'000'000'000 != 0 ? 1 : 0);
  credit = std::min(credit, kRoundTripCreditCapSecs);
  return std::min<int64_t>(skew + credit, 0);
}

TrustLevel required_trust(const JoinSettings& s, TrustLevel policy_min) {
  if (s.hardware_only) return TrustLevel::kHardware;
  return std::max(policy_min, TrustLevel::kSelfSigned);
}

boost::asio::awaitable<DispatchResult> begin_admit(DispatchHost& host,
                                                   const protocol::TrainJoinOffer& offer,
                                                   ConnContext& ctx) {
  const uint64_t received_unix = wall_now();
  const std::string node = offer.node_id.to_string();
  const JoinSettings& settings = host.join_settings();

  if (ctx.bound_node && *ctx.bound_node == offer.node_id) {
    co_await host.drop_stale_slotless_telemetry(offer.node_id);
  }

  if (offer.protocol_version != kProtocolVersion) {
    protocol::TrainMsg reject{protocol::msg::VersionReject{
        {kProtocolVersion, offer.protocol_version, settings.first_required_hash()}}};
    co_await send_waiting(ctx.tx, std::move(reject));
    co_return dispatch_fail(fmt::format(
        "protocol version skew: node {} vs coordinator {} (§9.3) — sent typed VersionReject",
        offer.protocol_version, kProtocolVersion));
  }

  if (crypto::is_degenerate_pubkey(offer.x25519_pubkey)) {
    protocol::AdmissionRefusal refusal{ar::DegenerateKey{}};
    co_await refuse_admission(std::move(refusal), ctx.tx);
    co_return dispatch_fail(
        fmt::format("join refused for node {}: its X25519 key is a low-order point (#3303)", node));
  }

  auto verified = co_await host.verify_attestation(offer.attestation);
  if (!verified) {
    const auto& e = verified.error();
    if (e.kind == attestation::AttestationError::Kind::kUnblessedBinary) {
      protocol::AdmissionRefusal refusal{ar::UnblessedBinary{e.text}};
      co_await refuse_admission(std::move(refusal), ctx.tx);
    } else {
      protocol::AdmissionRefusal refusal{ar::AttestationRejected{}};
      co_await refuse_admission(std::move(refusal), ctx.tx);
    }
    co_return dispatch_fail(fmt::format("attestation rejected: {}", e.message()));
  }

  TrustLevel trust = verified->trust_level;
  if (offer.attestation.root == protocol::AttestationRoot::kAppleAppAttest) {
    if (!offer.app_attest) {
      protocol::AdmissionRefusal refusal{ar::AttestationRejected{}};
      co_await refuse_admission(std::move(refusal), ctx.tx);
      co_return dispatch_fail(
          fmt::format("node {} named App Attest with no key announcement (#3750)", node));
    }
    trust = TrustLevel::kAttestedBuild;
  }

  if (auto blessed = host.blessed_backend(verified->binary_hash);
      blessed && *blessed != offer.backend) {
    protocol::TrainMsg reject{
        protocol::msg::BackendReject{{offer.backend, *blessed, verified->binary_hash}}};
    co_await send_waiting(ctx.tx, std::move(reject));
    co_return dispatch_fail(fmt::format(
        "backend mismatch for node {}: advertised {} but attested binary is blessed as {} (§9.3 "
        "#1286) — sent typed BackendReject",
        node, backend_name(offer.backend), backend_name(*blessed)));
  }

  const TrustLevel required = required_trust(settings, host.policy_min_trust());
  const uint32_t floor = settings.uplink_floor_mbps;
  std::string_view verdict;
  if (trust < required) {
    verdict = "BelowMinTrust";
    protocol::AdmissionRefusal refusal{ar::BelowMinTrust{required, trust}};
    co_await refuse_admission(std::move(refusal), ctx.tx);
  } else if (offer.uplink_mbps < floor) {
    verdict = "BelowBandwidthFloor";
    protocol::AdmissionRefusal refusal{ar::BelowUplinkFloor{offer.uplink_mbps, floor}};
    co_await refuse_admission(std::move(refusal), ctx.tx);
  }
  if (!verdict.empty()) {
    co_return dispatch_fail(fmt::format(
        "open-join refused for node {}: {} (trust {}, min {}, uplink_mbps {}, floor {})", node,
        verdict, trust_name(trust), trust_name(required), offer.uplink_mbps, floor));
  }

  auto nonce = crypto::random_bytes<32>();
  dispatch_log().info(
      "reachability challenge issued — awaiting signed echo (D6 #169) peer={} node_id={} "
      "nonce_id={}",
      ctx.peer, node, protocol::nonce_id(nonce));
  auto issued_at = std::chrono::steady_clock::now();
  // A full or closed lane loses the challenge; the offer is parked anyway.
  (void)ctx.tx.try_send(protocol::TrainMsg{protocol::msg::ReachChallenge{{nonce}}});
  ctx.pending_reach = PendingReach{offer, std::move(*verified), issued_at, nonce, received_unix};
  co_return DispatchResult{};
}

boost::asio::awaitable<DispatchResult> complete_reach_admit(DispatchHost& host,
                                                            const protocol::ReachResponse& response,
                                                            ConnContext& ctx) {
  if (!ctx.pending_reach) {
    co_return dispatch_fail(fmt::format(
        "reachability response with no pending challenge from {} — ignored (D6 #169)", ctx.peer));
  }
  PendingReach pending = std::move(*ctx.pending_reach);
  ctx.pending_reach.reset();
  const std::string node = pending.offer.node_id.to_string();
  const std::string nid = protocol::nonce_id(pending.nonce);

  bool proved =
      response.nonce == pending.nonce && pending.offer.rollout_pubkey &&
      crypto::verify_ed25519(*pending.offer.rollout_pubkey,
                             protocol::reach_sign_preimage(pending.nonce), response.signature);
  if (!proved) {
    co_return dispatch_fail(fmt::format(
        "reachability proof failed for node {} (nonce_id {}) — refused before admission (D6 #169)",
        node, nid));
  }

  auto round_trip = std::chrono::steady_clock::now() - pending.issued_at;
  if (round_trip.count() < 0) round_trip = {};
  const int64_t skew =
      adjusted_skew(pending.offer.issued_at_unix, pending.received_unix, round_trip);
  if (skew >= kClockSkewBoundSecs + 1 || skew <= -(kClockSkewBoundSecs + 1)) {
    protocol::TrainMsg reject{
        protocol::msg::ClockSkewReject{{skew, static_cast<uint64_t>(kClockSkewBoundSecs)}}};
    co_await send_waiting(ctx.tx, std::move(reject));
    co_return dispatch_fail(fmt::format(
        "clock skew: node {} runs {} s off the coordinator's clock (round trip {} ms credited "
        "behind), past the {} s bound (#3253) — sent typed ClockSkewReject",
        node, skew, std::chrono::duration_cast<std::chrono::milliseconds>(round_trip).count(),
        kClockSkewBoundSecs));
  }

  dispatch_log().info(
      "reachability proof verified — completing admission (D6 #169) peer={} node_id={} "
      "nonce_id={}",
      ctx.peer, node, nid);

  if (pending.offer.attestation.root == protocol::AttestationRoot::kAppleAppAttest) {
    // No App Attest key store is configured on this coordinator.
    protocol::AdmissionRefusal refusal{ar::AttestationRejected{}};
    co_await refuse_admission(std::move(refusal), ctx.tx);
    co_return dispatch_fail(
        fmt::format("App Attest admission refused for node {}: AttestationRejected (#3750)", node));
  }

  if (const auto& b = pending.offer.serving_budgets) {
    dispatch_log().info(
        "node memory: serving budgets node_id={} free_unified_mem_bytes={} "
        "serving_device_bytes={} serving_total_bytes={}",
        node, pending.offer.free_unified_mem_bytes, b->device_bytes, b->total_bytes);
  } else {
    dispatch_log().info(
        "node memory: serving budgets node_id={} free_unified_mem_bytes={} serving_budgets=none",
        node, pending.offer.free_unified_mem_bytes);
  }

  auto bound =
      co_await host.complete_admission(pending.offer, pending.attestation, ctx.tx, ctx.peer);
  if (bound) ctx.bound_node = *bound;
  co_return DispatchResult{};
}

}  // namespace quorvane::coordinator
