// DirectServingHandle: how a direct-LAN client's bridge injects that
// client's requests and cancels into the node's inbound queue, and records
// which connection each request belongs to so the node's replies go back to
// it (route_send). A connection may cancel only its own requests and have at
// most 32 in flight.
//
//   auto h = transport.direct_serving_handle(job);
//   auto [reply_tx, reply_rx] = make_chan<TrainMsg>();
//   auto id = h.inject_request(request, reply_tx);   // DirectAtCapacity, InboundFull, ...
//   h.release(id);                                   // its result reached the client
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "node/transport/chan.h"
#include "node/transport/errors.h"
#include "node/transport/inbound_queue.h"
#include "node/transport/route_send.h"
#include "protocol/train_msg.h"

namespace quorvane::node {

// The request id is already registered (by this or another connection), or
// is one of the coordinator's requests in flight.
struct DuplicateRequest {
  static constexpr std::string_view kText = "direct request id already registered";
  std::string message() const { return std::string(kText); }
  bool operator==(const DuplicateRequest&) const = default;
};

using DirectError = std::variant<Disconnected, DuplicateRequest, DirectAtCapacity, InboundFull>;
std::string message(const DirectError& e);

class DirectServingHandle {
 public:
  DirectServingHandle(std::shared_ptr<DirectRoutes> routes, InboundInject inject,
                      protocol::JobId job)
      : routes_(std::move(routes)), inject_(std::move(inject)), job_id_(job) {}

  // Registers the request to `reply` and injects it (job id replaced by the
  // handle's) through the direct account of the node's budget; a refused
  // injection leaves no registration behind.
  std::expected<protocol::RequestId, DirectError> inject_request(
      protocol::InferRequest request, const Sender<protocol::TrainMsg>& reply) const;
  // Injects the cancel when the request is registered to `reply`; false
  // (nothing injected) when it is unknown or another connection's.
  std::expected<bool, DirectError> inject_cancel(protocol::InferCancel cancel,
                                                 const Sender<protocol::TrainMsg>& reply) const;
  void release(const protocol::RequestId& id) const;
  void release_connection(const Sender<protocol::TrainMsg>& reply) const;
  // Requests registered to `reply` now.
  size_t in_flight(const Sender<protocol::TrainMsg>& reply) const;

 private:
  std::shared_ptr<DirectRoutes> routes_;
  InboundInject inject_;
  protocol::JobId job_id_;
};

}  // namespace quorvane::node
