#include "crypto/serve_session.h"

#include <sodium.h>

#include <algorithm>
#include <limits>

#include "base/le_bytes.h"
#include "crypto/aead.h"
#include "crypto/hash.h"
#include "crypto/hkdf.h"
#include "crypto/random_bytes.h"
#include "crypto/sodium_init.h"

namespace quorvane::crypto {

namespace {

constexpr std::string_view kServeSalt = "quorvane-serve-session/v1";

AeadNonce serve_nonce(uint8_t lane, uint64_t counter) {
  AeadNonce n{};
  n[0] = lane;
  store_le(n.data() + 4, counter);
  return n;
}

struct Wiped32 {
  std::array<uint8_t, 32> b{};
  ~Wiped32() { sodium_memzero(b.data(), b.size()); }
};

}  // namespace

std::expected<StaticShared, CryptoError> StaticShared::create(
    const Keypair& own, std::span<const uint8_t, 32> peer_public) {
  StaticShared s;
  if (!x25519(own.secret, peer_public, s.shared)) return std::unexpected(CryptoError::open());
  s.own_public = own.public_key;
  std::copy(peer_public.begin(), peer_public.end(), s.peer_public.begin());
  return s;
}

StaticShared::~StaticShared() {
  sodium_memzero(shared.data(), shared.size());
  sodium_memzero(own_public.data(), own_public.size());
  sodium_memzero(peer_public.data(), peer_public.size());
}

std::array<uint8_t, 32> FrameEdge::bytes() const {
  std::array<uint8_t, 32> out{};
  std::copy(job_id.bytes().begin(), job_id.bytes().end(), out.begin());
  store_le(out.data() + 16, epoch);
  store_le(out.data() + 24, src_stage);
  store_le(out.data() + 28, dst_stage);
  return out;
}

std::array<uint8_t, 32> derive_key(std::span<const uint8_t, 32> dh1,
                                   std::span<const uint8_t, 32> dh2, std::span<const uint8_t, 32> a,
                                   std::span<const uint8_t, 32> b, std::span<const uint8_t, 32> c,
                                   std::span<const uint8_t, 32> d) {
  std::array<uint8_t, 64> ikm;
  std::copy(dh1.begin(), dh1.end(), ikm.begin());
  std::copy(dh2.begin(), dh2.end(), ikm.begin() + 32);
  std::array<uint8_t, 128> info;
  std::copy(a.begin(), a.end(), info.begin());
  std::copy(b.begin(), b.end(), info.begin() + 32);
  std::copy(c.begin(), c.end(), info.begin() + 64);
  std::copy(d.begin(), d.end(), info.begin() + 96);
  std::array<uint8_t, 32> key;
  hkdf_sha256(bytes_of(kServeSalt), ikm, info, key);
  sodium_memzero(ikm.data(), ikm.size());
  return key;
}

std::expected<FrameSealer, CryptoError> FrameSealer::create(const Keypair& own,
                                                            const StaticShared& with_receiver,
                                                            const FrameEdge& edge) {
  Wiped32 eph_secret, dh1;
  fill_random_bytes(eph_secret.b);
  FrameSealer s;
  internal::ensure_sodium();
  crypto_scalarmult_curve25519_base(s.eph_public_.data(), eph_secret.b.data());
  if (!x25519(eph_secret.b, with_receiver.peer_public, dh1.b)) {
    return std::unexpected(CryptoError::seal());
  }
  s.key_ = derive_key(dh1.b, with_receiver.shared, own.public_key, with_receiver.peer_public,
                      s.eph_public_, edge.bytes());
  return s;
}

FrameSealer::FrameSealer(FrameSealer&& other) noexcept { *this = std::move(other); }

FrameSealer& FrameSealer::operator=(FrameSealer&& other) noexcept {
  if (this != &other) {
    counters_ = other.counters_;
    key_ = other.key_;
    eph_public_ = other.eph_public_;
    sodium_memzero(other.key_.data(), other.key_.size());
    other.counters_.fill(std::numeric_limits<uint64_t>::max());
  }
  return *this;
}

FrameSealer::~FrameSealer() { sodium_memzero(key_.data(), key_.size()); }

std::expected<ServeFrame, CryptoError> FrameSealer::seal(uint8_t lane, std::span<const uint8_t> aad,
                                                         std::span<const uint8_t> plaintext) {
  if (lane >= kServeLanes) return std::unexpected(CryptoError::seal());
  uint64_t& counter = counters_[lane];
  if (counter == std::numeric_limits<uint64_t>::max()) return std::unexpected(CryptoError::seal());
  ServeFrame f;
  f.eph_public = eph_public_;
  f.counter = counter;
  f.ciphertext = chacha20poly1305_seal(key_, serve_nonce(lane, counter), aad, plaintext);
  ++counter;
  return f;
}

std::expected<FrameOpener, CryptoError> FrameOpener::create(
    const Keypair& own, const StaticShared& with_sender, const FrameEdge& edge,
    std::span<const uint8_t, 32> sender_eph) {
  Wiped32 dh1;
  if (!x25519(own.secret, sender_eph, dh1.b)) return std::unexpected(CryptoError::open());
  FrameOpener o;
  std::copy(sender_eph.begin(), sender_eph.end(), o.sender_eph_public_.begin());
  o.key_ = derive_key(dh1.b, with_sender.shared, with_sender.peer_public, own.public_key,
                      o.sender_eph_public_, edge.bytes());
  return o;
}

FrameOpener::FrameOpener(FrameOpener&& other) noexcept { *this = std::move(other); }

FrameOpener& FrameOpener::operator=(FrameOpener&& other) noexcept {
  if (this != &other) {
    windows_ = other.windows_;
    key_ = other.key_;
    sender_eph_public_ = other.sender_eph_public_;
    sodium_memzero(other.key_.data(), other.key_.size());
  }
  return *this;
}

FrameOpener::~FrameOpener() { sodium_memzero(key_.data(), key_.size()); }

std::expected<std::vector<uint8_t>, CryptoError> FrameOpener::open(
    uint8_t lane, uint64_t counter, std::span<const uint8_t> aad,
    std::span<const uint8_t> ciphertext) {
  if (lane >= kServeLanes) return std::unexpected(CryptoError::open());
  auto plain = chacha20poly1305_open(key_, serve_nonce(lane, counter), aad, ciphertext);
  if (!plain) return plain;
  if (!windows_[lane].admit(counter)) return std::unexpected(CryptoError::replayed(counter));
  return plain;
}

std::expected<std::vector<uint8_t>, CryptoError> FrameOpenerSet::open(
    const Keypair& own, const StaticShared& with_sender, const FrameEdge& edge,
    std::span<const uint8_t, 32> sender_eph, uint8_t lane, uint64_t counter,
    std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext) {
  for (auto it = openers_.begin(); it != openers_.end(); ++it) {
    if (!std::equal(sender_eph.begin(), sender_eph.end(), it->sender_eph_public().begin())) {
      continue;
    }
    auto r = it->open(lane, counter, aad, ciphertext);
    if (it != openers_.begin()) {
      FrameOpener o = std::move(*it);
      openers_.erase(it);
      openers_.push_front(std::move(o));
    }
    return r;
  }
  auto fresh = FrameOpener::create(own, with_sender, edge, sender_eph);
  if (!fresh) return std::unexpected(fresh.error());
  auto r = fresh->open(lane, counter, aad, ciphertext);
  if (!r) return r;  // never authenticated: not kept
  openers_.push_front(std::move(*fresh));
  while (openers_.size() > kMaxOpeners) openers_.pop_back();
  return r;
}

std::expected<ClientBox, CryptoError> ClientBox::create(
    const Keypair& own, std::span<const uint8_t, 32> client_public) {
  if (is_degenerate_pubkey(client_public)) {
    return std::unexpected(CryptoError::degenerate_recipient_key());
  }
  ClientBox b;
  if (!internal::box_beforenm(own.secret, client_public, b.key_)) {
    return std::unexpected(CryptoError::degenerate_recipient_key());
  }
  return b;
}

ClientBox::~ClientBox() { sodium_memzero(key_.data(), key_.size()); }

SealedBox ClientBox::seal(std::span<const uint8_t> plaintext) const {
  SealedBox out;
  fill_random_bytes(out.nonce);
  out.box = internal::box_seal_afternm(key_, out.nonce, plaintext);
  return out;
}

std::expected<std::vector<uint8_t>, CryptoError> ClientBox::open(
    std::span<const uint8_t, kBoxNonceLen> nonce, std::span<const uint8_t> box) const {
  return internal::box_open_afternm(key_, nonce, box);
}

}  // namespace quorvane::crypto
