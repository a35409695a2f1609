#include "coordinator/placement/relay_frames.h"

#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <unordered_set>

#include "coordinator/registry/registry_log.h"

namespace quorvane::coordinator::placement {

namespace msg = protocol::msg;
using protocol::NodeId;

namespace {

spdlog::logger& log() { return registry_log(); }

// The first cell the sender holds at `stage`, as its replica index.
std::optional<uint32_t> lane_at(const StageMap& map, const NodeId& sender, uint32_t stage) {
  const uint32_t reps = map.replicas();
  if (reps == 0 || stage >= map.stages()) return std::nullopt;
  const auto& slots = map.slots();
  for (uint32_t j = 0; j < reps; ++j) {
    const size_t i = static_cast<size_t>(stage) * reps + j;
    if (i < slots.size() && slots[i] == sender) return j;
  }
  return std::nullopt;
}

// The holder of a cell when it exists.
std::optional<NodeId> cell(const StageMap& map, uint32_t stage, uint32_t replica) {
  if (replica >= map.replicas() || stage >= map.stages()) return std::nullopt;
  return map.holder(stage, replica);
}

// Departed and registry checks, then the enqueue. `prefix` names the relay
// in its events ("relay", "tie_weight relay", ...).
bool deliver(Relay& r, const StageMap& map, const NodeId& dst, std::string_view prefix,
             protocol::TrainMsg m) {
  const std::string node = dst.to_string();
  if (map.is_departed(dst)) {
    log().warn("{}: dst is a departed holder — dropped node={}", prefix, node);
    return false;
  }
  const RegisteredNode* n = r.reg.get(dst);
  if (!n) {
    log().warn("{}: dst node not in registry node={}", prefix, node);
    return false;
  }
  return enqueue(r, dst, n->tx, std::move(m));
}

bool hop_ok(InferHop hop, uint32_t src, uint32_t dst, uint32_t stages) {
  switch (hop) {
    case InferHop::kForward:
      return src < UINT32_MAX && dst == src + 1;
    case InferHop::kFeedback:
      return stages >= 1 && src == stages - 1 && src >= 1 && dst == 0;
    case InferHop::kRelease:
      return src >= 1 && dst == src - 1;
  }
  return false;
}

std::string_view hop_name(InferHop hop) {
  switch (hop) {
    case InferHop::kForward:
      return "Forward";
    case InferHop::kFeedback:
      return "Feedback";
    case InferHop::kRelease:
      return "Release";
  }
  return "";
}

}  // namespace

bool enqueue(Relay& r, const NodeId& dst, const NodeTx& tx, protocol::TrainMsg m) {
  const bool bulk = is_bulk(m);
  auto sent = tx.try_send(std::move(m));
  if (sent) return true;
  if (sent.error().reason == transport::SendRefusal::kFull) {
    (bulk ? r.drops.bulk : r.drops.control).fetch_add(1, std::memory_order_relaxed);
    log().warn("relay backpressure: outbound channel full, frame dropped node={}", dst.to_string());
  } else {
    log().warn("relay: dst channel closed node={}", dst.to_string());
  }
  return false;
}

bool relay(Relay& r, const StageMap& map, const NodeId& sender, protocol::TensorEnvelope env) {
  if (env.job_id != map.job_id()) {
    log().warn("relay: job_id mismatch env_job={} expected={}", env.job_id.to_string(),
               map.job_id().to_string());
    return false;
  }
  if (!map.sender_cell(sender)) {
    log().warn("relay: src node not in stage map node={}", sender.to_string());
    return false;
  }
  auto src_lane = lane_at(map, sender, env.src_stage);
  if (!src_lane) {
    log().warn("relay: sender does not hold src_stage in this job — dropped node={} src_stage={}",
               sender.to_string(), env.src_stage);
    return false;
  }
  const bool neighbour = (env.src_stage < UINT32_MAX && env.dst_stage == env.src_stage + 1) ||
                         (env.dst_stage < UINT32_MAX && env.src_stage == env.dst_stage + 1);
  if (!neighbour) {
    log().warn(
        "relay: dst_stage is not a neighbour of src_stage — dropped node={} src_stage={} "
        "dst_stage={}",
        sender.to_string(), env.src_stage, env.dst_stage);
    return false;
  }
  auto dst = cell(map, env.dst_stage, *src_lane);
  if (!dst) {
    log().warn("relay: unknown dst (stage, replica) dst_stage={} src_replica={}", env.dst_stage,
               *src_lane);
    return false;
  }
  const bool forward = env.src_stage < env.dst_stage;
  protocol::TrainMsg m = forward ? protocol::TrainMsg{msg::Microbatch{std::move(env)}}
                                 : protocol::TrainMsg{msg::Gradient{std::move(env)}};
  return deliver(r, map, *dst, "relay", std::move(m));
}

bool relay_tie_weight(Relay& r, const StageMap& map, const NodeId& sender,
                      protocol::TieWeightEnvelope env) {
  if (env.job_id != map.job_id()) {
    log().warn("tie_weight relay: job_id mismatch env_job={} expected={}", env.job_id.to_string(),
               map.job_id().to_string());
    return false;
  }
  if (!lane_at(map, sender, env.from_stage)) {
    log().warn(
        "tie_weight relay: sender does not hold from_stage in this job — dropped node={} "
        "from_stage={}",
        sender.to_string(), env.from_stage);
    return false;
  }
  const uint32_t partner = env.from_stage == 0 ? map.stages() - 1 : 0;
  auto dst = map.stages() == 0 ? std::nullopt : cell(map, partner, 0);
  if (!dst) {
    log().warn("tie_weight relay: unknown partner end partner_stage={}", partner);
    return false;
  }
  return deliver(r, map, *dst, "tie_weight relay",
                 protocol::TrainMsg{msg::TieWeight{std::move(env)}});
}

bool relay_replica_sync(Relay& r, const StageMap& map, const NodeId& sender,
                        protocol::ReplicaSyncEnvelope env) {
  if (env.job_id != map.job_id()) {
    log().warn("replica_sync relay: job_id mismatch env_job={} expected={}", env.job_id.to_string(),
               map.job_id().to_string());
    return false;
  }
  auto src = cell(map, env.stage, env.src_replica);
  if (!src || *src != sender) {
    log().warn(
        "replica_sync relay: sender does not hold the claimed (stage, replica) — dropped node={} "
        "stage={} src_replica={}",
        sender.to_string(), env.stage, env.src_replica);
    return false;
  }
  auto dst = cell(map, env.stage, env.dst_replica);
  if (!dst) {
    log().warn("replica_sync relay: unknown dst (stage, replica) stage={} dst_replica={}",
               env.stage, env.dst_replica);
    return false;
  }
  return deliver(r, map, *dst, "replica_sync relay",
                 protocol::TrainMsg{msg::ReplicaSync{std::move(env)}});
}

bool relay_session_handshake(Relay& r, const StageMap& map, const NodeId& sender,
                             protocol::SessionHandshake hs) {
  if (hs.job_id != map.job_id()) {
    log().warn("session_handshake relay: job_id mismatch hs_job={} expected={}",
               hs.job_id.to_string(), map.job_id().to_string());
    return false;
  }
  auto from = map.sender_cell(sender);
  if (!from) {
    log().warn("session_handshake relay: src node not in stage map node={}", sender.to_string());
    return false;
  }
  if (from->stage != hs.from_stage) {
    log().warn(
        "session_handshake relay: from_stage does not match sender's stage — dropped claimed={} "
        "actual={} node={}",
        hs.from_stage, from->stage, sender.to_string());
    return false;
  }
  auto dst = cell(map, hs.to_stage, from->replica);
  if (!dst) {
    log().warn("session_handshake relay: unknown dst (stage, replica) to_stage={} src_replica={}",
               hs.to_stage, from->replica);
    return false;
  }
  return deliver(r, map, *dst, "session_handshake relay",
                 protocol::TrainMsg{msg::SessionHandshake{std::move(hs)}});
}

bool relay_infer_hop(Relay& r, const StageMap& map, const NodeId& sender, uint32_t src_stage,
                     uint32_t dst_stage, InferHop hop, std::string_view what,
                     protocol::TrainMsg m) {
  if (!hop_ok(hop, src_stage, dst_stage, map.stages())) {
    log().warn(
        "infer relay: hop goes against its direction — dropped node={} src_stage={} dst_stage={} "
        "what={} hop={}",
        sender.to_string(), src_stage, dst_stage, what, hop_name(hop));
    return false;
  }
  auto lane = lane_at(map, sender, src_stage);
  if (!lane) {
    log().warn(
        "infer relay: sender does not hold src_stage in this job — dropped node={} "
        "src_stage={} what={}",
        sender.to_string(), src_stage, what);
    return false;
  }
  auto dst = cell(map, dst_stage, *lane);
  if (!dst) {
    log().warn("infer relay: unknown dst (stage, lane) dst_stage={} lane={} what={}", dst_stage,
               *lane, what);
    return false;
  }
  const RegisteredNode* n = r.reg.get(*dst);
  if (!n) {
    log().warn("infer relay: dst node not in registry node={} what={}", dst->to_string(), what);
    return false;
  }
  return enqueue(r, *dst, n->tx, std::move(m));
}

bool relay_infer_activation(Relay& r, const StageMap& map, const NodeId& sender,
                            protocol::InferActivation f) {
  if (f.job_id != map.job_id()) {
    log().warn("infer relay: job_id mismatch env_job={} expected={}", f.job_id.to_string(),
               map.job_id().to_string());
    return false;
  }
  const uint32_t src = f.src_stage, dst = f.dst_stage;
  return relay_infer_hop(r, map, sender, src, dst, InferHop::kForward, "activation",
                         protocol::TrainMsg{msg::InferActivation{std::move(f)}});
}

bool relay_infer_activation_batch(Relay& r, const StageMap& map, const NodeId& sender,
                                  protocol::InferActivationBatch f) {
  if (f.job_id != map.job_id()) {
    log().warn("infer batch relay: job_id mismatch env_job={} expected={}", f.job_id.to_string(),
               map.job_id().to_string());
    return false;
  }
  const size_t rows = f.request_ids.size();
  if (f.positions.size() != rows || f.shape.empty() || f.shape[0] != rows) {
    log().warn("infer batch relay: inconsistent row metadata rows={} positions={} env.shape={}",
               rows, f.positions.size(), fmt::join(f.shape, ","));
    return false;
  }
  const uint32_t src = f.src_stage, dst = f.dst_stage;
  return relay_infer_hop(r, map, sender, src, dst, InferHop::kForward, "activation batch",
                         protocol::TrainMsg{msg::InferActivationBatch{std::move(f)}});
}

bool relay_infer_token(Relay& r, const StageMap& map, const NodeId& sender,
                       protocol::InferToken f) {
  if (f.job_id != map.job_id()) {
    log().warn("infer token relay: job_id mismatch env_job={} expected={}", f.job_id.to_string(),
               map.job_id().to_string());
    return false;
  }
  const uint32_t src = f.src_stage, dst = f.dst_stage;
  const bool eos = f.eos;
  return relay_infer_hop(r, map, sender, src, dst, eos ? InferHop::kRelease : InferHop::kFeedback,
                         eos ? "eos release" : "token",
                         protocol::TrainMsg{msg::InferToken{std::move(f)}});
}

bool relay_infer_token_batch(Relay& r, const StageMap& map, const NodeId& sender,
                             protocol::InferTokenBatch f) {
  if (f.job_id != map.job_id()) {
    log().warn("infer token batch relay: job_id mismatch env_job={} expected={}",
               f.job_id.to_string(), map.job_id().to_string());
    return false;
  }
  const size_t rows = f.request_ids.size();
  if (f.positions.size() != rows || f.eos.size() != rows) {
    log().warn("infer token batch relay: inconsistent row metadata rows={} positions={} eos={}",
               rows, f.positions.size(), f.eos.size());
    return false;
  }
  const uint32_t src = f.src_stage, dst = f.dst_stage;
  return relay_infer_hop(r, map, sender, src, dst, InferHop::kFeedback, "token batch",
                         protocol::TrainMsg{msg::InferTokenBatch{std::move(f)}});
}

size_t relay_infer_cancel(Relay& r, const StageMap& map, const protocol::InferCancel& cancel,
                          std::optional<uint32_t> lane) {
  if (cancel.job_id != map.job_id()) {
    log().warn("infer cancel relay: job_id mismatch env_job={} expected={}",
               cancel.job_id.to_string(), map.job_id().to_string());
    return 0;
  }
  const auto& slots = map.slots();
  std::vector<NodeId> targets;
  if (lane) {
    if (*lane >= map.replicas() || map.stages() == 0) return 0;
    for (uint32_t s = 0; s < map.stages(); ++s) {
      const size_t i = static_cast<size_t>(s) * map.replicas() + *lane;
      if (i < slots.size()) targets.push_back(slots[i]);
    }
  } else {
    targets = slots;
  }
  std::unordered_set<NodeId, NodeIdHash> seen;
  size_t queued = 0;
  for (const NodeId& id : targets) {
    if (!seen.insert(id).second) continue;
    const RegisteredNode* n = r.reg.get(id);
    if (!n) {
      log().warn("infer cancel relay: node not in registry node={}", id.to_string());
      continue;
    }
    if (enqueue(r, id, n->tx, protocol::TrainMsg{msg::InferCancel{cancel}})) ++queued;
  }
  return queued;
}

}  // namespace quorvane::coordinator::placement
