#include "coordinator/dispatch/dispatch.h"

#include <spdlog/spdlog.h>

#include <array>
#include <memory>
#include <utility>

#include "coordinator/dispatch/dispatch_log.h"
#include "coordinator/dispatch/join.h"
#include "wire/wire.h"

namespace quorvane::coordinator {

spdlog::logger& dispatch_log() { return *spdlog::default_logger_raw(); }

std::string VersionRefused::message() const {
  return fmt::format("client protocol version skew: client {} vs coordinator {}", offered,
                     required);
}

namespace {

constexpr std::array<uint8_t, 19> kOrchestratorBound = {2,  11, 12, 13, 16, 17, 18, 19, 20, 21,
                                                        23, 26, 27, 28, 35, 37, 79, 80, 82};
constexpr std::array<uint8_t, 12> kClientPlaneAnswers = {40, 42, 43, 59, 61, 63,
                                                         65, 66, 69, 73, 75, 76};
constexpr std::array<uint8_t, 4> kSilent = {15, 36, 74, 77};

template <size_t N>
constexpr bool listed(const std::array<uint8_t, N>& a, size_t tag) {
  for (uint8_t t : a) {
    if (t == tag) return true;
  }
  return false;
}

// The kind name of forwarded traffic in the guard texts, or nothing.
std::string_view forwarded_kind(size_t tag) {
  switch (tag) {
    case 5:
      return "session_handshake";
    case 6:
    case 7:
      return "tensor envelope";
    case 8:
      return "replica_sync";
    case 9:
      return "tie_weight";
    case 29:
      return "infer activation";
    case 30:
      return "infer activation batch";
    case 31:
      return "infer token";
    case 32:
      return "infer token batch";
    default:
      return {};
  }
}

}  // namespace

bool rows_consistent(const protocol::InferActivationBatch& b) {
  return b.request_ids.size() == b.positions.size() && !b.shape.empty() &&
         b.shape.front() == b.request_ids.size();
}

bool rows_consistent(const protocol::InferTokenBatch& b) {
  return b.request_ids.size() == b.positions.size() && b.request_ids.size() == b.eos.size();
}

Unhandled unhandled_kind(size_t tag) {
  if (listed(kOrchestratorBound, tag)) return Unhandled::kOrchestratorBound;
  if (listed(kClientPlaneAnswers, tag)) return Unhandled::kClientPlaneAnswer;
  if (listed(kSilent, tag)) return Unhandled::kSilent;
  return Unhandled::kNo;
}

DispatchResult not_yet_handled(const protocol::TrainMsg& msg, const ConnContext& ctx) {
  dispatch_log().debug("no handler for this message on this coordinator — dropped peer={} msg={}",
                       ctx.peer, msg.tag());
  return {};
}

boost::asio::awaitable<DispatchResult> dispatch_message(DispatchHost& host, protocol::TrainMsg msg,
                                                        ConnContext& ctx) {
  const size_t tag = msg.index();
  switch (unhandled_kind(tag)) {
    case Unhandled::kOrchestratorBound:
      dispatch_log().warn("received orchestrator-bound message from node — ignoring peer={} msg={}",
                          ctx.peer, wire::debug(msg));
      co_return DispatchResult{};
    case Unhandled::kClientPlaneAnswer:
      dispatch_log().warn("unhandled client-plane frame — ignoring peer={} msg={}", ctx.peer,
                          wire::debug(msg));
      co_return DispatchResult{};
    case Unhandled::kSilent:
      co_return DispatchResult{};
    case Unhandled::kNo:
      break;
  }

  if (auto kind = forwarded_kind(tag); !kind.empty()) {
    if (!ctx.bound_node) {
      co_return dispatch_fail(fmt::format("{} before join — no bound node id", kind));
    }
    if (const auto* b = std::get_if<protocol::msg::InferActivationBatch>(&msg);
        b && !rows_consistent(b->payload)) {
      dispatch_log().warn("InferActivationBatch with inconsistent row metadata — ignored job={}",
                          b->payload.job_id.to_string());
      co_return DispatchResult{};
    }
    if (const auto* b = std::get_if<protocol::msg::InferTokenBatch>(&msg);
        b && !rows_consistent(b->payload)) {
      dispatch_log().warn("InferTokenBatch with inconsistent row metadata — ignored job={}",
                          b->payload.job_id.to_string());
      co_return DispatchResult{};
    }
    co_return not_yet_handled(msg, ctx);
  }

  switch (tag) {
    // Each arm is a coroutine of its own, so its state lives in its own heap
    // frame and the dispatcher's frame stays small.
    case protocol::msg::TrainJoinOffer::kTag: {
      const auto& offer = std::get<protocol::msg::TrainJoinOffer>(msg).payload;
      co_return co_await begin_admit(host, offer, ctx);
    }
    case protocol::msg::ReachResponse::kTag: {
      const auto& response = std::get<protocol::msg::ReachResponse>(msg).payload;
      co_return co_await complete_reach_admit(host, response, ctx);
    }
    case protocol::msg::ThresholdReleaseRequest::kTag:
      dispatch_log().warn("threshold release outside a node's read loop — ignoring peer={}",
                          ctx.peer);
      co_return DispatchResult{};
    case protocol::msg::RegisterAdapterAck::kTag:
    case protocol::msg::AdapterUnloaded::kTag:
    case protocol::msg::ObjectWritten::kTag:
      // Adapter answers and write receipts count only from an admitted node.
      if (!ctx.bound_node) {
        co_return dispatch_fail(fmt::format("{} before join — no bound node id", msg.tag()));
      }
      co_return not_yet_handled(msg, ctx);
    default:
      co_return not_yet_handled(msg, ctx);
  }
}

}  // namespace quorvane::coordinator
