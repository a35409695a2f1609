#include "node/host/env_switches.h"

#include <spdlog/spdlog.h>

#include <charconv>

#include "base/hex.h"
#include "node/host/host_probes.h"
#include "protocol/owner_proof_env.h"

namespace quorvane::node {

namespace {

std::string_view trim(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool blank(const std::optional<std::string>& v) { return !v || trim(*v).empty(); }

// The name of the QUIC peer transport, as the switch accepts it.
constexpr std::string_view kPeerTransportName = "iroh";

}  // namespace

std::optional<protocol::NodeOwnerProof> owner_proof_from_env() {
  auto a = env_text(protocol::kOwnerAccountVar.data());
  auto p = env_text(protocol::kOwnerPubkeyVar.data());
  auto s = env_text(protocol::kOwnerSignatureVar.data());
  auto opt = [](const std::optional<std::string>& v) -> std::optional<std::string_view> {
    if (!v) return std::nullopt;
    return std::string_view(*v);
  };
  auto env =
      protocol::owner_env_from_values(opt(a), opt(p), opt(s), protocol::kOwnerSignatureVar, 64);
  if (!env) {
    spdlog::warn("node stays anonymous and its work credits no account error={}",
                 env.error().message());
    return std::nullopt;
  }
  if (!*env) return std::nullopt;
  return protocol::NodeOwnerProof{(*env)->account, (*env)->public_key, (*env)->bytes};
}

std::vector<std::string> env_csv(const char* name) {
  std::vector<std::string> out;
  auto v = env_text(name);
  if (!v) return out;
  std::string_view rest = *v;
  for (;;) {
    auto comma = rest.find(',');
    auto piece = trim(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::expected<std::optional<uint32_t>, EnvError> env_u32(const char* name) {
  auto v = env_text(name);
  if (blank(v)) return std::nullopt;
  std::string_view s = trim(*v);
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::string cause;
  if (digits.empty()) {
    cause = "cannot parse integer from empty string";
  } else {
    uint32_t out = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (r.ec == std::errc() && r.ptr == digits.data() + digits.size() && digits.front() != '-' &&
        digits.front() != '+') {
      return out;
    }
    cause = r.ec == std::errc::result_out_of_range ? "number too large to fit in target type"
                                                   : "invalid digit found in string";
  }
  return std::unexpected(EnvError{std::string(name) + " must be a u32", cause});
}

std::optional<std::string> relay_public_addr(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string scheme = lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest, port;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  uint16_t p = 0;
  if (!port.empty()) {
    auto r = std::from_chars(port.data(), port.data() + port.size(), p);
    if (r.ec != std::errc() || r.ptr != port.data() + port.size()) return std::nullopt;
  } else if (scheme == "https" || scheme == "wss") {
    p = 443;
  } else if (scheme == "http" || scheme == "ws") {
    p = 80;
  } else {
    return std::nullopt;
  }
  std::string h = lower(host);
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
  return h + ":" + std::to_string(p);
}

std::expected<std::optional<protocol::PeerTransportAdvert>, EnvError> peer_transport_from_env() {
  protocol::PeerTransportAdvert advert;
  if (auto id = env_text("QUORVANE_PEER_ENDPOINT_ID_HEX"); !blank(id)) {
    auto bytes = hex_decode(trim(*id));
    if (!bytes) {
      return std::unexpected(
          EnvError{"QUORVANE_PEER_ENDPOINT_ID_HEX must be hex bytes", "invalid hexadecimal text"});
    }
    protocol::IrohEndpointAdvert e;
    e.endpoint_id = std::move(*bytes);
    e.alpn = env_text("QUORVANE_PEER_ALPN").value_or(std::string(protocol::kPeerAlpn));
    e.home_relay_url = env_text("QUORVANE_PEER_HOME_RELAY_URL");
    e.direct_addrs = env_csv("QUORVANE_PEER_DIRECT_ADDRS");
    advert.iroh_endpoint = std::move(e);
  }
  std::optional<std::string> relay_url;
  bool relay = false;
  if (auto u = env_text("QUORVANE_PEER_RELAY_URL"); !blank(u)) {
    relay_url = *u;
    relay = true;
  } else if (auto en = env_text("QUORVANE_PEER_RELAY_ENABLED")) {
    relay = *en == "1" || *en == "true" || *en == "TRUE" || *en == "yes" || *en == "YES";
  }
  if (relay) {
    protocol::IrohRelayCapability r;
    r.enabled = true;
    r.relay_url = relay_url;
    r.public_addrs = env_csv("QUORVANE_PEER_RELAY_PUBLIC_ADDRS");
    if (r.public_addrs.empty() && relay_url) {
      if (auto a = relay_public_addr(*relay_url)) r.public_addrs.push_back(*a);
    }
    r.region = env_text("QUORVANE_PEER_RELAY_REGION");
    auto conns = env_u32("QUORVANE_PEER_RELAY_MAX_CONNECTIONS");
    if (!conns) return std::unexpected(conns.error());
    auto mbps = env_u32("QUORVANE_PEER_RELAY_MAX_MBPS");
    if (!mbps) return std::unexpected(mbps.error());
    r.max_relay_connections = *conns;
    r.max_relay_mbps = *mbps;
    r.version = env_text("QUORVANE_PEER_RELAY_VERSION").value_or("manual");
    advert.iroh_relay = std::move(r);
  }
  if (!advert.iroh_endpoint && !advert.iroh_relay) return std::nullopt;
  return advert;
}

std::expected<bool, EnvError> peer_transport_disabled_from_env() {
  auto v = env_text("QUORVANE_PEER_TRANSPORT");
  if (!v) return false;
  std::string w = lower(trim(*v));
  if (w.empty() || w == "1" || w == "on" || w == "p2p" || w == "auto" || w == "true" ||
      w == "default" || w == kPeerTransportName) {
    return false;
  }
  if (w == "0" || w == "off" || w == "false" || w == "disabled" || w == "coordinator" ||
      w == "coordinator-only") {
    return true;
  }
  return std::unexpected(
      EnvError{"QUORVANE_PEER_TRANSPORT must be one of " + std::string(kPeerTransportName) +
                   ", auto, default, on (peer transport) or coordinator, off (coordinator only)",
               ""});
}

std::optional<protocol::PeerTransportAdvert> merge_peer_transport(
    const std::optional<protocol::PeerTransportAdvert>& first,
    const std::optional<protocol::PeerTransportAdvert>& second) {
  protocol::PeerTransportAdvert out;
  if (first && first->iroh_endpoint) {
    out.iroh_endpoint = first->iroh_endpoint;
  } else if (second) {
    out.iroh_endpoint = second->iroh_endpoint;
  }
  if (second && second->iroh_relay) {
    out.iroh_relay = second->iroh_relay;
  } else if (first) {
    out.iroh_relay = first->iroh_relay;
  }
  if (!out.iroh_endpoint && !out.iroh_relay) return std::nullopt;
  return out;
}

bool byzantine_seed_byte_matches(uint8_t byte, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string want{kHex[byte >> 4], kHex[byte & 15]};
  return lower(trim(text)) == want;
}

bool byzantine_nan_seed_match(const std::optional<std::array<uint8_t, 32>>& seed) {
  auto v = env_text("QUORVANE_BYZANTINE_NAN_SEED");
  return v && seed && byzantine_seed_byte_matches((*seed)[0], *v);
}

std::optional<PipelineNanKind> byzantine_pipeline_nan_seed_match(
    const std::optional<std::array<uint8_t, 32>>& seed) {
  auto s = env_text("QUORVANE_BYZANTINE_PIPELINE_NAN_SEED");
  auto k = env_text("QUORVANE_BYZANTINE_PIPELINE_NAN_KIND");
  if (!s || !k || !seed || !byzantine_seed_byte_matches((*seed)[0], *s)) return std::nullopt;
  auto kind = trim(*k);
  if (kind == "gradient") return PipelineNanKind::kGradient;
  if (kind == "microbatch" || kind == "activation") return PipelineNanKind::kMicrobatch;
  return std::nullopt;
}

}  // namespace quorvane::node
