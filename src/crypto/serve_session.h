// Serve sessions: end-to-end keys on the edges of an inference pipeline, with
// no handshake before the first frame, and the client box key for sealed
// inference.
//
// The sender derives an edge key from a fresh ephemeral key, its own
// key-exchange key and the receiver's (FrameSealer); every frame carries the
// sealer's ephemeral public key, from which the receiver derives the same key
// (FrameOpener). Each edge has 8 lanes, each with its own counter and replay
// window, so frames of different lanes never share a nonce.
//
//   auto ss = StaticShared::create(node_kp, peer_pub);
//   auto sealer = FrameSealer::create(node_kp, *ss, edge);
//   auto f = sealer->seal(4, aad, token_bytes);          // {eph_public, counter, ciphertext}
//   FrameOpenerSet openers;                                // receiver, per edge
//   auto plain = openers.open(peer_kp, peer_ss, edge, f->eph_public, 4, f->counter, aad,
//                             f->ciphertext);
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <span>
#include <vector>

#include "crypto/box.h"
#include "crypto/crypto_error.h"
#include "crypto/keypair.h"
#include "crypto/replay_window.h"
#include "protocol/ids.h"

namespace quorvane::crypto {

inline constexpr size_t kServeLanes = 8;

// The static Diffie-Hellman between this node and one peer; wiped on destruction.
struct StaticShared {
  std::array<uint8_t, 32> shared{};
  X25519Public own_public{};
  X25519Public peer_public{};

  // Open when the Diffie-Hellman is all zeros (a low-order peer key).
  static std::expected<StaticShared, CryptoError> create(const Keypair& own,
                                                         std::span<const uint8_t, 32> peer_public);
  StaticShared() = default;
  StaticShared(const StaticShared&) = default;
  StaticShared& operator=(const StaticShared&) = default;
  ~StaticShared();
};

// One directed pipeline edge of one assignment.
struct FrameEdge {
  protocol::JobId job_id = protocol::JobId::from_bytes({});
  uint64_t epoch = 0;
  uint32_t src_stage = 0;
  uint32_t dst_stage = 0;

  // job id (16) | epoch (8, LE) | src_stage (4, LE) | dst_stage (4, LE).
  std::array<uint8_t, 32> bytes() const;
  bool operator==(const FrameEdge&) const = default;
};

// HKDF-SHA256 with salt "quorvane-serve-session/v1", ikm dh1 | dh2 and info
// a | b | c | d, 32 bytes out.
std::array<uint8_t, 32> derive_key(std::span<const uint8_t, 32> dh1,
                                   std::span<const uint8_t, 32> dh2, std::span<const uint8_t, 32> a,
                                   std::span<const uint8_t, 32> b, std::span<const uint8_t, 32> c,
                                   std::span<const uint8_t, 32> d);

struct ServeFrame {
  X25519Public eph_public{};
  uint64_t counter = 0;
  std::vector<uint8_t> ciphertext;  // plaintext length + 16 (tag last)
};

// The sending end of one edge. Keep it for as long as the edge is served so
// that a lane's counter never repeats under its key.
class FrameSealer {
 public:
  // Seal when the ephemeral Diffie-Hellman with the receiver is all zeros.
  static std::expected<FrameSealer, CryptoError> create(const Keypair& own,
                                                        const StaticShared& with_receiver,
                                                        const FrameEdge& edge);
  // A moved-from sealer has a wiped key and exhausted counters: it can never
  // reuse a nonce of the sealer it was moved into.
  FrameSealer(FrameSealer&& other) noexcept;
  FrameSealer& operator=(FrameSealer&& other) noexcept;
  ~FrameSealer();

  // Seal for a lane not below 8 or a counter at 2^64 - 1.
  std::expected<ServeFrame, CryptoError> seal(uint8_t lane, std::span<const uint8_t> aad,
                                              std::span<const uint8_t> plaintext);

  const X25519Public& eph_public() const { return eph_public_; }
  uint64_t counter(uint8_t lane) const { return counters_.at(lane); }

 private:
  FrameSealer() = default;
  std::array<uint64_t, kServeLanes> counters_{};
  std::array<uint8_t, 32> key_{};
  X25519Public eph_public_{};
};

// The receiving end of one edge, for one sender ephemeral key.
class FrameOpener {
 public:
  // Open when the Diffie-Hellman with the sender's ephemeral key is all zeros.
  static std::expected<FrameOpener, CryptoError> create(const Keypair& own,
                                                        const StaticShared& with_sender,
                                                        const FrameEdge& edge,
                                                        std::span<const uint8_t, 32> sender_eph);
  FrameOpener(FrameOpener&& other) noexcept;
  FrameOpener& operator=(FrameOpener&& other) noexcept;
  ~FrameOpener();

  // Open for a lane not below 8 or a frame that does not authenticate;
  // Replayed(counter) when the authentic frame's counter was already seen on
  // that lane or is too old. Only authentic frames move the window.
  std::expected<std::vector<uint8_t>, CryptoError> open(uint8_t lane, uint64_t counter,
                                                        std::span<const uint8_t> aad,
                                                        std::span<const uint8_t> ciphertext);

  const X25519Public& sender_eph_public() const { return sender_eph_public_; }

 private:
  FrameOpener() = default;
  std::array<ReplayWindow, kServeLanes> windows_{};
  std::array<uint8_t, 32> key_{};
  X25519Public sender_eph_public_{};
};

// The openers of one edge, matched by the sender's ephemeral key. A new
// ephemeral key gets an opener only once a frame under it authenticates, so
// unauthenticated frames cannot grow the set; at most kMaxOpeners are kept,
// the least recently used going first.
class FrameOpenerSet {
 public:
  static constexpr size_t kMaxOpeners = 8;

  std::expected<std::vector<uint8_t>, CryptoError> open(
      const Keypair& own, const StaticShared& with_sender, const FrameEdge& edge,
      std::span<const uint8_t, 32> sender_eph, uint8_t lane, uint64_t counter,
      std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext);

  size_t size() const { return openers_.size(); }

 private:
  std::deque<FrameOpener> openers_;  // most recently used first
};

// The crypto_box key between a node and one client, for sealed inference
// results; wiped on destruction.
class ClientBox {
 public:
  // DegenerateRecipientKey when the client key has low order.
  static std::expected<ClientBox, CryptoError> create(const Keypair& own,
                                                      std::span<const uint8_t, 32> client_public);
  ClientBox(const ClientBox&) = default;
  ~ClientBox();

  // Boxes under a fresh random nonce, tag first (the box layout).
  SealedBox seal(std::span<const uint8_t> plaintext) const;
  std::expected<std::vector<uint8_t>, CryptoError> open(
      std::span<const uint8_t, kBoxNonceLen> nonce, std::span<const uint8_t> box) const;

 private:
  ClientBox() = default;
  std::array<uint8_t, 32> key_{};
};

}  // namespace quorvane::crypto
