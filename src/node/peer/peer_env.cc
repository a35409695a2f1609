#include "node/peer/peer_env.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "base/hex.h"
#include "node/peer/relay_protocol.h"
#include "node/transport/node_log.h"

namespace quorvane::node::peer {

namespace {

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == s.npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    if (n == 9) return false;
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += n + 1;
  }
  return true;
}

std::optional<std::string> env_raw(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::pair<std::string, uint16_t>> split_host_port(const std::string& s) {
  std::string host;
  std::string port;
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == s.npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    if (host.find(':') == host.npos) return std::nullopt;
  } else {
    auto colon = s.rfind(':');
    if (colon == s.npos) return std::nullopt;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (host.find(':') != host.npos) return std::nullopt;
  }
  if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
  unsigned long p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + static_cast<unsigned long>(c - '0');
  }
  if (p > 65535) return std::nullopt;
  return std::pair{host, static_cast<uint16_t>(p)};
}

// An IP socket address: IPv4 a.b.c.d:port or [IPv6]:port; no host names.
bool is_ip_socket_addr(const std::string& s) {
  auto hp = split_host_port(s);
  if (!hp) return false;
  const auto& h = hp->first;
  if (s.front() == '[') return true;
  int dots = 0;
  for (char c : h) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

std::string bracket(const std::string& host) {
  if (host.find(':') != host.npos && host.front() != '[') return "[" + host + "]";
  return host;
}

}  // namespace

std::optional<std::string> env_nonempty(const char* name) {
  auto v = env_raw(name);
  if (!v) return std::nullopt;
  auto t = trim(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

std::expected<std::optional<uint32_t>, std::string> env_u32(const char* name) {
  auto v = env_nonempty(name);
  if (!v) return std::optional<uint32_t>{};
  std::string_view s = *v;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  uint64_t n = 0;
  bool ok = !s.empty();
  for (char c : s) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > 0xffffffffull) {
      ok = false;
      break;
    }
  }
  if (!ok) return std::unexpected(std::string(name) + " must be a u32");
  return std::optional<uint32_t>(static_cast<uint32_t>(n));
}

bool peer_loopback_only_from_env() {
  auto v = env_raw(kLoopbackOnlyVar);
  if (!v) return false;
  auto t = trim(*v);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

std::expected<std::optional<std::array<uint8_t, 32>>, std::string>
peer_relay_map_signer_from_env() {
  auto v = env_nonempty(kRelayMapSignerVar);
  if (!v) return std::optional<std::array<uint8_t, 32>>{};
  auto bytes = hex_decode(*v);
  if (!bytes) {
    return std::unexpected("decode " + std::string(kRelayMapSignerVar) +
                           " as 32-byte hex public key: invalid hex");
  }
  if (bytes->size() != 32) {
    return std::unexpected(std::string(kRelayMapSignerVar) + " must decode to exactly 32 bytes");
  }
  std::array<uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return std::optional(key);
}

std::expected<std::optional<PeerRelayServerOptions>, std::string>
PeerRelayServerOptions::from_env() {
  if (auto en = env_nonempty(kRelayEnabledVar)) {
    static const char* on[] = {"1", "on", "yes", "true", "ON", "YES", "TRUE"};
    static const char* off[] = {"0", "off", "no", "false", "OFF", "NO", "FALSE"};
    bool is_on = std::any_of(std::begin(on), std::end(on), [&](const char* w) { return *en == w; });
    bool is_off =
        std::any_of(std::begin(off), std::end(off), [&](const char* w) { return *en == w; });
    if (!is_on && !is_off)
      return std::unexpected(std::string(kRelayEnabledVar) + " must be a boolean");
    if (is_off) return std::optional<PeerRelayServerOptions>{};
  } else if (!env_nonempty(kRelayBindVar)) {
    return std::optional<PeerRelayServerOptions>{};
  }
  auto o = from_parts(env_nonempty(kRelayUrlVar));
  if (!o) return std::unexpected(o.error());
  return std::optional(std::move(*o));
}

std::expected<PeerRelayServerOptions, std::string> PeerRelayServerOptions::from_parts(
    const std::optional<std::string>& relay_url) {
  PeerRelayServerOptions o;
  uint16_t url_port = 0;
  if (relay_url) {
    auto scheme_end = relay_url->find("://");
    if (scheme_end == relay_url->npos || scheme_end == 0) {
      return std::unexpected("parse " + std::string(kRelayUrlVar) +
                             ": relative URL without a base");
    }
    if (relay_url->substr(0, scheme_end) != "http") {
      return std::unexpected(
          std::string("the embedded relay currently supports only http:// relay URLs"));
    }
    std::string host;
    if (!split_http_url(*relay_url, host, url_port)) {
      return std::unexpected("parse " + std::string(kRelayUrlVar) + ": invalid relay URL");
    }
    o.relay_url = *relay_url;
  }
  if (auto b = env_nonempty(kRelayBindVar)) {
    if (!is_ip_socket_addr(*b))
      return std::unexpected(std::string(kRelayBindVar) + " must be host:port");
    o.bind_addr = *b;
  } else {
    o.bind_addr = "0.0.0.0:" + std::to_string(relay_url ? url_port : 0);
  }
  o.public_host = env_nonempty(kRelayPublicHostVar);
  if (auto raw = env_raw(kRelayPublicAddrsVar)) {
    size_t start = 0;
    while (start <= raw->size()) {
      auto comma = raw->find(',', start);
      auto item = trim(
          std::string_view(*raw).substr(start, comma == raw->npos ? raw->npos : comma - start));
      if (!item.empty()) o.public_addrs.push_back(item);
      if (comma == raw->npos) break;
      start = comma + 1;
    }
  }
  o.region = env_nonempty(kRelayRegionVar);
  auto mc = env_u32(kRelayMaxConnectionsVar);
  if (!mc) return std::unexpected(mc.error());
  o.max_connections = *mc;
  auto mb = env_u32(kRelayMaxMbpsVar);
  if (!mb) return std::unexpected(mb.error());
  o.max_mbps = *mb;
  if (auto v = env_nonempty(kRelayVersionVar)) o.version = *v;
  return o;
}

std::optional<uint32_t> PeerRelayServerOptions::rate_limit_bytes() const {
  if (!max_mbps || *max_mbps == 0) return std::nullopt;
  uint64_t b = uint64_t{*max_mbps} * 125000u;
  return static_cast<uint32_t>(std::min<uint64_t>(b, 0xffffffffu));
}

std::optional<protocol::IrohRelayCapability> PeerRelayServerOptions::capability(
    const std::string& bound) const {
  auto bound_hp = split_host_port(bound);
  std::optional<std::string> url;
  if (relay_url) {
    url = relay_url;
  } else if (!public_addrs.empty()) {
    const auto& a = public_addrs.front();
    url = (a.rfind("http://", 0) == 0 || a.rfind("https://", 0) == 0) ? a : "http://" + a;
  } else if (public_host && bound_hp) {
    url = "http://" + bracket(*public_host) + ":" + std::to_string(bound_hp->second);
  } else if (bound_hp && bound_hp->first != "0.0.0.0" && bound_hp->first != "::") {
    url = "http://" + bound;
  }
  if (!url) return std::nullopt;
  protocol::IrohRelayCapability c;
  c.enabled = true;
  c.relay_url = url;
  if (!public_addrs.empty()) {
    c.public_addrs = public_addrs;
  } else {
    std::string host;
    uint16_t port = 0;
    if (split_http_url(*url, host, port))
      c.public_addrs.push_back(bracket(host) + ":" + std::to_string(port));
  }
  c.region = region;
  c.max_relay_connections = max_connections;
  c.max_relay_mbps = max_mbps;
  c.version = version;
  return c;
}

uint64_t unix_now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::vector<std::string> relay_urls_from_map(const std::optional<protocol::PeerRelayMap>& map,
                                             uint64_t now_ms) {
  std::vector<std::string> out;
  if (!map) return out;
  std::vector<const protocol::RelayEntry*> order;
  for (const auto& e : map->relays) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(),
                   [](auto* a, auto* b) { return a->priority < b->priority; });
  for (const auto* e : order) {
    if (e->expires_at_ms <= now_ms) continue;
    std::string host;
    uint16_t port = 0;
    if (!split_http_url(e->relay_url, host, port)) {
      node_log().warn(
          "malformed relay map entry dropped error=relay URL \"{}\" is not http://host:port",
          e->relay_url);
      continue;
    }
    if (std::find(out.begin(), out.end(), e->relay_url) != out.end()) continue;
    out.push_back(e->relay_url);
  }
  return out;
}

}  // namespace quorvane::node::peer
