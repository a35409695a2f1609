// TrainMsgRouter: hands each TrainMsg to the handler registered for its
// variant, choosing by tag in one place. A handler set costs one small
// instantiation per variant it handles, where a std::visit over TrainMsg
// would instantiate its visitor for all 83 variants in every handling unit.
//
//   TrainMsgRouter r;
//   r.on<msg::TrainHeartbeat>([&](TrainHeartbeat& b) { ... });
//   r.on<msg::Microbatch>([&](TensorEnvelope& t) { queue.push(std::move(t)); });
//   r.otherwise([&](TrainMsg& m) { log_unexpected(m.tag()); });
//   r.dispatch(m);  // false when neither a handler nor otherwise() took it
#pragma once

#include <array>
#include <functional>
#include <utility>
#include <variant>

#include "protocol/message_tags.h"
#include "protocol/train_msg.h"

namespace quorvane::protocol {

class TrainMsgRouter {
 public:
  using Fallback = std::function<void(TrainMsg&)>;

  // Handles variant V (a msg:: alias); `f` gets V's payload, which it may
  // move from. A later on<V> replaces an earlier one.
  template <class V, class F>
  TrainMsgRouter& on(F f) {
    static_assert(std::is_same_v<std::variant_alternative_t<V::kTag, TrainMsg::variant>, V>,
                  "on<V>: V must be one of the msg:: variants");
    handlers_[V::kTag] = [f = std::move(f)](TrainMsg& m) mutable {
      f(std::get<V::kTag>(m).payload);
    };
    return *this;
  }

  // Handles every variant that has no handler of its own.
  TrainMsgRouter& otherwise(Fallback f) {
    otherwise_ = std::move(f);
    return *this;
  }

  // Runs the handler of m's variant, or otherwise(); false when neither exists.
  bool dispatch(TrainMsg& m) const;

 private:
  std::array<Fallback, kTrainMsgVariantCount> handlers_;
  Fallback otherwise_;
};

}  // namespace quorvane::protocol
