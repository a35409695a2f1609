// The one writer task of a link: drains the link's queue into binary
// WebSocket messages, one message per frame, each flushed on its own.
//
//   asio::co_spawn(link->executor(), write_loop(link, std::move(outbound), meter),
//                  asio::detached);
//
// It ends when the queue ends (everything queued is written, then a Close
// frame) or when a write fails (no log line). Either way it first drops the
// queue, so every later send into it fails at once as closed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "transport/outbound.h"
#include "transport/relay_meter.h"
#include "transport/ws_link.h"

namespace quorvane::transport {

// Runs on link->executor(). With a meter, each frame is counted by its
// encoded length just before it is sent (and stays counted if the send fails).
asio::awaitable<void> write_loop(std::shared_ptr<WsLink> link, std::unique_ptr<OutboundRx> queue,
                                 std::optional<RelayMeter> meter);

}  // namespace quorvane::transport
