#include "node/transport/direct_serving.h"

#include <algorithm>

namespace quorvane::node {

std::string message(const DirectError& e) {
  return std::visit([](const auto& v) { return v.message(); }, e);
}

namespace {
DirectError widen(const InjectError& e) {
  return std::visit([](const auto& v) -> DirectError { return v; }, e);
}
}  // namespace

std::expected<protocol::RequestId, DirectError> DirectServingHandle::inject_request(
    protocol::InferRequest request, const Sender<protocol::TrainMsg>& reply) const {
  request.job_id = job_id_;
  const protocol::RequestId id = request.request_id;
  auto tx = inject_.upgrade();
  if (!tx) return std::unexpected(Disconnected{});
  {
    std::lock_guard g(routes_->mu);
    if (routes_->map.contains(id) || routes_->relayed.contains(id)) {
      return std::unexpected(DuplicateRequest{});
    }
    const auto mine = std::count_if(routes_->map.begin(), routes_->map.end(),
                                    [&](const auto& kv) { return kv.second.same_queue(reply); });
    if (static_cast<size_t>(mine) >= kDirectInFlightCap) {
      return std::unexpected(DirectAtCapacity{});
    }
    routes_->map.emplace(id, reply);
  }
  if (auto r = tx->send_direct(protocol::msg::InferRequest{std::move(request)}); !r) {
    release(id);
    return std::unexpected(widen(r.error()));
  }
  return id;
}

std::expected<bool, DirectError> DirectServingHandle::inject_cancel(
    protocol::InferCancel cancel, const Sender<protocol::TrainMsg>& reply) const {
  cancel.job_id = job_id_;
  {
    std::lock_guard g(routes_->mu);
    auto it = routes_->map.find(cancel.request_id);
    if (it == routes_->map.end() || !it->second.same_queue(reply)) return false;
  }
  auto tx = inject_.upgrade();
  if (!tx) return std::unexpected(Disconnected{});
  if (auto r = tx->send_direct(protocol::msg::InferCancel{std::move(cancel)}); !r) {
    return std::unexpected(widen(r.error()));
  }
  return true;
}

void DirectServingHandle::release(const protocol::RequestId& id) const {
  Sender<protocol::TrainMsg> dropped;
  std::lock_guard g(routes_->mu);
  if (auto it = routes_->map.find(id); it != routes_->map.end()) {
    dropped = std::move(it->second);
    routes_->map.erase(it);
  }
}

void DirectServingHandle::release_connection(const Sender<protocol::TrainMsg>& reply) const {
  std::lock_guard g(routes_->mu);
  std::erase_if(routes_->map, [&](const auto& kv) { return kv.second.same_queue(reply); });
}

size_t DirectServingHandle::in_flight(const Sender<protocol::TrainMsg>& reply) const {
  std::lock_guard g(routes_->mu);
  return std::count_if(routes_->map.begin(), routes_->map.end(),
                       [&](const auto& kv) { return kv.second.same_queue(reply); });
}

}  // namespace quorvane::node
