// ShardKeyHandle: how a node obtains the data-encryption key of a job's
// sealed shards and checkpoints — the key itself boxed for the node
// (`Submitter`: the wrapping party's X25519 public key, the box nonce and the
// box of the 32 key bytes) or a pointer to key shares held in threshold
// custody (`Threshold`). Binary only: tag byte, then 32 + 24 fixed bytes and
// the length-prefixed wrapped key, or the length-prefixed URI. Debug never
// shows the wrapped key, only its length.
//
//   if (auto ok = check_shard_key_handle(h); !ok) return fail(ok.error().message());
//   auto dek = crypto::unwrap_dek(me, s.sender_pubkey, s.nonce, s.wrapped_key);
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wire/codec.h"

namespace quorvane::protocol {

// Bytes of a data key boxed by the key-wrapping step: 16-byte tag and 32
// bytes of ciphertext.
inline constexpr size_t kWrappedDekLen = 48;

struct ShardKeySubmitter {
  std::array<uint8_t, 32> sender_pubkey{};
  std::array<uint8_t, 24> nonce{};
  std::vector<uint8_t> wrapped_key;

  static constexpr std::string_view kName = "Submitter";
  static constexpr auto kFields =
      wire::fields(wire::field("sender_pubkey", &ShardKeySubmitter::sender_pubkey),
                   wire::field("nonce", &ShardKeySubmitter::nonce),
                   wire::field("wrapped_key", &ShardKeySubmitter::wrapped_key, wire::kLenOnly));
  bool operator==(const ShardKeySubmitter&) const = default;
};

struct ShardKeyThreshold {
  std::string key_shares_uri;

  static constexpr std::string_view kName = "Threshold";
  static constexpr auto kFields =
      wire::fields(wire::field("key_shares_uri", &ShardKeyThreshold::key_shares_uri));
  bool operator==(const ShardKeyThreshold&) const = default;
};

struct ShardKeyHandle : std::variant<ShardKeySubmitter, ShardKeyThreshold> {
  using variant::variant;
  bool operator==(const ShardKeyHandle&) const = default;
};

// Why a handle cannot yield a data key, found before any unwrap is tried.
struct ShardKeyHandleError {
  enum class Kind : uint8_t {
    // "shard key handle names a degenerate sender key (low-order point)"
    kDegenerateSenderKey,
    // "shard key handle has an all-zero nonce"
    kZeroNonce,
    // "shard key handle's wrapped key is {len} bytes, not 48"
    kWrappedKeyLength,
    // "shard key handle names no key share URI"
    kEmptyKeySharesUri,
  };
  Kind kind = Kind::kDegenerateSenderKey;
  size_t len = 0;  // kWrappedKeyLength

  std::string message() const;
  bool operator==(const ShardKeyHandleError&) const = default;
};

// Whether `pubkey`, read as an X25519 public key (bit 255 ignored), is a
// point of small order, with which every Diffie-Hellman gives the all-zero
// secret. The all-zero key is one of them.
bool is_low_order_x25519(const std::array<uint8_t, 32>& pubkey);

// Refuses a handle that cannot be opened honestly: a Submitter handle whose
// sender key is of small order (the box key would be public), whose nonce is
// all zero (never drawn from the random source; a handle left unfilled), or
// whose wrapped key is not the 48 bytes of a boxed data key; a Threshold
// handle with an empty URI. Callers check before unwrapping or asking for a
// threshold release, and before sending a handle they built.
std::expected<void, ShardKeyHandleError> check_shard_key_handle(const ShardKeyHandle& h);

}  // namespace quorvane::protocol

namespace quorvane::wire {

template <>
struct Codec<protocol::ShardKeyHandle> {
  using H = protocol::ShardKeyHandle;
  static constexpr std::string_view kExpected = "ShardKeyHandle";
  template <class S>
  static void write(S& s, const H& h) {
    s.u8(static_cast<uint8_t>(h.index()));
    if (const auto* sub = std::get_if<protocol::ShardKeySubmitter>(&h)) {
      Codec<protocol::ShardKeySubmitter>::write(s, *sub);
    } else {
      Codec<protocol::ShardKeyThreshold>::write(s, std::get<protocol::ShardKeyThreshold>(h));
    }
  }
  static bool read(Reader& r, H& h);
  // Submitter { sender_pubkey: [..], nonce: [..], wrapped_key_len: 48 }
  static void debug(DebugWriter& d, const H& h);
};

}  // namespace quorvane::wire
