// dispatch_message: routes one decoded TrainMsg of one connection to the
// handler of its kind. Refusals of a single message come back as a
// DispatchError; the connection's read loop logs them and keeps the
// connection, unless the error carries a VersionRefused.
//
//   auto r = co_await dispatch_message(host, std::move(msg), ctx);
//   if (!r) log_warn("dispatch", ctx.peer, r.error().message);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "coordinator/dispatch/dispatch_host.h"
#include "protocol/train_msg.h"

namespace quorvane::coordinator {

// A peer speaking another protocol version; the connection closes.
struct VersionRefused {
  uint32_t offered = 0;
  uint32_t required = 0;
  // "client protocol version skew: client 88 vs coordinator 89"
  std::string message() const;
};

struct DispatchError {
  std::string message;
  std::optional<VersionRefused> version_refused;
};

using DispatchResult = std::expected<void, DispatchError>;

inline DispatchResult dispatch_fail(std::string text) {
  return std::unexpected(DispatchError{std::move(text), std::nullopt});
}

boost::asio::awaitable<DispatchResult> dispatch_message(DispatchHost& host, protocol::TrainMsg msg,
                                                        ConnContext& ctx);

// The one place for messages whose handlers live with later parts of the
// coordinator (client sessions, driven calls, training streams, publishing,
// heartbeats and node reports not handled here yet): logged at debug and
// dropped with success; nothing answers for them.
DispatchResult not_yet_handled(const protocol::TrainMsg& msg, const ConnContext& ctx);

// Whether a batched inference hop's per-row lists agree (an activation
// batch's first shape entry is its row count).
bool rows_consistent(const protocol::InferActivationBatch& b);
bool rows_consistent(const protocol::InferTokenBatch& b);

// How the dispatcher treats a variant it does not hand to a handler.
enum class Unhandled : uint8_t { kNo, kOrchestratorBound, kClientPlaneAnswer, kSilent };
Unhandled unhandled_kind(size_t tag);

}  // namespace quorvane::coordinator
