#include "node/transport/route_send.h"

#include <charconv>
#include <string>

#include "node/transport/node_log.h"

namespace quorvane::node {

namespace msg = protocol::msg;
using protocol::TrainMsg;

std::optional<PeerKeys> peer_keys(const TrainMsg& m) {
  auto base = [](const auto& p) {
    return PeerKeys{p.job_id, p.epoch, p.src_stage, p.dst_stage, {}};
  };
  if (auto* v = std::get_if<msg::Microbatch>(&m)) return base(v->payload);
  if (auto* v = std::get_if<msg::Gradient>(&m)) return base(v->payload);
  if (auto* v = std::get_if<msg::InferActivation>(&m)) {
    auto k = base(v->payload);
    k.request_ids = {v->payload.request_id};
    return k;
  }
  if (auto* v = std::get_if<msg::InferToken>(&m)) {
    auto k = base(v->payload);
    k.request_ids = {v->payload.request_id};
    return k;
  }
  if (auto* v = std::get_if<msg::InferActivationBatch>(&m)) {
    const auto& p = v->payload;
    if (p.request_ids.size() != p.positions.size() || p.shape.empty() ||
        p.shape[0] != p.request_ids.size()) {
      return std::nullopt;
    }
    auto k = base(p);
    k.request_ids = p.request_ids;
    return k;
  }
  if (auto* v = std::get_if<msg::InferTokenBatch>(&m)) {
    const auto& p = v->payload;
    if (p.request_ids.size() != p.positions.size() || p.eos.size() != p.request_ids.size()) {
      return std::nullopt;
    }
    auto k = base(p);
    k.request_ids = p.request_ids;
    return k;
  }
  return std::nullopt;
}

TrainMsg refuse_oversized_result(TrainMsg m) {
  auto* r = std::get_if<msg::PrimitiveResult>(&m);
  if (!r) return m;
  auto len = m.encoded_len();
  if (len && *len <= kPrimitiveReplyCap) return m;

  std::string_view call = "the call", verb = "ran, but its reply was not sent", hint;
  switch (r->payload.result.index()) {
    case 0:  // ForwardBackward
      call = "forward_backward";
      hint = " Do not resend it: the step already ran.";
      break;
    case 2:  // Sample
      call = "sample";
      verb = "refused";
      hint = " Ask for fewer samples or tokens.";
      break;
    case 3:  // Adapter
      call = "export_adapter";
      verb = "refused";
      hint =
          " Train with a lower LoRA rank, or keep the adapter in the mesh's store with a save "
          "instead (save_weights saves an adapter session's adapter alone; `quorvane train` makes "
          "one at the end of a run with --data or --checkpoint-every).";
      break;
    default:
      break;
  }
  std::string text;
  const std::string job = r->payload.job_id.to_string();
  if (len) {
    text = std::string(call) + " " + std::string(verb) + ": its reply is a " +
           std::to_string(*len) + "-byte frame, over the " + std::to_string(kPrimitiveReplyCap) +
           "-byte cap on a reply (#2523)." + std::string(hint);
    node_log().warn(
        "primitive result over the frame cap: answered with an error instead (#2523) job={} "
        "call_id={} result={} frame_bytes={} cap={}",
        job, r->payload.call_id, call, *len, kPrimitiveReplyCap);
  } else {
    std::string err = len.error().message();
    while (!err.empty() && err.back() == '.') err.pop_back();
    text = std::string(call) + " " + std::string(verb) +
           ": its reply could not be encoded: " + err + " (#2940)." + std::string(hint);
    node_log().warn(
        "primitive result could not be encoded: answered with an error instead (#2940) job={} "
        "call_id={} result={} error={}",
        job, r->payload.call_id, call, err);
  }
  protocol::PrimitiveReply reply;
  reply.job_id = r->payload.job_id;
  reply.call_id = r->payload.call_id;
  reply.result = protocol::ResultError{std::move(text)};
  return msg::PrimitiveResult{std::move(reply)};
}

namespace {

std::expected<void, Disconnected> to_coordinator(const Sender<TrainMsg>& outbound, TrainMsg m) {
  if (auto r = outbound.send(std::move(m)); !r) return std::unexpected(Disconnected{});
  return {};
}

std::optional<protocol::RequestId> direct_reply_id(const TrainMsg& m) {
  if (auto* v = std::get_if<msg::InferResult>(&m)) return v->payload.request_id;
  if (auto* v = std::get_if<msg::InferStreamChunk>(&m)) return v->payload.request_id;
  if (auto* v = std::get_if<msg::InferAbort>(&m)) return v->payload.request_id;
  return std::nullopt;
}

std::optional<protocol::PeerRouteFrameKind> report_kind(const TrainMsg& m) {
  using K = protocol::PeerRouteFrameKind;
  switch (m.index()) {
    case msg::InferActivation::kTag:
      return K::kInferActivation;
    case msg::InferActivationBatch::kTag:
      return K::kInferActivationBatch;
    case msg::InferToken::kTag:
      return K::kInferToken;
    case msg::InferTokenBatch::kTag:
      return K::kInferTokenBatch;
    default:
      return std::nullopt;
  }
}

}  // namespace

void DirectRoutes::note_coordinator_frame(const TrainMsg& m) {
  if (auto* r = std::get_if<msg::InferRequest>(&m)) {
    std::lock_guard g(mu);
    relayed.insert_or_assign(r->payload.request_id, r->payload.job_id);
  } else if (auto* s = std::get_if<msg::JobStop>(&m)) {
    std::lock_guard g(mu);
    std::erase_if(relayed, [&](const auto& kv) { return kv.second == s->payload.job_id; });
  }
}

std::expected<void, Disconnected> route_send(const Sender<TrainMsg>& outbound, DirectRoutes& direct,
                                             const std::optional<PeerLinkHandle>& peers,
                                             TrainMsg m) {
  m = refuse_oversized_result(std::move(m));

  if (auto id = direct_reply_id(m)) {
    std::lock_guard g(direct.mu);
    if (auto it = direct.map.find(*id); it != direct.map.end()) {
      if (auto r = it->second.send(std::move(m)); !r) direct.map.erase(it);
      return {};
    }
    if (!std::holds_alternative<msg::InferStreamChunk>(m)) direct.relayed.erase(*id);
  }

  if (!peers) return to_coordinator(outbound, std::move(m));
  PeerLinkShared& p = *peers->shared;

  if (auto* ack = std::get_if<msg::MeshAssignAck>(&m)) {
    prune_acknowledged_routes(p.routes, *p.metrics, ack->payload.job_id, ack->payload.epoch);
  }

  auto keys = peer_keys(m);
  if (!keys) return to_coordinator(outbound, std::move(m));

  std::optional<PeerRoute> exact, loose;
  {
    std::lock_guard g(p.routes.mu);
    auto search = [&](const JobRoutes& jr) {
      if (exact) return;
      auto it = jr.current_routes.find(keys->dst_stage);
      if (it == jr.current_routes.end()) return;
      const PeerRoute& r = it->second;
      if (r.job_id == keys->job_id && r.epoch == keys->epoch && r.local_stage == keys->src_stage &&
          r.peer_stage == keys->dst_stage) {
        exact = r;
      } else if (!loose) {
        loose = r;
      }
    };
    p.routes.set.each(search);
  }

  if (exact) {
    if (auto kind = report_kind(m)) {
      std::lock_guard g(p.dedup_mu);
      using Mode = protocol::PeerRouteMode;
      const Mode mode = !exact->direct_addrs.empty() ? Mode::kQuicDirect
                        : exact->peer_relay_url      ? Mode::kQuicRelay
                                                     : Mode::kQuicUnknown;
      for (const auto& id : keys->request_ids) {
        if (!p.dedup.first_time(id, keys->dst_stage)) continue;
        protocol::PeerRouteReport rep;
        rep.job_id = keys->job_id;
        rep.epoch = keys->epoch;
        rep.request_id = id;
        rep.src_stage = keys->src_stage;
        rep.dst_stage = keys->dst_stage;
        rep.frame_kind = *kind;
        rep.route_mode = mode;
        (void)outbound.send(msg::PeerRouteReport{std::move(rep)});
      }
    }
    auto queued = p.peer_tx.send(PeerOutbound{std::move(m), *exact, outbound});
    if (queued) return {};
    m = std::move(queued.error().frame);
    auto len = m.encoded_len();
    p.metrics->coordinator_fallback_frames += 1;
    p.metrics->coordinator_fallback_bytes += len ? *len : 0;
    p.metrics->peer_send_failures += 1;
    record_edge_coordinator_fallback(*p.metrics, *exact, m);
    record_edge_send_failure(*p.metrics, *exact);
    return to_coordinator(outbound, std::move(m));
  }

  auto len = m.encoded_len();
  p.metrics->coordinator_fallback_frames += 1;
  p.metrics->coordinator_fallback_bytes += len ? *len : 0;
  if (loose) record_edge_coordinator_fallback(*p.metrics, *loose, m);
  return to_coordinator(outbound, std::move(m));
}

std::optional<std::chrono::milliseconds> parse_hop_delay(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || v == 0) return std::nullopt;
  if (v > static_cast<uint64_t>(std::chrono::milliseconds::max().count())) return std::nullopt;
  return std::chrono::milliseconds(v);
}

}  // namespace quorvane::node
