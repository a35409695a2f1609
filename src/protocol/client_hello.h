// The opening exchange of a client's control link: `ClientHello` (the
// client's protocol version and its fresh submitter key) and `ClientWelcome`
// (the connection's `ClientId`, the coordinator's version and, on a
// coordinator that checks owner proofs, a sign-in `AuthChallenge`).
//
//   ClientHello hello{kProtocolVersion, submitter.public_key};
//   if (auto ok = check_hello_version(hello); !ok) { /* VersionReject, no welcome */ }
//   ClientWelcome w{ClientId::make(), kProtocolVersion,
//                   make_auth_challenge(now_secs, lifetime, random24, message, recipient)};
//
// Binary: a hello is 36 bytes; a welcome without a challenge 21 bytes, with
// one 69 bytes plus the byte lengths of its message and recipient.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/ids.h"
#include "protocol/protocol_version.h"
#include "wire/record.h"

namespace quorvane::protocol {

// The only challenge text a client signs as a session sign-in.
inline constexpr std::string_view kSessionSignInMessage = "Sign in to QuorVane";

// The identity the coordinator gives one client connection. Default-
// constructed values are the nil UUID; ClientId::make() draws a new one.
class ClientId : public UuidId<ClientId> {
 public:
  static constexpr std::string_view kName = "ClientId";
  ClientId() : UuidId(kUninit) {}
  explicit ClientId(Uninit) : UuidId(kUninit) {}
};

struct ClientHello {
  uint32_t protocol_version = kProtocolVersion;
  // The client's X25519 public key for this connection.
  std::array<uint8_t, 32> submitter_pubkey{};

  static constexpr std::string_view kName = "ClientHello";
  static constexpr auto kFields =
      wire::fields(wire::field("protocol_version", &ClientHello::protocol_version),
                   wire::field("submitter_pubkey", &ClientHello::submitter_pubkey));
  bool operator==(const ClientHello&) const = default;
};

// A sign-in challenge. `nonce` is the issue time in seconds (u64, big-endian)
// followed by 24 bytes of the system random source.
struct AuthChallenge {
  std::array<uint8_t, 32> nonce{};
  std::string message;
  std::string recipient;
  // Seconds since the epoch after which the challenge is refused.
  uint64_t expires_at = 0;

  static constexpr std::string_view kName = "AuthChallenge";
  static constexpr auto kFields = wire::fields(
      wire::field("nonce", &AuthChallenge::nonce), wire::field("message", &AuthChallenge::message),
      wire::field("recipient", &AuthChallenge::recipient),
      wire::field("expires_at", &AuthChallenge::expires_at));
  bool operator==(const AuthChallenge&) const = default;
};

struct ClientWelcome {
  ClientId client_id;
  uint32_t protocol_version = kProtocolVersion;
  // Absent when the coordinator cannot check owner proofs.
  std::optional<AuthChallenge> auth_challenge;

  static constexpr std::string_view kName = "ClientWelcome";
  static constexpr auto kFields =
      wire::fields(wire::field("client_id", &ClientWelcome::client_id),
                   wire::field("protocol_version", &ClientWelcome::protocol_version),
                   wire::field("auth_challenge", &ClientWelcome::auth_challenge));
  bool operator==(const ClientWelcome&) const = default;
};

// Refuses a hello of any version other than kProtocolVersion with
// "client protocol version skew: client {client} vs coordinator 89".
std::expected<void, std::string> check_hello_version(const ClientHello& hello);

// The challenge issued at `now_secs` (whole seconds since the epoch): the
// nonce from the time and `random` (24 bytes from the system random source,
// never a weaker one), and `expires_at` = now + lifetime, saturating at
// 2^64 - 1.
AuthChallenge make_auth_challenge(uint64_t now_secs, uint64_t lifetime_secs,
                                  const std::array<uint8_t, 24>& random, std::string message,
                                  std::string recipient);

// The issue time a challenge nonce carries (its first 8 bytes, big-endian).
uint64_t challenge_issued_at(const std::array<uint8_t, 32>& nonce);

// Whether a client signs `c` as a session sign-in: only when its message is
// exactly "Sign in to QuorVane".
bool is_session_sign_in(const AuthChallenge& c);

// Logged by a client that leaves a challenge unsigned.
inline constexpr std::string_view kUnsignedChallengeWarning =
    "the coordinator's owner challenge is not a session sign-in; not signing it — the session "
    "stays anonymous and its runs are unowned";

}  // namespace quorvane::protocol
