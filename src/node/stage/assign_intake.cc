#include "node/stage/assign_intake.h"

#include <algorithm>

#include "crypto/ed25519.h"
#include "node/dataplane/stage_wait.h"
#include "node/stage/stage_log.h"
#include "node/stage/stage_loop.h"

namespace quorvane::node {

namespace msg = protocol::msg;

std::expected<void, Disconnected> send_offer(Transport& t, const protocol::TrainJoinOffer& offer) {
  return t.send(msg::TrainJoinOffer{offer});
}

namespace {

std::string_view backend_name(protocol::Backend b) {
  switch (b) {
    case protocol::Backend::kMlx:
      return "Mlx";
    case protocol::Backend::kCuda:
      return "Cuda";
    case protocol::Backend::kCpu:
      return "Cpu";
  }
  return "Cpu";
}
std::string_view build_name(protocol::Backend b) {
  switch (b) {
    case protocol::Backend::kMlx:
      return "mlx";
    case protocol::Backend::kCuda:
      return "cuda";
    case protocol::Backend::kCpu:
      return "cpu";
  }
  return "cpu";
}

std::string short_id(const std::array<uint8_t, 32>& nonce) {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", nonce[0], nonce[1], nonce[2], nonce[3]);
}

}  // namespace

asio::awaitable<std::expected<ReceivedAssign, std::string>> wait_for_mesh_assign(
    Transport& t, const protocol::TrainJoinOffer& offer,
    const std::array<uint8_t, 32>& identity_seed, IntakeTimings tm) {
  using Out = std::expected<ReceivedAssign, std::string>;
  constexpr uint32_t kRejectLimit = 5;
  uint32_t rejections = 0;
  auto resend = [&]() -> std::expected<void, std::string> {
    if (auto s = send_offer(t, offer); !s) return std::unexpected(s.error().message());
    return {};
  };
  for (;;) {
    auto w = co_await recv_until(t, std::chrono::steady_clock::now() + tm.idle);
    if (w.closed) co_return std::unexpected(std::string(Disconnected::kText));
    if (!w.frame) {
      stage_log().info(
          "no MeshAssign yet — coordinator has no job for us; staying idle and re-offering "
          "idle_secs={}",
          std::chrono::duration_cast<std::chrono::seconds>(tm.idle).count());
      if (auto s = resend(); !s) co_return std::unexpected(s.error());
      continue;
    }
    protocol::TrainMsg m = std::move(*w.frame).into_msg();
    if (auto* a = std::get_if<msg::MeshAssign>(&m)) {
      auto ok = validated_assign(std::move(a->payload));
      if (!ok) co_return std::unexpected(ok.error());
      co_return Out{ReceivedAssign{std::move(*ok), false}};
    }
    if (auto* h = std::get_if<msg::StageHandoff>(&m)) {
      const auto& e = h->payload.assignment;
      stage_log().info(
          "received StageHandoff — restoring from checkpoint job={} epoch={} stage={} "
          "replica={} start_step={}",
          e.job_id.to_string(), e.epoch, e.stage.stage_index, e.stage.replica_index, e.start_step);
      auto ok = validated_assign(std::move(h->payload.assignment));
      if (!ok) co_return std::unexpected(ok.error());
      co_return Out{ReceivedAssign{std::move(*ok), true}};
    }
    if (auto* q = std::get_if<msg::TrainJoinPaced>(&m)) {
      const auto& p = q->payload;
      stage_log().info(
          "paced join: queued — holding slot, will re-offer position={} queue_len={} eta_secs={} "
          "state_download_eta_secs={} paused={}",
          p.position, p.queue_len, p.eta_secs, p.state_download_eta_secs, p.paused);
      co_await sleep_for(tm.second * static_cast<int64_t>(std::min<uint64_t>(p.eta_secs, 15)));
      if (auto s = resend(); !s) co_return std::unexpected(s.error());
      continue;
    }
    if (auto* r = std::get_if<msg::JoinRejected>(&m)) {
      const auto& p = r->payload;
      if (++rejections > kRejectLimit) {
        co_return std::unexpected(fmt::format(
            "paced join rejected at capacity {} ({} retries exhausted)", p.capacity, kRejectLimit));
      }
      stage_log().warn(
          "paced join: rejected at capacity — backing off, will retry position={} capacity={} "
          "retry_after_secs={} attempt={}",
          p.position, p.capacity, p.retry_after_secs, rejections);
      co_await sleep_for(tm.second *
                         static_cast<int64_t>(std::min<uint64_t>(p.retry_after_secs, 15)));
      if (auto s = resend(); !s) co_return std::unexpected(s.error());
      continue;
    }
    if (auto* b = std::get_if<msg::BackendReject>(&m)) {
      const auto& p = b->payload;
      co_return std::unexpected(fmt::format(
          "coordinator rejected backend {} — attested binary {} is blessed as {}; run the {} "
          "build to advertise {}",
          backend_name(p.advertised_backend), p.binary_hash, backend_name(p.blessed_backend),
          build_name(p.blessed_backend), backend_name(p.blessed_backend)));
    }
    if (auto* c = std::get_if<msg::ReachChallenge>(&m)) {
      const auto& nonce = c->payload.nonce;
      const auto preimage = reach_sign_preimage(nonce);
      protocol::ReachResponse resp;
      resp.nonce = nonce;
      const auto sig = crypto::sign_ed25519(identity_seed, preimage);
      std::copy(sig.begin(), sig.end(), resp.signature.begin());
      stage_log().info("reachability challenge received — echoing signed response nonce_id={}",
                       short_id(nonce));
      if (auto s = t.send(msg::ReachResponse{resp}); !s)
        co_return std::unexpected(s.error().message());
      continue;
    }
    if (std::holds_alternative<msg::VersionReject>(m) ||
        std::holds_alternative<msg::ClockSkewReject>(m) ||
        std::holds_alternative<msg::AdmissionReject>(m)) {
      co_return std::unexpected(fmt::format("coordinator refused the join: {}", m.tag()));
    }
    stage_log().warn("ignoring non-assign while warming frame={}", m.tag());
  }
}

}  // namespace quorvane::node
