// The owner-proof nonces of publishing: SHA-256 of the preimages that
// protocol/publish_preimage.h lays out. Nothing when the hash text is
// malformed; there is then nothing to check an owner proof against.
//
//   auto n = publish_model_proof_nonce(request);   // a PublishModel
//   // the owner signs vep413::signing_digest(kPublishModelProofMessage, *n, recipient)
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/hash.h"
#include "protocol/publish_env_manifest.h"
#include "protocol/publish_preimage.h"
#include "protocol/publish_requests.h"

namespace quorvane::crypto {

// "sha256:" and the lower-case hex SHA-256 of the manifest's binary form.
std::string env_manifest_hash(const protocol::EnvManifest& manifest);

std::optional<Digest> publish_model_proof_nonce(std::string_view content_hash, uint64_t version,
                                                protocol::Visibility visibility,
                                                const protocol::InferencePrice& price,
                                                std::string_view reference_uri,
                                                std::string_view name);
// The same from the request's own fields.
std::optional<Digest> publish_model_proof_nonce(const protocol::PublishModel& request);

std::optional<Digest> publish_env_proof_nonce(std::string_view env_hash, uint64_t version,
                                              protocol::Visibility visibility,
                                              const protocol::EnvPrice& price);

// From the published environment's recorded hash, version and owner-proven
// flag, not from the request.
std::optional<Digest> deprecate_env_proof_nonce(std::string_view env_hash, uint64_t version,
                                                bool owner_proven);

}  // namespace quorvane::crypto
