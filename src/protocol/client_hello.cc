#include "protocol/client_hello.h"

#include <fmt/format.h>

#include <limits>

namespace quorvane::protocol {

std::expected<void, std::string> check_hello_version(const ClientHello& hello) {
  if (hello.protocol_version == kProtocolVersion) return {};
  return std::unexpected(fmt::format("client protocol version skew: client {} vs coordinator {}",
                                     hello.protocol_version, kProtocolVersion));
}

AuthChallenge make_auth_challenge(uint64_t now_secs, uint64_t lifetime_secs,
                                  const std::array<uint8_t, 24>& random, std::string message,
                                  std::string recipient) {
  AuthChallenge c;
  for (int i = 0; i < 8; ++i) c.nonce[i] = static_cast<uint8_t>(now_secs >> (56 - 8 * i));
  std::copy(random.begin(), random.end(), c.nonce.begin() + 8);
  c.message = std::move(message);
  c.recipient = std::move(recipient);
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  c.expires_at = lifetime_secs > max - now_secs ? max : now_secs + lifetime_secs;
  return c;
}

uint64_t challenge_issued_at(const std::array<uint8_t, 32>& nonce) {
  uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t = (t << 8) | nonce[i];
  return t;
}

bool is_session_sign_in(const AuthChallenge& c) { return c.message == kSessionSignInMessage; }

}  // namespace quorvane::protocol
