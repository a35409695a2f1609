// Tensor sessions: end-to-end keys between neighbouring training stages.
//
// Each side draws a HandshakeEphemeral, sends its public key to the
// neighbour, and completes with the neighbour's static and ephemeral public
// keys and a context (job id then epoch, so assignments never share keys).
// Frames are ChaCha20-Poly1305 under one key per direction, numbered by a
// send counter and checked against a replay window.
//
//   HandshakeEphemeral eph = HandshakeEphemeral::generate();
//   send(eph.public_key);
//   TensorSession s = std::move(eph).complete(node_kp, peer_static, peer_eph, ctx);
//   auto frame = s.seal(aad, tensor_bytes);            // {seq, ciphertext}
//   auto plain = peer_session.open(frame->seq, aad, frame->ciphertext);
//   s.seal_into(aad, tensor_bytes, reused_frame);       // no allocation once warm
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crypto/crypto_error.h"
#include "crypto/keypair.h"
#include "crypto/replay_window.h"

namespace quorvane::crypto {

struct TensorSession;

// One side's ephemeral key for one handshake; the secret is wiped when the
// value is consumed or destroyed.
class HandshakeEphemeral {
 public:
  static HandshakeEphemeral generate();
  HandshakeEphemeral(HandshakeEphemeral&& other) noexcept;
  HandshakeEphemeral& operator=(HandshakeEphemeral&&) = delete;
  HandshakeEphemeral(const HandshakeEphemeral&) = delete;
  ~HandshakeEphemeral();

  // Derives the session with the neighbour. Never fails.
  TensorSession complete(const Keypair& own, std::span<const uint8_t, 32> peer_static,
                         std::span<const uint8_t, 32> peer_ephemeral,
                         std::span<const uint8_t> context) &&;

  X25519Public public_key{};

 private:
  HandshakeEphemeral() = default;
  std::array<uint8_t, 32> secret_{};
};

struct TensorFrame {
  uint64_t seq = 0;
  std::vector<uint8_t> ciphertext;  // plaintext length + 16 (tag last)
};

// One end of a tensor session; keys are wiped when it is destroyed.
struct TensorSession {
  ReplayWindow window;
  std::array<uint8_t, 32> send_key{};
  std::array<uint8_t, 32> recv_key{};
  uint64_t next_seq = 0;

  TensorSession() = default;
  TensorSession(const TensorSession&) = delete;
  TensorSession& operator=(const TensorSession&) = delete;
  // A moved-from session has wiped keys and an exhausted counter, so it can
  // never seal under a nonce the new owner will use.
  TensorSession(TensorSession&& other) noexcept;
  TensorSession& operator=(TensorSession&& other) noexcept;
  ~TensorSession();

  // Seals under `next_seq` and advances it; Seal once the counter has
  // reached 2^64 - 1.
  std::expected<TensorFrame, CryptoError> seal(std::span<const uint8_t> aad,
                                               std::span<const uint8_t> plaintext);
  // Replayed(seq) when the window has seen `seq` or it is too old (checked
  // before decrypting); Open when the frame does not authenticate. Only an
  // authentic frame is admitted to the window.
  std::expected<std::vector<uint8_t>, CryptoError> open(uint64_t seq, std::span<const uint8_t> aad,
                                                        std::span<const uint8_t> ciphertext);

  // seal and open into buffers the caller reuses from frame to frame: with
  // room enough they allocate nothing and clear nothing.
  //
  // seal_into writes plaintext.size() + 16 bytes into `out` and answers the
  // frame's seq; Seal (nothing sealed, counter unchanged) when `out` is not
  // exactly that long or the counter is exhausted. The plaintext may be the
  // first bytes of `out` itself (sealed in place) but must not otherwise
  // overlap it.
  std::expected<uint64_t, CryptoError> seal_into(std::span<const uint8_t> aad,
                                                 std::span<const uint8_t> plaintext,
                                                 std::span<uint8_t> out);
  // `frame` gets the next seq and the ciphertext, its buffer resized (capacity
  // kept) to plaintext.size() + 16.
  std::expected<void, CryptoError> seal_into(std::span<const uint8_t> aad,
                                             std::span<const uint8_t> plaintext,
                                             TensorFrame& frame);
  // open_into decrypts into `out`, which must be exactly ciphertext.size() -
  // 16 bytes long (Open otherwise, like a short ciphertext); the checks and
  // their order are open's. On Open `out` is wiped.
  std::expected<void, CryptoError> open_into(uint64_t seq, std::span<const uint8_t> aad,
                                             std::span<const uint8_t> ciphertext,
                                             std::span<uint8_t> out);
  // `plain` is resized (capacity kept) to the plaintext's length; emptied on
  // any failure.
  std::expected<void, CryptoError> open_into(uint64_t seq, std::span<const uint8_t> aad,
                                             std::span<const uint8_t> ciphertext,
                                             std::vector<uint8_t>& plain);

 private:
  void retire();
};

}  // namespace quorvane::crypto
