#include "coordinator/placement/relay_map.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/hex.h"
#include "coordinator/registry/registry_log.h"
#include "coordinator/registry/slot_matching.h"
#include "crypto/identity_binding.h"
#include "crypto/relay_map_signing.h"

namespace quorvane::coordinator::placement {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool blank(std::string_view s) { return trim(s).empty(); }

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xe  ? 3
                 : (c >> 3) == 0x1e ? 4
                                    : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    }
    i += len;
  }
  return true;
}

// The variable's text when it is set and valid UTF-8.
std::optional<std::string> env_text(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::vector<protocol::NodeId> allowlist() {
  std::vector<protocol::NodeId> ids;
  auto text = env_text(kRelayAllowlistEnv);
  if (!text) return ids;
  std::string_view rest = *text;
  for (;;) {
    const size_t comma = rest.find(',');
    std::string_view piece = trim(rest.substr(0, comma));
    if (!piece.empty()) {
      if (auto id = protocol::NodeId::parse(piece)) ids.push_back(*id);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ids;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void sign_if_configured(protocol::PeerRelayMap& map) {
  auto text = env_text(kRelaySigningSeedEnv);
  if (!text || blank(*text)) return;
  auto seed = hex_decode(trim(*text));
  if (!seed || seed->size() != 32) {
    registry_log().warn("invalid peer relay map signing seed; publishing unsigned map env={}",
                        kRelaySigningSeedEnv);
    return;
  }
  crypto::sign_relay_map_with_seed(map, std::span<const uint8_t, 32>(seed->data(), 32));
}

}  // namespace

bool relay_url_usable(std::string_view url) {
  if (url.empty() || url.size() > 512) return false;
  if (is_space(url.front()) || is_space(url.back())) return false;
  const std::string lower = ascii_lower(url);
  auto authority = [&](size_t scheme_len) {
    std::string_view rest = std::string_view(lower).substr(scheme_len);
    return rest.substr(0, rest.find_first_of("/?#"));
  };
  if (lower.starts_with("https://")) return !authority(8).empty();
  if (!lower.starts_with("http://")) return false;
  const std::string_view auth = authority(7);
  if (auth.find('@') != std::string_view::npos) return false;
  std::string_view host;
  if (auth.starts_with('[')) {
    const size_t close = auth.find(']');
    if (close == std::string_view::npos) return false;
    host = auth.substr(0, close + 1);
  } else {
    host = auth.substr(0, auth.find(':'));
  }
  return host == "[::1]" || host == "127.0.0.1" || host == "localhost";
}

std::optional<protocol::PeerRelayMap> peer_relay_map_from_registry(const Registry& reg,
                                                                   uint64_t epoch,
                                                                   uint64_t now_ms) {
  const std::vector<protocol::NodeId> allowed = allowlist();
  std::vector<protocol::RelayEntry> entries;
  for (const auto& [id, n] : reg.nodes()) {
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), id) == allowed.end()) {
      continue;
    }
    if (!n.offer.peer_transport || !n.offer.peer_transport->iroh_relay) continue;
    const auto& cap = *n.offer.peer_transport->iroh_relay;
    if (!cap.enabled || !cap.relay_url || !relay_url_usable(*cap.relay_url)) continue;
    if (std::none_of(cap.public_addrs.begin(), cap.public_addrs.end(),
                     [](const std::string& a) { return !blank(a); })) {
      continue;
    }
    protocol::RelayEntry e;
    e.relay_url = *cap.relay_url;
    e.relay_node_id = id;
    if (cap.region && !blank(*cap.region)) e.region = cap.region;
    e.expires_at_ms =
        now_ms > UINT64_MAX - kRelayEntryTtlMs ? UINT64_MAX : now_ms + kRelayEntryTtlMs;
    entries.push_back(std::move(e));
  }
  if (entries.empty()) return std::nullopt;
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.relay_url != b.relay_url) return a.relay_url < b.relay_url;
    return relay_entry_less(a, b);
  });
  entries.erase(
      std::unique(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.relay_url == b.relay_url; }),
      entries.end());
  std::sort(entries.begin(), entries.end(), relay_entry_less);
  if (entries.size() > kMaxRelays) entries.resize(kMaxRelays);
  for (size_t i = 0; i < entries.size(); ++i) entries[i].priority = static_cast<uint16_t>(i);
  protocol::PeerRelayMap map;
  map.epoch = epoch;
  map.relays = std::move(entries);
  sign_if_configured(map);
  return map;
}

protocol::RelayMode peer_relay_mode(const RegisteredNode& node, const RegisteredNode& peer) {
  auto bound = [](const RegisteredNode& n) -> const protocol::IrohEndpointAdvert* {
    if (!n.offer.peer_transport || !n.offer.peer_transport->iroh_endpoint) return nullptr;
    const auto& a = *n.offer.peer_transport->iroh_endpoint;
    if (a.alpn != protocol::kPeerAlpn) return nullptr;
    if (!crypto::verify_iroh_identity_binding(a, n.offer.node_id, n.offer.x25519_pubkey)) {
      return nullptr;
    }
    return &a;
  };
  const protocol::IrohEndpointAdvert* peer_advert = bound(peer);
  if (bound(node) && peer_advert) return protocol::RelayMode::iroh_from(*peer_advert);
  return protocol::RelayModeCoordinator{};
}

}  // namespace quorvane::coordinator::placement
