#include "protocol/shard_key_handle.h"

#include <algorithm>

namespace quorvane::protocol {
namespace {

// The u-coordinates of small order on Curve25519 and its twist, bit 255
// clear: 0 and 1, the two points of order 8, p - 1, and the non-canonical
// encodings p and p + 1 of 0 and 1. No other 255-bit value has small order.
constexpr uint8_t kLowOrder[7][32] = {
    {0},
    {1},
    {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3,
     0xfa, 0xf1, 0x9f, 0xc4, 0x6a, 0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32,
     0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00},
    {0x5f, 0x9c, 0x95, 0xbc, 0xa3, 0x50, 0x8c, 0x24, 0xb1, 0xd0, 0xb1,
     0x55, 0x9c, 0x83, 0xef, 0x5b, 0x04, 0x44, 0x5c, 0xc4, 0x58, 0x1c,
     0x8e, 0x86, 0xd8, 0x22, 0x4e, 0xdd, 0xd0, 0x9f, 0x11, 0x57},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

}  // namespace

bool is_low_order_x25519(const std::array<uint8_t, 32>& pubkey) {
  // Public values only, but compared without early exit all the same.
  uint8_t any = 0;
  for (const auto& bad : kLowOrder) {
    uint8_t diff = 0;
    for (size_t i = 0; i < 32; ++i) {
      const uint8_t b = i == 31 ? static_cast<uint8_t>(pubkey[i] & 0x7f) : pubkey[i];
      diff |= static_cast<uint8_t>(b ^ bad[i]);
    }
    any |= static_cast<uint8_t>(diff == 0);
  }
  return any != 0;
}

std::string ShardKeyHandleError::message() const {
  switch (kind) {
    case Kind::kDegenerateSenderKey:
      return "shard key handle names a degenerate sender key (low-order point)";
    case Kind::kZeroNonce:
      return "shard key handle has an all-zero nonce";
    case Kind::kWrappedKeyLength:
      return "shard key handle's wrapped key is " + std::to_string(len) + " bytes, not 48";
    case Kind::kEmptyKeySharesUri:
      return "shard key handle names no key share URI";
  }
  return "unusable shard key handle";
}

std::expected<void, ShardKeyHandleError> check_shard_key_handle(const ShardKeyHandle& h) {
  using K = ShardKeyHandleError::Kind;
  if (const auto* t = std::get_if<ShardKeyThreshold>(&h)) {
    if (t->key_shares_uri.empty())
      return std::unexpected(ShardKeyHandleError{K::kEmptyKeySharesUri});
    return {};
  }
  const auto& s = std::get<ShardKeySubmitter>(h);
  if (is_low_order_x25519(s.sender_pubkey)) {
    return std::unexpected(ShardKeyHandleError{K::kDegenerateSenderKey});
  }
  if (std::all_of(s.nonce.begin(), s.nonce.end(), [](uint8_t b) { return b == 0; })) {
    return std::unexpected(ShardKeyHandleError{K::kZeroNonce});
  }
  if (s.wrapped_key.size() != kWrappedDekLen) {
    return std::unexpected(ShardKeyHandleError{K::kWrappedKeyLength, s.wrapped_key.size()});
  }
  return {};
}

}  // namespace quorvane::protocol

namespace quorvane::wire {

using protocol::ShardKeyHandle;
using protocol::ShardKeySubmitter;
using protocol::ShardKeyThreshold;

bool Codec<ShardKeyHandle>::read(Reader& r, ShardKeyHandle& h) {
  uint8_t tag;
  if (!r.u8(tag)) return false;
  switch (tag) {
    case 0:
      return Codec<ShardKeySubmitter>::read(r, h.emplace<ShardKeySubmitter>());
    case 1:
      return Codec<ShardKeyThreshold>::read(r, h.emplace<ShardKeyThreshold>());
    default:
      return r.fail(ErrorKind::kBadTag, msg::bad_tag(tag));
  }
}

void Codec<ShardKeyHandle>::debug(DebugWriter& d, const ShardKeyHandle& h) {
  if (const auto* s = std::get_if<ShardKeySubmitter>(&h)) {
    d.begin_struct("Submitter");
    d.field("sender_pubkey");
    Codec<std::array<uint8_t, 32>>::debug(d, s->sender_pubkey);
    d.field("nonce");
    Codec<std::array<uint8_t, 24>>::debug(d, s->nonce);
    d.field("wrapped_key_len");
    d.text(std::to_string(s->wrapped_key.size()));
    d.end_struct();
    return;
  }
  d.begin_struct("Threshold");
  d.field("key_shares_uri");
  Codec<std::string>::debug(d, std::get<ShardKeyThreshold>(h).key_shares_uri);
  d.end_struct();
}

}  // namespace quorvane::wire
