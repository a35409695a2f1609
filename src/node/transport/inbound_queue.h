// The node's inbound queue: budgeted Held frames from the coordinator link,
// peer links and direct-LAN clients, taken by the stage loops.
//
//   auto [tx, rx] = make_chan<Held>();
//   InjectTx inject{tx, budget};
//   inject.send_direct(std::move(request));   // InboundFull when there is no room
//   InboundInject weak(inject);               // does not keep the queue open
//   if (auto tx = weak.upgrade()) tx->send(std::move(held));
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <variant>

#include "node/transport/chan.h"
#include "node/transport/errors.h"
#include "node/transport/inbound_budget.h"

namespace quorvane::node {

using InboundRx = Receiver<Held>;

using InjectError = std::variant<InboundFull, Disconnected>;
std::string message(const InjectError& e);

// The sending half: a sender of the inbound queue and the budget it charges.
class InjectTx {
 public:
  InjectTx(Sender<Held> tx, std::shared_ptr<InboundBudget> budget)
      : tx_(std::move(tx)), budget_(std::move(budget)) {}

  // Queues a Held frame, charge and all; when the receiving side is gone the
  // frame is dropped (its charge released) and the result is Disconnected.
  std::expected<void, Disconnected> send(Held h) const;
  // Admits one direct-LAN frame without waiting (charged to the direct
  // account too) and queues it: InboundFull when refused on an open budget
  // (counted, warned at most every 10 s), Disconnected when the budget is
  // closed or the queue gone.
  std::expected<void, InjectError> send_direct(TrainMsg m) const;

  const std::shared_ptr<InboundBudget>& budget() const { return budget_; }
  const Sender<Held>& sender() const { return tx_; }

 private:
  Sender<Held> tx_;
  std::shared_ptr<InboundBudget> budget_;
};

// The injector held weakly: it keeps neither the queue nor the budget alive.
class InboundInject {
 public:
  InboundInject() = default;
  explicit InboundInject(const InjectTx& tx) : tx_(tx.sender()), budget_(tx.budget()) {}
  // An InjectTx, or nothing once the queue's receiver (or the budget) is gone.
  std::optional<InjectTx> upgrade() const;

 private:
  WeakSender<Held> tx_;
  std::weak_ptr<InboundBudget> budget_;
};

}  // namespace quorvane::node
