#include "node/session/tenure.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "crypto/ed25519.h"
#include "node/runtime/runtime_log.h"
#include "node/runtime/status.h"
#include "protocol/join_refusals.h"
#include "protocol/node_control_handoff.h"
#include "protocol/reach_sign.h"

namespace quorvane::node {

namespace asio = boost::asio;
namespace msg = protocol::msg;
using namespace asio::experimental::awaitable_operators;

std::string_view backend_build_name(protocol::Backend b) {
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

namespace {

std::string_view backend_type_name(protocol::Backend b) {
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

// The next message, or the idle timeout (nothing in the outer optional).
// The receive is cancelled only while it waits, so no frame is lost.
asio::awaitable<std::optional<std::optional<protocol::TrainMsg>>> recv_within(
    Transport& t, RuntimeClock& clock, std::chrono::seconds limit) {
  auto r = co_await (t.recv() || clock.sleep(limit));
  if (r.index() == 0) co_return std::optional<std::optional<protocol::TrainMsg>>(std::get<0>(r));
  co_return std::nullopt;
}

std::expected<Assignment, NodeError> validated(protocol::MeshAssign a, bool handoff) {
  if (auto ok = a.admission_check(); !ok) {
    return std::unexpected(NodeError::other(protocol::admission_message(ok.error())));
  }
  return Assignment{std::move(a), handoff};
}

}  // namespace

std::expected<void, NodeError> send_offer(Transport& t, const protocol::TrainJoinOffer& offer) {
  if (auto r = t.send(msg::TrainJoinOffer{offer}); !r) {
    return std::unexpected(NodeError(r.error()).context("sending the join offer"));
  }
  return {};
}

asio::awaitable<std::expected<Assignment, NodeError>> wait_for_mesh_assign(TenureContext& tc) {
  auto& log = runtime_log();
  uint32_t rejections = 0;
  for (;;) {
    auto got = co_await recv_within(tc.transport, tc.clock, tc.idle_timeout);
    if (!got) {
      log.info(
          "no MeshAssign yet — coordinator has no job for us; staying idle and re-offering "
          "idle_secs={}",
          tc.idle_timeout.count());
      if (auto s = send_offer(tc.transport, tc.offer); !s) co_return std::unexpected(s.error());
      continue;
    }
    if (!*got) co_return std::unexpected(NodeError(Disconnected{}));
    protocol::TrainMsg m = std::move(**got);

    std::optional<std::expected<Assignment, NodeError>> done;
    std::visit(
        [&](auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, msg::MeshAssign>) {
            done = validated(std::move(v.payload), false);
          } else if constexpr (std::is_same_v<V, msg::StageHandoff>) {
            const auto& a = v.payload.assignment;
            log.info(
                "received StageHandoff — restoring from checkpoint job={} epoch={} stage={} "
                "replica={} start_step={}",
                a.job_id.to_string(), a.epoch, a.stage.stage_index, a.stage.replica_index,
                a.start_step);
            done = validated(std::move(v.payload.assignment), true);
          } else if constexpr (std::is_same_v<V, msg::VersionReject>) {
            done = std::unexpected(NodeError(VersionRefused{v.payload.required_protocol_version,
                                                            v.payload.offered_protocol_version,
                                                            v.payload.required_binary_hash}));
          } else if constexpr (std::is_same_v<V, msg::BackendReject>) {
            const auto& b = v.payload;
            done = std::unexpected(NodeError::other(fmt::format(
                "coordinator rejected backend {} — attested binary {} is blessed as "
                "{}; run the {} build to advertise {}",
                backend_type_name(b.advertised_backend), b.binary_hash,
                backend_type_name(b.blessed_backend), backend_build_name(b.blessed_backend),
                backend_type_name(b.blessed_backend))));
          } else if constexpr (std::is_same_v<V, msg::ClockSkewReject>) {
            done = std::unexpected(NodeError(ClockSkewRefused{v.payload}));
          } else if constexpr (std::is_same_v<V, msg::AdmissionReject>) {
            done = std::unexpected(NodeError(AdmissionRefused{v.payload.reason}));
          } else if constexpr (std::is_same_v<V, msg::ReachChallenge>) {
            const auto& nonce = v.payload.nonce;
            auto sig = crypto::sign_ed25519(tc.identity_seed, protocol::reach_sign_preimage(nonce));
            log.info(
                "reachability challenge received — echoing signed response (D6 #169) nonce_id={}",
                protocol::nonce_id(nonce));
            protocol::ReachResponse resp;
            resp.nonce = nonce;
            std::copy(sig.begin(), sig.end(), resp.signature.begin());
            if (auto s = tc.transport.send(msg::ReachResponse{std::move(resp)}); !s) {
              done = std::unexpected(NodeError(s.error()).context("answering a reach challenge"));
            }
          } else if constexpr (std::is_same_v<V, msg::TrainJoinPaced> ||
                               std::is_same_v<V, msg::JoinRejected>) {
            // Handled below: they sleep before offering again.
          } else {
            log.warn("ignoring non-assign while warming frame={}", m.tag());
          }
        },
        static_cast<protocol::TrainMsg::variant&>(m));
    if (done) {
      if (!*done) co_return std::unexpected(std::move(done->error()));
      const auto& a = (*done)->assign;
      status::set_state(NodeRunState::kJoining);
      log.info("received MeshAssign node_id={} stage={} num_stages={}", tc.node_id.to_string(),
               a.stage.stage_index, a.stage.num_stages);
      status::set_job(JobStatus{.stage_index = a.stage.stage_index,
                                .num_stages = a.stage.num_stages,
                                .replica_index = a.stage.replica_index,
                                .total_steps = a.schedule.total_steps});
      co_return std::move(*done);
    }
    if (auto* q = std::get_if<msg::TrainJoinPaced>(&m)) {
      const auto& s = q->payload;
      log.info(
          "paced join: queued — holding slot, will re-offer position={} queue_len={} eta_secs={} "
          "state_download_eta_secs={} paused={}",
          s.position, s.queue_len, s.eta_secs, s.state_download_eta_secs, s.paused);
      co_await tc.clock.sleep(
          std::chrono::seconds(std::min<uint64_t>(s.eta_secs, kPacedBackoffCap.count())));
      if (auto r = send_offer(tc.transport, tc.offer); !r) co_return std::unexpected(r.error());
    } else if (auto* j = std::get_if<msg::JoinRejected>(&m)) {
      const auto& s = j->payload;
      ++rejections;
      if (rejections > kPacedRetries) {
        co_return std::unexpected(NodeError::other(
            fmt::format("paced join rejected at capacity {} ({} retries exhausted)", s.capacity,
                        kPacedRetries)));
      }
      log.warn(
          "paced join: rejected at capacity — backing off, will retry position={} capacity={} "
          "retry_after_secs={} attempt={}",
          s.position, s.capacity, s.retry_after_secs, rejections);
      co_await tc.clock.sleep(
          std::chrono::seconds(std::min<uint64_t>(s.retry_after_secs, kPacedBackoffCap.count())));
      if (auto r = send_offer(tc.transport, tc.offer); !r) co_return std::unexpected(r.error());
    }
  }
}

asio::awaitable<std::expected<TenureEnd, NodeError>> serve_one_tenure(TenureContext& tc,
                                                                      TenureRunner& runner) {
  auto a = co_await wait_for_mesh_assign(tc);
  if (!a) co_return std::unexpected(std::move(a.error()));
  co_return co_await runner.run(tc, std::move(*a));
}

std::expected<void, NodeError> re_idle_in_place(TenureContext& tc, const ReIdle& r) {
  // Frames that arrived meanwhile stay for the next tenure, behind any put back.
  auto& pb = tc.transport.pushback();
  while (auto h = tc.transport.try_next_inbound()) pb.push_back(std::move(*h));
  bool kept_assignment = false;
  for (const auto& h : pb) {
    kept_assignment |= std::holds_alternative<msg::MeshAssign>(h.msg) ||
                       std::holds_alternative<msg::StageHandoff>(h.msg);
  }
  status::clear_telemetry();
  if (r.arm == "stop" || !kept_assignment) {
    status::set_job(std::nullopt);
    status::set_state(NodeRunState::kIdle);
  }
  runtime_log().info(
      "autonomous session left its job in place — staying on this connection node_id={} job={} "
      "epoch={} arm={} ended_by={} kept={} dropped={} kept_assignment={}",
      tc.node_id.to_string(), r.job.to_string(), r.epoch, r.arm, r.ended_by, pb.size(), 0,
      kept_assignment);
  if (!kept_assignment) return send_offer(tc.transport, tc.offer);
  return {};
}

}  // namespace quorvane::node
