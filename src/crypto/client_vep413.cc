#include "crypto/client_vep413.h"

#include <algorithm>

#include "base/le_bytes.h"
#include "crypto/ed25519.h"

namespace quorvane::crypto {

namespace {

void put_text(std::vector<uint8_t>& out, std::string_view s) {
  append_le(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kKeyPrefix = "ed25519:";

}  // namespace

namespace vep413 {

Digest signing_digest(std::string_view message, std::span<const uint8_t, 32> nonce,
                      std::string_view recipient, const std::optional<std::string>& callback_url) {
  std::vector<uint8_t> layout;
  layout.reserve(4 + 4 + message.size() + 32 + 4 + recipient.size() + 1 +
                 (callback_url ? 4 + callback_url->size() : 0));
  append_le(layout, kTag);
  put_text(layout, message);
  layout.insert(layout.end(), nonce.begin(), nonce.end());
  put_text(layout, recipient);
  if (callback_url) {
    layout.push_back(1);
    put_text(layout, *callback_url);
  } else {
    layout.push_back(0);
  }
  return sha256(layout);
}

bool verify(std::span<const uint8_t, 32> public_key, std::string_view message,
            std::span<const uint8_t, 32> nonce, std::string_view recipient,
            const std::optional<std::string>& callback_url, std::span<const uint8_t> signature) {
  const auto digest = signing_digest(message, nonce, recipient, callback_url);
  return verify_ed25519(public_key, digest, signature);
}

}  // namespace vep413

std::string base58_encode(std::span<const uint8_t> bytes) {
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  std::vector<uint8_t> digits;  // base 58, least significant first
  for (size_t i = zeros; i < bytes.size(); ++i) {
    uint32_t carry = bytes[i];
    for (auto& d : digits) {
      carry += static_cast<uint32_t>(d) << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

std::optional<std::vector<uint8_t>> base58_decode(std::string_view text) {
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<uint8_t> bytes;  // base 256, least significant first
  for (size_t i = ones; i < text.size(); ++i) {
    const auto pos = kAlphabet.find(text[i]);
    if (pos == std::string_view::npos) return std::nullopt;
    uint32_t carry = static_cast<uint32_t>(pos);
    for (auto& b : bytes) {
      carry += static_cast<uint32_t>(b) * 58;
      b = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry) {
      bytes.push_back(static_cast<uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  std::vector<uint8_t> out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

std::string ed25519_key_text(std::span<const uint8_t, 32> public_key) {
  return std::string(kKeyPrefix) + base58_encode(public_key);
}

std::optional<std::array<uint8_t, 32>> parse_ed25519_key_text(std::string_view text) {
  if (text.substr(0, kKeyPrefix.size()) == kKeyPrefix) text.remove_prefix(kKeyPrefix.size());
  auto bytes = base58_decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<uint8_t, 32> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::optional<protocol::SessionOwnerProof> sign_session_challenge(
    const protocol::AuthChallenge& challenge, std::string_view account_id,
    std::span<const uint8_t, 32> seed) {
  if (!protocol::is_session_sign_in(challenge)) return std::nullopt;
  const auto digest =
      vep413::signing_digest(challenge.message, challenge.nonce, challenge.recipient, std::nullopt);
  const auto sig = sign_ed25519(seed, digest);
  protocol::SessionOwnerProof p;
  p.account_id = std::string(account_id);
  p.public_key = ed25519_key_text(ed25519_public(seed));
  p.nonce = challenge.nonce;
  p.signature.assign(sig.begin(), sig.end());
  return p;
}

bool verify_session_owner_proof(const protocol::SessionOwnerProof& proof,
                                const protocol::AuthChallenge& challenge) {
  if (proof.signature.size() != 64 || proof.nonce != challenge.nonce) return false;
  const auto key = parse_ed25519_key_text(proof.public_key);
  if (!key) return false;
  return vep413::verify(*key, challenge.message, challenge.nonce, challenge.recipient, std::nullopt,
                        proof.signature);
}

}  // namespace quorvane::crypto
