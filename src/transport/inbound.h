// The link reader: the read side of a link as a pull stream of decoded
// messages, one per binary WebSocket message.
//
//   Inbound<Msg> in(link);                     // raw view: messages and Undecodable
//   while (auto item = co_await in.next()) { ... }
//   Frames<Msg> frames(link);                  // undecodable ones logged and dropped
//   while (auto msg = co_await frames.next()) { ... }
//
// Items are produced only on request and in arrival order; both views end
// once the link has ended (Close, closed connection or read error).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "transport/ws_link.h"
#include "wire/wire.h"

namespace quorvane::transport {

// A binary message the decoder refused: the decoder's error and the length
// of the refused payload. The payload itself is not kept.
struct Undecodable {
  wire::Error error;
  uint64_t bytes = 0;
};

// Logs a dropped undecodable message at debug level ("decode TrainMsg").
void log_undecodable(const Undecodable& u);

template <class M>
class Inbound {
 public:
  using Item = std::variant<M, Undecodable>;
  explicit Inbound(std::shared_ptr<WsLink> link) : link_(std::move(link)) {}

  // The next item, or nothing once the stream has ended. Decodes straight
  // from the received payload.
  asio::awaitable<std::optional<Item>> next() {
    auto payload = co_await link_->read_next();
    if (!payload) co_return std::nullopt;
    auto msg = wire::decode<M>(*payload);
    if (!msg) co_return Item(Undecodable{std::move(msg.error()), payload->size()});
    co_return Item(std::move(*msg));
  }

 private:
  std::shared_ptr<WsLink> link_;
};

template <class M>
class Frames {
 public:
  explicit Frames(std::shared_ptr<WsLink> link) : in_(std::move(link)) {}

  asio::awaitable<std::optional<M>> next() {
    for (;;) {
      auto item = co_await in_.next();
      if (!item) co_return std::nullopt;
      if (auto* m = std::get_if<M>(&*item)) co_return std::move(*m);
      log_undecodable(std::get<Undecodable>(*item));
    }
  }

 private:
  Inbound<M> in_;
};

}  // namespace quorvane::transport
