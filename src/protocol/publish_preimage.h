// The preimages of the three publishing owner-proof nonces. A nonce is not
// sent: client and coordinator both build it from the request's own terms
// and hash it (crypto/client_publish.h), so that an owner proof covers
// exactly those terms.
//
//   auto pre = publish_model_proof_preimage(hash, 7, Visibility::kPublic, price, uri, name);
//   if (!pre) { /* malformed content hash: nothing to check a proof against */ }
//
// Integers are little-endian; the domain tags carry no length.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "protocol/prices.h"

namespace quorvane::protocol {

inline constexpr std::string_view kPublishModelProofTag = "quorvane:publish-model-owner-proof:v2";
inline constexpr std::string_view kPublishEnvProofTag = "quorvane:publish-env-owner-proof:v1";
inline constexpr std::string_view kDeprecateEnvProofTag = "brambla/deprecate-env/v2";

// The text an owner's chain account signs for a PublishModel proof.
inline constexpr std::string_view kPublishModelProofMessage =
    "Publish a model from my QuorVane training job";

// A model's content hash: Unicode white space trimmed from both ends, the
// rest hexadecimal (either case, even count) of exactly 32 bytes.
std::optional<std::array<uint8_t, 32>> read_content_hash(std::string_view text);

// An environment hash: exactly "sha256:" (lower case) and then, trimmed of
// white space, 64 hexadecimal digits.
std::optional<std::array<uint8_t, 32>> read_env_hash(std::string_view text);

// Tag, decoded hash, version, visibility tag, price (24 bytes), then
// reference_uri and name each as u32 length and bytes: 110 bytes plus the
// two texts. Nothing for a malformed hash or a text longer than 2^32 - 1.
std::optional<std::vector<uint8_t>> publish_model_proof_preimage(
    std::string_view content_hash, uint64_t version, Visibility visibility,
    const InferencePrice& price, std::string_view reference_uri, std::string_view name);

// Tag, decoded hash, version, visibility tag, price (16 bytes): 92 bytes.
std::optional<std::vector<uint8_t>> publish_env_proof_preimage(std::string_view env_hash,
                                                               uint64_t version,
                                                               Visibility visibility,
                                                               const EnvPrice& price);

// Tag, decoded hash, the current version, owner_proven as 0 or 1: 65 bytes.
std::optional<std::vector<uint8_t>> deprecate_env_proof_preimage(std::string_view env_hash,
                                                                 uint64_t version,
                                                                 bool owner_proven);

}  // namespace quorvane::protocol
