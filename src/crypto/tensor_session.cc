#include "crypto/tensor_session.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/le_bytes.h"
#include "crypto/aead.h"
#include "crypto/hash.h"
#include "crypto/hkdf.h"
#include "crypto/random_bytes.h"
#include "crypto/sodium_init.h"

namespace quorvane::crypto {

namespace {

constexpr std::string_view kTensorSalt = "quorvane-tensor-session/v1";

AeadNonce tensor_nonce(uint64_t seq) {
  AeadNonce n{};
  store_le(n.data(), seq);
  return n;
}

}  // namespace

HandshakeEphemeral HandshakeEphemeral::generate() {
  HandshakeEphemeral e;
  fill_random_bytes(e.secret_);
  internal::ensure_sodium();
  crypto_scalarmult_curve25519_base(e.public_key.data(), e.secret_.data());
  return e;
}

HandshakeEphemeral::HandshakeEphemeral(HandshakeEphemeral&& other) noexcept
    : public_key(other.public_key), secret_(other.secret_) {
  sodium_memzero(other.secret_.data(), other.secret_.size());
}

HandshakeEphemeral::~HandshakeEphemeral() { sodium_memzero(secret_.data(), secret_.size()); }

TensorSession HandshakeEphemeral::complete(const Keypair& own,
                                           std::span<const uint8_t, 32> peer_static,
                                           std::span<const uint8_t, 32> peer_ephemeral,
                                           std::span<const uint8_t> context) && {
  // The side with the smaller static key is L; equal keys make this side H.
  const bool is_low = std::lexicographical_compare(own.public_key.begin(), own.public_key.end(),
                                                   peer_static.begin(), peer_static.end());
  std::array<uint8_t, 96> ikm{};
  auto part = [&](size_t i) { return std::span<uint8_t, 32>(ikm.data() + 32 * i, 32); };
  // A zero result (a low-order peer key) still goes in: the other two terms
  // keep the keys unknown to anyone without a secret.
  x25519(secret_, peer_ephemeral, part(0));
  if (is_low) {
    x25519(own.secret, peer_ephemeral, part(1));
    x25519(secret_, peer_static, part(2));
  } else {
    x25519(secret_, peer_static, part(1));
    x25519(own.secret, peer_ephemeral, part(2));
  }
  std::vector<uint8_t> info;
  info.reserve(128 + context.size());
  auto append = [&](std::span<const uint8_t> b) { info.insert(info.end(), b.begin(), b.end()); };
  if (is_low) {
    append(own.public_key), append(peer_static), append(public_key), append(peer_ephemeral);
  } else {
    append(peer_static), append(own.public_key), append(peer_ephemeral), append(public_key);
  }
  append(context);

  std::array<uint8_t, 64> okm{};
  hkdf_sha256(bytes_of(kTensorSalt), ikm, info, okm);
  TensorSession s;
  auto low_to_high = std::span(okm).first<32>();
  auto high_to_low = std::span(okm).last<32>();
  std::copy(low_to_high.begin(), low_to_high.end(), (is_low ? s.send_key : s.recv_key).begin());
  std::copy(high_to_low.begin(), high_to_low.end(), (is_low ? s.recv_key : s.send_key).begin());
  sodium_memzero(okm.data(), okm.size());
  sodium_memzero(ikm.data(), ikm.size());
  sodium_memzero(secret_.data(), secret_.size());
  return s;
}

TensorSession::TensorSession(TensorSession&& other) noexcept
    : window(other.window),
      send_key(other.send_key),
      recv_key(other.recv_key),
      next_seq(other.next_seq) {
  other.retire();
}

TensorSession& TensorSession::operator=(TensorSession&& other) noexcept {
  if (this != &other) {
    window = other.window;
    send_key = other.send_key;
    recv_key = other.recv_key;
    next_seq = other.next_seq;
    other.retire();
  }
  return *this;
}

void TensorSession::retire() {
  sodium_memzero(send_key.data(), send_key.size());
  sodium_memzero(recv_key.data(), recv_key.size());
  next_seq = std::numeric_limits<uint64_t>::max();
}

TensorSession::~TensorSession() {
  sodium_memzero(send_key.data(), send_key.size());
  sodium_memzero(recv_key.data(), recv_key.size());
}

std::expected<TensorFrame, CryptoError> TensorSession::seal(std::span<const uint8_t> aad,
                                                            std::span<const uint8_t> plaintext) {
  if (next_seq == std::numeric_limits<uint64_t>::max()) {
    return std::unexpected(CryptoError::seal());
  }
  TensorFrame f;
  f.seq = next_seq;
  f.ciphertext = chacha20poly1305_seal(send_key, tensor_nonce(f.seq), aad, plaintext);
  ++next_seq;
  return f;
}

std::expected<std::vector<uint8_t>, CryptoError> TensorSession::open(
    uint64_t seq, std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext) {
  if (!window.would_admit(seq)) return std::unexpected(CryptoError::replayed(seq));
  auto plain = chacha20poly1305_open(recv_key, tensor_nonce(seq), aad, ciphertext);
  if (!plain) return plain;
  window.admit(seq);
  return plain;
}

std::expected<uint64_t, CryptoError> TensorSession::seal_into(std::span<const uint8_t> aad,
                                                              std::span<const uint8_t> plaintext,
                                                              std::span<uint8_t> out) {
  if (next_seq == std::numeric_limits<uint64_t>::max() ||
      out.size() != plaintext.size() + kAeadTagLen) {
    return std::unexpected(CryptoError::seal());
  }
  const uint64_t seq = next_seq;
  chacha20poly1305_seal_detached(send_key, tensor_nonce(seq), aad, plaintext, out.data(),
                                 out.last<kAeadTagLen>());
  ++next_seq;
  return seq;
}

std::expected<void, CryptoError> TensorSession::seal_into(std::span<const uint8_t> aad,
                                                          std::span<const uint8_t> plaintext,
                                                          TensorFrame& frame) {
  if (next_seq == std::numeric_limits<uint64_t>::max()) {
    return std::unexpected(CryptoError::seal());
  }
  frame.ciphertext.resize(plaintext.size() + kAeadTagLen);
  auto seq = seal_into(aad, plaintext, frame.ciphertext);
  if (!seq) return std::unexpected(seq.error());
  frame.seq = *seq;
  return {};
}

std::expected<void, CryptoError> TensorSession::open_into(uint64_t seq,
                                                          std::span<const uint8_t> aad,
                                                          std::span<const uint8_t> ciphertext,
                                                          std::span<uint8_t> out) {
  if (!window.would_admit(seq)) return std::unexpected(CryptoError::replayed(seq));
  if (ciphertext.size() < kAeadTagLen || out.size() != ciphertext.size() - kAeadTagLen) {
    return std::unexpected(CryptoError::open());
  }
  const size_t n = out.size();
  if (!chacha20poly1305_open_detached(recv_key, tensor_nonce(seq), aad, ciphertext.first(n),
                                      out.data(), ciphertext.last<kAeadTagLen>())) {
    return std::unexpected(CryptoError::open());
  }
  window.admit(seq);
  return {};
}

std::expected<void, CryptoError> TensorSession::open_into(uint64_t seq,
                                                          std::span<const uint8_t> aad,
                                                          std::span<const uint8_t> ciphertext,
                                                          std::vector<uint8_t>& plain) {
  if (!window.would_admit(seq)) {
    plain.clear();
    return std::unexpected(CryptoError::replayed(seq));
  }
  if (ciphertext.size() < kAeadTagLen) {
    plain.clear();
    return std::unexpected(CryptoError::open());
  }
  plain.resize(ciphertext.size() - kAeadTagLen);
  auto r = open_into(seq, aad, ciphertext, std::span<uint8_t>(plain));
  if (!r) plain.clear();
  return r;
}

}  // namespace quorvane::crypto
