// The relay's wire protocol, shared by the embedded relay server and the
// endpoint's relay clients.
//
// A client opens TCP to the relay URL's host and port and asks for an HTTP
// upgrade ("GET /quorvane-relay", "Upgrade: quorvane-relay/1"); the relay
// answers "101" and a 32-byte challenge; the client proves its endpoint id
// with its 32-byte public key and the Ed25519 signature of the challenge
// behind kRelayAuthTag; the relay answers one status byte. Then both sides
// send frames: a big-endian u16 payload length, a 32-byte endpoint id (the
// destination from the client, the source from the relay) and the payload,
// one QUIC datagram.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::node::peer {

inline constexpr std::string_view kRelayUpgrade = "quorvane-relay/1";
inline constexpr std::string_view kRelayAuthTag = "quorvane-relay-auth/1";
inline constexpr size_t kRelayHeadLimit = 4096;
inline constexpr size_t kRelayFrameHeader = 2 + 32;

enum class RelayStatus : uint8_t {
  kOk = 0,
  kNotAdmitted = 1,  // the endpoint is not one the coordinator admitted
  kAtCapacity = 2,   // the relay's connection cap is reached
  kBadProof = 3,
};

inline std::string_view relay_status_text(uint8_t s) {
  switch (s) {
    case 0:
      return "ok";
    case 1:
      return "relay refused: endpoint not admitted";
    case 2:
      return "relay refused: connection cap reached";
    case 3:
      return "relay refused: bad endpoint proof";
    default:
      return "relay refused: unknown status";
  }
}

// The signed message: the tag, then the challenge.
inline std::vector<uint8_t> relay_auth_message(const std::array<uint8_t, 32>& challenge) {
  std::vector<uint8_t> m(kRelayAuthTag.begin(), kRelayAuthTag.end());
  m.insert(m.end(), challenge.begin(), challenge.end());
  return m;
}

// Host and port of an "http://host[:port][/...]" URL (port 80 by default);
// false when the URL is not of that form.
bool split_http_url(std::string_view url, std::string& host, uint16_t& port);

}  // namespace quorvane::node::peer
