// The request hash that settlement signs, and the billing tenant of an
// account.
//
//   Digest h = infer_request_hash(prompt_tokens, request.sampling);
//   protocol::TenantId t = tenant_id_of_account("alice.vyre");
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/hash.h"
#include "protocol/infer_request.h"
#include "protocol/sampling_params.h"

namespace quorvane::crypto {

inline constexpr std::string_view kTenantTag = "quorvane.tenant.v1";

// request_hash of the prompt tokens and the sampling parameters' canonical
// preimage. Cannot fail.
Digest infer_request_hash(std::span<const uint32_t> prompt_tokens,
                          const protocol::SamplingParams& sampling);

// SHA-256 of "quorvane.tenant.v1" immediately followed by the account
// name's bytes (no separator, no length). Cannot fail.
protocol::TenantId tenant_id_of_account(std::string_view account);

}  // namespace quorvane::crypto
