// Internal: the Beast stream types under a WsLink and the adoption of an
// already-handshaken stream, for the dials and for test peers that run the
// TLS server side themselves.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "transport/ws_link.h"
#include "transport/ws_url.h"

namespace quorvane::transport::internal {

namespace beast = boost::beast;
using PlainWs = beast::websocket::stream<beast::tcp_stream>;
using TlsWs = beast::websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

// The link's WebSocket settings: 16 MiB messages, 128 KiB write buffer, no
// automatic fragmentation, binary messages, bounded closing handshake.
void apply_link_options(PlainWs& ws);
void apply_link_options(TlsWs& ws);

// Wraps a stream whose WebSocket handshake has completed. `tls` is kept alive
// as long as the link.
std::shared_ptr<WsLink> adopt(PlainWs&& ws);
std::shared_ptr<WsLink> adopt(TlsWs&& ws, std::shared_ptr<asio::ssl::context> tls);

struct DialConfig {
  // TLS configuration for wss; null for ws.
  std::shared_ptr<asio::ssl::context> tls;
  // Context of a failed dial ("ws connect", "pinned wss connect").
  std::string context;
  // Asked after a failed TLS handshake for the certificate check's own
  // refusal, which then becomes the cause.
  std::function<std::optional<SpkiPinError>()> pin_refusal;
};

asio::awaitable<LinkResult> dial(const WsUrl& url, DialConfig config);

}  // namespace quorvane::transport::internal
