// The owner-proof nonces of publishing: SHA-256 of the preimages that
// protocol/publish_preimage.h lays out. Nothing when the hash text is
// malformed; there is then nothing to check an owner proof against.
//
//   auto n = publish_model_proof_nonce(hash, version, visibility, price, uri, name);
//   // the owner signs vep413::signing_digest(kPublishModelProofMessage, *n, recipient)
#pragma once

#include <optional>
#include <string_view>

#include "crypto/hash.h"
#include "protocol/publish_preimage.h"

namespace quorvane::crypto {

std::optional<Digest> publish_model_proof_nonce(std::string_view content_hash, uint64_t version,
                                                protocol::Visibility visibility,
                                                const protocol::InferencePrice& price,
                                                std::string_view reference_uri,
                                                std::string_view name);

std::optional<Digest> publish_env_proof_nonce(std::string_view env_hash, uint64_t version,
                                              protocol::Visibility visibility,
                                              const protocol::EnvPrice& price);

// From the published environment's recorded hash, version and owner-proven
// flag, not from the request.
std::optional<Digest> deprecate_env_proof_nonce(std::string_view env_hash, uint64_t version,
                                                bool owner_proven);

}  // namespace quorvane::crypto
