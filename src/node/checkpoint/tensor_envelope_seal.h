// Sealed tensor envelopes: a stage's activation or gradient compressed with
// the job's codec, token ids appended as a side-car, and sealed under the
// edge's tensor session (ChaCha20-Poly1305, nonce = seq, associated data =
// the envelope's header); and the checked way back.
//
//   auto env = encrypt_envelope(assign, session, 0, 1, mb, tensor, codecs);
//   auto t = decrypt_shaped(assign, peer_session, *env, width, rows, codecs);
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/core/tensor.h"
#include "crypto/tensor_session.h"
#include "node/checkpoint/errors.h"
#include "protocol/mesh_assign.h"
#include "protocol/tensor_envelope.h"

namespace quorvane::node::checkpoint {

// A codec failure; `overflow` marks "encode of a finite input overflows".
struct CodecError {
  bool overflow = false;
  std::string text;
  std::string message() const { return text; }
};

// What the envelopes need of the job's tensor codecs. The full set
// (column-space sketch, 8-bit) lives with the data plane; `plain_codecs()`
// gives the uncompressed one.
class EnvelopeCodecs {
 public:
  virtual ~EnvelopeCodecs() = default;
  virtual std::expected<std::vector<uint8_t>, CodecError> encode(
      const protocol::CompressionConfig& cfg, std::span<const uint32_t> shape,
      std::span<const float> data) const = 0;
  virtual std::expected<std::vector<float>, CodecError> decode(
      const protocol::CompressionConfig& cfg, std::span<const uint32_t> shape,
      std::span<const uint8_t> payload) const = 0;
};
// `None` as little-endian f32; any other codec is refused.
const EnvelopeCodecs& plain_codecs();

// Process-wide count of uncompressed fallbacks.
uint64_t compression_overflow_fallbacks();
// Where a new fallback total goes (the node status record); unset by default.
void set_fallback_publisher(std::function<void(uint64_t total, uint64_t unix_ms)> publish);

// The 38 + 4 x dims bytes of associated data.
std::vector<uint8_t> envelope_aad(const protocol::TensorEnvelope& env);

// "token sidecar requires tensor shape [B,T,...], got [4]" /
// "token sidecar length 5 disagrees with leading shape [2,3] (= 6)".
CkptResult<void> check_token_sidecar_shape(std::span<const uint32_t> shape, uint64_t count);

CkptResult<protocol::TensorEnvelope> encrypt_envelope(const protocol::MeshAssign& assign,
                                                      crypto::TensorSession& session,
                                                      uint32_t src_stage, uint32_t dst_stage,
                                                      uint64_t microbatch_id,
                                                      const backend::Tensor& tensor,
                                                      const EnvelopeCodecs& codecs);

CkptResult<backend::Tensor> decrypt_shaped(const protocol::MeshAssign& assign,
                                           crypto::TensorSession& session,
                                           const protocol::TensorEnvelope& env,
                                           uint32_t expected_width,
                                           std::optional<uint64_t> expected_rows,
                                           const EnvelopeCodecs& codecs);

}  // namespace quorvane::node::checkpoint
