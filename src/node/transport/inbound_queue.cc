#include "node/transport/inbound_queue.h"

namespace quorvane::node {

std::string message(const InjectError& e) {
  return std::visit([](const auto& v) { return v.message(); }, e);
}

std::expected<void, Disconnected> InjectTx::send(Held h) const {
  if (auto back = tx_.send(std::move(h)); !back) return std::unexpected(Disconnected{});
  return {};
}

std::expected<void, InjectError> InjectTx::send_direct(TrainMsg m) const {
  auto held = budget_->try_admit_as(std::move(m), true);
  if (!held) {
    if (budget_->is_closed()) return std::unexpected(Disconnected{});
    budget_->note_direct_refusal(held.error());
    return std::unexpected(InboundFull{});
  }
  if (auto r = send(std::move(*held)); !r) return std::unexpected(Disconnected{});
  return {};
}

std::optional<InjectTx> InboundInject::upgrade() const {
  auto b = budget_.lock();
  if (!b) return std::nullopt;
  auto tx = tx_.upgrade();
  if (!tx) return std::nullopt;
  return InjectTx(std::move(*tx), std::move(b));
}

}  // namespace quorvane::node
