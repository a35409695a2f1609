#include "crypto/infer_request_hash.h"

#include "crypto/signed_response.h"

namespace quorvane::crypto {

Digest infer_request_hash(std::span<const uint32_t> prompt_tokens,
                          const protocol::SamplingParams& sampling) {
  const auto preimage = protocol::canonical_preimage(sampling);
  return request_hash(prompt_tokens, preimage);
}

protocol::TenantId tenant_id_of_account(std::string_view account) {
  const auto* tag = reinterpret_cast<const uint8_t*>(kTenantTag.data());
  const auto* name = reinterpret_cast<const uint8_t*>(account.data());
  return protocol::TenantId{sha256_parts({Bytes(tag, kTenantTag.size()), Bytes(name, account.size())})};
}

}  // namespace quorvane::crypto
