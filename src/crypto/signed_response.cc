#include "crypto/signed_response.h"

#include <algorithm>

namespace quorvane::crypto {

namespace {

std::array<uint8_t, 4> le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// Each token as 4 bytes little-endian, hashed in bounded pieces.
void hash_tokens(Sha256& h, std::span<const uint32_t> tokens) {
  std::array<uint8_t, 4096> buf;
  size_t fill = 0;
  for (uint32_t t : tokens) {
    const auto b = le32(t);
    std::copy(b.begin(), b.end(), buf.begin() + static_cast<ptrdiff_t>(fill));
    fill += 4;
    if (fill == buf.size()) {
      h.update(buf);
      fill = 0;
    }
  }
  h.update(std::span(buf).first(fill));
}

}  // namespace

Digest request_hash(std::span<const uint32_t> prompt_tokens,
                    std::span<const uint8_t> sampling_preimage) {
  Sha256 h;
  h.update(le32(static_cast<uint32_t>(prompt_tokens.size())));
  hash_tokens(h, prompt_tokens);
  h.update(le32(static_cast<uint32_t>(sampling_preimage.size())));
  h.update(sampling_preimage);
  return h.finish();
}

Digest response_hash(std::span<const uint32_t> output_tokens, bool finished_by_length) {
  Sha256 h;
  h.update(le32(static_cast<uint32_t>(output_tokens.size())));
  hash_tokens(h, output_tokens);
  const uint8_t tag = finished_by_length ? 1 : 0;
  h.update(Bytes(&tag, 1));
  return h.finish();
}

std::array<uint8_t, kResponseSignedMessageLen> response_signed_message(const Digest& request,
                                                                       const Digest& response) {
  std::array<uint8_t, kResponseSignedMessageLen> m{};
  auto it = std::copy(kResponseSigTag.begin(), kResponseSigTag.end(), m.begin());
  it = std::copy(request.begin(), request.end(), it);
  std::copy(response.begin(), response.end(), it);
  return m;
}

ResponseSignature sign_response(std::span<const uint8_t, 32> seed, const Digest& request,
                                const Digest& response) {
  const auto msg = response_signed_message(request, response);
  return ResponseSignature{sign_ed25519(seed, msg), ed25519_public(seed)};
}

}  // namespace quorvane::crypto
