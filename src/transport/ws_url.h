// A parsed ws:// or wss:// URL: what a dial needs to resolve, connect and
// build its upgrade request.
//
//   auto u = parse_ws_url("wss://coord.example:8443/ws");
//   u->tls == true; u->host == "coord.example"; u->port == 8443; u->target == "/ws"
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorvane::transport {

struct WsUrl {
  bool tls = false;
  std::string host;         // without brackets for an IPv6 literal
  uint16_t port = 0;        // 80 / 443 when the URL names none
  std::string target;       // path and query, "/" when empty
  std::string host_header;  // the Host header: host, with ":port" when given

  // Whether `host` is an IP address literal (no server name is sent for it).
  bool host_is_ip() const;
};

// Parses a ws:// or wss:// URL. On failure returns the reason ("relative URL
// without a base", "unsupported scheme `http`", "empty host", "invalid port").
std::expected<WsUrl, std::string> parse_ws_url(std::string_view url);

}  // namespace quorvane::transport
