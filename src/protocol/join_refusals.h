// The coordinator's answers to a join offer: typed refusals, and the nonce
// challenges with which it asks a node to prove it is reachable and holds
// its signing key (or to attest afresh).
//
// A challenge nonce never reaches a log line: Debug forms show its
// `nonce_id`, the first 4 bytes of its SHA-256 in hex.
//
//   ReachChallenge ch{.nonce = fresh_nonce()};
//   log(wire::debug(ch));  // ReachChallenge { nonce_id: "66687aad" }
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/governance.h"
#include "protocol/join_offer.h"
#include "protocol/signed_attestation.h"
#include "wire/codec.h"

namespace quorvane::protocol {

// Lower-case hex of the first 4 bytes of SHA-256 over the 32-byte nonce:
// 8 characters that tie a challenge to its response in logs.
std::string nonce_id(std::span<const uint8_t, 32> nonce);

// The paced join queue is full; offer again after `retry_after_secs`.
struct JoinRejected {
  uint32_t position = 0;
  uint32_t capacity = 0;
  uint64_t retry_after_secs = 0;

  static constexpr std::string_view kName = "JoinRejected";
  static constexpr auto kFields =
      wire::fields(wire::field("position", &JoinRejected::position),
                   wire::field("capacity", &JoinRejected::capacity),
                   wire::field("retry_after_secs", &JoinRejected::retry_after_secs));
  bool operator==(const JoinRejected&) const = default;
};

// The peer speaks another protocol version (also the answer to a first
// frame that does not decode).
struct VersionReject {
  uint32_t required_protocol_version = 0;
  uint32_t offered_protocol_version = 0;
  std::string required_binary_hash;  // empty when the coordinator names none

  // "coordinator rejected protocol v7 — upgrade to v89 and reconnect", with
  // " (blessed binary <hash>)" when a hash is named.
  std::string refusal_text() const;

  static constexpr std::string_view kName = "VersionReject";
  static constexpr auto kFields = wire::fields(
      wire::field("required_protocol_version", &VersionReject::required_protocol_version),
      wire::field("offered_protocol_version", &VersionReject::offered_protocol_version),
      wire::field("required_binary_hash", &VersionReject::required_binary_hash));
  bool operator==(const VersionReject&) const = default;
};

// The advertised backend is not the one the attested binary is blessed for.
struct BackendReject {
  Backend advertised_backend = Backend::kMlx;
  Backend blessed_backend = Backend::kMlx;
  std::string binary_hash;

  static constexpr std::string_view kName = "BackendReject";
  static constexpr auto kFields =
      wire::fields(wire::field("advertised_backend", &BackendReject::advertised_backend),
                   wire::field("blessed_backend", &BackendReject::blessed_backend),
                   wire::field("binary_hash", &BackendReject::binary_hash));
  bool operator==(const BackendReject&) const = default;
};

// Prove reachability and key possession: sign these 32 bytes. 32 bytes.
struct ReachChallenge {
  std::array<uint8_t, 32> nonce{};

  static constexpr std::string_view kName = "ReachChallenge";
  static constexpr auto kFields = wire::fields(wire::field("nonce", &ReachChallenge::nonce));
  // ReachChallenge { nonce_id: "…" }
  static void wire_debug(wire::DebugWriter& d, const ReachChallenge& v);
  bool operator==(const ReachChallenge&) const = default;
};

// Produce a fresh attestation; the same layout as ReachChallenge, its own type.
struct AttestChallenge {
  std::array<uint8_t, 32> nonce{};

  static constexpr std::string_view kName = "AttestChallenge";
  static constexpr auto kFields = wire::fields(wire::field("nonce", &AttestChallenge::nonce));
  static void wire_debug(wire::DebugWriter& d, const AttestChallenge& v);
  bool operator==(const AttestChallenge&) const = default;
};

// The signed proof: the echoed nonce, an Ed25519 signature over its 32
// bytes, and the app's proof when the desktop app vouches for the node.
// 97 bytes without a proof. Debug shows the nonce_id and the app proof,
// never the nonce or the signature.
struct ReachResponse {
  std::array<uint8_t, 32> nonce{};
  std::array<uint8_t, 64> signature{};
  std::optional<AppAttestProof> app_attest;

  static constexpr std::string_view kName = "ReachResponse";
  static constexpr auto kFields =
      wire::fields(wire::field("nonce", &ReachResponse::nonce),
                   wire::field("signature", &ReachResponse::signature),
                   wire::field("app_attest", &ReachResponse::app_attest));
  static void wire_debug(wire::DebugWriter& d, const ReachResponse& v);
  bool operator==(const ReachResponse&) const = default;
};

// A fresh attestation, answering an AttestChallenge.
struct AttestResponse {
  SignedAttestation attestation;

  static constexpr std::string_view kName = "AttestResponse";
  static constexpr auto kFields =
      wire::fields(wire::field("attestation", &AttestResponse::attestation));
  bool operator==(const AttestResponse&) const = default;
};

}  // namespace quorvane::protocol
